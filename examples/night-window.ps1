# Branches on Vorlix's exit code from PowerShell. The job runs on exit code 0
# alone; a program that cannot be started, or ends with any code other than
# 0, 2 and 3, is a failure of Vorlix itself.
# Usage: night-window.ps1 [PATH-TO-Vorlix.exe [TIME1 TIME2]]
param([string]$Vorlix = "Vorlix.exe", [string]$Time1 = "22:00", [string]$Time2 = "06:00")
# $LASTEXITCODE keeps an earlier command's value when this one cannot start,
# so the code is taken only from a run that started.
$answer = $null
try {
    & $Vorlix $Time1 $Time2 | Out-Null
    $answer = $LASTEXITCODE
} catch {
    $answer = $null
}
if ($answer -eq 0) { "night: running the nightly job" }
elseif ($answer -eq 2) { "day: nothing to do" }
elseif ($answer -eq 3) { "bad command line" }
else { "Vorlix failed" }
