#!/usr/bin/env python3
"""Writes the hostile and well-formed zip archives that the unpack tests feed
to Unpack. Usage: make_zips.py OUTDIR

Archives are made with Python's zipfile; the faults zipfile will not write
(a wrong CRC, a wrong declared size, a NUL in a name, a local header that
disagrees with the directory) are patched into its output afterwards.
"""

import hashlib
import os
import shutil
import stat
import struct
import sys
import warnings
import zipfile
import zlib

warnings.simplefilter("ignore")  # the duplicate-name archive is made on purpose

OUT = sys.argv[1]


def path(name):
    return os.path.join(OUT, name)


JUNK = {".DS_Store", "Thumbs.db", ".gitignore", ".gitattributes"}


def make(name, entries, compression=zipfile.ZIP_DEFLATED, expect=False):
    """entries: (name, data) or (ZipInfo, data). With expect, also writes
    NAME.expect: the file count, byte count and site digest (SHA-256 over each
    file's content, a NUL byte and its name, in archive order) that unpacking
    the archive must report."""
    files, size, digest = 0, 0, hashlib.sha256()
    with zipfile.ZipFile(path(name), "w", compression) as zf:
        for entry, data in entries:
            zf.writestr(entry, data)
            n = entry.filename if isinstance(entry, zipfile.ZipInfo) else entry
            if n.endswith("/") or n.split("/")[-1] in JUNK:
                continue
            files, size = files + 1, size + len(data)
            digest.update(data + b"\0" + n.encode())
    if expect:
        with open(path(name + ".expect"), "w") as f:
            f.write("%d %d %s\n" % (files, size, digest.hexdigest()))


def write_expect(name, entries):
    files, size, digest = 0, 0, hashlib.sha256()
    for n, data in entries:
        files, size = files + 1, size + len(data)
        digest.update(data + b"\0" + n.encode())
    with open(path(name + ".expect"), "w") as f:
        f.write("%d %d %s\n" % (files, size, digest.hexdigest()))


def zip64_archive(name, entries):
    """Writes a zip whose sizes and offsets all live in zip64 fields (extra
    fields, the zip64 end record and its locator), as writers do once a site
    passes 4 GiB or 65,535 entries. zipfile only does so for such sizes."""
    out, central = bytearray(), bytearray()
    for fname, data in entries:
        comp = zlib.compressobj(6, zlib.DEFLATED, -15)
        cdata = comp.compress(data) + comp.flush()
        crc, off, n = zlib.crc32(data), len(out), fname.encode()
        local_extra = struct.pack("<HHQQ", 1, 16, len(data), len(cdata))
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF,
                           0xFFFFFFFF, len(n), len(local_extra)) + n + local_extra + cdata
        extra = struct.pack("<HHQQQ", 1, 24, len(data), len(cdata), off)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 8, 0,
                               0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(n), len(extra), 0, 0, 0,
                               0o100644 << 16, 0xFFFFFFFF) + n + extra
    cd_off = len(out)
    out += central
    end64 = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, len(entries), len(entries),
                       len(central), cd_off)
    out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    open(path(name), "wb").write(bytes(out))
    with zipfile.ZipFile(path(name)) as zf:  # the fixture itself must be sound
        assert zf.testzip() is None
    write_expect(name, entries)


def info(name, mode=None, system=3, external=None, compress=zipfile.ZIP_DEFLATED):
    zi = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
    zi.create_system = system
    zi.compress_type = compress
    if external is not None:
        zi.external_attr = external
    elif mode is not None:
        zi.external_attr = mode << 16
    return zi


def central_records(data):
    """Yields (offset, name) of every central directory record."""
    end = data.rfind(b"PK\x05\x06")
    count, _, offset = struct.unpack("<HII", data[end + 10:end + 20])
    for _ in range(count):
        assert data[offset:offset + 4] == b"PK\x01\x02"
        n, m, k = struct.unpack("<HHH", data[offset + 28:offset + 34])
        yield offset, data[offset + 46:offset + 46 + n]
        offset += 46 + n + m + k


