#!/usr/bin/env bash
# How long start-up takes to its first answer as the data folder grows: the driver started on a
# data folder of about 1,600 files and of about 180,000 (the same settings, the rest tab files
# and per-file notes, as years of use leave them), timed from its start to the reply of its
# first `get_settings`, beside the cost of listing the names of that folder's files
# (`find -maxdepth 2` on the same folder, the peer). The growth of the first answer from the
# small folder to the large one should stay within the growth of the listing.
#   bench/startup_bench.sh [path/to/torvane-cmd] [rounds]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
rounds=${2:-7}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/torvane-startup-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

python3 - "$cmd" "$rounds" "$scratch" <<'PY'
import json, os, statistics, subprocess, sys, time
cmd, rounds, scratch = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def make_folder(name, tabs, notes):
    base = os.path.join(scratch, name)
    data = os.path.join(base, "torvane")
    env = dict(os.environ, APPDATA=base, HOME=os.path.join(base, "home"), TORVANE_NO_KEYRING="1")
    os.makedirs(env["HOME"], exist_ok=True)
    # The driver writes the settings and its own files first, as a first run does.
    subprocess.run([cmd, "get_settings", "{}"], env=env, check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(data, "tabs"), exist_ok=True)
    os.makedirs(os.path.join(data, "file_notes"), exist_ok=True)
    tab = json.dumps({"title": "t", "content": "x" * 200, "file_path": "", "is_dirty": False})
    for i in range(tabs):
        with open(os.path.join(data, "tabs", f"t{i:06d}.json"), "w") as f:
            f.write(tab)
    note = json.dumps({"threads": [], "highlights": []})
    for i in range(notes):
        with open(os.path.join(data, "file_notes", f"{i:016x}.json"), "w") as f:
            f.write(note)
    files = sum(len(names) for _, _, names in os.walk(data))
    return data, env, files

def first_answer(env):
    start = time.perf_counter()
    driver = subprocess.Popen([cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    driver.stdin.write(json.dumps({"cmd": "get_settings", "args": {}}) + "\n")
    driver.stdin.flush()
    line = driver.stdout.readline()
    seconds = time.perf_counter() - start
    if not line.startswith('{"ok"'):
        sys.exit("refused: " + line.strip())
    driver.stdin.close()
    driver.wait()
    return seconds

def listing(data):
    start = time.perf_counter()
    subprocess.run(["find", data, "-maxdepth", "2"], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start

def median_ms(measure, *args):
    measure(*args)  # warm the caches
    return statistics.median(measure(*args) for _ in range(rounds)) * 1000

rows = []
for name, tabs, notes in (("small", 600, 1000), ("large", 30000, 150000)):
    data, env, files = make_folder(name, tabs, notes)
    rows.append((files, median_ms(first_answer, env), median_ms(listing, data)))

print(f"start-up to the first answer, median of {rounds} runs (warm caches)")
print(f"{'files':>8} {'first answer ms':>16} {'find -maxdepth 2 ms':>20} {'ratio':>7}")
for files, ours, peer in rows:
    print(f"{files:>8} {ours:>16.1f} {peer:>20.1f} {ours / peer:>7.2f}")
(small_files, small_ours, small_peer), (large_files, large_ours, large_peer) = rows
grown, listed = large_ours - small_ours, large_peer - small_peer
print(f"growth from {small_files} to {large_files} files: first answer +{grown:.1f} ms, listing +{listed:.1f} ms,"
      f" ratio {grown / listed if listed > 0 else float('inf'):.2f}")
PY
