# Branches on Vorlix's exit code from PowerShell.
# Usage: night-window.ps1 [PATH-TO-Vorlix.exe]
param([string]$Vorlix = "Vorlix.exe")
& $Vorlix 22:00 06:00 | Out-Null
switch ($LASTEXITCODE) {
    0 { "night: running the nightly job" }
    2 { "day: nothing to do" }
    3 { "bad command line" }
    default { "Vorlix failed" }
}
