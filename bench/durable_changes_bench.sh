#!/usr/bin/env bash
# What making each change durable costs: new files made by `folder_create_file`, tabs deleted by
# `delete_tab` and entries renamed by `folder_rename`, each command answered only once the disk
# holds the change, per second, beside a shell doing the same with `cp` / `rm` / `mv` and
# `sync -f` after each, and beside the floor: the same changes and fsyncs made by this script
# from one process (a file written and synced then linked in, the folder synced; a removal or
# rename and its folder's sync), which is what the command would cost with nothing of its own
# around the durable step. The driver is fed all the lines of one kind at once and timed from
# the first line to the last reply. The files live in a folder on the disk the benchmark runs from.
# Where strace can trace, the same changes are made once more under it and each kind's futex
# calls per change (the hand-offs between the driver's threads; the floor makes none) are
# printed beside the floor's 0.
#   bench/durable_changes_bench.sh [path/to/torvane-cmd] [count]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
count=${2:-500}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/torvane-durable-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home/linked" "$scratch/peer" "$scratch/floor"
export HOME=$scratch/home APPDATA=$scratch/appdata TORVANE_NO_KEYRING=1

python3 - "$cmd" "$count" "$scratch" <<'PY'
import json, os, shutil, subprocess, sys, time
cmd, count, scratch = sys.argv[1], int(sys.argv[2]), sys.argv[3]
root = os.path.join(scratch, "home", "linked")
peer = os.path.join(scratch, "peer")

def driver_rate(lines, trace=None):
    # Under strace the rate is not the driver's own; only the calls it counted are used.
    words = ["strace", "-f", "-qq", "-c", "-e", "trace=futex", "-o", trace, cmd] if trace else [cmd]
    driver = subprocess.Popen(words, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    start = time.perf_counter()
    driver.stdin.write("".join(json.dumps(line) + "\n" for line in lines))
    driver.stdin.flush()
    replies = 0
    while replies < len(lines):
        reply = driver.stdout.readline()
        if not reply:
            sys.exit("the driver ended early")
        if reply.startswith('{"error"'):
            sys.exit("refused: " + reply.strip())
        if reply.startswith('{"ok"'):
            replies += 1
    seconds = time.perf_counter() - start
    driver.stdin.close()
    driver.wait()
    return len(lines) / seconds

floor = os.path.join(scratch, "floor")

def floor_rate(change):
    folder = os.open(floor, os.O_RDONLY | os.O_DIRECTORY)
    start = time.perf_counter()
    for i in range(count):
        change(folder, i)
        os.fsync(folder)
    seconds = time.perf_counter() - start
    os.close(folder)
    return count / seconds

def floor_create(folder, i):
    fd = os.open(".", os.O_WRONLY | os.O_TMPFILE, 0o600, dir_fd=folder)
    os.write(fd, content.encode())
    os.fchmod(fd, 0o644)
    os.fsync(fd)
    os.link(f"/proc/self/fd/{fd}", f"n{i}.md", dst_dir_fd=folder, follow_symlinks=True)
    os.close(fd)

def floor_remove(folder, i):
    os.unlink(f"n{i}.md", dir_fd=folder)

def floor_rename(folder, i):
    os.rename(f"m{i}.md", f"r{i}.md", src_dir_fd=folder, dst_dir_fd=folder)

def shell_rate(script, before=None):
    if before:
        subprocess.run(["bash", "-c", before], check=True)
    start = time.perf_counter()
    subprocess.run(["bash", "-c", script], check=True)
    return count / (time.perf_counter() - start)

content = "x" * 108
# The tabs to delete, saved first.
driver_rate([{"cmd": "save_tab", "args": {"id": f"t{i}", "tab": {"title": "t", "content": content, "file_path": "", "is_dirty": True}}}
             for i in range(count)])
with open(os.path.join(peer, "src"), "w") as f:
    f.write(content)

def floor_prepare_renames():
    for i in range(count):
        with open(os.path.join(floor, f"m{i}.md"), "w") as f:
            f.write(content)

rows = [
    ("folder_create_file", driver_rate([{"cmd": "folder_create_file", "args": {"root": root, "parent": [], "name": f"n{i}.md", "content": content}}
                                        for i in range(count)]),
     "cp + sync -f", shell_rate(f'cd {peer} && for i in $(seq {count}); do cp src n$i.md && sync -f n$i.md; done'),
     floor_rate(floor_create)),
    ("delete_tab", driver_rate([{"cmd": "delete_tab", "args": {"id": f"t{i}"}} for i in range(count)]),
     "rm + sync -f", shell_rate(f'cd {peer} && for i in $(seq {count}); do rm n$i.md && sync -f .; done'),
     floor_rate(floor_remove)),
    ("folder_rename", driver_rate([{"cmd": "folder_rename", "args": {"root": root, "rel": [f"n{i}.md"], "name": f"r{i}.md"}}
                                   for i in range(count)]),
     "mv + sync -f", shell_rate(f'cd {peer} && for i in $(seq {count}); do mv n$i.md r$i.md && sync -f .; done',
                                before=f'cd {peer} && for i in $(seq {count}); do cp src n$i.md; done'),
     (floor_prepare_renames(), floor_rate(floor_rename))[1]),
]
def futex_calls(trace):
    with open(trace) as summary:
        for line in summary:
            fields = line.split()
            if fields and fields[-1] == "futex":
                return int(fields[3])
    return 0

def futex_per_change(kinds):
    # What a driver that starts, reads no line and ends costs, taken off each count.
    trace = os.path.join(scratch, "futex")
    subprocess.run(["strace", "-f", "-qq", "-c", "-e", "trace=futex", "-o", trace, cmd],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    idle = futex_calls(trace)
    per_change = []
    for lines in kinds:
        driver_rate(lines, trace)
        per_change.append(max(futex_calls(trace) - idle, 0) / len(lines))
    return per_change

traceable = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL).returncode == 0 if shutil.which("strace") else False
hand_offs = None
if traceable:
    driver_rate([{"cmd": "save_tab", "args": {"id": f"s{i}", "tab": {"title": "t", "content": content, "file_path": "", "is_dirty": True}}}
                 for i in range(count)])
    hand_offs = futex_per_change([
        [{"cmd": "folder_create_file", "args": {"root": root, "parent": [], "name": f"s{i}.md", "content": content}} for i in range(count)],
        [{"cmd": "delete_tab", "args": {"id": f"s{i}"}} for i in range(count)],
        [{"cmd": "folder_rename", "args": {"root": root, "rel": [f"s{i}.md"], "name": f"q{i}.md"}} for i in range(count)],
    ])

print(f"{count} changes of each kind, each durable before its reply")
print(f"{'command':<20} {'per second':>11}   {'peer':<14} {'per second':>11}   ratio   {'floor/s':>9}   of floor")
for name, rate, peer_name, peer_rate, floor_per_second in rows:
    print(f"{name:<20} {rate:>11.0f}   {peer_name:<14} {peer_rate:>11.0f}   {rate / peer_rate:5.2f}"
          f"   {floor_per_second:>9.0f}   {rate / floor_per_second:8.2f}")
if hand_offs:
    print(f"futex calls per change (hand-offs between threads), the floor's beside")
    for (name, *_), calls in zip(rows, hand_offs):
        print(f"{name:<20} {calls:>11.2f}   {'floor':<14} {0:>11}")
else:
    print("futex calls per change: strace cannot trace here")
PY
