#!/usr/bin/python3
# Debian's own Python, whatever comes first on PATH: python3-matplotlib draws the plot.
"""Regenerates BENCHMARKS.md and docs/benchmarks.png: builds the bench preset,
builds releases 1.3.1 and 1.2.1 from their commits in build/bench-releases/,
then measures this build against them and against what a host would write
instead, from 1 to 64 threads, paired in one process, with callgrind's
instruction counts beside. Five to ten minutes; --quick, under one,
writes its report under build/bench/quick/ instead.

    bench/report.py [--quick] [--build DIR]

Timings are medians over interleaved rounds, shown as ratios measured in the
same process; instruction counts come from callgrind and repeat exactly."""
import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from check_instructions import instructions  # noqa: E402

KINDS = ["ascii", "three_byte", "half_ill_formed"]
LENGTHS = [64, 1024, 65536, 1048576]
# The releases measured beside this build, found by tag or by their release commit's subject.
RELEASES = ["1.3.1", "1.2.1"]
SCENARIOS = ["main", "idle", "2", "4", "8", "16", "32", "64"]
SCENARIO_LABELS = {"main": "1, main thread", "idle": "1, a second thread alive"}
PEERS = [("floor", "floor (bare write(2))"), ("mutex", "mutex + write(2)"),
         ("mutex_no_cancel", "mutex + write(2), cancellation disabled"), ("fputs_flockfile", "fputs + flockfile"),
         ("printf_fflush", "printf + fflush")]


class Settings:
    def __init__(self, quick):
        self.quick = quick
        self.repetitions = 3 if quick else 9
        self.min_time = 0.02 if quick else 0.1
        self.calls = 200 if quick else 2000
        self.rounds = 15 if quick else 201
        self.lines = 4000 if quick else 16000


def git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], check=True, capture_output=True, text=True).stdout.strip()


def release_commit(version):
    for tag in (f"v{version}", version):
        found = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", "-q", f"refs/tags/{tag}^{{commit}}"],
                               capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.strip()
    subject = re.compile(rf"^Release {re.escape(version)}(:|$)")
    for line in git("log", "--format=%H %s").splitlines():
        commit, _, text = line.partition(" ")
        if subject.match(text):
            return commit
    sys.exit(f"report: no tag or release commit for {version}")


def cache_value(build, name):
    match = re.search(rf"^{name}:[A-Z]+=(.*)$", (build / "CMakeCache.txt").read_text(), re.M)
    return match.group(1) if match else ""


