#!/usr/bin/env bash
# search_tabs over N tabs of about 2.6 KB (100,000 by default, about 260 MB) with a literal
# query, searched again and again by one driver, beside `rg -F -c -j2` over the same files:
# first as stored tabs (the tab files in the data folder), then as path-backed tabs (the same
# texts as files of the user's). The first search reads every file; a later one answers from
# what the process holds and reads again only what changed (here nothing, and then one file).
# A smaller N first, so the growth per 10x shows beside rg's.
#   bench/tab_search_bench.sh [path/to/torvane-cmd] [query] [runs] [N ...]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
query=${2:-needle}
runs=${3:-5}
shift $(($# < 3 ? $# : 3))
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 100000)
command -v rg >/dev/null || { echo "rg (ripgrep) is not installed" >&2; exit 1; }

for count in "${counts[@]}"; do
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
python3 - "$cmd" "$data" "$query" "$runs" "$count" <<'PY'
import json, os, random, subprocess, sys, time
cmd, data, query, runs, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
tabs_dir = os.path.join(data, "torvane", "tabs")
docs = os.path.join(data, "home", "docs")
os.makedirs(tabs_dir)
os.makedirs(docs)
random.seed(7)
words = ["alpha", "beta", "gamma", "delta", "notes", "search", "tab", "text", "caf\u00e9", "\u00fcber", "line"]
for i in range(count):
    lines = []
    size = 0
    while size < 2600:
        line = " ".join(random.choice(words) for _ in range(random.randint(4, 14)))
        if random.random() < 0.02:
            line += " " + query
        lines.append(line)
        size += len(line.encode()) + 1
    content = "\n".join(lines)
    with open(os.path.join(tabs_dir, f"tab{i}.json"), "w", encoding="utf-8") as f:
        json.dump({"id": f"tab{i}", "title": f"Note {i}", "content": content}, f, ensure_ascii=False)
    with open(os.path.join(docs, f"tab{i}.md"), "w", encoding="utf-8") as f:
        f.write(content)
time.sleep(1.2)  # older than a second: their stamps are trusted
print(f"{count} tabs, {sum(os.path.getsize(os.path.join(docs, n)) for n in os.listdir(docs)) >> 20} MB of text")

env = dict(os.environ, APPDATA=data, HOME=os.path.join(data, "home"), TORVANE_NO_KEYRING="1")
driver = subprocess.Popen([cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
gen = 0
def search(tabs):
    global gen
    gen += 1
    line = json.dumps({"cmd": "search_tabs", "args": {"gen": gen, "opts": [query, True, False, False], "tabs": tabs}})
    start = time.perf_counter()
    driver.stdin.write(line + "\n")
    driver.stdin.flush()
    while True:
        reply = driver.stdout.readline()
        if not reply:
            sys.exit("the driver ended without a reply")
        if reply.startswith('{"ok"') or reply.startswith('{"error"'):
            break
    ms = (time.perf_counter() - start) * 1000
    if not reply.startswith('{"ok"'):
        sys.exit(reply)
    return ms, len(json.loads(reply)["ok"]["tabs"])
def rg_ms(folder):
    start = time.perf_counter()
    subprocess.run(["rg", "-F", "-c", "-j2", "--", query, folder], stdout=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) * 1000
def append_hit(change):
    # One file changed: a stored tab stays a JSON object, the text goes inside it.
    if change.endswith(".json"):
        with open(change, encoding="utf-8") as f:
            tab = json.load(f)
        tab["content"] += "\n" + query + " appended"
        with open(change, "w", encoding="utf-8") as f:
            json.dump(tab, f, ensure_ascii=False)
    else:
        with open(change, "a", encoding="utf-8") as f:
            f.write("\n" + query + " appended")
def measure(label, tabs, folder, change):
    cold, hits = search(tabs)
    warm = sorted(search(tabs)[0] for _ in range(runs))[0]
    append_hit(change)
    changed, hits_after = search(tabs)
    rg = sorted(rg_ms(folder) for _ in range(runs))[0]
    print(f"{label}: first {cold:.0f} ms, again {warm:.0f} ms, after one change {changed:.0f} ms"
          f" ({hits} tabs with hits, {hits_after} after the change)")
    print(f"{' ' * len(label)}  rg -F -c -j2: {rg:.0f} ms; again / rg = {warm / rg:.2f}, first / rg = {cold / rg:.2f}")
stored = [{"id": f"tab{i}"} for i in range(count)]
measure("stored search_tabs", stored, tabs_dir, os.path.join(tabs_dir, "tab0.json"))
backed = [{"id": f"tab{i}", "path": os.path.join(docs, f"tab{i}.md")} for i in range(count)]
measure("path-backed search_tabs", backed, docs, os.path.join(docs, "tab0.md"))
driver.stdin.close()
driver.wait()
PY
rm -rf "$data"
done
