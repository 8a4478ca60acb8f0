#!/usr/bin/env python3
"""Checks that includes point downward, as README's "Layout of the source"
lays them out:

  launcher/                                  top: entry and run sequence
  cmdline/ exec/ payload/ cache/             middle
  workdir/ signing/                          lower middle
  zip/                                       the zip layer
  base/                                      bottom: includes nothing of ours

Each folder may include the folders named for it in LOWER, and
launcher/launch_settings.h (the run's record, data only) where it is
listed. generator/ stands beside launcher/ and never uses the run
sequence; its sub-folders are layered in GENERATOR. Tests (*_test.cc,
tests/) may include anything.
Prints each include that breaks the order; exits 1 when there is one.
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Folder -> the folders it may include (itself always).
LOWER = {
    "base": set(),
    "zip": {"base"},
    "signing": {"base", "zip"},
    "workdir": {"base"},
    "cache": {"base", "workdir"},
    "payload": {"base", "zip", "signing"},
    "exec": {"base"},
    # cmdline writes the stub's identity note, whose form payload/stub_note.h keeps.
    "cmdline": {"base", "payload"},
    "launcher": {"base", "zip", "signing", "workdir", "cache", "payload", "exec", "cmdline"},
    "generator": {"base", "zip", "signing", "workdir", "cache", "payload"},
}
# The folders whose code reads and fills the run's record.
SETTINGS_USERS = {"workdir", "payload", "exec", "cmdline", "launcher"}
SETTINGS = "launcher/launch_settings.h"
# generator/ sub-folder -> the sub-folders it may include (itself always);
# generator/main.cc takes them all.
GENERATOR = {
    "bundle": set(),
    "sign": {"bundle"},
    "pack": {"bundle", "sign"},
    "view": {"bundle"},
    "cli": {"bundle", "sign", "pack", "view"},
}
GENERATED = {"build_info.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def allowed(source, target):
    parts = source.split("/")
    folder = parts[0]
    target_parts = target.split("/")
    target_folder = target_parts[0] if len(target_parts) > 1 else None
    if source.endswith("_test.cc") or folder == "tests":
        return True
    if target in GENERATED:
        return source.startswith(("cmdline/", "generator/"))
    if source in (SETTINGS, "launcher/launch_settings.cc"):
        return target == SETTINGS
    if target == SETTINGS:
        return folder in SETTINGS_USERS
    if folder not in LOWER:
        return True
    if target_folder == folder and folder != "generator":
        return True
    if folder == "generator" and target_folder == "generator":
        if len(parts) == 2:  # generator/main.cc
            return True
        inner = parts[1]
        return len(target_parts) > 2 and target_parts[1] in GENERATOR[inner] | {inner}
    return target_folder in LOWER[folder]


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