def patch(name, entry, crc_xor=None, size=None, name_bytes=None, offset_of=None,
          local_name=None, compressed=None):
    """Rewrites fields of `entry` in the central directory (and its local
    header, so the two agree unless local_name asks otherwise)."""
    data = bytearray(open(path(name), "rb").read())
    records = dict((n, o) for o, n in central_records(bytes(data)))
    c = records[entry.encode()]
    local = struct.unpack("<I", data[c + 42:c + 46])[0]
    if crc_xor is not None:
        for at in (c + 16, local + 14):
            v = struct.unpack("<I", data[at:at + 4])[0] ^ crc_xor
            data[at:at + 4] = struct.pack("<I", v)
    if size is not None:
        for at in (c + 24, local + 22):
            data[at:at + 4] = struct.pack("<I", size)
    if compressed is not None:
        for at in (c + 20, local + 18):
            data[at:at + 4] = struct.pack("<I", compressed)
    if name_bytes is not None:
        assert len(name_bytes) == len(entry)
        data[c + 46:c + 46 + len(entry)] = name_bytes
        data[local + 30:local + 30 + len(entry)] = name_bytes
    if local_name is not None:
        assert len(local_name) == len(entry)
        data[local + 30:local + 30 + len(entry)] = local_name
    if offset_of is not None:
        other = records[offset_of.encode()]
        data[c + 42:c + 46] = data[other + 42:other + 46]
    open(path(name), "wb").write(bytes(data))


def zeros_entry(zf, name, megabytes):
    with zf.open(info(name, 0o100644), "w") as w:
        chunk = bytes(1 << 20)
        for _ in range(megabytes):
            w.write(chunk)


PAGE = b"<!doctype html><title>t</title><p>hello</p>\n" * 20

# Well formed.
make("good.zip", [
    (info("css/", 0o40755, external=(0o40755 << 16) | 0x10), b""),
    (info("css/site.css", 0o100644), b"body{color:red}\n"),
    (info("index.html", 0o100644), PAGE),
    (info("img/logo.svg", 0o100644, compress=zipfile.ZIP_STORED), b"<svg/>"),
    (info("docs/guide/p\u00e1gina.html", 0o100644), "ol\u00e1\n".encode()),
    (info("empty.txt", 0o100644), b""),
], expect=True)
make("dos_made.zip", [(info("index.html", system=0, external=0x20), PAGE)], expect=True)
make("junk_and_index.zip", [(".DS_Store", b"junk"), ("index.html", PAGE)], expect=True)
make("junk_only.zip", [(".DS_Store", b"junk"), ("sub/Thumbs.db", b"junk")])
make("empty.zip", [])
zip64_archive("zip64.zip", [("index.html", PAGE), ("a/b.css", b"b{}" * 100)])

# Names.
make("dotdot.zip", [("index.html", PAGE), (info("../x.html", 0o100644), PAGE)])
make("absolute.zip", [(info("/x.html", 0o100644), PAGE)])
make("empty_element.zip", [(info("a//b.html", 0o100644), PAGE)])
make("dot_element.zip", [(info("a/./b.html", 0o100644), PAGE)])
make("nul_name.zip", [(info("a_b.html", 0o100644), PAGE)])
patch("nul_name.zip", "a_b.html", name_bytes=b"a\x00b.html")
make("dotdot_only.zip", [(info("..", 0o100644), PAGE)])
LONG_DIRS = ("a" * 200 + "/") * 5  # elements within NAME_MAX, 1005 bytes
make("name_1024.zip", [(LONG_DIRS + "b" * 14 + ".html", PAGE)], expect=True)
make("name_1025.zip", [("index.html", PAGE), (LONG_DIRS + "b" * 15 + ".html", PAGE)])
make("depth_64.zip", [("d/" * 63 + "x.html", PAGE)], expect=True)
make("depth_65.zip", [("index.html", PAGE), ("d/" * 64 + "x.html", PAGE)])
make("deep_dir_entry.zip", [("index.html", PAGE), ("d/" * 65, b"")])
make("very_deep.zip", [("d/" * 30000 + "x.html", PAGE)])

