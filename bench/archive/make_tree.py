#!/usr/bin/env python3
"""Writes a generated static site for the archive benchmark.

Usage: make_tree.py DIR TOTAL_MB FILES

About 60 % of the bytes are text pages, styles and scripts (generated words,
compressible like real markup) and 40 % are incompressible "images". The tree
is the same for the same arguments (fixed seed).
"""

import os
import random
import sys

root, total_mb, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(42)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
         for _ in range(5000)]
tags = ["<p>", "</p>\n", "<div class=\"c%d\">", "</div>\n", "<a href=\"/p/%d.html\">", "</a> "]


def text_pool(size):
    out, n = [], 0
    while n < size:
        if rng.random() < 0.15:
            t = rng.choice(tags)
            piece = t % rng.randint(0, 999) if "%d" in t else t
        else:
            piece = rng.choice(words) + " "
        out.append(piece)
        n += len(piece)
    return "".join(out).encode()


pool = text_pool(8 << 20)
total = total_mb << 20
per_file = total // count
kinds = [("pages", ".html"), ("css", ".css"), ("js", ".js"), ("img", ".jpg"), ("img", ".png")]
for i in range(count):
    folder, ext = kinds[i % len(kinds)]
    size = max(1, int(per_file * rng.uniform(0.5, 1.5)))
    if ext in (".jpg", ".png"):
        data = rng.randbytes(size)
    else:
        start = rng.randrange(0, len(pool) - size) if size < len(pool) else 0
        data = (pool * (size // len(pool) + 1))[start:start + size]
    path = os.path.join(root, folder, "s%02d" % (i % 17), "f%05d%s" % (i, ext))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
