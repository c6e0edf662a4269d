#!/usr/bin/env bash
# Requests per second and p50/p99 latency of the note reading routes beside GET /etapi/app-info
# in the same run, at 16 and 128 keep-alive connections: GET /etapi/notes/{id} of a 10 KB note,
# and a search that walks 5,000 notes (1 KB each) without a hit. Target: the note read at
# least 0.8x app-info's requests per second. The server and wrk run on separate halves of the
# processors (see etapi_driver.sh).
#   bench/etapi_notes_bench.sh [path/to/torvane-cmd] [seconds per run] [routes, space-separated]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
seconds=${2:-5}
routes=${3:-app-info notes/big search?q=no-such-text}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
token=bench-token
python3 - "$data/torvane" <<'PY'
import json, os, sys
root = sys.argv[1]
os.makedirs(f"{root}/tabs")
index = []
big = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 180)[:10240]
notes = {"big": big}
for i in range(5000):
    notes[f"n{i}"] = (f"Note {i} about topic {i % 97}. " * 40)[:1024]
for note_id, content in notes.items():
    index.append({"id": note_id, "title": f"Title {note_id}", "file_path": ""})
    with open(f"{root}/tabs/{note_id}.json", "w") as f:
        json.dump({"title": f"Title {note_id}", "content": content}, f)
with open(f"{root}/session_index.json", "w") as f:
    json.dump(index, f)
PY
source "$(dirname "$0")/etapi_driver.sh"
base="http://127.0.0.1:$port/etapi"
# Warm the caches the way a first agent request would.
curl -fsS -H "Authorization: Bearer $token" "$base/notes/big" >/dev/null
curl -fsS -H "Authorization: Bearer $token" "$base/search?q=warm" >/dev/null

printf '%-28s %12s %12s %10s %10s\n' route connections requests/s p50 p99
declare -A rate
for connections in 16 128; do
  for route in $routes; do
    out=$(on_load_cpus wrk -t"$load_cpu_count" -c"$connections" -d"${seconds}s" --latency -H "Authorization: Bearer $token" "$base/$route")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    rate["$route $connections"]=$rps
    p50=$(awk '$1=="50%" {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    printf '%-28s %12s %12s %10s %10s\n' "$route" "$connections" "$rps" "$p50" "$p99"
  done
  [ -n "${rate["notes/big $connections"]:-}" ] && [ -n "${rate["app-info $connections"]:-}" ] && awk -v n="${rate["notes/big $connections"]}" -v a="${rate["app-info $connections"]}" -v c="$connections" \
    'BEGIN { printf "note read / app-info at %s connections: %.2f (target 0.80)\n", c, n / a }'
done
