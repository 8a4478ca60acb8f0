#!/usr/bin/env python3
"""Prints the benchmark's markdown tables from hyperfine's JSON files, and
draws its chart.
  report.py [--svg OUT] JSON_DIR "big:ours=N,zip=N,... app:..." "tiny=OWN,TREE,RSS ..." STUB_SIZE CPUS
  report.py --svg OUT --cpus N JSON_DIR      the chart alone
--svg needs Debian's matplotlib (python3-matplotlib, for /usr/bin/python3).
"""
import argparse
import datetime
import glob
import json
import os
import statistics
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--svg", metavar="OUT", help="draw the ratios as a bar chart into OUT")
parser.add_argument("--cpus", help="the CPU count for the chart alone")
parser.add_argument("json_dir")
parser.add_argument("tables", nargs="*", metavar="SIZES MEMORY STUB_SIZE CPUS")
arguments = parser.parse_args()
json_dir = arguments.json_dir
if len(arguments.tables) not in (0, 4) or (not arguments.tables and not arguments.svg):
    parser.error("the tables need SIZES MEMORY STUB_SIZE CPUS")
if not arguments.tables and not arguments.cpus:
    parser.error("the chart alone needs --cpus")


def medians(pattern):
    """Each command's median over all rounds; "floor" is the fastest of the
    floor's ways (floor-write, floor-copy, ...) where there are several."""
    times = {}
    for path in sorted(glob.glob(f"{json_dir}/{pattern}")):
        for result in json.load(open(path))["results"]:
            times.setdefault(result["command"], []).extend(result["times"])
    found = {name: statistics.median(values) for name, values in times.items()}
    ways = [value for name, value in found.items() if name.startswith("floor-")]
    if ways and "floor" not in found:
        found["floor"] = min(ways)
    return found


def seconds(value):
    return f"{value * 1000:.1f} ms" if value < 1 else f"{value:.2f} s"

# The peers of the whole runs and of packing, in the chart's order.
RUN_PEERS = ("floor", "bsdtar", "unzip", "7z", "python", "unzipsfx", "makeself", "bsdtar-tgz",
             "tar-zst")
PACK_PEERS = ("zip", "zip-9", "bsdtar", "7z", "tar-czf", "makeself")
CORPORA = ("tiny", "big", "many", "huge", "app")


def hang(axes, xs, ratios, width, **style):
    """Bars from 1 down (or up) to each ratio, which is written at the end."""
    axes.bar(xs, [r - 1 for r in ratios], width, bottom=1, **style)
    for x, r in zip(xs, ratios):
        axes.text(x, r, f"{r:.2f}", ha="center", va="top" if r < 1 else "bottom", fontsize=6)


def draw(out, cpus):
    """Grouped bars of ours ÷ peer (time): per corpus for whole runs, and for
    packing the big tree; below 1 ours is faster. The caption names the CPU
    count and the day of the newest measurement."""
    import matplotlib

    matplotlib.use("svg")
    import matplotlib.pyplot as plt

    # The same data gives the same file: no time stamp, fixed element ids.
    matplotlib.rcParams["svg.hashsalt"] = "qzv-sfx-bench"
    # Text stays text: smaller, and searchable.
    matplotlib.rcParams["svg.fonttype"] = "none"
    paths = glob.glob(f"{json_dir}/*.json")
    newest = max(os.path.getmtime(path) for path in paths)
    day = datetime.datetime.fromtimestamp(newest, datetime.timezone.utc).date().isoformat()

    figure, (runs, packing) = plt.subplots(
        1, 2, figsize=(12, 4.8), gridspec_kw={"width_ratios": [4, 1.8]})
    # Only what was measured: corpora with our run, peers with a run of theirs.
    found = {corpus: medians(f"run-{corpus}-*.json") for corpus in CORPORA}
    corpora = [corpus for corpus in CORPORA if found[corpus].get("ours")]
    peers = [peer for peer in RUN_PEERS if any(found[c].get(peer) for c in corpora)]
    width = 0.8 / max(len(peers), 1)
    for k, peer in enumerate(peers):
        xs, ratios = [], []
        for c, corpus in enumerate(corpora):
            if found[corpus].get(peer):
                xs.append(c + (k - (len(peers) - 1) / 2) * width)
                ratios.append(found[corpus]["ours"] / found[corpus][peer])
        hang(runs, xs, ratios, width, label=peer, color=f"C{RUN_PEERS.index(peer)}")
    runs.set_xticks(range(len(corpora)), corpora)
    runs.set_title("Whole run: unpack, run, remove")
    trees = [t for t in ("big", "app") if medians(f"pack-{t}-*.json").get("ours")]
    packers = [peer for peer in PACK_PEERS
               if any(medians(f"pack-{t}-*.json").get(peer) for t in trees)]
    pack_width = 0.8 / max(len(packers), 1)
    for k, peer in enumerate(packers):
        xs, ratios = [], []
        for t, tree in enumerate(trees):
            packed = medians(f"pack-{tree}-*.json")
            if packed.get(peer):
                xs.append(t + (k - (len(packers) - 1) / 2) * pack_width)
                ratios.append(packed["ours"] / packed[peer])
        hang(packing, xs, ratios, pack_width, color=f"C{(k + 3) % 10}", label=None)
        for x in xs:
            packing.text(x, 0.02, peer, rotation=90, ha="center", va="bottom", fontsize=5,
                         transform=packing.get_xaxis_transform())
    packing.set_xticks(range(len(trees)), trees)
    packing.set_title("Packing")
    for axes in (runs, packing):
        axes.set_yscale("log")
        axes.axhline(1, color="black", linewidth=0.8)
        axes.grid(axis="y", which="both", alpha=0.3)
    runs.set_ylabel("our time ÷ the peer's (below 1: ours is faster)")
    figure.legend(loc="lower center", ncol=max(len(peers), 1), fontsize="small",
                  bbox_to_anchor=(0.5, 0.05), frameon=False)
    figure.text(0.5, 0.01, f"bench/run.sh: medians of interleaved rounds, {cpus} CPUs, {day}",
                ha="center", fontsize="small")
    figure.tight_layout(rect=(0, 0.1, 1, 1))
    figure.savefig(out, metadata={"Date": None})


