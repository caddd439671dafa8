#!/usr/bin/env python3
"""Start-up benchmark: what one run of Vorlix costs next to an empty static C
program (the yardstick), measured side by side in one run.

    startup.py --vorlix build/default/Vorlix --yardstick build/default/bench/vorlix_yardstick
    startup.py ... --guard 1.5     # regression guard: fail past 1.5x on the outside path

Instruction counts come from valgrind's callgrind, which counts instructions
rather than time and so gives the same figure on a busy machine. Wall time
comes from hyperfine (if installed), as medians over many short rounds,
reported only as ratios to commands timed in the same round.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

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


def wall_medians(commands, runs=100):
    """Median seconds of each command, timed by hyperfine in one session."""
    with tempfile.TemporaryDirectory() as folder:
        export = os.path.join(folder, "times.json")
        subprocess.run(["hyperfine", "--shell=none", "--ignore-failure", "--warmup", "10",
                        "--runs", str(runs), "--export-json", export, "--style", "none", *commands],
                       stdout=subprocess.DEVNULL, check=True,
                       env={"TZ": "UTC0", "PATH": os.environ["PATH"]})
        with open(export) as file:
            return [result["median"] for result in json.load(file)["results"]]


def wall_ratios(commands, rounds=18):
    """For each command after the first, the median over short rounds of its
    median time divided by the first's. Each round times all commands within
    a second or two, so a machine whose load drifts over the session tilts no
    ratio; the median over rounds drops the rounds that a burst spoiled."""
    per_round = []
    for round_number in range(rounds):
        # Each round starts with another command, since the first one timed
        # in a session tends to come out slower.
        shift = round_number % len(commands)
        order = commands[shift:] + commands[:shift]
        times = wall_medians(order)
        per_round.append(times[len(commands) - shift:] + times[:len(commands) - shift])
    ratios = [statistics.median(times[index] / times[0] for times in per_round)
              for index in range(1, len(commands))]
    medians = [statistics.median(times[index] for times in per_round) for index in range(len(commands))]
    return ratios, medians


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vorlix", required=True)
    parser.add_argument("--yardstick", required=True, help="an empty static C program")
    parser.add_argument("--guard", type=float,
                        help="only check that the outside path stays within this ratio")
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
    print("| empty static C program (yardstick) | %d | 1.000 |" % yardstick)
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

    if shutil.which("hyperfine"):
        sh = shutil.which("sh")
        quoted = lambda words: " ".join("'%s'" % word for word in words)
        (outside_ratio, idiom_ratio), (empty, outside, idiom) = wall_ratios([
            quoted(yardstick_command), quoted([vorlix, "23:59", "00:00"]),
            quoted([sh, "-c", SHELL_IDIOM])])
        print()
        print("| wall time, median | ratio |")
        print("|---|---:|")
        print("| Vorlix outside / yardstick | %.3f |" % outside_ratio)
        print("| shell idiom / Vorlix outside | %.1f |" % (idiom_ratio / outside_ratio))
        print()
        print("medians: yardstick %.1f us, Vorlix %.1f us, shell idiom %.1f us"
              % (empty * 1e6, outside * 1e6, idiom * 1e6))
    else:
        print("\n(hyperfine is not installed: no wall times)")


if __name__ == "__main__":
    main()
