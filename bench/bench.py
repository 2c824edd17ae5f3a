#!/usr/bin/python3
"""Runs the benchmarks that bench/run built and prints one table.

The filter pass alone comes from kestrovin_filter_bench (Google Benchmark,
repetitions interleaved at random, medians). The whole job runs as processes:
kestrovin, the same job written with OpenCV, cp of the file, and the floor
(the call's mandatory work with memcpy in place of the filter), in rounds
whose order rotates, with medians and per-round ratios. Every output is
checked before any time is taken.
"""
import argparse
import json
import os
import platform
import statistics
import struct
import subprocess
import sys
import time

SIZES = (4096, 8192)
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
    results = {}
    notes = []
    for size in SIZES:
        source = os.path.join(work, f"in-{size}.bmp")
        if not os.path.exists(source):
            Run([os.path.join(bench, "kestrovin_make_bmp"), str(size), str(size), source])
        outputs = {name: os.path.join(work, f"out-{size}-{name}.bmp")
                   for name in ("kestrovin", "opencv", "cp", "floor")}
        contenders = {
            "kestrovin": ([os.path.join(build, "kestrovin"), source, outputs["kestrovin"]], None),
            "opencv": ([os.path.join(bench, "kestrovin_opencv_job"), source, outputs["opencv"]], None),
            "cp": (["cp", source, outputs["cp"]], None),
            "floor": ([os.path.join(bench, "kestrovin_floor_job"), source, outputs["floor"]], floor_env),
        }

        # The outputs first: kestrovin's file must equal the reference row
        # function's byte for byte, OpenCV's must hold the same pixels (its
        # writer makes its own headers), cp's and the floor's must be the input.
        reference = os.path.join(work, f"reference-{size}.bmp")
        Run([os.path.join(bench, "kestrovin_reference_job"), source, reference],
            stdout=subprocess.DEVNULL)
        for name, (command, env) in contenders.items():
            if os.path.exists(outputs[name]):
                os.unlink(outputs[name])
            TimedRun(build, command, env)
        if not SameFile(outputs["kestrovin"], reference):
            sys.exit(f"kestrovin's output differs from the reference at {size}x{size}")
        if not SamePixels(outputs["opencv"], reference):
            sys.exit(f"OpenCV's pixels differ from the reference at {size}x{size}")
        for name in ("cp", "floor"):
            if not SameFile(outputs[name], source):
                sys.exit(f"{name}'s output differs from its input at {size}x{size}")
        notes.append(f"{size}x{size}: kestrovin = reference file byte for byte; OpenCV pixels = "
                     f"reference pixels, its headers differ in "
                     f"{', '.join(HeaderDifferences(Headers(reference), Headers(outputs['opencv']))) or 'nothing'}; "
                     f"cp and floor outputs = input")

        times = {name: [] for name in contenders}
        peaks = {name: [] for name in contenders}
        names = list(contenders)
        for r in range(rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                command, env = contenders[name]
                if os.path.exists(outputs[name]):
                    os.unlink(outputs[name])
                os.sync()  # no writeback of an earlier run under this one
                elapsed, peak = TimedRun(build, command, env)
                times[name].append(elapsed)
                peaks[name].append(peak)
        for name in names:
            results[(name, size)] = {
                "ms": statistics.median(times[name]) * 1000,
                "rss": statistics.median(peaks[name]),
                "vs_opencv": statistics.median(k / o for k, o in zip(times[name], times["opencv"])),
                "vs_floor": statistics.median(k / f for k, f in zip(times[name], times["floor"])),
            }
        for name in outputs.values():
            os.unlink(name)
        os.unlink(reference)
    return results, notes


def Table(machine, filter_results, job_results, notes, repetitions, rounds):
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
    lines.append("| contender | size | wall ms | vs OpenCV job | vs floor | peak RSS MiB |")
    lines.append("|---|---|---:|---:|---:|---:|")
    labels = {"kestrovin": "kestrovin", "opencv": "OpenCV job (imread, filter2D, imwrite)",
              "cp": "cp of the file", "floor": "floor (mandatory work, memcpy for the filter)"}
    for size in SIZES:
        for name in ("kestrovin", "opencv", "floor", "cp"):
            r = job_results[(name, size)]
            lines.append(f"| {labels[name]} | {size} x {size} | {r['ms']:.0f} | "
                         f"{r['vs_opencv']:.2f} | {r['vs_floor']:.2f} | {r['rss']:.0f} |")
    lines.append("")
    for size in SIZES:
        limit = 2 * size * size * 3 / 2**20 + 16
        lines.append(f"- Memory limit at {size} x {size} (2 x pixel bytes + 16 MiB): {limit:.0f} MiB; "
                     f"kestrovin's peak: {job_results[('kestrovin', size)]['rss']:.0f} MiB.")
    lines.append("")
    lines.extend(f"- Checked: {note}." for note in notes)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    work = os.path.join(args.build, "work")
    os.makedirs(work, exist_ok=True)
    machine = Machine()
    print("Filter pass (checks every contender first) ...", file=sys.stderr)
    filter_results = FilterPass(args.build, args.repetitions)
    print("Whole job (checks every output first) ...", file=sys.stderr)
    job_results, notes = WholeJob(args.build, work, args.rounds)
    table = Table(machine, filter_results, job_results, notes, args.repetitions, args.rounds)
    with open(os.path.join(args.build, "results.md"), "w") as f:
        f.write(table + "\n")
    print(table)


if __name__ == "__main__":
    main()
