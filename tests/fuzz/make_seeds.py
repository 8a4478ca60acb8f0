#!/usr/bin/env python3
"""Writes the seed corpora in corpus/: a few well-formed and damaged inputs
for each target. Run from this folder."""
import base64
import io
import os
import shutil
import struct
import zipfile


def layout(archive, command=b"bin/run.sh %argv%", extra=None, version=b"2.0", trailing=b"",
           stub=b"S" * 64):
    out = stub + archive + command.ljust(256, b"\0") + struct.pack(">I", len(archive))
    if extra is not None:
        out += b"QZV_SFX_EXTRATOOL_CMD".ljust(32, b"\0") + extra.ljust(256, b"\0")
    return out + b"QZV_SFX_LAYOUT_VER".ljust(32, b"\0") + version.ljust(8, b"\0") + trailing


buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("bin/", b"")
    z.writestr("bin/run.sh", b"#!/bin/sh\necho hi\n")
    z.writestr("data.txt", b"some data " * 20)
small = buf.getvalue()

# Two names for one path, the first large enough to be streamed.
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("big", b"first " * 20000)
    z.writestr("d/x", b"one")
    z.writestr("./big", b"last")
    z.writestr("d//x", b"two")
aliases = buf.getvalue()


def link(z, name, target):
    info = zipfile.ZipInfo(name)
    info.external_attr = 0o120777 << 16
    z.writestr(info, target)


# Links of every kind, and a link another entry would go through.
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
    z.writestr("lib/x.so.1", b"elf")
    link(z, "lib/x.so", "x.so.1")
    link(z, "share", "lib")
    link(z, "abs", "/etc/passwd")
    z.writestr("f", b"file first")
    link(z, "f", "lib")
links = buf.getvalue()
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
    link(z, "a", "/tmp")
    z.writestr("a/x", b"through")
through_link = buf.getvalue()

seeds = {
    "reader/plain": layout(small),
    "reader/extra-tool": layout(small, extra=b"bin/tool %device%"),
    "reader/trailing": layout(small, trailing=b"tail bytes"),
    "reader/version-1.0": layout(small, version=b"1.0"),
    "reader/tiny-archive": layout(b"Z"),
    "extract/small.zip": small,
    "extract/aliases.zip": aliases,
    "extract/links.zip": links,
    "extract/through-link.zip": through_link,
    "view/links": layout(links),
    "view/aliases": layout(aliases),
    "options/plain": b"one\0two words\0-d\0003",
    "options/extract-dir": b"--sfx-extract-dir\0/x\0--sfx-extract-only\0a",
    "options/quotes": b"it's\0$(touch m)\0`id`\0\0a b",
    "options/device": b"--dev\0a'b\0--no_extract_list",
    "options/cache": b"--sfx-cache-dir\0/c\0--sfx-no-cache\0x",
    "options/self-check": b"e\0\0--sfx-list\0--sfx-info\0--sfx-verify\0y",
}
# A stub's ELF headers and identity note, in front of a payload.
def elf_stub(machine=62, note=b"package=1.0.0.0\0revision=" + b"0" * 40 + b"\0layout=2.0\0"):
    name = b"qzv-sfx\0"
    notes = struct.pack("<III", len(name), len(note), 1) + name + note.ljust((len(note) + 3) & ~3, b"\0")
    phoff, phnum = 64, 2
    notes_at = phoff + 56 * phnum
    header = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8) + struct.pack(
        "<HHIQQQIHHHHHH", 2, machine, 1, 0x400000, phoff, 0, 0, 64, 56, phnum, 64, 0, 0)
    load = struct.pack("<IIQQQQQQ", 1, 5, 0, 0x400000, 0x400000, notes_at + len(notes),
                       notes_at + len(notes), 0x1000)
    note_segment = struct.pack("<IIQQQQQQ", 4, 4, notes_at, 0, 0, len(notes), len(notes), 4)
    return header + load + note_segment + notes


seeds["view/plain"] = layout(small, stub=elf_stub())
seeds["view/aarch64"] = layout(small, extra=b"bin/t %device%", stub=elf_stub(183))
seeds["view/names"] = layout(small, command=b"caf\xc3\xa9 \xff\\x", stub=b"S" * 64)


# A signed layout: manifest and signature in front of the archive, the
# version field marked. The signature's key is no one's: the reader parses
# the manifest all the same and holds the entries to it.
def signed(archive, stub=b"S" * 64):
    zero = "0" * 64
    manifest = ("qzv-sfx manifest 1\nlayout 2.0\nstub blake2b-256 %s\ncommand bin/run.sh %%argv%%\n"
                "entries 3\nd 0 0 0 0 0 - bin/\nf 0 19 0 8 21 %s bin/run.sh\nf 0 200 0 8 17 %s data.txt\n"
                % (zero, zero, zero)).encode()
    signature = (b"untrusted comment: seed\n" + base64.b64encode(b"ED" + bytes(72)) +
                 b"\ntrusted comment: seed\n" + base64.b64encode(bytes(64)) + b"\n")
    block = manifest + signature + b"QZVSIG01" + struct.pack(">QQ", len(manifest), len(signature))
    return layout(archive, version=b"2.0\0S1", stub=stub + block)


# A cacheable layout: the cache record in front of the archive.
def cached(archive, stub=b"S" * 64):
    return layout(archive, version=b"2.0\0\0\0C", stub=stub + b"QZVCACH1" + b"\x5c" * 32)


seeds["reader/signed"] = signed(small)
seeds["reader/cached"] = cached(small)
seeds["view/cached"] = cached(small, stub=elf_stub())
seeds["view/signed"] = signed(small, stub=elf_stub())
for name, data in seeds.items():
    os.makedirs(os.path.dirname(f"corpus/{name}"), exist_ok=True)
    with open(f"corpus/{name}", "wb") as f:
        f.write(data)
for fixture in ("crc", "corrupt-deflate", "zip-slip", "backslash", "short-deflate", "bzip2",
                "name-mismatch", "overlap", "nul-name", "encrypted", "unicode-path", "zip64-small",
                "zip64-prefix", "file-then-folder"):
    shutil.copy(f"../files/zip/{fixture}.zip", f"corpus/extract/{fixture}.zip")
with open("../files/zip/overlap.zip", "rb") as f:
    with open("corpus/view/overlap", "wb") as out:
        out.write(layout(f.read()))

# Zone files as tzdata ships them (a footer, daylight rules, half hours and
# a half-hour change), and counts that once moved the reader before its buffer.
os.makedirs("corpus/timezone", exist_ok=True)
for zone in ("UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"):
    shutil.copy(f"/usr/share/zoneinfo/{zone}", f"corpus/timezone/{zone.replace('/', '-')}")
with open("corpus/timezone/negative-counts", "wb") as f:
    f.write(b"TZif2" + b"\0" * 15 + struct.pack(">6i", 0, 0, 0, -10, 1, 4) + b"\0" * 64)
