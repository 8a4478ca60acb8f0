#!/usr/bin/env python3
"""Plants each fault of tests/mutants/list in a scratch copy of the source,
builds it, runs the test suite, and says which tests caught it.

  run.py [--keep] [--jobs N] [--check] [--slow] [NAME ...]

--check only checks that every mutant applies (each text it replaces stands
once in its file) and names tests that exist ("= Suite.Case" lines, or
"= cli.generator.NAME" for a command-line case). --slow also runs the slow tests (the release-slow
preset's) for each mutant the others did not catch. Exit status: 0 when every mutant is caught (those marked
may-survive aside), 1 when one survives or cannot be applied or built, 2 on
trouble with the copy or the unmutated suite.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent.parent


def read_mutants(path):
    """The blocks of the list: name, path, must-be-caught, summary, changes."""
    mutants, current, side = [], None, None
    for raw in path.read_text().splitlines():
        if raw.startswith("#") or (not raw.strip() and current is None):
            continue
        if raw.startswith("== "):
            words = raw[3:].split()
            current = {"name": words[0], "path": words[1], "must": "may-survive" not in words[2:],
                       "summary": "", "changes": [], "tests": []}
            mutants.append(current)
            side = None
            continue
        if current is None or not raw.strip():
            side = None
            continue
        if raw.startswith("= "):
            current["tests"].append(raw[2:].strip())
            continue
        if raw.startswith("- ") or raw == "-":
            if side != "-":
                current["changes"].append([[], []])
            current["changes"][-1][0].append(raw[2:])
            side = "-"
        elif raw.startswith("+ ") or raw == "+":
            current["changes"][-1][1].append(raw[2:])
            side = "+"
        else:
            current["summary"] = raw
    return mutants


def mutated_text(text, mutant):
    """The file's text with the mutant's changes, or why it cannot be made."""
    for old, new in mutant["changes"]:
        old_text, new_text = "\n".join(old) + "\n", "\n".join(new) + ("\n" if new else "")
        count = text.count(old_text)
        if count != 1:
            return None, f"the text to replace stands {count} times:\n{old_text}"
        text = text.replace(old_text, new_text)
    return text, ""


def known_tests():
    """The test names the sources define: Suite.Case of every TEST, TEST_F
    and TEST_P; cli.PROGRAM.NAME of every command-line case; CTest's own."""
    names = set()
    case = re.compile(r"\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)")
    for path in SOURCE.glob("**/*_test.cc"):
        if "build" in path.relative_to(SOURCE).parts[0]:
            continue
        names.update(f"{s}.{c}" for s, c in case.findall(path.read_text()))
    for path in (SOURCE / "tests/cli/cases").glob("*/*.sh"):
        names.add(f"cli.{path.parent.name}.{path.stem}")
    names.update(re.findall(r"add_test\(NAME (\w+)", (SOURCE / "CMakeLists.txt").read_text()))
    return names


def plain_name(ctest_name):
    """A CTest name as the list names it: "Machines/Suite.Case/x86_64" is Suite.Case."""
    name = ctest_name.split("/")[1] if ctest_name.count("/") == 2 else ctest_name
    return name.split(" ")[0]


