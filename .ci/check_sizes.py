#!/usr/bin/env python3
"""House limits for production code: no file over 500 lines, no function
over 100, no two units that include each other. Tests, benchmarks and
third-party code are not held to them.

  .ci/check_sizes.py [--list N]   (--list: the N longest functions)
"""
import os
import re
import subprocess
import sys

MAX_FILE_LINES = 500
MAX_FUNCTION_LINES = 100


def production_files():
    out = subprocess.run(["git", "ls-files", "*.cc", "*.h"], capture_output=True, text=True,
                         check=True).stdout.split()
    return [f for f in out if not f.startswith(("third_party/", "tests/", "bench/"))
            and not f.endswith("_test.cc")]


def code_only(text):
    """The text with comments, strings and character literals blanked (lines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    """(name, first line, line count) of each function body in the file."""
    text = code_only(open(path, encoding="utf-8").read())
    found = []
    stack = []  # kinds of the open braces: 'scope' or ('function', name, line)
    head_start = 0  # where the text before the next brace begins
    line = 1
    for i, c in enumerate(text):
        if c == "\n":
            line += 1
        elif c in ";{}":
            head = text[head_start:i]
            if c == "{":
                in_function = any(isinstance(k, tuple) for k in stack)
                words = head.strip()
                if in_function:
                    stack.append("inner")
                elif re.search(r"\b(namespace|class|struct|union|enum)\b[^()]*$", words) or \
                        words.startswith("extern"):
                    stack.append("scope")
                elif "(" in words and not re.search(r"=\s*$", words):
                    name = re.findall(r"([~\w:]+)\s*\(", words)
                    first = line - head.rstrip().count("\n") - (0 if head.endswith("\n") else 0)
                    first = line - head.lstrip("\n").count("\n")
                    stack.append(("function", name[0] if name else "?", first))
                else:
                    stack.append("inner")
            elif c == "}" and stack:
                kind = stack.pop()
                if isinstance(kind, tuple):
                    found.append((kind[1], kind[2], line - kind[2] + 1))
            head_start = i + 1
    return found


def includes(path):
    return re.findall(r'^#include "([^"]+)"', open(path, encoding="utf-8").read(), re.M)


def unit(path):
    return os.path.splitext(path)[0]


def main():
    files = production_files()
    problems = []
    longest = []
    for f in files:
        lines = open(f, encoding="utf-8").read().count("\n")
        if lines > MAX_FILE_LINES:
            problems.append(f"{f}: {lines} lines (at most {MAX_FILE_LINES})")
        for name, first, count in functions(f):
            longest.append((count, f"{f}:{first}", name))
            if count > MAX_FUNCTION_LINES:
                problems.append(f"{f}:{first}: {name} has {count} lines (at most "
                                f"{MAX_FUNCTION_LINES})")
    # Units (a .h with its .cc) that include each other.
    uses = {}
    for f in files:
        uses.setdefault(unit(f), set()).update(unit(i) for i in includes(f) if unit(i) != unit(f))
    for a in sorted(uses):
        for b in sorted(uses[a]):
            if a < b and a in uses.get(b, set()):
                problems.append(f"{a} and {b} include each other")
    if "--list" in sys.argv:
        for count, where, name in sorted(longest, reverse=True)[:int(sys.argv[-1])]:
            print(f"{count:5} {where} {name}")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