def tables(sizes, memory, stub_size, cpus):

    print(f"{cpus} CPUs.\n")
    print("## Whole runs (unpack, run a script that does nothing, remove): median, ratio to ours\n")
    for corpus in CORPORA:
        found = medians(f"run-{corpus}-*.json")
        if not found:
            continue
        ours = found.get("ours")
        print(f"### {corpus}\n\n| tool | median | ours ÷ tool |\n|---|---|---|")
        for name, value in sorted(found.items(), key=lambda item: item[1]):
            ratio = f"{ours / value:.2f}×" if ours else ""
            print(f"| {name} | {seconds(value)} | {ratio} |")
        print()

    print("## Floors: each corpus's run against the fastest way this machine puts the same files "
          "on disk and takes them away (bench/floor.c)\n")
    print("| corpus | ours | floor | ours ÷ floor |\n|---|---|---|---|")
    for corpus in CORPORA:
        found = medians(f"run-{corpus}-*.json")
        if found.get("ours") and found.get("floor"):
            print(f"| {corpus} | {seconds(found['ours'])} | {seconds(found['floor'])} | "
                  f"{found['ours'] / found['floor']:.2f}× |")
    print()

    print("## Signed bundles: the whole run of a signed bundle (its key trusted) against the same "
          "bundle unsigned\n")
    print("| corpus | CPUs | unsigned | signed | signed ÷ unsigned |\n|---|---|---|---|---|")
    for corpus in CORPORA:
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
    for corpus in CORPORA:
        found = medians(f"run-{corpus}-*.json")
        found.update(medians(f"first-{corpus}-*.json"))
        cold, first, warm = found.get("ours"), found.get("ours-first"), found.get("ours-warm")
        if cold and first and warm:
            against_tiny = f"{warm / tiny:.2f}×" if tiny else ""
            print(f"| {corpus} | {seconds(cold)} | {seconds(first)} | {seconds(warm)} | "
                  f"{first / cold:.2f}× | {warm / cold:.3f}× | {against_tiny} |")
    print()

    # "big:ours=N,zip=N app:ours=N,..." (or the older "ours=N zip=N", for big).
    by_tree = {}
    for item in sizes.split():
        tree, _, values = item.rpartition(":")
        for pair in values.split(","):
            name, _, value = pair.partition("=")
            by_tree.setdefault(tree or "big", {})[name] = value
    for tree in ("big", "app"):
        found = medians(f"pack-{tree}-*.json")
        if not found:
            continue
        size = by_tree.get(tree, {})
        ours = found.get("ours")
        print(f"## Packing the {tree} tree: median, ratio to ours, size (ours: the archive, "
              "without the stub)\n")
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


if arguments.tables:
    tables(*arguments.tables)
if arguments.svg:
    draw(arguments.svg, arguments.cpus or arguments.tables[3])
