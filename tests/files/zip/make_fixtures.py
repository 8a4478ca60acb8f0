#!/usr/bin/env python3
"""Writes the checked-in fixture archives: cases no zip tool makes on demand.

Each X.zip sits beside X.stdout (what extraction prints) and X.tree (what it
must unpack to: "d NAME" or "f NAME SIZE" lines, sorted).
"""
import struct
import zipfile
import zlib

DATE = (2020, 5, 17, 13, 22, 8)


def info(name, mode=0o100644):
    zi = zipfile.ZipInfo(name, DATE)
    zi.create_system = 3
    zi.external_attr = mode << 16
    return zi


def write(path, entries, method=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in entries:
            zi = info(name, 0o40755 if name.endswith("/") else 0o100644)
            zi.compress_type = method
            z.writestr(zi, data)


def patch_crc(path, name):
    data = bytearray(open(path, "rb").read())
    encoded = name.encode()
    for sig, crc_at, name_at in ((b"PK\x03\x04", 14, 30), (b"PK\x01\x02", 16, 46)):
        at = 0
        while (at := data.find(sig, at)) != -1:
            if data[at + name_at:at + name_at + len(encoded)] == encoded:
                crc = struct.unpack_from("<I", data, at + crc_at)[0]
                struct.pack_into("<I", data, at + crc_at, crc ^ 0xDEADBEEF)
            at += 4
    open(path, "wb").write(data)


def corrupt_deflate(path, name):
    data = bytearray(open(path, "rb").read())
    at = data.find(b"PK\x03\x04")
    while data[at + 30:at + 30 + len(name)] != name.encode():
        at = data.find(b"PK\x03\x04", at + 4)
    start = at + 30 + len(name) + struct.unpack_from("<H", data, at + 28)[0]
    size = struct.unpack_from("<I", data, at + 18)[0]
    for i in range(start + 2, start + size - 2):
        data[i] = 0xFF
    open(path, "wb").write(data)


write("crc.zip", [("a.txt", b"first\n"), ("bad.txt", b"complete but wrong crc\n"), ("c.txt", b"never\n")])
patch_crc("crc.zip", "bad.txt")

text = b"".join(b"line %d of a text that deflates well\n" % i for i in range(2000))
write("corrupt-deflate.zip", [("a.txt", b"first\n"), ("broken.txt", text), ("c.txt", b"never\n")],
      zipfile.ZIP_DEFLATED)
corrupt_deflate("corrupt-deflate.zip", "broken.txt")

write("zip-slip.zip", [("../x", b"escape\n"), ("/etc/x", b"escape\n"), ("a/../../x", b"escape\n"),
                       ("a..b/c", b"kept\n"), ("..x", b"kept\n"), ("ok.txt", b"kept\n")])

write("backslash.zip", [("dir\\file.txt", b"one file\n"), ("d\\", b"")])

long_names = ["n" * 251 + ".txt", "p" * 100 + "/" + "q" * 100 + "/" + "r" * 98]
assert [len(n) for n in long_names] == [255, 300]
write("long-names.zip", [(long_names[0], b"255\n"), (long_names[1], b"300\n")])


def patch_sizes(path, name, uncompressed):
    """Records another uncompressed size for `name` in both its headers."""
    data = bytearray(open(path, "rb").read())
    encoded = name.encode()
    for sig, size_at, name_at in ((b"PK\x03\x04", 22, 30), (b"PK\x01\x02", 24, 46)):
        at = 0
        while (at := data.find(sig, at)) != -1:
            if data[at + name_at:at + name_at + len(encoded)] == encoded:
                struct.pack_into("<I", data, at + size_at, uncompressed)
            at += 4
    open(path, "wb").write(data)


def patch_central_name(path, name, other):
    """Renames `name` in the central directory only; the local header keeps it."""
    assert len(name) == len(other)
    data = bytearray(open(path, "rb").read())
    at = data.find(b"PK\x01\x02")
    while data[at + 46:at + 46 + len(name)] != name.encode():
        at = data.find(b"PK\x01\x02", at + 4)
    data[at + 46:at + 46 + len(name)] = other.encode()
    open(path, "wb").write(data)


# Data that ends early: the deflate stream is whole, but shorter than recorded.
write("short-deflate.zip", [("a.txt", b"first\n"), ("short.txt", b"only part"), ("c.txt", b"never\n")],
      zipfile.ZIP_DEFLATED)
patch_sizes("short-deflate.zip", "short.txt", 100)

# A method minizip would hand back as raw compressed bytes.
with zipfile.ZipFile("bzip2.zip", "w") as z:
    for name, data, method in (("a.txt", b"first\n", zipfile.ZIP_STORED),
                               ("b.txt", b"bzip2 data\n" * 20, zipfile.ZIP_BZIP2),
                               ("c.txt", b"never\n", zipfile.ZIP_STORED)):
        zi = info(name)
        zi.compress_type = method
        z.writestr(zi, data)

# Headers that disagree on a name.
write("name-mismatch.zip", [("good.txt", b"kept\n"), ("bad.txt", b"misnamed\n"), ("c.txt", b"never\n")])
patch_central_name("name-mismatch.zip", "bad.txt", "bxd.txt")
# ... in its last byte alone.
write("name-mismatch-last.zip", [("good.txt", b"kept\n"), ("bad.txt", b"misnamed\n"),
                                 ("c.txt", b"never\n")])
patch_central_name("name-mismatch-last.zip", "bad.txt", "bad.txz")


def share_local_header(path, name, others):
    """Adds central records that point at the local header of `name`, under
    names that differ from it only in / and \\; the end record counts them."""
    data = bytearray(open(path, "rb").read())
    end = data.rfind(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", data, end + 10)
    at = data.find(b"PK\x01\x02", offset)
    while data[at + 46:at + 46 + len(name)] != name.encode():
        at = data.find(b"PK\x01\x02", at + 4)
    record_size = 46 + sum(struct.unpack_from("<HHH", data, at + 28))
    record = data[at:at + record_size]
    added = bytearray()
    for other in others:
        assert len(other) == len(name)
        copy = bytearray(record)
        copy[46:46 + len(name)] = other.encode()
        added += copy
    tail = bytearray(data[end:])
    struct.pack_into("<HHI", tail, 8, count + len(others), count + len(others), size + len(added))
    open(path, "wb").write(data[:end] + added + tail)


# Many records, one local header and its data: a small archive that declares
# much more than it holds.
write("overlap.zip", [("a/b/c", b"shared data\n" * 100)], zipfile.ZIP_DEFLATED)
share_local_header("overlap.zip", "a/b/c", ["a\\b/c", "a/b\\c", "a\\b\\c"])

# Names no Linux file system takes: a level of 4,000 bytes, and a path past
# PATH_MAX made of levels that fit.
deep = "/".join(["d" * 200] * 21) + "/f"
assert len(deep) > 4096
write("too-long.zip", [("ok.txt", b"kept\n"), ("n" * 4000, b"never\n"), (deep, b"never\n")])


def raw_zip(path, entries, prefix=b"", zip64_end=False):
    """Writes an archive byte by byte: each entry a dict of name (bytes),
    data, and optionally deflate, flags, mode, central_extra, zip64 (its
    sizes and offset as 0xFFFFFFFF with their small values in zip64 fields).
    Offsets count from after `prefix`."""
    body, directory = b"", b""
    for e in entries:
        name, data = e["name"], e["data"]
        stored = data
        method = 0
        if e.get("deflate", True):
            packer = zlib.compressobj(6, zlib.DEFLATED, -15)
            stored = packer.compress(data) + packer.flush()
            method = 8
        crc = zlib.crc32(data)
        offset = len(body)
        zip64 = e.get("zip64", False)
        marker = 0xFFFFFFFF
        size, csize = (marker, marker) if zip64 else (len(data), len(stored))
        local_extra = central_extra = b""
        if zip64:
            sizes = struct.pack("<QQ", len(data), len(stored))
            local_extra = struct.pack("<HH", 1, 16) + sizes
            central_extra = struct.pack("<HH", 1, 24) + sizes + struct.pack("<Q", offset)
        central_extra += e.get("central_extra", b"")
        version = 45 if zip64 else 20
        common = struct.pack("<HHIIII", e.get("flags", 0), method, 0x50B16B44, crc, csize, size)
        body += (b"PK\x03\x04" + struct.pack("<H", version) + common +
                 struct.pack("<HH", len(name), len(local_extra)) + name + local_extra + stored)
        directory += (b"PK\x01\x02" + struct.pack("<HH", (3 << 8) | 45, version) + common +
                      struct.pack("<HHHHHII", len(name), len(central_extra), 0, 0, 0,
                                  e.get("mode", 0o100644) << 16, marker if zip64 else offset) +
                      name + central_extra)
    count = len(entries)
    end = b""
    if zip64_end:
        end += (b"PK\x06\x06" + struct.pack("<QHHIIQQQQ", 44, (3 << 8) | 45, 45, 0, 0, count,
                                              count, len(directory), len(body)))
        end += b"PK\x06\x07" + struct.pack("<IQI", 0, len(body) + len(directory), 1)
    end += b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, count, count, len(directory), len(body), 0)
    open(path, "wb").write(prefix + body + directory + end)


# A name that begins with a NUL byte, which a C string would make empty and
# so a folder: its data would be lost. Refused, as is an empty name with data.
raw_zip("nul-name.zip", [{"name": b"a.txt", "data": b"kept\n"},
                         {"name": b"\0hidden.bin", "data": b"x" * 5000},
                         {"name": b"c.txt", "data": b"never\n"}])
raw_zip("empty-name.zip", [{"name": b"a.txt", "data": b"kept\n"},
                           {"name": b"", "data": b"y" * 4096},
                           {"name": b"c.txt", "data": b"never\n"}])

# The encryption flag on data that happens to inflate: no password is ever
# used, so the entry is refused before its data is read.
raw_zip("encrypted.zip", [{"name": b"a.txt", "data": b"kept\n"},
                          {"name": b"secret.txt", "data": b"plain text\n", "flags": 1},
                          {"name": b"c.txt", "data": b"never\n"}])


def unicode_path(stored, utf8, crc=None):
    crc = zlib.crc32(stored) if crc is None else crc
    data = b"\x01" + struct.pack("<I", crc) + utf8
    return struct.pack("<HH", 0x7075, len(data)) + data


# Names in a code page, with their UTF-8 in a Unicode Path field: the field's
# name when its CRC-32 is of the stored name, the stored bytes when not.
seven = "七个房间.txt".encode()
cp936 = "七个房间.txt".encode("gbk")
raw_zip("unicode-path.zip", [
    {"name": cp936, "data": b"seven rooms\n", "central_extra": unicode_path(cp936, seven)},
    {"name": b"caf\x82.txt", "data": b"stale field\n",
     "central_extra": unicode_path(b"cafe.txt", "café.txt".encode())},
    {"name": b"d\\" + cp936, "data": b"a backslash in the name used\n",
     "central_extra": unicode_path(b"d\\" + cp936, b"dir/" + seven)},
])

# zip64 fields whose values fit in 32 bits, in both headers; and a zip64
# archive behind bytes in front (a self-extractor's stub, say).
raw_zip("zip64-small.zip", [{"name": b"a.txt", "data": b"zip64 fields of small values\n",
                             "zip64": True},
                            {"name": b"b.txt", "data": b"plain\n"}], zip64_end=True)
raw_zip("zip64-prefix.zip", [{"name": b"a.txt", "data": b"behind a prefix\n", "zip64": True},
                             {"name": b"b.txt", "data": b"plain\n"}],
        prefix=b"#!/bin/sh\nexit 0\n" + b"\0" * 1000, zip64_end=True)

# A file where another entry needs a folder: one of the two would be lost
# (a file then a folder of its path, as in a duplicated folder; an MS-DOS
# folder recorded without its slash, then a file in it).
raw_zip("file-then-folder.zip", [{"name": b"a/", "data": b"", "mode": 0o40755},
                                 {"name": b"a/b", "data": b"a file\n"},
                                 {"name": b"a/b/", "data": b"", "mode": 0o40755},
                                 {"name": b"a/b/c", "data": b"in the folder\n"}])
raw_zip("dos-folder.zip", [{"name": b"abc", "data": b"a file\n", "mode": 0},
                           {"name": b"def", "data": b"", "mode": 0},
                           {"name": b"def/foo", "data": b"in def\n", "mode": 0}])