def run(command, cwd=None, timeout=None):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def failed_tests(output):
    """The names ctest lists as failed."""
    names, listing = [], False
    for line in output.splitlines():
        if line.startswith("The following tests FAILED:"):
            listing = True
            continue
        match = re.match(r"\s*\d+ - (\S+)", line) if listing else None
        if match:
            names.append(match.group(1))
        elif listing and line.strip() and not line.startswith("\t") and not line.startswith(" "):
            listing = False
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keep", action="store_true", help="keep the scratch copy")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--check", action="store_true", help="only check that each applies")
    parser.add_argument("--slow", action="store_true",
                        help="run the slow tests too for a mutant the others miss")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    mutants = read_mutants(HERE / "list")
    if args.names:
        mutants = [m for m in mutants if m["name"] in args.names]
        if not mutants:
            print("no such mutant", file=sys.stderr)
            return 2
    problems = unapplied = 0
    tests = known_tests()
    for mutant in mutants:
        _, why = mutated_text((SOURCE / mutant["path"]).read_text(), mutant)
        if why:
            print(f"CANNOT APPLY {mutant['name']} ({mutant['path']}): {why}")
            problems += 1
            unapplied += 1
        unknown = [t for t in mutant["tests"] if t not in tests]
        if not mutant["tests"] or unknown:
            print(f"NAMES NO TEST {mutant['name']}: " +
                  (", ".join(unknown) + " not found" if unknown else "no '= Suite.Case' line"))
            problems += 1
    if args.check or unapplied:
        print(f"{len(mutants)} mutants, {problems} that cannot be applied or name no test")
        return 1 if problems else 0
    # A full run goes on for a mutant that names no test yet: what it prints
    # says which tests to name.

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="sfx-mutants.", dir="/var/tmp"))
    # Tests run the stub as another user from the build folder: it must be
    # able to return there.
    scratch.chmod(0o755)
    try:
        files = run(["git", "-C", str(SOURCE), "ls-files", "-co", "--exclude-standard"])
        if files.returncode != 0:
            print(files.stderr, file=sys.stderr)
            return 2
        src = scratch / "src"
        for name in files.stdout.splitlines():
            if not (SOURCE / name).is_file():
                continue
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(SOURCE / name, src / name)
        build = scratch / "build"
        configure = run(["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Release", "-DSFX_WERROR=ON"])
        if configure.returncode != 0:
            print(configure.stdout + configure.stderr, file=sys.stderr)
            return 2

        def build_and_test(slow=False):
            made = run(["cmake", "--build", str(build), "-j", str(args.jobs)])
            if made.returncode != 0:
                return None, made.stdout[-3000:]
            label = ["-L", "slow"] if slow else ["-LE", "slow"]
            # A mutant may hang a test (a planted FIFO opened): the longest
            # test takes some 15 s here, a slow one a few minutes.
            tested = run(["ctest", "--test-dir", str(build), "-j", str(args.jobs), *label,
                          "--timeout", "900" if slow else "120"], timeout=7200)
            return failed_tests(tested.stdout), tested.stdout[-2000:]

        started = time.monotonic()
        failed, log = build_and_test()
        if failed is None or failed:
            print("the suite does not pass unmutated:\n" + log, file=sys.stderr)
            return 2
        print(f"unmutated: the suite passes ({time.monotonic() - started:.0f} s)")

        survivors = broken = 0
        for mutant in mutants:
            target = src / mutant["path"]
            original = target.read_text()
            text, _ = mutated_text(original, mutant)
            target.write_text(text)
            started = time.monotonic()
            try:
                failed, log = build_and_test()
                if failed == [] and args.slow:
                    failed, log = build_and_test(slow=True)
            finally:
                target.write_text(original)
            took = f"{time.monotonic() - started:.0f} s"
            if failed is None:
                print(f"DID NOT BUILD {mutant['name']}: {log}")
                broken += 1
            elif failed:
                shown = ", ".join(failed[:4]) + (f" and {len(failed) - 4} more" if len(failed) > 4 else "")
                print(f"caught  {mutant['name']} ({took}): {shown}")
                if not set(mutant["tests"]) & {plain_name(f) for f in failed}:
                    print(f"  note: not by its named test ({', '.join(mutant['tests'])})")
            else:
                marker = "MISSED" if mutant["must"] else "missed (may survive)"
                print(f"{marker}  {mutant['name']} ({took}): {mutant['summary']}")
                survivors += mutant["must"]
        print(f"{len(mutants)} mutants: {len(mutants) - survivors - broken} caught or allowed, "
              f"{survivors} missed, {broken} not built")
        return 1 if survivors or broken else 0
    finally:
        if args.keep:
            print(f"scratch copy kept in {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
