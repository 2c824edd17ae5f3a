#!/usr/bin/python3
"""Runs the benchmarks that bench/run built and prints one table.

The filter pass alone comes from kestrovin_filter_bench (Google Benchmark,
repetitions interleaved at random, medians). The whole job runs as processes:
kestrovin (with its writer thread, and on one processor without it), the same
job written with OpenCV, the streaming floor (the library's own reads, chunks
and writes with memcpy in place of the filter), the old floor (two
whole-image copies), and cp of the file, in rounds whose order rotates, with
medians and per-round ratios. Every output is checked before any time is
taken. Last, kestrovin's peak memory from a file and through a pipe at two
heights.
Between them, the size sweep: one process calling the library on many files
of one size, from 64 x 64 to 8192 x 8192, against `cp -r` of the folder and
against floors that do the least the job can (bench/sweep_floor_job.cpp).
"""
import argparse
import filecmp
import json
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import time

SIZES = (4096, 8192)  # the filter pass alone, square images
# The whole job: two squares, and a narrow, tall image whose rows are mostly
# edges, so that the filter's per-row cost shows.
SHAPES = ((4096, 4096), (8192, 8192), (16, 1000000))
# The size sweep: square images from 64 x 64 to 8192 x 8192, each size as
# many files (about 240 MB of them, fewer for the smallest) embossed by one
# process calling the library on each in turn, against `cp -r` of the folder.
SWEEP = ((64, 2000), (128, 1000), (256, 600), (512, 300), (1024, 80), (2048, 20), (4096, 5),
         (8192, 2))
# Peak memory from a file and through a pipe: the same width, 16 times the height.
MEMORY_SHAPES = ((2048, 2048), (2048, 32768))
# glibc 2.36 copies rows of this size with rep movsb, which runs at a third of
# the speed of vector moves on this processor; the floor should not pay that.
NO_REP_MOVSB = "glibc.cpu.x86_rep_movsb_threshold=1000000000"


def Run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def Machine():
    info = {}
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        key, _, value = line.partition(":")
        info[key.strip()] = value.strip()
    cores = int(info.get("Core(s) per socket", "0") or 0) * int(info.get("Socket(s)", "1") or 1)
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    opencv = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libopencv-dev"],
                            capture_output=True, text=True).stdout
    return (f"{info.get('Model name', '?')}, {cores} cores ({info.get('CPU(s)', '?')} CPUs), "
            f"{info.get('Hypervisor vendor', 'no') + ' guest, ' if 'Hypervisor vendor' in info else ''}"
            f"Linux {platform.release()}, {compiler}, OpenCV {opencv}, glibc {platform.libc_ver()[1]}")


def FilterPass(build, repetitions):
    """Medians in GB/s by (name, size), from one interleaved run."""
    binary = os.path.join(build, "bench", "kestrovin_filter_bench")
    results = {}

    def Collect(extra_env, pattern, label_suffix=""):
        env = dict(os.environ, **extra_env)
        out = Run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                   f"--benchmark_repetitions={repetitions}", "--benchmark_min_time=0.3",
                   "--benchmark_report_aggregates_only=true",
                   "--benchmark_enable_random_interleaving=true"],
                  env=env, capture_output=True, text=True).stdout
        for entry in json.loads(out)["benchmarks"]:
            if entry.get("aggregate_name") != "median":
                continue
            _, name, size = entry["run_name"].split("/")[:3]
            results[(name + label_suffix, int(size))] = entry["bytes_per_second"] / 1e9

    Collect({}, "filter/")
    Collect({"GLIBC_TUNABLES": NO_REP_MOVSB}, "filter/memcpy", " (rep movsb off)")
    return results


def BmpLayout(path):
    with open(path, "rb") as f:
        header = f.read(54)
    offset, = struct.unpack_from("<I", header, 10)
    width, height = struct.unpack_from("<ii", header, 18)
    return offset, width, height


