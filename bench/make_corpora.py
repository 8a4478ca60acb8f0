#!/usr/bin/env python3
"""Writes the benchmark corpora into DIR, the same bytes on every run:

  tiny/   one script
  big/    2,000 files, about 180 MB: text, binaries and zeros
  many/   20,000 files of 1 to 8 KB, in 200 folders
  huge/   one file of 1 GiB, half of it incompressible
  app/    shaped like a real tool: a real program of about 100 MB (--app-binary,
          e.g. Debian's libLLVM), 2,000 small files in deep node_modules-like
          folders, and links (.bin launchers, a library's short name)

Each tree holds run.sh, the command the bundles run; it does nothing.
  make_corpora.py DIR [--smoke] [--app-binary FILE]
(--smoke: the same shapes, a hundredth the size; without --app-binary no app/)
"""
import os
import random
import sys

root = sys.argv[1]
smoke = "--smoke" in sys.argv
app_binary = sys.argv[sys.argv.index("--app-binary") + 1] if "--app-binary" in sys.argv else None
scale = 100 if smoke else 1
rng = random.Random(20261221)
WORDS = ("alpha beta gamma delta bundle stub archive extract deflate inflate tool release "
         "engineer signal process directory file payload trailer command shell").split()


def script(tree):
    os.makedirs(tree, exist_ok=True)
    path = os.path.join(tree, "run.sh")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(path, 0o755)


def text(size):
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out)[:size].encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


script(f"{root}/tiny")

script(f"{root}/big")
target, total, i = 180_000_000 // scale, 0, 0
while total < target and i < 2000:
    kind = i % 3
    size = min(int(rng.lognormvariate(10.7, 1.2)) + 1, 4_000_000 // scale + 1)
    if kind == 0:
        data = text(size)
    elif kind == 1:
        data = rng.randbytes(size)
    else:
        data = bytes(size)
    write(f"{root}/big/d{i // 50:02d}/f{i:04d}.{['txt', 'bin', 'dat'][kind]}", data)
    total += size
    i += 1
# Fill up to 2,000 files and the size with text, so the shape is as named.
while i < 2000:
    write(f"{root}/big/d{i // 50:02d}/f{i:04d}.txt", text(max(1, (target - total) // (2000 - i))))
    total += max(1, (target - total) // (2000 - i))
    i += 1

script(f"{root}/many")
for i in range(20_000 // (10 if smoke else 1)):
    write(f"{root}/many/d{i // 100:03d}/f{i:05d}.txt", text(rng.randint(1024, 8192)))

script(f"{root}/huge")
size = (1 << 30) // scale
with open(f"{root}/huge/blob.bin", "wb") as f:
    chunk = 1 << 20
    for j in range(size // chunk):
        f.write(rng.randbytes(chunk) if j % 2 == 0 else bytes(chunk))

if app_binary:
    script(f"{root}/app")
    os.makedirs(f"{root}/app/lib", exist_ok=True)
    with open(app_binary, "rb") as f:
        binary = f.read()
    if smoke:
        binary = binary[: len(binary) // scale]
    write(f"{root}/app/lib/libtool.so.1.2", binary)
    os.chmod(f"{root}/app/lib/libtool.so.1.2", 0o755)
    os.symlink("libtool.so.1.2", f"{root}/app/lib/libtool.so.1")
    os.symlink("libtool.so.1", f"{root}/app/lib/libtool.so")
    os.makedirs(f"{root}/app/node_modules/.bin", exist_ok=True)
    files = 2000 // (10 if smoke else 1)
    for i in range(files):
        package = f"pkg{i % 100:02d}"
        depth = "/".join(f"d{(i >> k) % 4}" for k in range(i % 5))
        name = f"{root}/app/node_modules/{package}/lib/{depth}/m{i:04d}.js".replace("//", "/")
        words = text(rng.randint(300, 30000)).decode().replace("\n", ";\n")
        write(name, f"'use strict';\nmodule.exports = function m{i}() {{ return `{words}`; }};\n"
              .encode())
    for p in range(100 if not smoke else 10):
        write(f"{root}/app/node_modules/pkg{p:02d}/package.json",
              f'{{"name": "pkg{p:02d}", "version": "1.{p}.0", "main": "lib/index.js"}}\n'.encode())
        if p < 10:
            write(f"{root}/app/node_modules/pkg{p:02d}/bin/cli.js",
                  b"#!/usr/bin/env node\nrequire('../lib');\n")
            os.chmod(f"{root}/app/node_modules/pkg{p:02d}/bin/cli.js", 0o755)
            os.symlink(f"../pkg{p:02d}/bin/cli.js", f"{root}/app/node_modules/.bin/pkg{p:02d}")
