#!/usr/bin/env python3
"""Instructions per call of kiv_ipc_send and kiv_ipc_recv, counted by
callgrind (everything a call executes in user space, libc included but for
the string functions it selects by processor, whose counts differ), against
the budgets in bench/instruction_budgets.txt. Fails when a count is more than
2% over its budget. Callgrind counts the same on every run, so this guards a
line's cost without timing anything.

    bench/check_instructions.py [BUILD]            check (BUILD: build/bench)
    bench/check_instructions.py --print [BUILD]    print the counts only
    bench/check_instructions.py --write [BUILD]    rewrite the budgets with the counts"""
import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUDGETS = ROOT / "bench" / "instruction_budgets.txt"
TOLERANCE = 0.02
CALLS = 2000
# (operation, threads): "one" is a process with one thread, "two" has an idle second thread.
CASES = [("send", "one"), ("recv", "one"), ("send", "two"), ("recv", "two")]
HEADER = """\
# Instructions per call (callgrind, libc included but for its
# processor-selected string functions, such as strlen's) of the bench preset's
# build: bench/check_instructions.py fails on a count more than 2% over its
# budget. Rewrite with bench/check_instructions.py --write after a change that
# is meant to cost more or less, and say so in the commit.
# operation  threads  budget
"""


# The C library picks some string functions by processor (strlen-avx2 or
# strlen-sse2, say), each with its own count: the budgets leave them out, so a
# count is the same on every x86-64 or AArch64 machine of the same build.
CPU_SELECTED = re.compile(r"/multiarch/")


def cpu_selected(out):
    """Instructions spent in the C library's processor-selected variants."""
    listing = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no", str(out)],
                             capture_output=True, text=True, check=True).stdout
    total = 0
    for line in listing.splitlines():
        match = re.match(r"^\s*([\d,]+)\s+\([^)]*\)\s+(\S+)", line)
        if match and CPU_SELECTED.search(match.group(2)):
            total += int(match.group(1).replace(",", ""))
    return total


def instructions(probe, operation, calls, kind=None, length=None, second_thread=False, portable=False):
    """Instructions per call of one operation of instruction_probe, libc included;
    `portable` leaves out the C library's processor-selected string functions."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        command = ["valgrind", "--tool=callgrind", "--toggle-collect=*probe_measured*",
                   f"--callgrind-out-file={out}", str(probe)] + (["--second-thread"] if second_thread else []) + [
                   operation, str(calls)]
        if kind:
            command += [kind, str(length)]
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        total = int(re.search(r"^summary: (\d+)", out.read_text(), re.M).group(1))
        if portable:
            total -= cpu_selected(out)
    return total / (calls + 1)  # the probe makes one warm-up call as well


def read_budgets():
    budgets = {}
    for number, line in enumerate(BUDGETS.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if len(line) != 3 or (line[0], line[1]) not in CASES:
            sys.exit(f"{BUDGETS.name}:{number}: expected 'send|recv one|two BUDGET'")
        budgets[(line[0], line[1])] = float(line[2])
    missing = [f"{op} {threads}" for op, threads in CASES if (op, threads) not in budgets]
    if missing:
        sys.exit(f"{BUDGETS.name}: no budget for {', '.join(missing)}")
    return budgets


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--print", action="store_true", help="print the counts, check nothing")
    mode.add_argument("--write", action="store_true", help="rewrite the budget file with the counts")
    parser.add_argument("build", nargs="?", default=ROOT / "build" / "bench", type=Path)
    args = parser.parse_args()
    probe = args.build / "bench" / "instruction_probe"
    if not probe.is_file():
        sys.exit(f"check_instructions: no {probe}; build it with cmake --workflow --preset bench")
    counts = {(op, threads): instructions(probe, op, CALLS, second_thread=threads == "two", portable=True)
              for op, threads in CASES}
    if args.write:
        BUDGETS.write_text(HEADER + "".join(f"{op:<11}  {threads:<7}  {counts[(op, threads)]:.1f}\n"
                                            for op, threads in CASES))
        print(f"check_instructions: wrote {BUDGETS.relative_to(ROOT)}")
    budgets = None if args.print or args.write else read_budgets()
    over = []
    for case in CASES:
        line = f"{case[0]}, {case[1]} thread{'s' if case[1] == 'two' else ''}: {counts[case]:.1f} instructions per call"
        if budgets:
            limit = budgets[case] * (1 + TOLERANCE)
            line += f", budget {budgets[case]:.1f} ({round(counts[case] / budgets[case] - 1, 4) + 0.0:+.1%})"
            if counts[case] > limit:
                over.append(case)
                line += f": OVER the {TOLERANCE:.0%} allowance"
        print(line)
    if over:
        print(f"check_instructions: {len(over)} of {len(CASES)} counts over budget; a change meant to cost more "
              "rewrites the budgets with --write", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