def SamePixels(a, b):
    """Whether two 24-bit BMPs hold the same pixels, whatever their headers
    and row order. Reads a row at a time, so this script stays small."""
    layout_a, layout_b = BmpLayout(a), BmpLayout(b)
    width, height = layout_a[1], abs(layout_a[2])
    if (layout_b[1], abs(layout_b[2])) != (width, height):
        return False
    row_bytes = width * 3
    stride = (row_bytes + 3) // 4 * 4
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for y in range(height):  # y counts from the top
            rows = []
            for f, (offset, _, stored_height) in ((fa, layout_a), (fb, layout_b)):
                k = y if stored_height < 0 else height - 1 - y
                f.seek(offset + k * stride)
                rows.append(f.read(row_bytes))
            if rows[0] != rows[1]:
                return False
    return True


def Headers(path):
    with open(path, "rb") as f:
        return f.read(BmpLayout(path)[0])


def HeaderDifferences(a, b):
    names = {2: "bfSize", 34: "biSizeImage", 38: "biXPelsPerMeter", 42: "biYPelsPerMeter",
             46: "biClrUsed", 50: "biClrImportant"}
    fields = set()
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            key = max((k for k in names if k <= i), default=None)
            fields.add(names.get(key, f"byte {i}") if key is not None and i < key + 4 else f"byte {i}")
    return sorted(fields)


