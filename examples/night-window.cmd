@echo off
rem Branches on Vorlix's errorlevel. "if errorlevel N" is true for N and above,
rem so the codes are tested from the highest down.
rem Usage: night-window.cmd PATH-TO-Vorlix.exe [TIME1 TIME2]
set time1=%~2
set time2=%~3
if "%time1%"=="" set time1=22:00
if "%time2%"=="" set time2=06:00
"%~1" %time1% %time2% >nul
if errorlevel 3 goto bad_command_line
if errorlevel 2 goto daytime
if errorlevel 1 goto failed
echo night: running the nightly job
goto end
:bad_command_line
echo bad command line
goto end
:daytime
echo day: nothing to do
goto end
:failed
echo Vorlix failed
:end
exit /b 0
