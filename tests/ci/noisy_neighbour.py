#!/usr/bin/python3
"""A step's verdict does not depend on what other programs do on the machine.

    tests/ci/noisy_neighbour.py LAUNCHER [OPTION...] -- COMMAND [ARGUMENT...]

Runs COMMAND in a testbed of its own, made by LAUNCHER and its options as
the table of checks makes every check's (tests/testbed.py), while this program, a neighbour outside any testbed, for the whole of the
step keeps making files in the
machine's /tmp, /var/tmp, /root and /run (among them the names that rpm,
rpmlint and mmdebstrap use), makes /run/user/0 while the step runs, as a
first login does, where the machine has a /run/user without it, and starts
processes that it leaves running. The step must pass, and the neighbour's
files must be there, unchanged, when it ends. The neighbour then removes what it made, and only
that, and ends its processes.
"""

import os
import signal
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    # The launcher's command, as the table of checks gives every check its
    # testbed, then the step's.
    arguments = sys.argv[1:]
    if "--" not in arguments or arguments.index("--") == 0 or arguments[-1] == "--":
        sys.exit("usage: noisy_neighbour.py LAUNCHER [OPTION...] -- COMMAND [ARGUMENT...]")
    launcher = arguments[:arguments.index("--")]
    command = arguments[arguments.index("--") + 1:]
    tag = "vorlix-neighbour-%d" % os.getpid()
    made = []
    folders = []

    def make(path, text="noise\n"):
        if os.path.lexists(path):
            return
        missing_folders = []
        folder = os.path.dirname(path)
        while not os.path.isdir(folder):
            missing_folders.insert(0, folder)
            folder = os.path.dirname(folder)
        for folder in missing_folders:
            os.mkdir(folder)
            folders.append(folder)
        with open(path, "x") as file:
            file.write(text)
        made.append(path)

    # A stop from outside (ctest's timeout) takes away what it made too.
    signal.signal(signal.SIGTERM, lambda number, _frame: sys.exit(128 + number))
    user_zero = None
    step = subprocess.Popen(launcher + ["--name", " ".join(command), "--"] + command, cwd=TOP)
    sleepers = []
    round_number = 0
    try:
        while step.poll() is None:
            round_number += 1
            for path in ("/tmp/%s.%d" % (tag, round_number), "/tmp/mmdebstrap.gpghome.%s/pubring.kbx" % tag,
                         "/var/tmp/%s.%d" % (tag, round_number), "/root/.%s.%d" % (tag, round_number),
                         "/run/%s.%d" % (tag, round_number)):
                make(path)
            if round_number == 1:
                for path in ("/root/.rpmdb/%s" % tag, "/root/.config/enchant/%s.dic" % tag, "/tmp/%s.lock" % tag):
                    make(path)
            if round_number == 3 and os.path.isdir("/run/user") and not os.path.exists("/run/user/0"):
                # A first login, while the step runs.
                user_zero = "/run/user/0"
                os.mkdir(user_zero, 0o700)
            if round_number % 5 == 1:
                sleepers.append(subprocess.Popen(["sleep", "3600"], start_new_session=True,
                                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
            time.sleep(0.2)
    finally:
        if step.poll() is None:
            step.terminate()
            step.wait()
        code = step.returncode
        changed = [path for path in made if not os.path.exists(path) or open(path).read() != "noise\n"]
        for path in reversed(made):
            if os.path.exists(path):
                os.remove(path)
        for folder in reversed(folders):
            os.rmdir(folder)
        if user_zero:
            # Another program of the machine may have put its own files
            # there meanwhile: the folder then stays, with them.
            try:
                os.rmdir(user_zero)
            except OSError as error:
                print("noisy_neighbour: %s stays: %s" % (user_zero, error.strerror))
        for sleeper in sleepers:
            sleeper.kill()
            sleeper.wait()
    print("noisy_neighbour: %d rounds, %d files and %d processes beside the step; the step exited %d"
          % (round_number, len(made), len(sleepers), code))
    if changed:
        print("noisy_neighbour: the step changed or removed the neighbour's %s" % " ".join(changed))
        return 1
    return code


if __name__ == "__main__":
    sys.exit(main())