def SameFile(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def TimedRun(build, command, env=None):
    """Wall seconds and peak resident MiB of one run."""
    measure = os.path.join(build, "bench", "kestrovin_measure")
    result = subprocess.run([measure] + command, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed with status {result.returncode}")
    seconds, peak = result.stdout.split()
    return float(seconds), int(peak) / 1024.0


def WholeJob(build, work, rounds):
    bench = os.path.join(build, "bench")
    floor_env = dict(os.environ, GLIBC_TUNABLES=NO_REP_MOVSB)
    # One processor of those this process may use: the library then does
    # every write on the calling thread, as on a single-core device.
    one_cpu = str(sorted(os.sched_getaffinity(0))[-1])
    results = {}
    notes = []
    for width, height in SHAPES:
        shape = f"{width}x{height}"
        source = os.path.join(work, f"in-{shape}.bmp")
        if not os.path.exists(source):
            Run([os.path.join(bench, "kestrovin_make_bmp"), str(width), str(height), source])
        names = ("kestrovin", "kestrovin-1", "opencv", "stream-floor", "floor", "cp")
        outputs = {name: os.path.join(work, f"out-{shape}-{name}.bmp") for name in names}
        contenders = {
            "kestrovin": ([os.path.join(build, "kestrovin"), source, outputs["kestrovin"]], None),
            "kestrovin-1": (["taskset", "-c", one_cpu, os.path.join(build, "kestrovin"), source,
                             outputs["kestrovin-1"]], None),
            "opencv": ([os.path.join(bench, "kestrovin_opencv_job"), source, outputs["opencv"]], None),
            "stream-floor": ([os.path.join(bench, "kestrovin_stream_floor_job"), source,
                              outputs["stream-floor"]], None),
            "floor": ([os.path.join(bench, "kestrovin_floor_job"), source, outputs["floor"]], floor_env),
            "cp": (["cp", source, outputs["cp"]], None),
        }

        # The outputs first: kestrovin's files must equal the reference row
        # function's byte for byte, OpenCV's must hold the same pixels (its
        # writer makes its own headers), the floors' and cp's must be the input.
        reference = os.path.join(work, f"reference-{shape}.bmp")
        Run([os.path.join(bench, "kestrovin_reference_job"), source, reference],
            stdout=subprocess.DEVNULL)
        for name, (command, env) in contenders.items():
            if os.path.exists(outputs[name]):
                os.unlink(outputs[name])
            TimedRun(build, command, env)
        for name in ("kestrovin", "kestrovin-1"):
            if not SameFile(outputs[name], reference):
                sys.exit(f"{name}'s output differs from the reference at {shape}")
        if not SamePixels(outputs["opencv"], reference):
            sys.exit(f"OpenCV's pixels differ from the reference at {shape}")
        for name in ("stream-floor", "floor", "cp"):
            if not SameFile(outputs[name], source):
                sys.exit(f"{name}'s output differs from its input at {shape}")
        notes.append(f"{shape}: kestrovin (both ways) = reference file byte for byte; OpenCV pixels = "
                     f"reference pixels, its headers differ in "
                     f"{', '.join(HeaderDifferences(Headers(reference), Headers(outputs['opencv']))) or 'nothing'}; "
                     f"the floors' and cp's outputs = input")

        times = {name: [] for name in contenders}
        peaks = {name: [] for name in contenders}
        for r in range(rounds):
            order = list(names[r % len(names):] + names[:r % len(names)])
            for name in order:
                command, env = contenders[name]
                if os.path.exists(outputs[name]):
                    os.unlink(outputs[name])
                os.sync()  # no writeback of an earlier run under this one
                elapsed, peak = TimedRun(build, command, env)
                times[name].append(elapsed)
                peaks[name].append(peak)
        for name in names:
            results[(name, shape)] = {
                "ms": statistics.median(times[name]) * 1000,
                "rss": statistics.median(peaks[name]),
                "vs_opencv": statistics.median(k / o for k, o in zip(times[name], times["opencv"])),
                "vs_cp": statistics.median(k / c for k, c in zip(times[name], times["cp"])),
            }
        for name in outputs.values():
            os.unlink(name)
        os.unlink(reference)
    return results, notes


# The sweep's contenders besides the library: its floors (bench/sweep_floor_job.cpp)
# and cp -r, in the order the table gives them.
SWEEP_FLOORS = ("copy", "atomic", "emboss")
SWEEP_LABELS = {"copy": "read/write floor", "atomic": "O_TMPFILE + linkat floor, size reserved",
                "emboss": "the same with the filter (the call's own floor)"}


def Sweep(build, work, rounds, others=(), sizes=None):
    """By size: the one-process job against its floors and cp -r of the same
    folder, each run into a fresh folder after sync, in rounds whose order
    rotates. `others` are (name, build) pairs: other versions' sweep jobs,
    run beside it."""
    bench = os.path.join(build, "bench")
    job = os.path.join(bench, "kestrovin_sweep_job")
    floor_job = os.path.join(bench, "kestrovin_sweep_floor_job")
    results = {}
    for size, count in SWEEP:
        if sizes and size not in sizes:
            continue
        folder = os.path.join(work, f"sweep-{size}")
        inputs = [os.path.join(folder, f"image{i:04d}.bmp") for i in range(count)]
        # Made afresh and removed after, so that the sweep never holds more
        # than one size on disk.
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        Run([os.path.join(bench, "kestrovin_make_bmp"), str(size), str(size), inputs[0]])
        for name in inputs[1:]:
            shutil.copyfile(inputs[0], name)
        names = ["kestrovin"] + [name for name, _ in others] + list(SWEEP_FLOORS) + ["cp"]
        outputs = {name: os.path.join(work, f"sweep-out-{name}") for name in names}
        commands = {"kestrovin": [job, outputs["kestrovin"]] + inputs,
                    "cp": ["cp", "-r", folder, outputs["cp"]]}
        for name, other in others:
            commands[name] = [os.path.join(other, "bench", "kestrovin_sweep_job"),
                              outputs[name]] + inputs
        for floor in SWEEP_FLOORS:
            commands[floor] = [floor_job, floor, outputs[floor]] + inputs

        def Fresh(name):
            shutil.rmtree(outputs[name], ignore_errors=True)
            if name != "cp":
                os.mkdir(outputs[name])  # cp -r makes its own
            os.sync()

        # The outputs first: every file the library and the filter's floor
        # wrote equals the reference row function's output, and the other
        # floors' and cp's equal the inputs.
        reference = os.path.join(work, f"sweep-reference-{size}.bmp")
        Run([os.path.join(bench, "kestrovin_reference_job"), inputs[0], reference],
            stdout=subprocess.DEVNULL)
        for name in names:
            Fresh(name)
            TimedRun(build, commands[name])
        for name in inputs:
            base = os.path.basename(name)
            for contender in names:
                want = name if contender in ("copy", "atomic", "cp") else reference
                if not filecmp.cmp(os.path.join(outputs[contender], base), want, shallow=False):
                    sys.exit(f"the sweep's {contender} wrote a wrong {base} at {size}x{size}")
        os.unlink(reference)

        times = {name: [] for name in names}
        peaks = []
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                Fresh(name)
                elapsed, peak = TimedRun(build, commands[name])
                times[name].append(elapsed)
                if name == "kestrovin":
                    peaks.append(peak)

        def Ratio(a, b):
            return statistics.median(x / y for x, y in zip(times[a], times[b]))

        results[size] = {
            "files": count,
            "mb": count * os.path.getsize(inputs[0]) / 1e6,
            "ms": {name: statistics.median(times[name]) * 1000 for name in names},
            "vs_cp": {name: Ratio(name, "cp") for name in names},
            "vs_floor": Ratio("kestrovin", "emboss"),
            "others": [name for name, _ in others],
            "vs_kestrovin": {name: Ratio(name, "kestrovin") for name, _ in others},
            "rss": statistics.median(peaks),
        }
        for name in list(outputs.values()) + [folder]:
            shutil.rmtree(name, ignore_errors=True)
    return results


def Memory(build, work):
    """kestrovin's peak resident MiB by (shape, how), from a file and through a pipe."""
    kestrovin = os.path.join(build, "kestrovin")
    results = {}
    for width, height in MEMORY_SHAPES:
        shape = f"{width}x{height}"
        source = os.path.join(work, f"in-{shape}.bmp")
        if not os.path.exists(source):
            Run([os.path.join(build, "bench", "kestrovin_make_bmp"), str(width), str(height), source])
        output = os.path.join(work, f"out-{shape}.bmp")
        for how, command in (
                ("file", [kestrovin, source, output]),
                ("pipe", ["sh", "-c", 'cat "$1" | "$2" - "$3"', "sh", source, kestrovin, output])):
            _, peak = TimedRun(build, command)
            results[(shape, how)] = peak
        os.unlink(output)
        os.unlink(source)
    return results


def SweepTable(sweep, rounds):
    others = next(iter(sweep.values()))["others"] if sweep else []
    lines = [f"One process calling the library on every file of a folder, against `cp -r` of "
             f"the folder and against the call's own floor (median of {rounds} interleaved "
             "rounds, each into a fresh folder after `sync`; every ratio is the median of the "
             "per-round ratios):", ""]
    header = "| size | files | MB | kestrovin ms | per file µs | cp -r ms | vs cp -r | vs its floor |"
    rule = "|---|---:|---:|---:|---:|---:|---:|---:|"
    for floor in SWEEP_FLOORS:
        header += f" {SWEEP_LABELS[floor]} vs cp -r |"
        rule += "---:|"
    for name in others:
        header += f" {name} vs cp -r | {name} vs kestrovin |"
        rule += "---:|---:|"
    lines += [header + " peak RSS MiB |", rule + "---:|"]
    for size, _ in SWEEP:
        if size not in sweep:
            continue
        r = sweep[size]
        line = (f"| {size} x {size} | {r['files']} | {r['mb']:.0f} | {r['ms']['kestrovin']:.0f} | "
                f"{r['ms']['kestrovin'] * 1000 / r['files']:.0f} | {r['ms']['cp']:.0f} | "
                f"{r['vs_cp']['kestrovin']:.2f} | {r['vs_floor']:.2f} |")
        for floor in SWEEP_FLOORS:
            line += f" {r['vs_cp'][floor]:.2f} |"
        for name in others:
            line += f" {r['vs_cp'][name]:.2f} | {r['vs_kestrovin'][name]:.2f} |"
        lines.append(line + f" {r['rss']:.1f} |")
    return lines


def Table(machine, filter_results, job_results, memory, notes, repetitions, rounds, sweep):
    lines = [f"Machine: {machine}", ""]
    lines.append(f"Filter pass alone, one thread, GB/s of image bytes (median of {repetitions} "
                 "interleaved repetitions):")
    lines.append("")
    lines.append("| contender | 4096 x 4096 | 8192 x 8192 | vs OpenCV filter2D at 8192 |")
    lines.append("|---|---:|---:|---:|")
    opencv = filter_results.get(("opencv_filter2d", 8192))
    order = ["reference", "portable", "sse2", "avx2", "best", "opencv_filter2d", "memcpy",
             "memcpy (rep movsb off)"]
    labels = {"reference": "reference row function", "portable": "portable row function",
              "sse2": "SSE2 row function", "avx2": "AVX2 row function",
              "best": "kestrovin's choice on this CPU", "opencv_filter2d": "OpenCV filter2D",
              "memcpy": "memcpy of the rows (glibc as is)",
              "memcpy (rep movsb off)": "memcpy of the rows (rep movsb off)"}
    for name in order:
        if (name, 8192) not in filter_results:
            continue
        small, large = filter_results.get((name, 4096)), filter_results[(name, 8192)]
        lines.append(f"| {labels[name]} | {small:.2f} | {large:.2f} | {large / opencv:.2f}x |")
    lines.append("")
    lines.append(f"Whole job as a process (median of {rounds} interleaved rounds; ratios are "
                 "medians of the per-round ratios):")
    lines.append("")
    lines.append("| contender | size | wall ms | vs OpenCV job | vs cp | peak RSS MiB |")
    lines.append("|---|---|---:|---:|---:|---:|")
    labels = {"kestrovin": "kestrovin (writer thread)",
              "kestrovin-1": "kestrovin on one processor (no writer thread)",
              "opencv": "OpenCV job (imread, filter2D, imwrite)",
              "stream-floor": "streaming floor (same reads, chunks and writes, memcpy for the filter)",
              "floor": "old floor (two whole-image copies, memcpy for the filter)",
              "cp": "cp of the file"}
    for width, height in SHAPES:
        shape = f"{width}x{height}"
        for name in ("kestrovin", "kestrovin-1", "opencv", "stream-floor", "floor", "cp"):
            r = job_results[(name, shape)]
            lines.append(f"| {labels[name]} | {width} x {height} | {r['ms']:.0f} | "
                         f"{r['vs_opencv']:.2f} | {r['vs_cp']:.2f} | {r['rss']:.1f} |")
    lines.append("")
    lines.extend(SweepTable(sweep, rounds))
    lines.append("")
    lines.append("Peak resident memory of kestrovin, MiB (one run each; through a pipe means "
                 "`cat FILE | kestrovin - OUT`):")
    lines.append("")
    lines.append("| size | from a file | through a pipe |")
    lines.append("|---|---:|---:|")
    for width, height in MEMORY_SHAPES:
        shape = f"{width}x{height}"
        lines.append(f"| {width} x {height} | {memory[(shape, 'file')]:.1f} | "
                     f"{memory[(shape, 'pipe')]:.1f} |")
    lines.append("")
    lines.extend(f"- Checked: {note}." for note in notes)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--sweep-only", action="store_true",
                        help="only the size sweep, printed alone")
    parser.add_argument("--also", metavar="NAME=BUILD", action="append", default=[],
                        type=lambda text: tuple(text.split("=", 1)),
                        help="another version's build, whose sweep job runs beside this one")
    parser.add_argument("--sizes", type=lambda text: {int(v) for v in text.split(",")},
                        help="the sweep's sizes, as 64,512 (all of them if not given)")
    args = parser.parse_args()
    work = os.path.join(args.build, "work")
    os.makedirs(work, exist_ok=True)
    machine = Machine()
    if args.sweep_only:
        print("Size sweep (checks every output first) ...", file=sys.stderr)
        table = "\n".join([f"Machine: {machine}", ""] + SweepTable(
            Sweep(args.build, work, args.rounds, args.also, args.sizes), args.rounds))
        print(table)
        return
    print("Filter pass (checks every contender first) ...", file=sys.stderr)
    filter_results = FilterPass(args.build, args.repetitions)
    print("Whole job (checks every output first) ...", file=sys.stderr)
    job_results, notes = WholeJob(args.build, work, args.rounds)
    print("Size sweep (checks every output first) ...", file=sys.stderr)
    sweep = Sweep(args.build, work, args.rounds, args.also, args.sizes)
    print("Memory ...", file=sys.stderr)
    memory = Memory(args.build, work)
    table = Table(machine, filter_results, job_results, memory, notes, args.repetitions,
                  args.rounds, sweep)
    with open(os.path.join(args.build, "results.md"), "w") as f:
        f.write(table + "\n")
    print(table)


if __name__ == "__main__":
    main()
