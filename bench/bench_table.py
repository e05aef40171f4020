"""Turns the output of one benchmark program into rows of the one figures table.

  bench_table.py NAME < output

Rows already in the table's form ("| run | figure | value |") pass unchanged; Google Benchmark's
JSON output becomes one row per benchmark and counter; any other non-empty line becomes a row
"| NAME | line |" so that no figure is lost.
"""

import json
import sys


def rows_from_google_benchmark(name, data):
    for bench in data.get("benchmarks", []):
        run = f"{name}: {bench['name']}"
        unit = bench.get("time_unit", "ns")
        print(f"| {run} | real time | {bench['real_time']:.3f} {unit} |")
        for key, value in bench.items():
            if key.endswith("_ms"):
                print(f"| {run} | {key[:-3]} | {value:.1f} ms |")


def main():
    name = sys.argv[1]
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
