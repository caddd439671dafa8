#!/usr/bin/env python3
"""Start-up benchmark: what one run of Vorlix costs next to programs that do
nothing, measured side by side in one run.

    startup.py --vorlix build/default/Vorlix --yardstick build/default/bench/vorlix_yardstick \
               [--musl build/default/bench/vorlix_yardstick_musl] [--floor build/default/bench/vorlix_floor]
    startup.py ... --guard 0.25    # regression guard: fail past 0.25x on the outside path

The yardstick is an empty static C program linked with the system's C
library (glibc); --musl gives the same program linked with musl, and
--floor a program that only ends itself, with no C library at all.
Instruction counts come from valgrind's callgrind, which counts instructions
rather than time and so gives the same figure on a busy machine, as ratios
to the yardstick. Wall times are ratios to the floor: each program is
spawned directly (posix_spawn, no shell) and waited for, round after round,
all programs in each round in an order that rotates, so that a machine
whose load drifts tilts no ratio.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

SHELL_IDIOM = "h=$(date +%H%M); [ \"$h\" -ge 2200 ] || [ \"$h\" -lt 600 ]"

# Each path of the program, with the arguments that take it there. TZ=UTC0
# fixes the local time's zone; 23:59 00:00 is outside at every minute and
# 00:00 23:59 inside at every minute.
PATHS = [
    ("inside", ["00:00", "23:59"]),
    ("outside", ["23:59", "00:00"]),
    ("usage error", []),
    ("help screen", ["/?"]),
    ("conversion report", ["9:30", "10:00"]),
]

# Long arguments, each against the path it takes, to show what their bytes
# add: Linux passes one argument of at most 128 KB, and a megabyte in all.
LONG_ARGUMENTS = [
    ("outside, 128 KB time1", "outside", ["2" + "3" * (128 * 1024 - 4) + "9", "00:00"]),
    ("usage error, 1 MB of arguments", "usage error", ["1" * (128 * 1024 - 1)] * 8),
]


def instructions(command):
    completed = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env={"TZ": "UTC0"}, check=False)
    match = re.search(rb"Collected : (\d+)", completed.stderr)
    if not match:
        sys.exit("callgrind gave no count for %s:\n%s" % (command[0], completed.stderr.decode()))
    return int(match.group(1))


def wall_times(commands, rounds=3000):
    """The mean and the median seconds of one run of each command, spawned
    and waited for in interleaved rounds."""
    environment = {"TZ": "UTC0"}
    # What the programs print goes to /dev/null, as a script's test would
    # send it nowhere.
    quiet = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    times = [[] for _ in commands]
    for round_number in range(rounds):
        shift = round_number % len(commands)
        for index in list(range(shift, len(commands))) + list(range(shift)):
            started = time.perf_counter()
            pid = os.posix_spawn(commands[index][0], commands[index], environment, file_actions=quiet)
            os.waitpid(pid, 0)
            times[index].append(time.perf_counter() - started)
    return [(statistics.mean(spent), statistics.median(spent)) for spent in times]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vorlix", required=True)
    parser.add_argument("--yardstick", required=True, help="an empty static C program of the system's C library")
    parser.add_argument("--musl", help="the same empty program, linked with musl")
    parser.add_argument("--floor", help="a static program that only ends itself")
    parser.add_argument("--rounds", type=int, default=3000, help="rounds of wall times")
    parser.add_argument("--guard", type=float,
                        help="only check that the outside path stays within this ratio to the yardstick")
    options = parser.parse_args()
    vorlix = os.path.abspath(options.vorlix)
    yardstick_command = [os.path.abspath(options.yardstick)]
    yardstick = instructions(yardstick_command)

    if options.guard is not None:
        outside = instructions([vorlix, "23:59", "00:00"])
        ratio = outside / yardstick
        print("outside path: %d instructions, yardstick %d, ratio %.3f (limit %.2f)"
              % (outside, yardstick, ratio, options.guard))
        sys.exit(0 if ratio <= options.guard else 1)

    print("| path | instructions | ratio to yardstick |")
    print("|---|---:|---:|")
    print("| empty static C program, glibc (yardstick) | %d | 1.000 |" % yardstick)
    others = [("a program that only ends itself (the floor)", options.floor),
              ("empty static C program, musl", options.musl)]
    for name, program in others:
        if program:
            count = instructions([os.path.abspath(program)])
            print("| %s | %d | %.3f |" % (name, count, count / yardstick))
    counts = {}
    for name, arguments in PATHS:
        counts[name] = instructions([vorlix, *arguments])
        print("| %s | %d | %.3f |" % (name, counts[name], counts[name] / yardstick))

    print()
    print("| long arguments | instructions | added to the short path | per argument byte |")
    print("|---|---:|---:|---:|")
    for name, base, arguments in LONG_ARGUMENTS:
        count = instructions([vorlix, *arguments])
        added = count - counts[base]
        size = sum(len(argument) for argument in arguments)
        print("| %s | %d | %d | %.3f |" % (name, count, added, added / size))

    if not options.floor:
        print("\n(no floor program for this machine: no wall times)")
        return
    timed = [("a program that only ends itself (the floor)", [os.path.abspath(options.floor)]),
             ("empty static C program, glibc", yardstick_command)]
    if options.musl:
        timed.append(("empty static C program, musl", [os.path.abspath(options.musl)]))
    timed += [("Vorlix, outside", [vorlix, "23:59", "00:00"]),
              ("the shell idiom", ["/bin/sh", "-c", SHELL_IDIOM])]
    times = wall_times([command for _, command in timed], options.rounds)
    floor_mean, floor_median = times[0]
    print()
    print("| wall time, %d interleaved rounds | mean, ratio to the floor | median, ratio to the floor |"
          % options.rounds)
    print("|---|---:|---:|")
    for (name, _), (mean, median) in zip(timed, times):
        print("| %s | %.3f | %.3f |" % (name, mean / floor_mean, median / floor_median))
    print()
    print("floor: mean %.1f us, median %.1f us; only the ratios compare from machine to machine"
          % (floor_mean * 1e6, floor_median * 1e6))


if __name__ == "__main__":
    main()
