# Runs the nightly job only between TIME1 and TIME2 (22:00 and 06:00 unless
# given), as Vorlix judges the local time.
# Usage: night-window.ps1 [PATH-TO-Vorlix [TIME1 TIME2]]
# The job runs on exit code 0 alone, and 2 means that there is nothing to do.
# Any other code is a failure, which the script passes on with its reason on
# standard error and an exit code of 1: 3 (a mistyped window), 1 (the report
# of an unhandled error), a crash, or a program that is missing or cannot
# start.
param([string]$Vorlix = "Vorlix", [string]$Time1 = "22:00", [string]$Time2 = "06:00")
# $LASTEXITCODE keeps an earlier command's value when this one cannot start,
# so the code is taken only from a run that started. What Vorlix prints is
# kept for the failure it may explain.
$answer = $null
try {
    $said = & $Vorlix $Time1 $Time2
    $answer = $LASTEXITCODE
} catch {
    $said = $_.Exception.Message
}
if ($answer -eq 0) {
    "night: running the nightly job"
    exit 0
}
if ($answer -eq 2) {
    "day: nothing to do"
    exit 0
}
foreach ($line in $said) {
    [Console]::Error.WriteLine($line)
}
if ($null -eq $answer) {
    [Console]::Error.WriteLine("night-window.ps1: Vorlix could not be started")
} else {
    [Console]::Error.WriteLine("night-window.ps1: Vorlix failed (exit code $answer)")
}
exit 1
