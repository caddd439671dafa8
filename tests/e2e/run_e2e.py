#!/usr/bin/env python3
"""End-to-end tests: run the built Vorlix and check its exit code and every byte
it writes, with the local time set through TZ. pytest runs them, a group (a
class of cases) or all, with the options of conftest.py beside this file:

    /usr/bin/python3 -m pytest tests/e2e/run_e2e.py::TimeZones --vorlix build/default/Vorlix
    /usr/bin/python3 -m pytest tests/e2e/run_e2e.py --vorlix Vorlix.exe --emulator wine --launcher launch.exe
    python3 tests/e2e/run_e2e.py --list-groups     # the groups, one a line, for CMake's configure

The same cases run against the native program and, under Wine, against the
Windows one; where the two differ (the module name, error numbers) the case
says so through the Target below.
"""

import argparse
import atexit
import errno
import os
import pty
import re
import resource
import select
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import tty
import unittest

if __name__ != "__main__":
    # Under pytest, a case that lacks a tool says so through tests/suite.py,
    # which gives the run its exit code. Run as a script, the harness only
    # lists its groups, with any python3, which may have no pytest.
    from suite import lacks, needs

CRLF = b"\r\n"


def lines(*texts):
    return b"".join(text.encode("latin-1") + CRLF for text in texts)


MORE = "Type \"Vorlix /?\" for more information"
USAGE_ERROR = lines("Error in command string: Invalid parameters count", MORE)
EMPTY_INTERVAL = lines("Error in command string: Time inteval is incorrect", MORE)
OUTSIDE = lines("Time is not in interval")
HELP = lines(
    "Vorlix utility (win32 console application)",
    "Syntax:",
    "Vorlix time1 time2",
    "time1\t - begin of time interval",
    "time2\t - end of time interval",
    " ",
    "Sample:",
    "Vorlix 10:25 15:40",
    " ",
    "time1 can be grown than time2.",
    " ",
    "Check current time and and retuns folowed errorlevels:",
    "3 - is specified parameters is incorrect,",
    "2 - if current time is not between specified,",
    "0 - if current time is between specified.",
)


class Target:
    """How to start the program under test, and what differs by platform."""

    def __init__(self, vorlix, emulator=(), launcher=None, wrapper=(), errno_values=None):
        self.errno_values = errno_values or {}
        self.vorlix = os.path.abspath(vorlix)
        self.emulator = list(emulator) or list(wrapper)
        self.launcher = os.path.abspath(launcher) if launcher else None
        self.windows = self.vorlix.endswith(".exe")
        self.wrapped = bool(wrapper)
        self.module = "Vorlix.exe" if self.windows else "Vorlix"
        # Error numbers of a failed write, as each system gives them.
        if self.windows:
            self.closed_output_error, self.broken_pipe_error, self.device_full_error = 6, 233, 112
        else:
            self.closed_output_error, self.broken_pipe_error, self.device_full_error = (
                self.errno("EBADF"), self.errno("EPIPE"), self.errno("ENOSPC"))

    def errno(self, name):
        """The target's number for an errno name, as its compiler gave it,
        or this machine's."""
        return self.errno_values.get(name, getattr(errno, name))

    def command(self, arguments):
        return [*self.emulator, self.vorlix, *arguments]

    def raw_command(self, command_line):
        """Starts the Windows program with exactly this command line (bytes)."""
        assert self.launcher, "raw command lines need the launcher"
        fd, path = tempfile.mkstemp(prefix="command-line-", dir=WORK)
        # The launcher reads it when it starts, which is before the harness ends.
        atexit.register(remove_quietly, path)
        with os.fdopen(fd, "w") as file:
            file.write(command_line.hex())
        return [*self.emulator, self.launcher, windows_path(self.vorlix), windows_path(path)]


