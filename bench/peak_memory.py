#!/usr/bin/env python3
"""peak_memory.py COMMAND...: runs the command and prints, in KiB, the peak
anonymous memory of the process it starts (RssAnon), the peak over it and
its descendants (the stub's extraction workers; their proportional share,
Pss_Anon, so that pages they share count once), sampled every millisecond,
and the peak resident set the kernel recorded for it (VmHWM)."""
import os
import subprocess
import sys
import time


def field_kib(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def anon_kib(pid):
    return field_kib(f"/proc/{pid}/status", "RssAnon:")


def shared_anon_kib(pid):
    return field_kib(f"/proc/{pid}/smaps_rollup", "Pss_Anon:")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendants(root):
    # /proc/PID/task/TID/children may be missing: fall back to reading every ppid.
    found = children(root)
    if found or not os.path.exists(f"/proc/{root}/task/{root}/children"):
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        stat = f.read()
                    parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
                except (OSError, ValueError):
                    pass
        found, frontier = [], [root]
        while frontier:
            nxt = [p for p, pp in parents.items() if pp in frontier]
            found += nxt
            frontier = nxt
    return found


process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
own = total = hwm = 0
while process.poll() is None:
    own = max(own, anon_kib(process.pid))
    tree = [process.pid] + descendants(process.pid)
    total = max(total, sum(shared_anon_kib(p) for p in tree))
    try:
        with open(f"/proc/{process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = max(hwm, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.001)
print(own, total, hwm)
