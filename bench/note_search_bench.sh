#!/usr/bin/env bash
# GET /etapi/search over 5,000 notes of 10 KB without a hit, warm, beside `rg -i -F -j1` over
# the same contents as files; once over ASCII notes, once over notes of mixed-case Latin, Greek
# and Cyrillic text. Two queries: one with a pair of bytes no note holds, which each note's
# sketch rules out, and one made of pairs every note holds, which walks every note's text.
# Then a 10 KB note read's p50 and p99 at 16 connections, idle and while two searches of the
# second kind are always in flight, in alternating rounds.
# Targets: the search at most 1x rg's time, the read's p50 and p99 under searches at most 2x
# idle.
#   bench/note_search_bench.sh [path/to/torvane-cmd] [seconds per wrk run] [runs and rounds]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
seconds=${2:-4}
runs=${3:-5}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v rg >/dev/null || { echo "rg (ripgrep) is not installed" >&2; exit 1; }

if [ -z "${NOTE_SEARCH_CORPUS:-}" ]; then
  for corpus in ascii unicode; do NOTE_SEARCH_CORPUS=$corpus "$0" "$cmd" "$seconds" "$runs"; done
  exit 0
fi

data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
token=bench-token
python3 - "$data" "$NOTE_SEARCH_CORPUS" <<'PY'
import json, os, random, sys
root, corpus = sys.argv[1], sys.argv[2]
random.seed(3)
if corpus == "ascii":
    words = ["Alpha", "beta", "Gamma", "delta", "notes", "Search", "tab", "text", "line", "Agent", "server"]
else:
    words = ["\u041f\u0440\u0438\u0432\u0435\u0442", "\u043c\u0438\u0440", "\u041f\u043e\u0438\u0441\u043a",
             "\u0437\u0430\u043c\u0435\u0442\u043a\u0430", "\u039f\u0394\u039f\u03a3", "\u03b4\u03c1\u03cc\u03bc\u03bf\u03c2",
             "\u00c9clair", "\u00fcber", "Stra\u00dfe", "caf\u00e9", "note"]
os.makedirs(f"{root}/torvane/tabs")
os.makedirs(f"{root}/files")
index = []
for i in range(5000):
    parts, size = [], 0
    while size < 10240:
        word = random.choice(words)
        parts.append(word)
        size += len(word.encode()) + 1
    content = " ".join(parts).encode()[:10240].decode("utf-8", "ignore")
    note_id = f"n{i}"
    index.append({"id": note_id, "title": f"Title {i}", "file_path": ""})
    with open(f"{root}/torvane/tabs/{note_id}.json", "w", encoding="utf-8") as f:
        json.dump({"title": f"Title {i}", "content": content}, f, ensure_ascii=False)
    with open(f"{root}/files/{note_id}.txt", "w", encoding="utf-8") as f:
        f.write(content)
with open(f"{root}/torvane/session_index.json", "w") as f:
    json.dump(index, f)
PY
source "$(dirname "$0")/etapi_driver.sh"
base="http://127.0.0.1:$port/etapi"
# The second query of each pair joins two words without the space between them.
if [ "$NOTE_SEARCH_CORPUS" = ascii ]; then
  query=no-such-text walk_query=deltabeta
else
  query=%D0%BD%D0%B5%D1%82-%D1%82%D0%B0%D0%BA%D0%BE%D0%B3%D0%BE walk_query=%D0%BC%D0%B8%D1%80%D0%BC%D0%B8%D1%80
fi
auth="Authorization: Bearer $token"
search_ms() { curl -fsS -o /dev/null -w '%{time_total}\n' -H "$auth" "$base/search?q=$1" | awk '{printf "%.1f\n", $1 * 1000}'; }
best() { sort -n | head -1; }

