#!/usr/bin/env python3
"""Prints the benchmark's markdown tables from hyperfine's JSON files.
  report.py JSON_DIR "ours=N zip=N ..." "tiny=OWN,TREE,RSS ..." STUB_SIZE CPUS
"""
import glob
import json
import statistics
import sys

json_dir, sizes, memory, stub_size, cpus = sys.argv[1:6]


def medians(pattern):
    times = {}
    for path in sorted(glob.glob(f"{json_dir}/{pattern}")):
        for result in json.load(open(path))["results"]:
            times.setdefault(result["command"], []).extend(result["times"])
    return {name: statistics.median(values) for name, values in times.items()}


def seconds(value):
    return f"{value * 1000:.1f} ms" if value < 1 else f"{value:.2f} s"


print(f"{cpus} CPUs.\n")
print("## Whole runs (unpack, run a script that does nothing, remove): median, ratio to ours\n")
for corpus in ("tiny", "big", "many", "huge"):
    found = medians(f"run-{corpus}-*.json")
    if not found:
        continue
    ours = found.get("ours")
    print(f"### {corpus}\n\n| tool | median | ours ÷ tool |\n|---|---|---|")
    for name, value in sorted(found.items(), key=lambda item: item[1]):
        ratio = f"{ours / value:.2f}×" if ours else ""
        print(f"| {name} | {seconds(value)} | {ratio} |")
    print()

print("## Signed bundles: the whole run of a signed bundle (its key trusted) against the same "
      "bundle unsigned\n")
print("| corpus | CPUs | unsigned | signed | signed ÷ unsigned |\n|---|---|---|---|---|")
for corpus in ("tiny", "big", "many", "huge"):
    found = medians(f"run-{corpus}-*.json")
    for suffix, used in (("", cpus), ("-1cpu", "1")):
        plain, signed = found.get("ours" + suffix), found.get("ours-signed" + suffix)
        if plain and signed:
            print(f"| {corpus} | {used} | {seconds(plain)} | {seconds(signed)} | "
                  f"{signed / plain:.3f}× |")
print()

print("## Reused trees (--cache): the first run into an empty cache, and a warm run, against "
      "today's cold run\n")
print("| corpus | cold | first | warm | first ÷ cold | warm ÷ cold | warm ÷ tiny cold |")
print("|---|---|---|---|---|---|---|")
tiny = medians("run-tiny-*.json").get("ours")
for corpus in ("tiny", "big", "many", "huge"):
    found = medians(f"run-{corpus}-*.json")
    found.update(medians(f"first-{corpus}-*.json"))
    cold, first, warm = found.get("ours"), found.get("ours-first"), found.get("ours-warm")
    if cold and first and warm:
        against_tiny = f"{warm / tiny:.2f}×" if tiny else ""
        print(f"| {corpus} | {seconds(cold)} | {seconds(first)} | {seconds(warm)} | "
              f"{first / cold:.2f}× | {warm / cold:.3f}× | {against_tiny} |")
print()

found = medians("pack-big-*.json")
if found:
    size = dict(item.split("=") for item in sizes.split())
    ours = found.get("ours")
    print("## Packing the big tree: median, ratio to ours, size (ours: the archive, without the stub)\n")
    print("| tool | median | ours ÷ tool | size | size ÷ ours |\n|---|---|---|---|---|")
    for name, value in sorted(found.items(), key=lambda item: item[1]):
        b = int(size.get(name, 0))
        print(f"| {name} | {seconds(value)} | {ours / value:.2f}× | {b:,} B | "
              f"{b / int(size['ours']):.3f} |")
    print()

print("## The stub\n")
print(f"- size: {int(stub_size):,} bytes\n")
print("| corpus | anonymous, the stub | anonymous, with its workers | resident set |")
print("|---|---|---|---|")
for item in memory.split():
    name, values = item.split("=")
    cells = [f"{int(v) / 1024:.1f} MiB" if int(v) else "(too quick to sample)"
             for v in values.split(",")]
    print(f"| {name} | " + " | ".join(cells) + " |")
