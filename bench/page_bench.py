#!/usr/bin/env python3
"""The page's own path through the real program in WebKitGTK, each figure beside the fastest
thing the same page does on its own scheme (bench/page/bench.js measures both sides):

  invoke("about_info") round trip, p50   vs  fetch GET of a tiny packed file
  read_file 50 MB -> JS string          vs  fetch of a packed 50 MB file + .text()
  write_file 50 MB                      vs  fetch POST of the same 50 MB to the scheme
  terminal cat of 100 MB -> onmessage   vs  fetch of the same bytes as a stream (getReader),
                                            and a plain read loop on a pty here
  exec_stream of 4 MiB -> events        vs  fetch stream of the same 4 MiB

It builds the program with the TORVANE_BENCH_PAGE option in a build folder of its own (the
page packed in place of ui/), runs it under Xvfb (through scripts/with-test-services.sh when
there is no display), samples the web process's memory, and prints the table with the targets.

  bench/page_bench.py [BUILD_DIR]     (default: build-page-bench)
"""
import json
import os
import pty
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-page-bench"))

if not os.environ.get("DISPLAY"):
    os.execv(os.path.join(ROOT, "scripts", "with-test-services.sh"),
             ["with-test-services.sh", sys.executable, os.path.abspath(__file__), BUILD])


def build():
    env = dict(os.environ, CCACHE_BASEDIR="/work", CCACHE_NOHASHDIR="1")
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DTORVANE_BENCH_PAGE=ON",
                        "-DTORVANE_BENCH=OFF", "-DTORVANE_WERROR=ON"], check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "-j2", "torvane"], check=True, env=env, stdout=subprocess.DEVNULL)


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except OSError:
            pass
    return out