# Duplicates and clashes.
make("duplicate.zip", [("a.html", PAGE), ("a.html", PAGE)])
make("clash_file_first.zip", [(info("css", 0o100644), b"x"), ("css/site.css", b"x")])
make("clash_dir_first.zip", [("css/site.css", b"x"), (info("css", 0o100644), b"x")])
make("clash_deep.zip", [("a/b", b"x"), ("a/b/c/d.html", b"x")])

# File types.
make("symlink.zip", [("index.html", PAGE), (info("link.html", 0o120777), b"/etc/passwd")])
make("fifo.zip", [(info("pipe", 0o010644), b"")])
make("chardev.zip", [(info("tty", 0o020644), b"")])
make("socket.zip", [(info("sock", 0o140644), b"")])
make("dir_without_slash.zip", [(info("d", 0o040755), b"")])
make("dos_dir_bit.zip", [(info("d", system=0, external=0x10), b"")])

# Sizes, checksums and data.
make("declared_smaller.zip", [("index.html", PAGE)])
patch("declared_smaller.zip", "index.html", size=len(PAGE) - 1)
make("declared_larger.zip", [("index.html", PAGE)])
patch("declared_larger.zip", "index.html", size=len(PAGE) + 1)
make("stored_declared_smaller.zip", [("index.html", PAGE)], zipfile.ZIP_STORED)
patch("stored_declared_smaller.zip", "index.html", size=len(PAGE) - 1)
make("bad_crc.zip", [("a.html", PAGE), ("index.html", PAGE)])
patch("bad_crc.zip", "index.html", crc_xor=1)
make("local_name_differs.zip", [("index.html", PAGE)])
patch("local_name_differs.zip", "index.html", local_name=b"INDEX.HTML")
make("overlapping.zip", [("a.html", PAGE), ("b.html", PAGE)])
patch("overlapping.zip", "b.html", offset_of="a.html")
make("cut_short.zip", [("index.html", PAGE)])
patch("cut_short.zip", "index.html", compressed=20)
make("bzip2.zip", [("index.html", PAGE)], zipfile.ZIP_BZIP2)

# Decompression bombs: 200 MB of zeros, declared honestly (over the per-file
# limit) and declared as 1,000 bytes (caught while inflating).
with zipfile.ZipFile(path("bomb.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
    zeros_entry(zf, "bomb.bin", 200)
shutil.copy(path("bomb.zip"), path("bomb_lying.zip"))
patch("bomb_lying.zip", "bomb.bin", size=1000)
# Six entries declared at 90 MB each: over the 500 MB total.
make("total_over.zip", [("f%d.bin" % i, b"x") for i in range(6)])
for i in range(6):
    patch("total_over.zip", "f%d.bin" % i, size=90 << 20)

# Forbidden names.
make("forbidden.zip", [("index.html", PAGE), ("x.php", b"<?php"), ("admin/.ENV", b"K=V")])
make("forbidden14.zip", [("index.html", PAGE)] + [("f%02d.php" % i, b"x") for i in range(14)])
make("forbidden_and_junk.zip", [(".ssh/id_rsa", b"k"), ("a/.DS_Store", b"j"), ("a.html", b"x")])

# Counting: three files and a directory entry.
make("four_entries.zip", [(info("d/", 0o40755), b""), ("a.html", b"a"), ("d/b.html", b"b"),
                          ("c.html", b"c")])

# Not zips.
open(path("not_a_zip.zip"), "wb").write(b"this is not a zip archive\n" * 10)
good = open(path("good.zip"), "rb").read()
open(path("truncated.zip"), "wb").write(good[: len(good) // 2])
