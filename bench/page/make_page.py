#!/usr/bin/env python3
"""Assembles the benchmark page that the TORVANE_BENCH_PAGE build option packs in place of ui/:
the page itself, the files it fetches as its peers, and a config.json naming the files the
commands read (the same bytes, under HOME_DIR, where no path grant is needed).

  bench/page/make_page.py PAGE_DIR HOME_DIR
"""
import json
import os
import shutil
import sys

PAGE, HOME = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
TEXT_SIZE = 50_000_000
PTY_SIZE = 100_000_000
EXEC_SIZE = 4 << 20


def lines(size):
    """Text lines of 1,000 bytes, each ending in a newline, cut at `size`."""
    line = b"x" * 999 + b"\n"
    block = line * 1024
    whole, rest = divmod(size, len(block))
    return block * whole + block[:rest]


def write(path, data):
    if os.path.exists(path) and os.path.getsize(path) == len(data):
        return  # the same deterministic bytes: kept, so the pack is not rebuilt for nothing
    with open(path, "wb") as out:
        out.write(data)


os.makedirs(PAGE, exist_ok=True)
os.makedirs(HOME, exist_ok=True)
for name in ("index.html", "bench.js"):
    shutil.copyfile(os.path.join(HERE, name), os.path.join(PAGE, name))
text = lines(TEXT_SIZE)
write(os.path.join(PAGE, "text50.txt"), text)
write(os.path.join(HOME, "text50.txt"), text)
del text
pty = lines(PTY_SIZE)
write(os.path.join(PAGE, "pty100.bin"), pty)
write(os.path.join(HOME, "pty100.bin"), pty)
write(os.path.join(PAGE, "exec4.bin"), pty[:EXEC_SIZE])
del pty
write(os.path.join(PAGE, "tiny.txt"), b"ok\n")
config = {
    "text_file": os.path.join(HOME, "text50.txt"),
    "text_size": TEXT_SIZE,
    "write_file": os.path.join(HOME, "written50.txt"),
    "pty_file": os.path.join(HOME, "pty100.bin"),
    "pty_size": PTY_SIZE,
    "exec_size": EXEC_SIZE,
    "report": os.path.join(HOME, "report.json"),
}
with open(os.path.join(PAGE, "config.json"), "w") as out:
    json.dump(config, out)