def web_process(pid):
    for child in children(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return child
        except OSError:
            pass
    return None


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def run_page(home):
    report = os.path.join(home, "report.json")
    if os.path.exists(report):
        os.remove(report)
    appdata = tempfile.mkdtemp(prefix="torvane-page-bench-")
    env = dict(os.environ, HOME=home, APPDATA=appdata, SHELL="/bin/bash", TORVANE_NO_KEYRING="1")
    program = subprocess.Popen([os.path.join(BUILD, "torvane")], env=env, stdout=subprocess.DEVNULL)
    samples = []  # (wall ms, web process MB)
    web = None
    deadline = time.time() + 900
    while program.poll() is None and time.time() < deadline:
        web = web or web_process(program.pid)
        if web:
            mb = rss_mb(web)
            if mb is not None:
                samples.append((time.time() * 1000, mb))
        time.sleep(0.05)
    if program.poll() is None:
        program.kill()
        program.wait()
        sys.exit("page_bench: the page did not finish in 15 minutes")
    with open(report) as f:
        out = json.load(f)
    if "error" in out:
        sys.exit("page_bench: the page failed: " + out["error"])
    return out, samples


def pty_drain_mbs(path, size, rounds=5):
    """A plain read loop on a pty that `cat` writes to, as a native program would drain it."""
    rates = []
    buffer = bytearray(1 << 16)
    for _ in range(rounds):
        leader, follower = pty.openpty()
        start = time.perf_counter()
        child = subprocess.Popen(["cat", path], stdout=follower, stderr=follower, stdin=subprocess.DEVNULL)
        os.close(follower)
        got = 0
        try:
            while True:
                n = os.readv(leader, [buffer])
                if n == 0:
                    break
                got += n
        except OSError:
            pass  # EIO once cat has closed its end
        elapsed = time.perf_counter() - start
        child.wait()
        os.close(leader)
        rates.append(size / 1e6 / elapsed)
    return sorted(rates)[len(rates) // 2]


def main():
    build()
    home = os.path.join(BUILD, "bench-page-home")
    out, samples = run_page(home)
    native = pty_drain_mbs(os.path.join(home, "pty100.bin"), 100_000_000)
    start, end = out["phases"]["terminal_start"], out["phases"]["terminal_end"]
    before = [mb for at, mb in samples if at <= start]
    during = [mb for at, mb in samples if start <= at <= end]
    base = before[-1] if before else (during[0] if during else 0)
    peak = max(during) if during else 0

    rt, rf, wf, term, ex = (out[k] for k in ("round_trip", "read_file", "write_file", "terminal", "exec_stream"))
    rows = [
        ("invoke(\"about_info\") round trip, p50", f"{rt['ours']:,.0f} µs", f"tiny fetch GET, {rt['peer']:,.0f} µs",
         f"{rt['ours'] / rt['peer']:.2f}×", "≤ 1.1×", rt["ours"] / rt["peer"] <= 1.1),
        ("read_file 50 MB → JS string", f"{rf['ours']:,.0f} ms", f"fetch + .text(), {rf['peer']:,.0f} ms",
         f"{rf['ours'] / rf['peer']:.2f}×", "≤ 1.1×", rf["ours"] / rf["peer"] <= 1.1),
        ("write_file 50 MB", f"{wf['ours']:,.0f} ms", f"fetch POST, {wf['peer']:,.0f} ms",
         f"{wf['ours'] / wf['peer']:.2f}×", "≤ 1.3×", wf["ours"] / wf["peer"] <= 1.3),
        ("terminal cat of 100 MB → onmessage", f"{term['ours']:.1f} MB/s",
         f"fetch stream, {term['peer']:.1f} MB/s; pty read loop {native:.1f} MB/s",
         f"{term['ours'] / term['peer']:.2f}×; {term['ours'] / native:.2f}×", "≥ 1.0×; ≥ 0.6×",
         term["ours"] >= term["peer"] and term["ours"] >= 0.6 * native),
        ("exec_stream of 4 MiB → events", f"{ex['ours']:.1f} MB/s", f"fetch stream, {ex['peer']:.1f} MB/s",
         f"{ex['ours'] / ex['peer']:.2f}×", "≥ 0.9×", ex["ours"] >= 0.9 * ex["peer"]),
        ("web process growth, terminal phase", f"{peak - base:,.0f} MB", f"from {base:,.0f} to a peak of {peak:,.0f} MB",
         "", "< 150 MB", peak - base < 150),
    ]
    print("| what | ours | peer in the same page run | ratio | target | met |")
    print("|---|---|---|---|---|---|")
    for what, ours, peer, ratio, target, met in rows:
        print(f"| {what} | {ours} | {peer} | {ratio} | {target} | {'yes' if met else 'NO'} |")
    print(f"\nmedian of 5 rounds each; load average {os.getloadavg()[0]:.1f}")
    missed = [what for what, _, _, _, _, met in rows if not met]
    for what in missed:
        for key, note in NOTES.items():
            if what.startswith(key):
                print(f"- {what}: {note}")


# What the profiles (perf on both processes) showed for the targets that a loaded machine misses.
NOTES = {
    "write_file": "the command also reads the 50 MB out of WebKit's body stream, checks it as UTF-8, "
                  "writes it and syncs it to disk (0.3-0.5 s of write and fsync on a loaded disk); "
                  "the peer's POST is answered without its body being read or stored.",
    "terminal": "neither process is busy (the UI process about 0.65 of a core, the web process 0.5): "
                "each 64 KB batch and its acknowledgement cross pump -> UI thread -> web process -> "
                "UI thread -> pump, and the 256 KB credit window allows four batches in flight, so "
                "the rate is the window over that round trip; WebKit sends each batch through shared "
                "memory mapped and unmapped per message (TLB shootdowns in both IPC threads). A "
                "wider window, or acknowledgements that skip the UI thread, would close it.",
    "exec_stream": "a run starts a shell and its process before the first byte (tens of ms on a "
                   "loaded machine, a large part of 4 MiB at these rates); the events themselves are "
                   "64 KB JSON values parsed once in the web process.",
    "web process growth": "the garbage batches (fresh Uint8Arrays, one per 64 KB) are freed when "
                          "the web process's collector runs, which it does later on a loaded machine.",
}


main()
