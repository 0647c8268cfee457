#!/usr/bin/python3
"""Runs every benchmark program of a build with repetitions, then prints one summary table.

usage: run_benchmarks.py BENCH_DIR [--repetitions N] [--min-time SECONDS] [--rows FILE]

The programs are the executable *_bench files of BENCH_DIR and the *_bench.py scripts next to
this one; a script runs under this interpreter (Debian's /usr/bin/python3, which has NumPy) with
"--build" (the parent of BENCH_DIR) and the same Google Benchmark options, and writes a report of
the same shape. Each program runs once, with its repetitions in random order among its benchmarks;
its console output shows the aggregates. The rows of the table come from the rows file
(summary_rows.txt next to this script by default); each names a benchmark counter, whose median
over the repetitions is the figure and whose lowest and highest values are the spread. The
allocator runs with its default settings (GLIBC_TUNABLES and MALLOC_* are removed from the
environment), and the programs' reports go to a scratch folder that is removed at the end.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path


def read_rows(path):
    rows = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = [field.strip() for field in line.split("|")]
        if len(fields) != 5 or ":" not in fields[3]:
            sys.exit(f"{path}:{number}: expected 'figure | baseline | program | benchmark:counter | goal'")
        figure, baseline, program, measure, goal = fields
        benchmark, counter = measure.rsplit(":", 1)
        rows.append({"figure": figure, "baseline": baseline, "program": program,
                     "benchmark": benchmark, "counter": counter, "goal": goal})
    return rows


GOAL_TESTS = (("<=", lambda a, b: a <= b), (">=", lambda a, b: a >= b),
              ("<", lambda a, b: a < b), (">", lambda a, b: a > b))


def goal_holds(goal, value):
    """A goal is '<= x', '< x', '>= x' or '> x'."""
    for operator, test in GOAL_TESTS:
        if goal.startswith(operator):
            return test(value, float(goal[len(operator):]))
    raise ValueError(f"goal '{goal}' is none of '<= x', '< x', '>= x', '> x'")


def program_command(program, bench_dir):
    """A compiled program runs as it is; a Python one under this interpreter, told the build."""
    if program.suffix == ".py":
        return [sys.executable, str(program), "--build", str(bench_dir.resolve().parent)]
    return [str(program)]


def program_name(program):
    return program.name.removesuffix(".py")


def run_program(command, name, output, repetitions, min_time, environment):
    command = command + [f"--benchmark_repetitions={repetitions}",
                         "--benchmark_enable_random_interleaving=true",
                         "--benchmark_display_aggregates_only=true",
                         f"--benchmark_out={output}", "--benchmark_out_format=json"]
    if min_time is not None:
        command.append(f"--benchmark_min_time={min_time}")
    print(f"== {name}", flush=True)
    return subprocess.run(command, env=environment).returncode == 0


def counter_values(report, benchmark, counter):
    """The counter of every repetition of the benchmark; the median alone when only aggregates
    were reported."""
    values = [entry[counter] for entry in report.get("benchmarks", [])
              if entry.get("run_name") == benchmark and entry.get("run_type") == "iteration"
              and counter in entry]
    if values:
        return values
    return [entry[counter] for entry in report.get("benchmarks", [])
            if entry.get("run_name") == benchmark and entry.get("aggregate_name") == "median"
            and counter in entry]


def format_number(value):
    return f"{value:.3f}" if abs(value) < 100 else f"{value:.0f}"


def print_table(lines):
    widths = [max(len(line[column]) for line in lines) for column in range(len(lines[0]))]
    for index, line in enumerate(lines):
        print("  ".join(text.ljust(width) for text, width in zip(line, widths)).rstrip())
        if index == 0:
            print("  ".join("-" * width for width in widths))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench_dir", type=Path)
    parser.add_argument("--repetitions", type=int, default=10)
    parser.add_argument("--min-time", type=float, default=None)
    parser.add_argument("--rows", type=Path, default=Path(__file__).with_name("summary_rows.txt"))
    arguments = parser.parse_args()

    rows = read_rows(arguments.rows)
    environment = {name: value for name, value in os.environ.items()
                   if name != "GLIBC_TUNABLES" and not name.startswith("MALLOC_")}
    programs = sorted(path for path in arguments.bench_dir.glob("*_bench")
                      if path.is_file() and os.access(path, os.X_OK))
    programs += sorted(Path(__file__).resolve().parent.glob("*_bench.py"))
    reports = {}
    failed = []
    with tempfile.TemporaryDirectory(prefix="seq_relay_bench_") as scratch:
        for program in programs:
            name = program_name(program)
            output = Path(scratch) / f"{name}.json"
            if not run_program(program_command(program, arguments.bench_dir), name, output,
                               arguments.repetitions, arguments.min_time, environment):
                failed.append(name)
            if output.exists():
                reports[name] = json.loads(output.read_text())

    lines = [("figure", "baseline", "median", "spread", "goal", "result")]
    missed = []
    for row in rows:
        values = counter_values(reports.get(row["program"], {}), row["benchmark"], row["counter"])
        if not values:
            lines.append((row["figure"], row["baseline"], "-", "-", row["goal"], "not measured"))
            continue
        median = statistics.median(values)
        spread = f"{format_number(min(values))}-{format_number(max(values))}" if len(values) > 1 else "-"
        met = goal_holds(row["goal"], median)
        if not met:
            missed.append(row["figure"])
        lines.append((row["figure"], row["baseline"], format_number(median), spread, row["goal"],
                      "met" if met else "MISSED"))
    print()
    print(f"Summary: {arguments.repetitions} repetitions per benchmark; median and spread (lowest-highest) "
          "of each row's counter over them")
    print_table(lines)
    print(f"\ngoals missed: {len(missed)} of {len(rows)}")
    if failed:
        print(f"\nprograms that failed: {', '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
