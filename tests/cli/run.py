#!/usr/bin/env python3
"""Runs the command-line cases: each cases/PROGRAM/NAME.sh against its expected files.

A case is a shell script run in a fresh directory, /tmp/case, inside a /tmp
of its own (a private mount namespace). What it prints and its exit status
are compared with

  cases/PROGRAM/NAME.sh.stdout.exp   standard output (absent: nothing)
  cases/PROGRAM/NAME.sh.stderr.exp   standard error (absent: nothing)
  cases/PROGRAM/NAME.sh.exit.exp     exit status (absent: 0)

PROGRAM is stub or generator, the program the case is about. The script
finds the programs under test in $STUB and $GEN, the fixture files in
$FILES, and the helpers of common/ on its PATH; show-status prints each
command it runs as "+ COMMAND" in front of that command's output.

  run.py --build-dir build [PROGRAM/NAME ...]            run cases (all by default)
  run.py --build-dir build --update [PROGRAM/NAME ...]   rewrite the expected files

Exit status: 0 when every case matches, 1 when one does not, 77 when no
private /tmp can be had here (the case is skipped).
"""
import argparse
import difflib
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
CASES = HERE / "cases"
SKIP = 77

# Runs the case in a fresh /tmp (the namespace ends with it); the source and
# build trees stay in sight even when they lie under /tmp.
WITH_PRIVATE_TMP = str(HERE.parent / "with_private_tmp.sh")
INNER = 'mkdir /tmp/case && cd /tmp/case && exec sh "$0"'


def namespace_prefix():
    """The unshare command that gives a private /tmp here, or None."""
    for prefix in (["unshare", "-m", "--propagation", "private"],
                   ["unshare", "-r", "-m", "--propagation", "private"]):
        probe = subprocess.run(prefix + ["sh", "-c", "mount -t tmpfs tmpfs /tmp"],
                               capture_output=True)
        if probe.returncode == 0:
            return prefix
    return None


def run_case(prefix, name, build_dir):
    env = {
        "PATH": f"{HERE / 'common'}:/usr/sbin:/usr/bin:/sbin:/bin",
        "STUB": str(build_dir / "sfx_stub"),
        "GEN": str(build_dir / "qzv_fwsfx_gen"),
        "FILES": str(HERE.parent / "files"),
        "TZ": "UTC",
        "LC_ALL": "C",
        "HOME": "/tmp/case",
        # The generator of a sanitizer build takes that build's dynamic stub.
        "SFX_ALLOW_DYNAMIC_STUB": "1",
    }
    script = CASES / f"{name}.sh"
    command = [WITH_PRIVATE_TMP, str(HERE.parent.parent), str(build_dir), "--",
               "sh", "-c", INNER, str(script)]
    done = subprocess.run(prefix + command, env=env,
                          capture_output=True, timeout=120)
    return done.stdout.decode("utf-8", "backslashreplace"), \
        done.stderr.decode("utf-8", "backslashreplace"), done.returncode


def expected(name):
    def text(suffix, default):
        path = CASES / f"{name}.sh.{suffix}.exp"
        return path.read_text() if path.exists() else default
    return text("stdout", ""), text("stderr", ""), int(text("exit", "0"))


def write_expected(name, out, err, status):
    for suffix, value, empty in (("stdout", out, ""), ("stderr", err, ""),
                                 ("exit", f"{status}\n", "0\n")):
        path = CASES / f"{name}.sh.{suffix}.exp"
        if value == empty:
            path.unlink(missing_ok=True)
        else:
            path.write_text(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, type=pathlib.Path)
    parser.add_argument("--update", action="store_true")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    names = args.names or sorted(str(p.relative_to(CASES).with_suffix(""))
                                 for p in CASES.glob("*/*.sh"))
    prefix = namespace_prefix()
    if prefix is None:
        print("skipped: no private /tmp (mount namespace) here", file=sys.stderr)
        return SKIP
    failed = 0
    for name in names:
        out, err, status = run_case(prefix, name, args.build_dir.resolve())
        if args.update:
            write_expected(name, out, err, status)
            print(f"updated {name}")
            continue
        want_out, want_err, want_status = expected(name)
        problems = []
        for what, got, want in (("stdout", out, want_out), ("stderr", err, want_err)):
            if got != want:
                diff = difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                            f"{name}.sh.{what}.exp", f"{what} of {name}.sh")
                problems.append("".join(diff))
        if status != want_status:
            problems.append(f"exit status {status}, expected {want_status}\n")
        if problems:
            failed += 1
            print(f"FAIL {name}\n" + "".join(problems))
        else:
            print(f"ok {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
