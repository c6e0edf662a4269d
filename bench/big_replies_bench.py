#!/usr/bin/env python3
"""Big commands through the headless driver, each beside a program doing the same job:

  read_file of a 50 MB text             vs  cat
  read_file_base64 of 50 MB             vs  base64 -w0
  serialize_xmd of a 50 MB content      vs  openssl dgst -sha256 of the same bytes
    (unsigned, and with a signature block to check, which needs the document's hash)
  write_file, a 55 MB one-string line   vs  json.loads of the same line
  serialize_xmd, a 53 MB structured line vs  json.loads of the same line

One driver serves every run, so its start-up is not counted; a run is timed from the first byte
of the command line to the last byte of the reply, and a peer from its start to the last byte
of its output, both read by the same loop. Best of N runs.

  bench/big_replies_bench.py [path/to/torvane-cmd] [runs]
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

CMD = sys.argv[1] if len(sys.argv) > 1 else "build/torvane-cmd"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
MB = 1_000_000


OUT = bytearray(160 * MB)  # one buffer for every output, so reading costs both sides alike


def read_until(fd, done):
    """Reads fd into OUT until done(OUT, bytes so far) says the output is complete, or its end;
    answers the count."""
    view = memoryview(OUT)
    held = 0
    while True:
        got = os.readv(fd, [view[held:]])
        if not got:
            break
        held += got
        if done(view, held):
            break
    return held


def reply_ended(view, held):
    return view[held - 1] == 10  # b"\n"


def widen_pipe(fd):
    try:
        import fcntl
        fcntl.fcntl(fd, 1031, 1 << 20)  # F_SETPIPE_SZ: fewer, larger reads for every program
    except OSError:
        pass


class Driver:
    def __init__(self, env):
        self.proc = subprocess.Popen([CMD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.out = self.proc.stdout.fileno()
        self.inp = self.proc.stdin.fileno()
        widen_pipe(self.out)
        widen_pipe(self.inp)

    def call(self, line):
        """The seconds from sending `line` to the whole reply line, and the reply."""
        data = memoryview(line + b"\n")
        start = time.perf_counter()
        while data:
            data = data[os.write(self.inp, data):]
        held = read_until(self.out, reply_ended)
        seconds = time.perf_counter() - start
        return seconds, bytes(OUT[:held])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def run_peer(argv, stdin_path=None):
    start = time.perf_counter()
    with open(stdin_path or os.devnull, "rb") as stdin:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE)
        widen_pipe(proc.stdout.fileno())
        held = read_until(proc.stdout.fileno(), lambda view, held: False)
        proc.wait()
    seconds = time.perf_counter() - start
    return seconds, bytes(OUT[:held])


def best(fn):
    times = []
    result = None
    for _ in range(RUNS):
        seconds, result = fn()
        times.append(seconds)
    return min(times), result


def markdown_text(size):
    """Notes in a European language: Markdown lines of 3 to 14 words, one word in eight with a
    non-ASCII letter, now and then a quote, a backslash or a tab."""
    rng = random.Random(7)
    plain = ["alpha", "beta", "gamma", "notes", "line", "text", "the", "of", "and", "`code`", "**bold**",
             "search", "editor", "folder", "value", "write"]
    accented = ["caf\u00e9", "\u00fcber", "na\u00efve", "\u00e0", "stra\u00dfe", "\u65e5\u672c"]
    rare = ['"quoted"', "path\\to", "tab\there"]
    def word():
        roll = rng.random()
        if roll < 0.125:
            return rng.choice(accented)
        if roll < 0.135:
            return rng.choice(rare)
        return rng.choice(plain)
    lines = []
    total = 0
    while total < size:
        line = " ".join(word() for _ in range(rng.randint(3, 14)))
        if rng.random() < 0.1:
            line = "## " + line
        lines.append(line)
        total += len(line.encode()) + 1
    return "\n".join(lines).encode()[:size].decode("utf-8", "ignore")


def structured_args(size):
    """A document whose comment threads and highlights make up the size."""
    rng = random.Random(11)
    threads, highlights = [], []
    total = 0
    i = 0
    while total < size:
        thread = {"id": f"t{i}", "quote": "some quoted text", "from": rng.randint(0, 10**6),
                  "to": rng.randint(0, 10**6), "resolved": i % 3 == 0,
                  "comments": [{"author": "ann", "text": "a comment \u00e9", "at": 1700000000000 + i,
                                "score": rng.random()}]}
        highlight = {"id": f"h{i}", "color": "#ffcc00", "ranges": [rng.randint(0, 10**6) for _ in range(8)]}
        threads.append(thread)
        highlights.append(highlight)
        total += len(json.dumps(thread)) + len(json.dumps(highlight)) + 2
        i += 1
    return {"title": "Structured", "content": "# Title\n\nshort body\n", "threads": threads,
            "highlights": highlights, "images": {}, "trust": None}


def main():
    if not os.access(CMD, os.X_OK):
        sys.exit(f"{CMD} is not built")
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None  # no disk flushes in the timings
    with tempfile.TemporaryDirectory(dir=base) as data:
        home = os.path.join(data, "home")
        os.makedirs(os.path.join(data, "appdata"))
        os.makedirs(home)
        text_path = os.path.join(home, "big.md")
        bin_path = os.path.join(home, "big.png")
        text = markdown_text(50 * MB)
        text_bytes = text.encode()
        with open(text_path, "wb") as f:
            f.write(text_bytes)
        with open(bin_path, "wb") as f:
            f.write(random.Random(3).randbytes(50 * MB))

        env = dict(os.environ, APPDATA=os.path.join(data, "appdata"), HOME=home, TORVANE_NO_KEYRING="1")
        driver = Driver(env)
        rows = []

        def row(what, ours, peer_name, peer, target):
            rows.append((what, ours, peer_name, peer, target))

        # read_file
        line = json.dumps({"cmd": "read_file", "args": {"path": text_path}}).encode()
        ours, reply = best(lambda: driver.call(line))
        assert json.loads(reply)["ok"] == text, reply[:200]
        peer, _ = best(lambda: run_peer(["cat", text_path]))
        row("read_file 50 MB", ours, "cat", peer, 2)

        # read_file_base64
        line = json.dumps({"cmd": "read_file_base64", "args": {"path": bin_path}}).encode()
        ours, reply = best(lambda: driver.call(line))
        peer, encoded = best(lambda: run_peer(["base64", "-w0", bin_path]))
        assert json.loads(reply)["ok"] == "data:image/png;base64," + encoded.decode(), reply[:200]
        row("read_file_base64 50 MB", ours, "base64 -w0", peer, 2)

        # serialize_xmd of the 50 MB text
        line = json.dumps({"cmd": "serialize_xmd", "args": {"title": "Big", "content": text, "threads": [],
                                                            "highlights": [], "images": {}, "trust": None}},
                          ensure_ascii=False).encode()
        ours, reply = best(lambda: driver.call(line))
        assert json.loads(reply)["ok"]["data"].endswith(text), reply[:200]
        peer, _ = best(lambda: run_peer(["openssl", "dgst", "-sha256", text_path]))
        row("serialize_xmd 50 MB", ours, "openssl dgst -sha256", peer, 3)

        # serialize_xmd of the same text carrying a signature block: the block must be checked,
        # so the document is hashed (an unsigned document is not)
        stale = {"v": 4, "digest": "0" * 64, "document": "0" * 64, "chain": [], "signature": ""}
        line = json.dumps({"cmd": "serialize_xmd", "args": {"title": "Big", "content": text, "threads": [],
                                                            "highlights": [], "images": {}, "trust": stale}},
                          ensure_ascii=False).encode()
        ours, reply = best(lambda: driver.call(line))
        assert json.loads(reply)["ok"]["trust"] is None, reply[-200:]
        row("serialize_xmd 50 MB, block checked", ours, "openssl dgst -sha256", peer, 3)

        # write_file: one string line
        out_path = os.path.join(home, "written.md")
        line = json.dumps({"cmd": "write_file", "args": {"path": out_path, "content": text}},
                          ensure_ascii=False).encode()
        ours, reply = best(lambda: driver.call(line))
        assert reply == b'{"ok":null}\n', reply[:200]
        with open(out_path, "rb") as f:
            assert f.read() == text_bytes
        peer, _ = best(lambda: timed_loads(line))
        row(f"write_file line {len(line) / MB:.0f} MB (one string)", ours, "json.loads", peer, None)

        # serialize_xmd: structured line
        args = structured_args(53 * MB)
        line = json.dumps({"cmd": "serialize_xmd", "args": args}, ensure_ascii=False).encode()
        ours, reply = best(lambda: driver.call(line))
        assert json.loads(reply)["ok"]["data"].startswith("---xmd---\n"), reply[:200]
        peer, _ = best(lambda: timed_loads(line))
        row(f"serialize_xmd line {len(line) / MB:.0f} MB (structured)", ours, "json.loads", peer, None)

        driver.close()

    print(f"{'what':44} {'ours':>9} {'peer':>9}  {'ratio':>6}  target  peer")
    for what, ours, peer_name, peer, target in rows:
        ratio = ours / peer
        verdict = "" if target is None else (f"<= {target}x " + ("ok" if ratio <= target else "MISSED"))
        print(f"{what:44} {ours * 1000:7.0f}ms {peer * 1000:7.0f}ms  {ratio:5.2f}x  {verdict:10} {peer_name}")


def timed_loads(line):
    start = time.perf_counter()
    value = json.loads(line)
    return time.perf_counter() - start, value


if __name__ == "__main__":
    main()