def build_release(version, build):
    """The release's shared object, built once from its commit's tree with this build's compilers."""
    commit = release_commit(version)
    folder = ROOT / "build" / "bench-releases" / f"{version}-{commit[:12]}"
    library = folder / "build" / "src" / "libkiv_ipc.so.1"
    if not library.exists():
        shutil.rmtree(folder, ignore_errors=True)
        (folder / "source").mkdir(parents=True)
        archive = subprocess.Popen(["git", "-C", str(ROOT), "archive", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(folder / "source")], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            sys.exit(f"report: git archive {commit} failed")
        subprocess.run(["cmake", "-S", str(folder / "source"), "-B", str(folder / "build"), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DKIV_IPC_BUILD_TESTS=OFF", "-DKIV_IPC_BUILD_EXAMPLES=OFF",
                        f"-DCMAKE_C_COMPILER={cache_value(build, 'CMAKE_C_COMPILER')}",
                        f"-DCMAKE_CXX_COMPILER={cache_value(build, 'CMAKE_CXX_COMPILER')}"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(folder / "build"), "-j8", "--target", "kiv_ipc"], check=True,
                       stdout=subprocess.DEVNULL)
    return library.resolve(), commit


def run_benchmarks(build, settings):
    with tempfile.NamedTemporaryFile(suffix=".json") as out, open(os.devnull, "w") as devnull:
        subprocess.run(
            [str(build / "bench" / "kiv_ipc_bench"), f"--benchmark_repetitions={settings.repetitions}",
             "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={settings.min_time}",
             f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
            stdout=devnull, check=True)
        data = json.load(open(out.name))
    samples = {}
    for row in data["benchmarks"]:
        if row.get("run_type") != "iteration":
            continue
        samples.setdefault(row["run_name"], []).append(row["ratio"] if "ratio" in row else row["cpu_time"])
    return {name: statistics.median(values) for name, values in samples.items()}


def run_peers(build, objects, scenario, settings):
    """Per contender, its round times; all contenders of one scenario in one process."""
    with tempfile.TemporaryDirectory() as tmp, open(os.devnull, "w") as devnull:
        out = Path(tmp) / "rounds.tsv"
        subprocess.run([str(build / "bench" / "paired_peers"), "--threads", scenario, "--rounds", str(settings.rounds),
                        "--lines", str(settings.lines), "--out", str(out)] +
                       [f"{name}={path}" for name, path in objects], stdout=devnull, check=True)
        first, header, *rows = out.read_text().splitlines()
    lines = dict(field.split("=") for field in first.split())
    names = header.split("\t")
    times = {name: [float(row.split("\t")[k]) for row in rows] for k, name in enumerate(names)}
    return times, int(lines["lines_per_thread"]) * int(lines["threads"])


def paired(times, a, b):
    """The median over rounds of time(a) / time(b)."""
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def machine(build):
    model = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name") or line.startswith("CPU part"):
            model = line.split(":", 1)[1].strip()
            break
    compiler = cache_value(build, "CMAKE_CXX_COMPILER") or "c++"
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    cpus = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    cores = f"{cpus} logical CPUs" + (f" ({usable} usable here)" if usable != cpus else "")
    return f"{model}, {cores}, Linux {platform.release()}, {version}"


# Earlier states of the ordinary line, measured with this script's probe and
# pairing on the commits named; kept here because the code they measured is gone.
HISTORY = [
    ("before the fork, cancellation and non-blocking mends (8749d0d)", 229, 242, 274, 287, "1.080", "1.092"),
    ("with those mends (c57a312)", 291, 300, 336, 345, "1.079", "1.089"),
    ("1.1.1, a process with one thread skipping the lock (019177d)", 262, 285, 309, 332, "1.152", "1.149"),
    ("1.2.0, the writer's state in a page of its own (884a7af)", 269, 292, 314, 337, "1.144", "1.155"),
    ("1.3.0, every child's writer sound, errno kept (ad264d1)", 278, 296, 323, 341, "1.247", "1.249"),
]


def plot(path, builds, peers, rates, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [{"main": "1\nalone", "idle": "1\n2nd alive"}.get(s, s) for s in SCENARIOS]
    positions = range(len(SCENARIOS))
    figure, axes = plt.subplots(figsize=(11, 6.2), dpi=100)
    styles = [dict(color="#c0392b", linewidth=3, marker="o"), dict(color="#e67e22", linewidth=1.8, marker="s"),
              dict(color="#8e6c3a", linewidth=1.8, marker="^")]
    for (name, label), style in zip(builds, styles):
        axes.plot(positions, [rates[s][name] / 1e6 for s in SCENARIOS], label=label, **style)
    colours = {"floor": "#555555", "mutex": "#1f77b4", "mutex_no_cancel": "#17becf", "fputs_flockfile": "#2ca02c",
               "printf_fflush": "#9467bd"}
    for name, label in peers:
        points = [(k, rates[s][name] / 1e6) for k, s in enumerate(SCENARIOS) if name in rates[s]]
        axes.plot([p[0] for p in points], [p[1] for p in points], label=label, color=colours[name], linewidth=1.4,
                  linestyle="--", marker="x" if name == "floor" else ".", markersize=9)
    axes.set_xticks(list(positions), labels)
    axes.set_xlabel("threads printing at once")
    axes.set_ylabel("million lines per second, all threads together")
    axes.set_ylim(bottom=0)
    axes.grid(True, alpha=0.3)
    axes.set_title(title, fontsize=10)
    axes.legend(fontsize=9, loc="upper right", ncol=2)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def ratio_cell(value):
    return f"**{value:.3f}**" if value > 1 else f"{value:.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds; the report goes under the build folder")
    parser.add_argument("--build", type=Path, help="a configured and built bench tree (default: the bench preset's)")
    args = parser.parse_args()
    settings = Settings(args.quick)
    if args.build:
        build = args.build.resolve()
    else:
        build = ROOT / "build" / "bench"
        subprocess.run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    out_dir = build / "quick" if args.quick else ROOT
    image = out_dir / "docs" / "benchmarks.png"
    image.parent.mkdir(parents=True, exist_ok=True)

    this = (build / "src" / "libkiv_ipc.so.1").resolve()
    releases = {version: build_release(version, build) for version in RELEASES}
    # The noise: the same bytes loaded a second time, as an object of its own.
    copy = ROOT / "build" / "bench-releases" / "copy" / "libkiv_ipc.so"
    copy.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(this, copy)
    objects = [("this", this)] + [(version, releases[version][0]) for version in RELEASES] + [("copy", copy)]

    print("report: one-thread benchmarks", file=sys.stderr)
    medians = run_benchmarks(build, settings)
    print("report: callgrind counts", file=sys.stderr)
    probe = build / "bench" / "instruction_probe"
    ipc = {op: instructions(probe, op, settings.calls) for op in ["send", "recv", "printf", "cout"]}
    threaded = {op: instructions(probe, op, settings.calls, second_thread=True) for op in ["send", "recv"]}
    per_byte = {(k, n): instructions(probe, "send", 4 if n >= 65536 else settings.calls // 10, k, n) / n
                for k in KINDS for n in LENGTHS}
    times, rates = {}, {}
    for scenario in SCENARIOS:
        print(f"report: threads {scenario}", file=sys.stderr)
        times[scenario], lines = run_peers(build, objects, scenario, settings)
        rates[scenario] = {name: lines / statistics.median(t) for name, t in times[scenario].items()}

    builds = [("this", "this build")] + [(version, version) for version in RELEASES]
    commits = ", ".join(f"{version} is {releases[version][1][:7]}" for version in RELEASES)
    command = "bench/report.py"
    lines = ["# Benchmarks", "",
             f"Generated by `{command}{' --quick`, a short run not for comparing' if args.quick else '`'}; "
             f"regenerate with `{command}` (five to ten minutes; `--quick`, under one, writes under "
             "`build/bench/quick/`). It builds the bench preset and the releases it compares with "
             f"({commits}) in `build/`.", "",
             f"Machine: {machine(build)}.", "",
             "## Threads, against what a host would write instead", "",
             f"Each row is one process that times every contender once a round, {settings.rounds} rounds in an "
             f"order that rotates, {settings.lines} lines a round shared among the threads, standard output on "
             "/dev/null. A cell is the median over rounds of time(library) / time(peer) in the same round: below 1 "
             "the library is faster; **bold** where it is slower. The peers write the same "
             "`Sending 128 bytes on channel: alpha` line, preformatted (printf formats it), and each holds a "
             "lock for the whole line as the library does, except the bare write(2), which serialises nothing "
             "and so is shown for one thread only. \"Cancellation disabled\" is what a host needs for the "
             "library's promise that a cancelled thread still finishes its line.", ""]
    for build_name, build_label in builds:
        others = [(n, l) for n, l in builds if builds.index((n, l)) > builds.index((build_name, build_label))]
        heading = ["threads"] + [label for _, label in PEERS] + [f"vs {label}" for _, label in others]
        if build_name == "this":
            heading.append("noise: a copy of this build against it")
        lines += [f"### {build_label}" + ("" if build_name == "this" else f" ({releases[build_name][1][:7]})"), "",
                  "| " + " | ".join(heading) + " |", "|" + "---|" * len(heading)]
        for scenario in SCENARIOS:
            cells = [SCENARIO_LABELS.get(scenario, scenario)]
            for peer, _ in PEERS:
                cells.append(ratio_cell(paired(times[scenario], build_name, peer)) if peer in times[scenario] else "")
            cells += [ratio_cell(paired(times[scenario], build_name, other)) for other, _ in others]
            if build_name == "this":
                cells.append(f"{paired(times[scenario], 'copy', 'this'):.3f}")
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
    lines += ["The noise column times the very same bytes loaded twice: how far from 1.000 it strays is how far a "
              "ratio of this run can stray for nothing.", "",
              "### Lines per second", "",
              "![Lines per second against threads, one line a build or peer](docs/benchmarks.png)", "",
              "Millions of lines per second, all threads together: the median round's.", "",
              "| threads | " + " | ".join([label for _, label in builds] + [label for _, label in PEERS]) + " |",
              "|" + "---|" * (1 + len(builds) + len(PEERS))]
    for scenario in SCENARIOS:
        cells = [SCENARIO_LABELS.get(scenario, scenario)]
        cells += [f"{rates[scenario][name] / 1e6:.2f}" if name in rates[scenario] else ""
                  for name, _ in builds + PEERS]
        lines.append("| " + " | ".join(cells) + " |")

    lines += ["", "## One line", "",
              f"From one thread, with Google Benchmark: medians of {settings.repetitions} interleaved repetitions, "
              "standard output on /dev/null. Instruction counts: callgrind, everything a call executes in user "
              "space, libc included; `bench/check_instructions.py` holds CI to the budgets in "
              "`bench/instruction_budgets.txt`.", "",
              "| call | median time | vs write(2) floor, paired | instructions per call |", "|---|---|---|---|"]
    rows = [("kiv_ipc_send(\"alpha\", 128)", "kiv_send", "send_over_floor", "send"),
            ("kiv_ipc_recv(\"alpha\", 250)", "kiv_recv", "recv_over_floor", "recv"),
            ("printf + fflush", "printf_fflush", None, "printf"),
            ("std::cout << ... << std::endl", "cout_endl", None, "cout")]
    for label, name, pair, op in rows:
        versus = f"{medians[pair + '/iterations:2000']:.3f}" if pair else ""
        lines.append(f"| {label} | {medians[name]:.0f} ns | {versus} | {ipc[op]:.0f} |")
    lines.append(f"| bare write(2) of the same line | {medians['floor_send_line']:.0f} ns | 1.000 | |")
    lines += ["", "Paired ratios (batches of 200 calls, alternating, median of 2000 rounds): printf + fflush takes "
              f"{medians['printf_over_send/iterations:2000']:.2f} times as long as kiv_ipc_send, std::cout with "
              f"std::endl {medians['cout_over_send/iterations:2000']:.2f} times.", "",
              "Every call takes the writer's lock with an atomic compare-and-swap, also while the process has "
              "one thread: threads that another C library started would not show in the C library's count. "
              "Once a second thread exists, glibc's write(2) wrapper itself costs about 45 instructions more "
              "(it switches cancellation on and off around the call), for the floor as much as for the "
              "library.", "",
              "## The ordinary line over time", "",
              "| state | send, 1 thread | recv, 1 thread | send, 2 threads | recv, 2 threads "
              "| send vs floor, paired | recv vs floor, paired |", "|---|---|---|---|---|---|---|"]
    for label, send1, recv1, send2, recv2, send_wall, recv_wall in HISTORY:
        lines.append(f"| {label} | {send1} | {recv1} | {send2} | {recv2} | {send_wall} | {recv_wall} |")
    lines.append(f"| this build | {ipc['send']:.0f} | {ipc['recv']:.0f} | {threaded['send']:.0f} | "
                 f"{threaded['recv']:.0f} | {medians['send_over_floor/iterations:2000']:.3f} | "
                 f"{medians['recv_over_floor/iterations:2000']:.3f} |")
    lines += ["", "Instructions per call, libc included; \"2 threads\" has an idle second thread.", "",
              "## Long names", "",
              "| name | length | vs write(2) of the same line | instructions per name byte |", "|---|---|---|---|"]
    for kind in KINDS:
        for length in LENGTHS:
            suffix = f"{kind}/{length}"
            lines.append(f"| {kind} | {length} | "
                         f"{medians['kiv_send_name/' + suffix] / medians['floor_name/' + suffix]:.2f} | "
                         f"{per_byte[(kind, length)]:.3f} |")
    lines += ["", "Names of 1 KiB and more leave the line buffer aside and go to write(2) directly; the floor "
              "writes the decoded line in one call, so the ratios for long names measure the decoding alone.", ""]
    plot(image, builds, PEERS, rates, f"kiv_ipc_send and its peers, {machine(build)}")
    report = out_dir / "BENCHMARKS.md"
    report.write_text("\n".join(lines))
    print("\n".join(lines))
    print(f"report: wrote {report} and {image}", file=sys.stderr)


if __name__ == "__main__":
    main()