echo "corpus: $NOTE_SEARCH_CORPUS, $(cat "$data"/files/* | wc -c) bytes in 5000 notes"
compare_search() {  # label, query
  local q=$2 rg_query ours theirs
  rg_query=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1]))' "$q")
  [ "$(curl -fsS -H "$auth" "$base/search?q=$q")" = "[]" ] || { echo "the query $rg_query has hits" >&2; exit 1; }
  ours=$(for _ in $(seq "$runs"); do search_ms "$q"; done | best)
  theirs=$(for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    taskset -c "$server_cpus" rg -i -F -j1 -c -- "$rg_query" "$data/files" >/dev/null || true
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.1f\n", ns / 1e6 }'
  done | best)
  awk -v a="$ours" -v b="$theirs" -v label="$1" 'BEGIN { printf "search, %s, warm: %s ms; rg -i -F -j1: %s ms; ratio %.2f (target 1.00)\n", label, a, b, a / b }'
}
compare_search "ruled out by the sketches" "$query"
compare_search "every note read" "$walk_query"

# The read figures alternate idle and busy rounds and take the median of each, so a change in
# what else the machine runs moves both alike; the load average beside them says how busy the
# machine was (other processes on the server's processors make both p99s theirs).
read_latency() {  # prints "p50 p99" of GET /notes/n1 in milliseconds
  on_load_cpus wrk -t2 -c16 -d"${seconds}s" --latency -H "$auth" "$base/notes/n1" |
    awk '$1=="50%" || $1=="99%" { v=$2; if (v ~ /us$/) { sub(/us/,"",v); v/=1000 } else if (v ~ /ms$/) { sub(/ms/,"",v) } else if (v ~ /s$/) { sub(/s/,"",v); v*=1000 } printf "%s ", v }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load_average() { cut -d' ' -f1 /proc/loadavg; }

on_load_cpus wrk -t2 -c16 -d1s -H "$auth" "$base/notes/n1" >/dev/null  # warm-up
load_before=$(load_average)
rounds_file="$data/rounds"
searches_file="$data/searches"
: >"$rounds_file"
for round in $(seq "$runs"); do
  read -r idle50 idle99 <<<"$(read_latency)"
  # Two searches always in flight, each on a keep-alive connection of its own, each reading
  # every note.
  on_load_cpus wrk -t1 -c2 -d"$((seconds + 2))s" -H "$auth" "$base/search?q=$walk_query" >"$data/search-wrk" &
  searching=$!
  sleep 1
  read -r busy50 busy99 <<<"$(read_latency)"
  wait "$searching"
  awk '$1=="Requests/sec:" { print $2 }' "$data/search-wrk" >>"$searches_file"
  echo "$idle50 $idle99 $busy50 $busy99 $(load_average)" >>"$rounds_file"
done
load_after=$(load_average)
i50=$(awk '{ print $1 }' "$rounds_file" | median)
i99=$(awk '{ print $2 }' "$rounds_file" | median)
b50=$(awk '{ print $3 }' "$rounds_file" | median)
b99=$(awk '{ print $4 }' "$rounds_file" | median)
awk '{ printf "  round %d: idle %.3f/%.3f ms, searching %.3f/%.3f ms, ratio %.2f/%.2f, load average %s\n", NR, $1, $2, $3, $4, $3 / $1, $4 / $2, $5 }' "$rounds_file"
awk -v i50="$i50" -v i99="$i99" -v b50="$b50" -v b99="$b99" -v s="$(median <"$searches_file")" -v n="$runs" \
    -v la="$load_before" -v lb="$load_after" -v cpus="$(nproc)" 'BEGIN {
  printf "note read p50/p99 idle: %.3f/%.3f ms; with two searches in flight (%.0f searches/s): %.3f/%.3f ms; ratio %.2f/%.2f (target 2.00); median of %d rounds; load average %s to %s on %d processors\n",
    i50, i99, s, b50, b99, b50 / i50, b99 / i99, n, la, lb, cpus
  if (la > cpus / 2 || lb > cpus / 2) print "  the machine was busy with other work: figures are not comparable with a quiet run" }'
