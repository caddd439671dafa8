@echo off
rem Branches on Vorlix's errorlevel. Each answer is matched exactly: the job
rem runs on errorlevel 0 alone, and any code other than 0, 2 and 3 (a crash,
rem a program that is not there) is a failure of Vorlix itself.
rem Usage: night-window.cmd PATH-TO-Vorlix.exe [TIME1 TIME2]
set time1=%~2
set time2=%~3
if "%time1%"=="" set time1=22:00
if "%time2%"=="" set time2=06:00
"%~1" %time1% %time2% >nul
set answer=%errorlevel%
if "%answer%"=="0" goto night
if "%answer%"=="2" goto daytime
if "%answer%"=="3" goto bad_command_line
echo Vorlix failed
goto end
:night
echo night: running the nightly job
goto end
:daytime
echo day: nothing to do
goto end
:bad_command_line
echo bad command line
:end
exit /b 0
