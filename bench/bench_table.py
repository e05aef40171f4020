"""Turns the output of one benchmark program into rows of the one figures table.

  bench_table.py NAME < output
  bench_table.py NAME --json FILE

Rows already in the table's form ("| run | figure | value |") pass unchanged; Google Benchmark's
JSON output (the file given with --json, written by --benchmark_out) becomes one row per
benchmark and counter; any other non-empty line becomes a row "| NAME | line |" so that no figure
is lost.
"""

import json
import re
import sys


# What Google Benchmark appends to a name for the run's options; not part of what is measured.
RUN_OPTIONS = re.compile(r"/(iterations:\d+|real_time|manual_time|process_time)")


def rows_from_google_benchmark(name, data):
    for bench in data.get("benchmarks", []):
        run = f"{name}: {RUN_OPTIONS.sub('', bench['name'])}"
        unit = bench.get("time_unit", "ns")
        if bench.get("error_occurred"):
            print(f"| {run} | failed | {bench.get('error_message', '')} |")
            continue
        counters = {key: value for key, value in bench.items() if key.endswith("_ms")}
        # A single iteration that reports counters measures them; its time is only the run's length.
        if not (counters and bench.get("iterations") == 1):
            print(f"| {run} | real time | {bench['real_time']:.3f} {unit} |")
        for key, value in counters.items():
            print(f"| {run} | {key[:-3]} | {value:.1f} ms |")


def main():
    name = sys.argv[1]
    if len(sys.argv) == 4 and sys.argv[2] == "--json":
        with open(sys.argv[3], encoding="utf-8") as file:
            rows_from_google_benchmark(name, json.load(file))
        return
    text = sys.stdin.read()
    start = text.find("{")
    if start >= 0:
        try:
            rows_from_google_benchmark(name, json.loads(text[start:]))
            text = text[:start]
        except json.JSONDecodeError:
            pass
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        if line.startswith("| ") and line.endswith(" |"):
            print(line)
        else:
            print(f"| {name} | {line} | |")


if __name__ == "__main__":
    main()