TARGET = None
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def remove_quietly(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def windows_path(path):
    """The name Wine gives a POSIX path: drive Z: is the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def timezone_for(local_hour, local_minute, utc_seconds):
    """A POSIX TZ value that makes the local time local_hour:local_minute,
    keeping the seconds of UTC; offsets are whole minutes, which every
    platform honours."""
    utc_minutes = (utc_seconds // 60) % 1440
    offset = (utc_minutes - (local_hour * 60 + local_minute)) % 1440
    if offset > 720:
        offset -= 1440
    sign = "-" if offset < 0 else "+"
    offset = abs(offset)
    return "VLX%s%02d:%02d" % (sign, offset // 60, offset % 60)


class Run:
    def __init__(self, exit_code, stdout, stderr):
        self.exit_code, self.stdout, self.stderr = exit_code, stdout, stderr


def drain(stream):
    """Everything a finished process left in a pipe. Reads without waiting
    for the end of the pipe: a background process that Wine starts can
    inherit the pipe and keep it open long after the program is gone."""
    os.set_blocking(stream.fileno(), False)
    received = b""
    while True:
        try:
            chunk = os.read(stream.fileno(), 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        received += chunk
    stream.close()
    return received


def execute(command, environment, stdout=subprocess.PIPE, preexec=None, cwd=None):
    """Runs a command to its end; returns the exit code and what it wrote."""
    process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL, stdout=stdout,
                               stderr=subprocess.PIPE, preexec_fn=preexec, cwd=cwd)
    exit_code = process.wait(timeout=120)
    output = drain(process.stdout) if stdout is subprocess.PIPE else None
    return Run(exit_code, output, drain(process.stderr))


def run(arguments=(), now=None, stdout=subprocess.PIPE, raw=None, preexec=None, command=None,
        execute=execute, once=False):
    """Runs Vorlix once (or a command that runs it). now is "HH:MM", the
    local time it should see; the run is repeated if the minute rolls over
    while it runs, with a file as standard output emptied first. With once,
    it is not: for an output that cannot be emptied (a socket), where now is
    far enough from the window's ends that the next minute gives the same
    answer."""
    if command is None:
        command = TARGET.raw_command(raw) if raw is not None else TARGET.command(list(arguments))
    for _ in range(5):
        environment = dict(os.environ)
        started = int(time.time())
        if now is not None:
            hour, minute = (int(part) for part in now.split(":"))
            environment["TZ"] = timezone_for(hour, minute, started)
        else:
            environment["TZ"] = "UTC0"
        empty_if_file(stdout)
        result = execute(command, environment, stdout, preexec)
        if now is None or once or int(time.time()) // 60 == started // 60:
            return result
    raise AssertionError("the clock kept rolling over the minute")


def empty_if_file(stdout):
    """Empties a regular file that is to receive the output of a run."""
    descriptor = stdout.fileno() if hasattr(stdout, "fileno") else stdout
    if isinstance(descriptor, int) and descriptor >= 0 and stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.ftruncate(descriptor, 0)
        os.lseek(descriptor, 0, os.SEEK_SET)


def run_on_console(arguments, now=None, command=None):
    """Runs Vorlix with a raw terminal as its standard output (no CR LF
    translation, so the bytes arrive as written); returns what it wrote.
    Each attempt of the run gets a terminal of its own."""
    def on_a_new_terminal(command, environment, _stdout, preexec):
        controller, console = pty.openpty()
        tty.setraw(console)
        # A terminal hands its bytes on to the other side a moment after they
        # are written; a marker written after the run is read after them all.
        marker = b"\x00end of run\x00"
        try:
            result = execute(command, environment, console, preexec)
            os.write(console, marker)
            received = b""
            while not received.endswith(marker):
                ready, _, _ = select.select([controller], [], [], 30)
                if not ready:
                    raise AssertionError("the terminal did not deliver the output: %r" % received)
                received += os.read(controller, 4096)
        finally:
            os.close(console)
            os.close(controller)
        result.stdout = received[:-len(marker)]
        return result

    return run(arguments, now=now, command=command, execute=on_a_new_terminal)


def receive_all(connection, kind):
    """What the other end of a socket wrote: all its bytes from a stream,
    one entry per write from a packet socket."""
    received = []
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            break
        received.append(chunk)
    return b"".join(received) if kind == socket.SOCK_STREAM else received


REPORT = re.compile(rb"\AException (\w+) in module (.+?) at ([0-9A-F]{8})\.\n(.*)\r\n\Z", re.S)


class VorlixCase(unittest.TestCase):
    def check(self, run_result, exit_code, output):
        self.assertEqual(run_result.stderr, b"")
        self.assertEqual(run_result.exit_code, exit_code)
        if output is not None:
            self.assertEqual(run_result.stdout, output)

    def check_report(self, run_result, category, message):
        """An unhandled-error report, whose code location is any eight digits.
        Returns that location."""
        self.assertEqual(run_result.stderr, b"")
        self.assertEqual(run_result.exit_code, 1)
        match = REPORT.match(run_result.stdout)
        self.assertIsNotNone(match, run_result.stdout)
        self.assertEqual(match.group(1).decode(), category)
        self.assertEqual(match.group(2).decode(), TARGET.module)
        self.assertEqual(match.group(4), message)
        return match.group(3)


class CommandLine(VorlixCase):
    def test_usage_errors_and_help(self):
        cases = [
            ([], 3, USAGE_ERROR),
            (["10:00", "11:00", "12:00"], 3, USAGE_ERROR),
            (["10:00"], 3, USAGE_ERROR),
            (["/h"], 3, USAGE_ERROR),
            (["-?"], 3, USAGE_ERROR),
            (["/?x"], 3, USAGE_ERROR),
            (["/ ?"], 3, USAGE_ERROR),
            (["10:00 11:00"], 3, USAGE_ERROR),
            (["/?"], 3, HELP),
            (["12:00", "12:00"], 3, EMPTY_INTERVAL),
            (["10:25", "1025"], 3, EMPTY_INTERVAL),
        ]
        for arguments, exit_code, output in cases:
            with self.subTest(arguments=arguments):
                self.check(run(arguments), exit_code, output)

    def test_the_shipped_help_text_is_the_screen(self):
        with open(os.path.join(SOURCE, "doc", "help.txt"), "rb") as file:
            self.assertEqual(file.read(), HELP)

    def test_empty_arguments_do_not_count(self):
        self.check(run(["", "10:00", "", "11:00"], now="10:30"), 0, b"")

    def test_a_piece_that_is_not_a_number_is_reported(self):
        cases = [
            (["9:30", "10:00"], "9:"),
            (["10:5", "zz"], ":5"),
            (["10:00", "9:30"], "9:"),
            (["ab:cd", "zz:zz"], "ab"),
            (["/?", "10:00"], "/?"),
            (["%s:%n", "10:00"], "%s"),
            (["10:00", "%p%x"], "%p"),
        ]
        locations = set()
        for arguments, piece in cases:
            with self.subTest(arguments=arguments):
                locations.add(self.check_report(run(arguments), "EConvertError",
                                                ("'%s' is not a valid integer value." % piece).encode()))
        # Every conversion failure names the same place in the program.
        self.assertEqual(len(locations), 1)


class WindowsCommandLine(VorlixCase):
    """The whole command line as Windows hands it over, split by the program."""

    def setUp(self):
        if not TARGET.windows:
            self.skipTest("only Windows hands a program its whole command line")

    def test_splitting(self):
        word = b"1" * 4096
        cases = [
            (b'Vorlix "/?"', 3, HELP),
            (b'"C:\\Program Files\\Vorlix.exe" /?', 3, HELP),
            (b'Vorlix "/ ?"', 3, USAGE_ERROR),
            (b'Vorlix /?x', 3, USAGE_ERROR),
            (b'Vorlix "10:00 13:00"', 3, USAGE_ERROR),
            (b'Vorlix "" 10:00 "" 13:00 ""', 0, b""),
            (b'Vorlix\t10:00\t\t13:00', 0, b""),
            (b'Vorlix 1"0:0"0 1"3:"00', 0, b""),
            (b'Vorlix 13:00 "14:00', 2, OUTSIDE),
            (b'Vorlix 13:00 14:00 "', 2, OUTSIDE),
            (b'Vorlix 13:00 "14:00 15:00', 2, OUTSIDE),
            (b'Vorlix 10:00 13:00 x', 3, USAGE_ERROR),
            (b'Vorlix', 3, USAGE_ERROR),
            (b'', 3, USAGE_ERROR),
            # A word of 4096 bytes ends there and the rest begins the next
            # word: "11...1" then "03:00" give two arguments, 11:11 and
            # 03:00, a window past midnight that holds 12:00.
            (b"Vorlix " + word + b"03:00", 0, b""),
            (b"Vorlix " + word, 3, USAGE_ERROR),
        ]
        for command_line, exit_code, output in cases:
            with self.subTest(command_line=command_line[:60]):
                self.check(run(raw=command_line, now="12:00"), exit_code, output)

    def test_a_quoted_piece_with_blanks(self):
        # Each piece of " 9: 5" is a blank and a digit; "9 :5 " fails on "9 ".
        self.check(run(raw=b'Vorlix " 9: 5" 10:00', now="09:30"), 0, b"")
        self.check_report(run(raw=b'Vorlix "9 :5 " 10:00'), "EConvertError",
                          b"'9 ' is not a valid integer value.")


class OddArguments(VorlixCase):
    """Arguments that no user types by hand, but a script may hand over."""

    def arguments(self, *words):
        """Runs with these words as arguments: as an argv list natively, as a
        quoted command line on Windows, where bytes 1 to 32 would split."""
        if TARGET.windows:
            return dict(raw=b"Vorlix " + b" ".join(b'"' + word + b'"' for word in words))
        return dict(arguments=[os.fsdecode(word) for word in words])

    def test_long_arguments_are_read_by_their_ends(self):
        if TARGET.windows:
            self.skipTest("a Windows word holds 4096 bytes at most")
        # Linux takes one argument of up to 128 KB; only the first and last
        # two bytes of each matter.
        middle = b"5" * (100 * 1024)
        self.check(run(now="12:00", **self.arguments(b"10" + middle + b"25", b"15:40")), 0, b"")
        self.check(run(now="12:00", **self.arguments(b"13" + middle + b"00", b"1" + middle + b"5")),
                   2, OUTSIDE)
        result = run(**self.arguments(b"10:25", b"15" + middle + b"x"))
        self.check_report(result, "EConvertError", b"'5x' is not a valid integer value.")

    def test_a_long_windows_argument_splits_into_words(self):
        if not TARGET.windows:
            self.skipTest("only Windows splits a command line")
        # 30,000 bytes between quotes become eight words of at most 4096.
        self.check(run(now="12:00", **self.arguments(b"10" + b"5" * 30000 + b"25", b"15:40")),
                   3, USAGE_ERROR)

    def test_a_megabyte_of_arguments(self):
        if TARGET.windows:
            self.skipTest("a Windows command line holds 32 KB at most")
        words = [b"1" * (128 * 1024 - 1)] * 8
        self.check(run(**self.arguments(*words)), 3, USAGE_ERROR)

    def test_every_byte_value_reaches_the_report_unchanged(self):
        unquotable = b'"' if TARGET.windows else b""
        every_byte = bytes(value for value in range(1, 256) if bytes([value]) not in unquotable)
        cases = [
            ((every_byte, b"10:00"), every_byte[:2]),
            ((b"10:00", every_byte), every_byte[:2]),
            ((b"10:" + every_byte, b"10:00"), every_byte[-2:]),
            ((b"10" + bytes(range(128, 256)), b"10:00"), b"\xfe\xff"),
            ((b"%s%n%p%x", b"10:00"), b"%s"),
            ((b"10:%n", b"10:00"), b"%n"),
        ]
        for words, piece in cases:
            with self.subTest(words=words[0][:16]):
                self.check_report(run(**self.arguments(*words)), "EConvertError",
                                  b"'" + piece + b"' is not a valid integer value.")


class Interval(VorlixCase):
    def test_the_current_time_against_the_interval(self):
        cases = [
            ("10:25", "15:40", "10:25", 0),
            ("10:25", "15:40", "15:40", 0),
            ("10:25", "15:40", "10:24", 2),
            ("10:25", "15:40", "15:41", 2),
            ("10:15", "10:30", "10:20", 0),
            ("22:00", "06:00", "23:30", 0),
            ("22:00", "06:00", "03:00", 0),
            ("22:00", "06:00", "22:00", 2),
            ("22:00", "06:00", "22:01", 0),
            ("22:00", "06:00", "05:59", 0),
            ("22:00", "06:00", "06:00", 2),
            ("22:00", "06:00", "12:00", 2),
            ("10:30", "10:15", "10:20", 2),
            ("10:30", "10:15", "10:31", 0),
            ("00:00", "23:59", "00:00", 0),
            ("00:00", "23:59", "23:59", 0),
            ("23:59", "00:00", "23:59", 2),
            ("23:59", "00:00", "00:00", 2),
            ("25:00", "26:00", "23:00", 2),
            ("20:00", "99:99", "21:00", 0),
            ("10:25:30", "10:31", "10:30", 0),
            ("x9:$F", "1000", "09:14", 2),
            ("x9:$F", "1000", "09:15", 0),
        ]
        for time1, time2, now, exit_code in cases:
            with self.subTest(time1=time1, time2=time2, now=now):
                self.check(run([time1, time2], now=now), exit_code, OUTSIDE if exit_code == 2 else b"")

    def test_seconds_are_dropped_not_rounded(self):
        if TARGET.windows:
            self.skipTest("Wine keeps time-zone offsets in whole minutes")
        if TARGET.wrapped:
            self.skipTest("a run under the wrapper takes longer than the second it needs")
        # Local 15:40:59 through an offset that carries seconds.
        for _ in range(5):
            # Start early in a second, so that the run ends within it.
            time.sleep(1.02 - time.time() % 1)
            utc = int(time.time())
            offset = (utc % 86400) - (15 * 3600 + 40 * 60 + 59)
            sign = "-" if offset < 0 else "+"
            offset = abs(offset)
            zone = "VLX%s%02d:%02d:%02d" % (sign, offset // 3600, offset // 60 % 60, offset % 60)
            result = execute(TARGET.command(["10:25", "15:40"]), {"TZ": zone})
            if int(time.time()) == utc:
                self.check(result, 0, b"")
                return
        self.fail("the clock kept rolling over the second")


class Output(VorlixCase):
    """Where standard output goes, and what happens when writing it fails."""

    def test_a_file_receives_the_same_bytes(self):
        path = os.path.join(WORK, "output.txt")
        for arguments, exit_code, output in [(["/?"], 3, HELP), (["1:00", "2:00"], 1, None)]:
            with self.subTest(arguments=arguments):
                with open(path, "wb") as file:
                    result = run(arguments, stdout=file)
                with open(path, "rb") as file:
                    result.stdout = file.read()
                if output is None:
                    self.check_report(result, "EConvertError", b"'1:' is not a valid integer value.")
                else:
                    self.check(result, exit_code, output)

    def test_a_console_receives_the_same_bytes(self):
        if TARGET.windows:
            self.skipTest("Wine writes its own escape sequences to a terminal")
        self.check(run_on_console(["/?"]), 3, HELP)

    def test_a_socket_receives_the_same_bytes_in_the_same_writes(self):
        if TARGET.windows:
            self.skipTest("standard output on a socket is a POSIX facility")
        # A stream socket, as systemd hands a unit's output to the journal.
        for arguments, now, exit_code, output in [(["/?"], None, 3, HELP),
                                                  (["22:00", "06:00"], "12:00", 2, OUTSIDE)]:
            with self.subTest(arguments=arguments):
                ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
                with ours, theirs:
                    # A second run would add its bytes to the first's.
                    result = run(arguments, now=now, stdout=theirs.fileno(), once=True)
                    theirs.shutdown(socket.SHUT_WR)
                    result.stdout = receive_all(ours, socket.SOCK_STREAM)
                self.check(result, exit_code, output)
        # A packet socket keeps each write apart: full 128-byte buffers, then
        # the rest at the end of the run.
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with ours, theirs:
            result = run(["/?"], stdout=theirs.fileno())
            theirs.shutdown(socket.SHUT_WR)
            writes = receive_all(ours, socket.SOCK_SEQPACKET)
        self.check(result, 3, None)
        self.assertEqual(writes, [HELP[start:start + 128] for start in range(0, len(HELP), 128)])

    def test_a_socket_whose_peer_has_gone(self):
        if TARGET.windows:
            self.skipTest("standard output on a socket is a POSIX facility")
        # The write fails with EPIPE rather than killing the process.
        cases = [(["/?"], None, 1), (["22:00", "06:00"], "12:00", 2), ([], None, 3)]
        for arguments, now, exit_code in cases:
            with self.subTest(arguments=arguments):
                ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
                ours.close()
                with theirs:
                    self.check(run(arguments, now=now, stdout=theirs.fileno()), exit_code, None)

    def test_failing_outputs(self):
        # A console (/dev/full is a character device) is written at every line
        # end, so its first line fails and is reported; the report fails too.
        # Into a pipe or file the buffer goes out when full (128 bytes) and at
        # the end of the run, where a failure no longer changes the exit code.
        cases = [
            ("device full", ["22:00", "06:00"], "12:00", 1),
            ("device full", ["/?"], None, 1),
            ("device full", [], None, 1),
            ("device full", ["22:00", "06:00"], "23:00", 0),
            ("reader gone", ["22:00", "06:00"], "12:00", 2),
            ("reader gone", [], None, 3),
            ("reader gone", ["/?"], None, 1),
            ("reader gone", ["9:30", "10:00"], None, 1),
            ("closed", ["22:00", "06:00"], "12:00", 2),
            ("closed", ["12:00", "12:00"], None, 3),
            ("closed", ["/?"], None, 1),
        ]
        for output, arguments, now, exit_code in cases:
            with self.subTest(output=output, arguments=arguments, now=now):
                self.check(self.run_into(output, arguments, now), exit_code, None)

    def test_a_file_that_fills_up(self):
        if TARGET.windows:
            self.skipTest("file-size limits are a POSIX facility")
        if TARGET.wrapped:
            self.skipTest("the wrapper writes files of its own, which the limit would stop")
        path = os.path.join(WORK, "limited.txt")
        cases = [
            # The limit falls inside the first 128-byte write of the help screen.
            (100, ["/?"], None, 1, HELP[:100]),
            (200, ["/?"], None, 1, HELP[:200]),
            # The only write is the one at the end of the run.
            (10, ["22:00", "06:00"], "12:00", 2, OUTSIDE[:10]),
            (0, [], None, 3, b""),
        ]
        for limit, arguments, now, exit_code, written in cases:
            with self.subTest(limit=limit, arguments=arguments):
                def limit_file_size(limit=limit):
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                with open(path, "wb") as file:
                    result = run(arguments, now=now, stdout=file, preexec=limit_file_size)
                self.check(result, exit_code, None)
                with open(path, "rb") as file:
                    self.assertEqual(file.read(), written)

    def run_into(self, output, arguments, now):
        if output == "device full":
            with open("/dev/full", "wb") as device:
                return run(arguments, now=now, stdout=device)
        if output == "closed":
            return run(arguments, now=now, stdout=subprocess.DEVNULL,
                       preexec=lambda: os.close(1))
        reader, writer = os.pipe()
        os.close(reader)
        try:
            return run(arguments, now=now, stdout=writer)
        finally:
            os.close(writer)


class InjectedFaults(VorlixCase):
    """The first write fails with a chosen errno, injected by strace, so the
    report that follows reaches the output and its message can be read."""

    MESSAGES = [
        ("ENOENT", b"File not found"),
        ("ENAMETOOLONG", b"Invalid filename"),
        ("EMFILE", b"Too many open files"),
        ("ENFILE", b"Too many open files"),
        ("EACCES", b"File access denied"),
        ("EPERM", b"File access denied"),
        ("ENOSPC", b"Disk full"),
        ("EDQUOT", b"Disk full"),
        ("EFBIG", b"Disk full"),
        # Shown as the target's own numbers.
        ("EIO", None),
        ("EBADF", None),
        ("EPIPE", None),
        ("ENETDOWN", None),
    ]

    def setUp(self):
        if TARGET.windows or TARGET.wrapped:
            self.skipTest("strace injects faults into a Linux process, not Wine's or valgrind's")
        needs("strace")
        self.strace = shutil.which("strace")

    def injected(self, error):
        # Under qemu the program's writes are the emulator's, one for one.
        return [self.strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                "-e", "inject=write:error=%s:when=1" % error, *TARGET.command([])]

    def test_a_failed_write_names_its_failure(self):
        locations = set()
        for error, message in self.MESSAGES:
            if message is None:
                message = b"I/O error %d" % TARGET.errno(error)
            # On a console the first line's write fails and the report goes
            # out at its own line end; into a pipe the first full buffer
            # fails and the report goes out at the end of the run.
            with self.subTest(error=error, output="console"):
                result = run_on_console([], now="12:00",
                                        command=self.injected(error) + ["22:00", "06:00"])
                locations.add(self.check_report(result, "EInOutError", message + b"."))
            with self.subTest(error=error, output="pipe"):
                result = run(command=self.injected(error) + ["/?"])
                locations.add(self.check_report(result, "EInOutError", message + b"."))
        self.assertEqual(len(locations), 1)

    def test_an_interrupted_write_is_retried(self):
        self.check(run_on_console([], command=self.injected("EINTR") + ["/?"]), 3, HELP)
        self.check(run(command=self.injected("EINTR") + ["/?"]), 3, HELP)

    def test_the_clock_is_read_by_one_system_call_and_without_it_still(self):
        # On Linux the program asks the kernel for the time itself, once,
        # rather than through the vDSO, which costs a process that reads the
        # clock once more than the call; where the call fails (a kernel
        # without clock_gettime64), the C library's clock answers.
        if TARGET.emulator:
            self.skipTest("under an emulator the system calls that strace sees are the emulator's")
        log = os.path.join(WORK, "clock-calls-%d" % os.getpid())
        self.addCleanup(remove_quietly, log)
        traced = [self.strace, "-f", "-qq", "-o", log, "-e", "trace=clock_gettime,clock_gettime64"]
        self.check(run(command=traced + TARGET.command(["00:00", "23:59"])), 0, b"")
        # The wall clock's calls: a sanitizer's run time reads the monotonic
        # clock of its own.
        with open(log) as file:
            calls = [line for line in file if "clock_gettime" in line and "CLOCK_REALTIME" in line]
        self.assertEqual(len(calls), 1, calls)
        failing = traced + ["-e", "inject=clock_gettime,clock_gettime64:error=ENOSYS"]
        self.check(run(command=failing + TARGET.command(["00:00", "23:59"])), 0, b"")
        self.check(run(command=failing + TARGET.command(["23:59", "00:00"])), 2, OUTSIDE)


class TimeZones(VorlixCase):
    """TZ names the zone whose local time is the answer; a TZ that names no
    zone gets no answer, never one for UTC. A scratch TZDIR holds one real
    zone file (Tokyo: nine hours ahead of UTC all year), so that the cases
    know which zone the program read."""

    def setUp(self):
        if TARGET.windows:
            self.skipTest("the Windows program reads the system's own time zone")
        tokyo = "/usr/share/zoneinfo/Asia/Tokyo"
        if not os.path.isfile(tokyo):
            lacks("no zone files (Debian's tzdata is not installed)")
        self.zones = tempfile.mkdtemp(prefix="zones-", dir=WORK)
        os.makedirs(os.path.join(self.zones, "Vorlix"))
        shutil.copy(tokyo, os.path.join(self.zones, "Vorlix", "Tokyo"))
        with open(os.path.join(self.zones, "Vorlix", "Text"), "w") as file:
            file.write("not a zone file\n")
        os.mkfifo(os.path.join(self.zones, "Vorlix", "Fifo"))
        # Tokyo's first 60 bytes, whose header claims 16 million transitions:
        # a C library that believed it would read far past the file.
        with open(tokyo, "rb") as file:
            damaged = bytearray(file.read(60))
        damaged[32:36] = (0xFFFFFF).to_bytes(4, "big")
        with open(os.path.join(self.zones, "Vorlix", "Damaged"), "wb") as file:
            file.write(damaged)
        self.empty = tempfile.mkdtemp(prefix="no-zones-", dir=WORK)

    def tearDown(self):
        shutil.rmtree(self.zones)
        os.rmdir(self.empty)

    @staticmethod
    def window_around(hours_from_utc):
        """A window of an hour whose middle is now in a zone that many hours
        ahead of UTC: inside there, outside in any zone three hours away."""
        minute = (int(time.time()) // 60 + hours_from_utc * 60) % 1440
        return ["%02d:%02d" % divmod((minute + shift) % 1440, 60) for shift in (-30, 30)]

    def run_in(self, zone, arguments, tzdir=None, cwd=None):
        environment = dict(os.environ, TZ=zone)
        environment.pop("TZDIR", None)
        if tzdir is not None:
            environment["TZDIR"] = tzdir
        return execute(TARGET.command(arguments), environment, cwd=cwd)

    def test_a_relative_tzdir_counts_from_the_working_folder(self):
        folder, name = os.path.split(self.zones)
        self.check(self.run_in("Vorlix/Tokyo", self.window_around(9), name, cwd=folder), 0, b"")
        self.check(self.run_in("Vorlix/Tokyo", self.window_around(12), name, cwd=folder), 2, OUTSIDE)
        result = self.run_in("Vorlix/Tokyo", ["00:00", "23:59"], name, cwd=self.empty)
        self.check_report(result, "EClockError", b"The time zone 'Vorlix/Tokyo' in TZ is not known.")

    def test_the_zone_asked_for_is_the_one_answered(self):
        tokyo = os.path.join(self.zones, "Vorlix", "Tokyo")
        cases = [
            # A zone file under TZDIR, by name, with a colon, or by its path.
            ("Vorlix/Tokyo", self.zones, 9),
            (":Vorlix/Tokyo", self.zones, 9),
            (tokyo, self.empty, 9),
            (":" + tokyo, None, 9),
            # Rules need no file.
            ("<+09>-9", self.empty, 9),
            ("VLX-9", self.empty, 9),
            (":VLX-9", self.empty, 9),
            # ... a colon before a rule, whose summer time here is its winter time
            (":<+09>-9<+09>-9,M3.2.0,M11.1.0", self.empty, 9),
            ("UTC0", self.empty, 0),
            # Names that mean UTC are UTC where no zone file is installed.
            ("UTC", self.empty, 0),
            ("Etc/UTC", self.empty, 0),
            ("GMT", self.empty, 0),
            # Empty: UTC.
            ("", self.empty, 0),
        ]
        for zone, tzdir, hours in cases:
            with self.subTest(zone=zone):
                self.check(self.run_in(zone, self.window_around(hours), tzdir), 0, b"")
                self.check(self.run_in(zone, self.window_around(hours + 3), tzdir), 2, OUTSIDE)

    def test_daylight_saving_time_without_dates_takes_the_usual_ones(self):
        # A rule that names daylight saving time but not when it starts and
        # ends has it from the second Sunday of March to the first of
        # November, as glibc and the zone database have it; musl by itself
        # would keep it all year. From March to November the two agree, so
        # this tells them apart in winter only; the unit tests of the rule
        # handed to the C library do all year.
        for zone in ("EST5EDT", "CET-1CEST", ":VLX-9VLD"):
            with self.subTest(zone=zone):
                written_out = zone.lstrip(":") + ",M3.2.0,M11.1.0"
                offset = subprocess.run(["date", "+%z"], env=dict(os.environ, TZ=written_out),
                                        capture_output=True, text=True, check=True).stdout.strip()
                hours = int(offset[:3])
                self.check(self.run_in(zone, self.window_around(hours), self.empty), 0, b"")
                self.check(self.run_in(zone, self.window_around(hours + 3), self.empty), 2, OUTSIDE)

    def test_an_empty_tz_is_utc_whatever_the_system_zone(self):
        # In a mount namespace of its own whose system zone is Tokyo's (on
        # Debian /etc/localtime leads to Etc/UTC, which is covered): unset,
        # TZ gives the system's zone; empty, a colon alone or a name of UTC,
        # UTC, with no zone file read. Then a damaged system zone file:
        # UTC's answer, as where there is none.
        unshare = shutil.which("unshare")
        localtime = os.path.realpath("/etc/localtime")
        if not unshare or not os.path.isfile(localtime):
            lacks("util-linux's unshare, or an /etc/localtime to cover")
        if subprocess.run([unshare, "--map-root-user", "--mount", "true"], capture_output=True).returncode != 0:
            lacks("a user and mount namespace (unshare --map-root-user --mount)")
        def covered_by(zone_file):
            return [unshare, "--map-root-user", "--mount", "sh", "-c",
                    'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                    os.path.join(self.zones, "Vorlix", zone_file), localtime]
        for covering, zone, hours in (("Tokyo", None, 9), ("Tokyo", "", 0), ("Tokyo", ":", 0), ("Tokyo", "UTC", 0),
                                      ("Damaged", None, 0)):
            with self.subTest(covering=covering, zone=zone):
                environment = {key: value for key, value in os.environ.items() if key != "TZ"}
                if zone is not None:
                    environment["TZ"] = zone
                in_zone = covered_by(covering)
                self.check(execute(in_zone + TARGET.command(self.window_around(hours)), environment), 0, b"")
                self.check(execute(in_zone + TARGET.command(self.window_around(hours + 3)), environment),
                           2, OUTSIDE)

    def test_without_tz_the_system_zone_answers(self):
        environment = {key: value for key, value in os.environ.items() if key != "TZ"}
        offset = subprocess.run(["date", "+%z"], env=environment, capture_output=True, text=True,
                                check=True).stdout.strip()
        if not re.fullmatch(r"[+-]\d{2}00", offset):
            self.skipTest("this machine's zone is %s hours from UTC" % offset)
        hours = int(offset[:3])
        result = execute(TARGET.command(self.window_around(hours)), environment)
        self.check(result, 0, b"")

    def test_a_tz_that_names_no_zone_is_reported(self):
        long_name = "Europe/" + "x" * 5000
        damaged = os.path.join(self.zones, "Vorlix", "Damaged")
        cases = [
            ("Vorlix/Tokio", self.zones, b"Vorlix/Tokio"),
            (":Vorlix/Tokio", self.zones, b":Vorlix/Tokio"),
            ("Foo", None, b"Foo"),
            ("Europe/Berln", None, b"Europe/Berln"),
            # TZDIR is where names are looked up: Tokyo is not in this one.
            ("Asia/Tokyo", self.empty, b"Asia/Tokyo"),
            # A file that is no zone, a damaged one, a FIFO (no hang), a folder.
            ("Vorlix/Text", self.zones, b"Vorlix/Text"),
            ("Vorlix/Damaged", self.zones, b"Vorlix/Damaged"),
            (damaged, None, damaged.encode() if len(damaged) <= 48 else damaged.encode()[:48] + b"..."),
            ("Vorlix/Fifo", self.zones, b"Vorlix/Fifo"),
            ("Vorlix", self.zones, b"Vorlix"),
            ("EST5 garbage", None, b"EST5 garbage"),
            # A rule too long for the program to hand on.
            ("<" + "A" * 5000 + ">-9", None, b"<" + b"A" * 47 + b"..."),
            # Shown safely: control bytes as "?", a long value cut short.
            ("Euro\npe/\x1b[2J", None, b"Euro?pe/?[2J"),
            (long_name, None, long_name[:48].encode() + b"..."),
        ]
        # A zone with leap seconds and no rule after its last transition.
        if os.path.isfile("/usr/share/zoneinfo/right/Asia/Tokyo"):
            cases.append(("right/Asia/Tokyo", None, b"right/Asia/Tokyo"))
        locations = set()
        for zone, tzdir, shown in cases:
            with self.subTest(zone=zone[:20]):
                result = self.run_in(zone, ["00:00", "23:59"], tzdir)
                locations.add(self.check_report(result, "EClockError",
                                                b"The time zone '" + shown + b"' in TZ is not known."))
        self.assertEqual(len(locations), 1)
        # Paths that never read the clock never look at TZ.
        self.check(self.run_in("Foo", ["12:00", "12:00"]), 3, EMPTY_INTERVAL)
        self.check(self.run_in("Foo", ["/?"]), 3, HELP)


NIGHT = b"night: running the nightly job"
DAY = b"day: nothing to do"
# How each example must end for each way Vorlix can end: the job on exit
# code 0 alone, nothing on 2, and a failure of its own (exit code 1, the
# reason on standard error) on anything else.
#   (what stands for Vorlix, its time arguments, the local time,
#    what the example prints, its exit code, what its standard error holds)
OUTCOMES = [
    ("Vorlix", ["22:00", "06:00"], "23:00", NIGHT, 0, b""),
    ("Vorlix", ["22:00", "06:00"], "12:00", DAY, 0, b""),
    ("Vorlix", ["12:00", "12:00"], "12:00", b"", 1, b"Time inteval is incorrect"),
    ("Vorlix", ["9:30", "10:00"], "12:00", b"", 1, b"'9:' is not a valid integer value."),
    ("a crash", ["22:00", "06:00"], "23:00", b"", 1, b"Vorlix failed"),
    ("a missing program", ["22:00", "06:00"], "23:00", b"", 1, b"Vorlix failed"),
    ("a program that cannot start", ["22:00", "06:00"], "23:00", b"", 1, b"Vorlix failed"),
]


class ExampleCase:
    """Runs an example script as its users run it (mixed into a group of
    cases, which it is not itself)."""

    EXAMPLES = os.path.join(SOURCE, "examples")

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="clients-", dir=WORK)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def check_example(self, command, now, said, exit_code, reason, environment=None):
        if environment:
            command = ["env", *("%s=%s" % pair for pair in environment.items()), *command]
        result = run(now=now, command=command)
        self.assertEqual(result.exit_code, exit_code, result.stderr)
        self.assertEqual(result.stdout.strip(), said, result.stderr)
        if reason:
            # Vorlix's own words, where it said any, and the example's.
            self.assertIn(reason, result.stderr)
            self.assertIn(b"Vorlix failed", result.stderr)
        else:
            self.assertEqual(result.stderr.strip(), b"")

    def posix_command(self, name, program=None):
        """A POSIX command that stands for Vorlix: the program under test
        (through its emulator, if it has one), the same given other time
        arguments than it is called with, a program that crashes, or none."""
        path = os.path.join(self.folder, name)
        if program == "a missing program":
            return path
        if program == "a program that cannot start":
            # Not executable: the shell cannot start it.
            open(path, "w").close()
            return path
        if program == "a crash":
            body = "kill -SEGV $$"
        else:
            forced = "" if program is None else " ".join(program)
            body = "exec %s %s" % (" ".join("'%s'" % word for word in TARGET.command([])),
                                   forced or '"$@"')
        with open(path, "w") as file:
            file.write("#!/bin/sh\n%s\n" % body)
        os.chmod(path, 0o755)
        return path

    def posix_programs(self):
        """The path an example is given for each program of OUTCOMES."""
        return {"Vorlix": self.posix_command("emulated-Vorlix") if TARGET.emulator else TARGET.vorlix,
                "a crash": self.posix_command("crashing-stand-in", "a crash"),
                "a missing program": self.posix_command("missing-Vorlix", "a missing program"),
                "a program that cannot start": self.posix_command("not-a-program", "a program that cannot start")}

    def on_path(self, program=None):
        """A folder of PATH whose Vorlix is posix_command(program)."""
        folder = tempfile.mkdtemp(prefix="path-", dir=self.folder)
        if program != "a missing program":
            os.rename(self.posix_command("Vorlix-" + os.path.basename(folder), program), os.path.join(folder, "Vorlix"))
        return folder


class Clients(ExampleCase, VorlixCase):
    """The examples of the POSIX shell, cmd and the Kubernetes CronJob."""

    def test_the_night_window_example(self):
        if TARGET.windows:
            script = [*TARGET.emulator, "cmd", "/c", windows_path(os.path.join(self.EXAMPLES, "night-window.cmd"))]
            not_a_program = os.path.join(self.folder, "not-a-program.exe")
            with open(not_a_program, "w") as file:
                file.write("text, not a program\n")
            programs = {"Vorlix": windows_path(TARGET.vorlix), "a crash": windows_path(CRASH_STAND_IN),
                        "a missing program": windows_path(TARGET.vorlix + ".missing"),
                        "a program that cannot start": windows_path(not_a_program)}
        else:
            script = ["sh", os.path.join(self.EXAMPLES, "night-window.sh")]
            programs = self.posix_programs()
        for program, window, now, said, exit_code, reason in OUTCOMES:
            with self.subTest(program=program, window=window, now=now):
                self.check_example(script + [programs[program]] + window, now, said, exit_code, reason)

    def test_the_night_window_example_finds_vorlix_on_path(self):
        # Without an argument, the program is the one that PATH finds: the
        # defaults are its window.
        if TARGET.windows:
            script = windows_path(os.path.join(self.EXAMPLES, "night-window.cmd"))
            folder = windows_path(os.path.dirname(TARGET.vorlix))
            batch = [*TARGET.emulator, "cmd", "/c", script]
            # A PATH of the system's folders alone, which an installer run
            # beside this test cannot have extended.
            unfound = [*TARGET.emulator, "cmd", "/c", "set PATH=C:\\windows\\system32;C:\\windows&& " + script]
            cases = [("night-window.cmd", batch, {"WINEPATH": folder}, "23:00", NIGHT, 0, b""),
                     ("night-window.cmd", batch, {"WINEPATH": folder}, "12:00", DAY, 0, b""),
                     ("night-window.cmd", unfound, {}, "23:00", b"", 1, b"Vorlix failed")]
            if os.path.basename(TARGET.vorlix) != "Vorlix.exe":
                self.fail("the program under test is not Vorlix.exe, which the batch file looks for")
        else:
            script = ["sh", os.path.join(self.EXAMPLES, "night-window.sh")]
            system = "/usr/bin:/bin"
            cases = [("night-window.sh", script, {"PATH": self.on_path() + ":" + system}, "23:00", NIGHT, 0, b""),
                     ("night-window.sh", script, {"PATH": self.on_path() + ":" + system}, "12:00", DAY, 0, b""),
                     ("night-window.sh", script, {"PATH": system}, "23:00", b"", 1, b"Vorlix failed")]
        for name, command, environment, now, said, exit_code, reason in cases:
            with self.subTest(example=name, path=environment, now=now):
                self.check_example(command, now, said, exit_code, reason, environment)

    def test_the_cronjob_manifest(self):
        if TARGET.windows:
            self.skipTest("the CronJob's container runs a POSIX shell")
        script = self.container_script(os.path.join(self.EXAMPLES, "nightly-report.cronjob.yaml"))
        report = os.path.join(self.folder, "report")
        with open(report, "w") as file:
            file.write("#!/bin/sh\necho report ran\n")
        os.chmod(report, 0o755)
        # The manifest's window is fixed: the Vorlix on its PATH is made to
        # end each way instead.
        for program, window, now, said, exit_code, reason in OUTCOMES:
            if program == "Vorlix":
                stand_in = None if window == ["22:00", "06:00"] else window
            else:
                stand_in = program
            said = {NIGHT: b"report ran", DAY: b"outside 22:00-06:00: nothing to do"}.get(said, said)
            with self.subTest(program=program, window=window, now=now):
                folder = self.on_path(stand_in)
                os.symlink(report, os.path.join(folder, "report"))
                self.check_example(["/bin/sh", "-c", script], now, said, exit_code, reason,
                                   {"PATH": folder + ":/usr/bin:/bin"})

    @staticmethod
    def container_script(manifest):
        """The shell script of the manifest's container: the block of its
        args list, one level indented below its "- |" line."""
        with open(manifest) as file:
            lines = file.read().split("\n")
        start = next(index for index, line in enumerate(lines) if line.strip() == "- |")
        indent = len(lines[start + 1]) - len(lines[start + 1].lstrip())
        body = []
        for line in lines[start + 1:]:
            if line.strip() and len(line) - len(line.lstrip()) < indent:
                break
            body.append(line[indent:])
        return "\n".join(body).strip() + "\n"


class PowerShellClient(ExampleCase, VorlixCase):
    """The PowerShell example, run by pwsh where it is installed."""

    def setUp(self):
        needs("pwsh")
        self.pwsh = shutil.which("pwsh")
        super().setUp()

    def test_the_night_window_example(self):
        script = [self.pwsh, "-NoProfile", "-NonInteractive", "-File", os.path.join(self.EXAMPLES, "night-window.ps1")]
        programs = self.posix_programs()
        for program, window, now, said, exit_code, reason in OUTCOMES:
            with self.subTest(program=program, window=window, now=now):
                self.check_example(script + [programs[program]] + window, now, said, exit_code, reason)
        # Without an argument, the program is the one that PATH finds.
        self.check_example(script, "23:00", NIGHT, 0, b"", {"PATH": self.on_path() + ":/usr/bin:/bin"})


WORK = None
CRASH_STAND_IN = None


def configure(vorlix, emulator=(), launcher=None, wrapper=(), work=None, crash_stand_in=None, errno_pairs=()):
    """Sets the program under test and what its cases need besides; conftest.py
    calls it with the options of the run."""
    global TARGET, WORK, CRASH_STAND_IN
    errno_values = {name: int(number) for name, number in (pair.split("=") for pair in errno_pairs)}
    TARGET = Target(vorlix, emulator, launcher, wrapper, errno_values)
    WORK = os.path.abspath(work or os.path.dirname(TARGET.vorlix))
    CRASH_STAND_IN = crash_stand_in


def groups():
    """The name of each group of cases, in the order of this file."""
    return [name for name, value in globals().items()
            if isinstance(value, type) and issubclass(value, VorlixCase) and value is not VorlixCase]


def main():
    parser = argparse.ArgumentParser(description="pytest runs the cases (see the top of this file); "
                                                 "run by itself, the harness lists its groups")
    parser.add_argument("--list-groups", action="store_true", required=True,
                        help="print the name of each group of cases, one a line")
    parser.parse_args()
    print("\n".join(groups()))


if __name__ == "__main__":
    main()
