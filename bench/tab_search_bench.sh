#!/usr/bin/env bash
# search_tabs over 5,000 stored notes (about 13 MB) with a literal query, beside `rg -F` over
# the same tab files. The driver's start-up is measured with an empty query and taken off.
# Then the same texts as path-backed tabs, searched again and again by one driver (which keeps
# their texts by the files' stamps), beside `rg -F -j2` over those files.
#   bench/tab_search_bench.sh [path/to/torvane-cmd] [query] [runs]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
query=${2:-needle}
runs=${3:-5}
command -v rg >/dev/null || { echo "rg (ripgrep) is not installed" >&2; exit 1; }

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
tabs="$data/torvane/tabs"
mkdir -p "$tabs"
python3 - "$tabs" "$query" <<'PY'
import json, random, sys
folder, query = sys.argv[1], sys.argv[2]
random.seed(7)
words = ["alpha", "beta", "gamma", "delta", "notes", "search", "tab", "text", "caf\u00e9", "\u00fcber", "line"]
for i in range(5000):
    lines = []
    size = 0
    while size < 2600:
        line = " ".join(random.choice(words) for _ in range(random.randint(4, 14)))
        if random.random() < 0.02:
            line += " " + query
        lines.append(line)
        size += len(line.encode()) + 1
    with open(f"{folder}/tab{i}.json", "w", encoding="utf-8") as f:
        json.dump({"id": f"tab{i}", "title": f"Note {i}", "content": "\n".join(lines)}, f, ensure_ascii=False)
PY
echo "tab files: $(cat "$tabs"/* | wc -c) bytes in $(ls "$tabs" | wc -l) files"

ids=$(python3 -c 'import json; print(json.dumps([{"id": f"tab{i}"} for i in range(5000)]))')
run_search() {  # $1: query; prints milliseconds of the whole driver run
  local start end
  start=$(date +%s%N)
  printf '{"cmd":"search_tabs","args":{"gen":1,"opts":["%s",true,false,false],"tabs":%s}}\n' "$1" "$ids" |
    APPDATA="$data" TORVANE_NO_KEYRING=1 "$cmd" > "$data/out"
  end=$(date +%s%N)
  grep -q '"ok"' "$data/out" || { cat "$data/out" >&2; exit 1; }
  echo $(( (end - start) / 1000000 ))
}
best() { sort -n | head -1; }

base=$(for _ in $(seq "$runs"); do run_search ""; done | best)
full=$(for _ in $(seq "$runs"); do run_search "$query"; done | best)
tabs_hit=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["ok"]["tabs"]))' "$data/out")
rg_ms=$(for _ in $(seq "$runs"); do
  start=$(date +%s%N); rg -F -c -- "$query" "$tabs" > /dev/null; end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
done | best)
echo "search_tabs: $((full - base)) ms (driver run $full ms, start-up $base ms), $tabs_hit tabs with hits"
echo "rg -F -c:    $rg_ms ms"

# The same texts as files of the user's, searched as path-backed tabs by one driver: the first
# search reads every file, a later one re-reads only what changed (here nothing, and then one
# file), beside `rg -F -c -j2` over the same files.
docs="$data/home/docs"
mkdir -p "$docs"
python3 - "$tabs" "$docs" <<'PY'
import json, os, sys
tabs, docs = sys.argv[1], sys.argv[2]
for name in os.listdir(tabs):
    with open(os.path.join(tabs, name), encoding="utf-8") as f:
        content = json.load(f)["content"]
    with open(os.path.join(docs, name[:-len(".json")] + ".md"), "w", encoding="utf-8") as f:
        f.write(content)
PY
sleep 1.2  # older than a second: their stamps are trusted
python3 - "$cmd" "$data" "$docs" "$query" "$runs" <<'PY'
import json, os, subprocess, sys, time
cmd, data, docs, query, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
env = dict(os.environ, APPDATA=data, HOME=os.path.join(data, "home"), TORVANE_NO_KEYRING="1")
tabs = [{"id": f"tab{i}", "path": os.path.join(docs, f"tab{i}.md")} for i in range(5000)]
driver = subprocess.Popen([cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
gen = 0
def search():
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
cold, hits = search()
warm = sorted(search()[0] for _ in range(runs))[0]
# One file changed: the next search reads it again and sees the change.
with open(os.path.join(docs, "tab0.md"), "a", encoding="utf-8") as f:
    f.write("\n" + query + " appended")
changed, hits_after = search()
driver.stdin.close()
driver.wait()
def rg_ms():
    start = time.perf_counter()
    subprocess.run(["rg", "-F", "-c", "-j2", "--", query, docs], stdout=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) * 1000
rg = sorted(rg_ms() for _ in range(runs))[0]
print(f"path-backed search_tabs: first {cold:.0f} ms, again {warm:.0f} ms, after one change {changed:.0f} ms"
      f" ({hits} tabs with hits, {hits_after} after the change)")
print(f"rg -F -c -j2:            {rg:.0f} ms; search again / rg = {warm / rg:.2f}, first / rg = {cold / rg:.2f}")
PY
