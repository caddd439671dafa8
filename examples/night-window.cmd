@echo off
rem Runs the nightly job only between TIME1 and TIME2 (22:00 and 06:00 unless
rem given), as Vorlix judges the local time.
rem Usage: night-window.cmd [PATH-TO-Vorlix.exe [TIME1 TIME2]]
rem The job runs on errorlevel 0 alone, and 2 means that there is nothing to
rem do. Any other errorlevel is a failure, which the script passes on with its
rem reason on standard error and errorlevel 1, the result that Task Scheduler
rem shows: 3 (a mistyped window), 1 (the report of an unhandled error), a crash
rem (a negative errorlevel) or a program that is not there (9009). Each answer
rem is compared exactly, since "if errorlevel N" holds for N and above.
setlocal
set "vorlix=%~1"
if "%vorlix%"=="" set "vorlix=Vorlix.exe"
set "time1=%~2"
if "%time1%"=="" set "time1=22:00"
set "time2=%~3"
if "%time2%"=="" set "time2=06:00"
rem What Vorlix prints is kept for the failure it may explain; outside the
rem window it is the line that says so, which is no news.
set "said=%TEMP%\night-window-%RANDOM%%RANDOM%.txt"
"%vorlix%" %time1% %time2% >"%said%"
set answer=%errorlevel%
if "%answer%"=="0" goto night
if "%answer%"=="2" goto daytime
type "%said%" 1>&2
del "%said%"
>&2 echo %~nx0: Vorlix failed (errorlevel %answer%)
exit /b 1
:night
del "%said%"
echo night: running the nightly job
exit /b 0
:daytime
del "%said%"
echo day: nothing to do
exit /b 0
