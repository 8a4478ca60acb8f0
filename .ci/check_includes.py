#!/usr/bin/env python3
"""Checks that includes point downward, as README's "Layers" lays them out.

  launcher/                          top: entry and run sequence
  cmdline/ exec/ workdir/ payload/   middle
  base/                              bottom: includes nothing of ours

A middle folder includes the bottom folder, launcher/launch_settings.h (the
run's record, data only) and the middle folders named for it in
MIDDLE_EDGES, where data really flows. generator/ uses payload/, base/ and
workdir/'s tree cache (to list and clear it), never the run sequence. Tests (*_test.cc, tests/) may include anything.
Prints each include that breaks the order; exits 1 when there is one.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MIDDLE = {"cmdline", "exec", "workdir", "payload"}
# Middle folder -> the other middle folders it may include.
# cmdline writes the stub's identity note, whose form payload/stub_note.h keeps.
MIDDLE_EDGES = {"cmdline": {"payload"}, "exec": set(), "workdir": set(), "payload": set()}
SETTINGS = "launcher/launch_settings.h"
GENERATED = {"build_info.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def allowed(source, target):
    folder = source.split("/")[0]
    target_folder = target.split("/")[0] if "/" in target else None
    if source.endswith("_test.cc") or folder == "tests":
        return True
    if target in GENERATED:
        return source.startswith(("cmdline/", "generator/"))
    if source in (SETTINGS, "launcher/launch_settings.cc"):
        return target == SETTINGS
    if folder == "base":
        return target_folder == "base"
    if folder in MIDDLE:
        return (target_folder in {"base", folder} | MIDDLE_EDGES[folder]) or target == SETTINGS
    if folder == "generator":
        return target_folder in {"base", "payload", "generator"} or target == "workdir/tree_cache.h"
    if folder == "launcher":
        return target_folder in {"base", "launcher"} | MIDDLE
    return True


def main():
    files = subprocess.run(["git", "-C", str(ROOT), "ls-files", "*.cc", "*.h"],
                           capture_output=True, text=True, check=True).stdout.split()
    bad = 0
    for source in files:
        for target in INCLUDE.findall((ROOT / source).read_text()):
            if not allowed(source, target):
                print(f"{source}: includes \"{target}\" against the layer order")
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
