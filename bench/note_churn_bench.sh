#!/usr/bin/env bash
# The program's resident memory before and after agents create, read, search for and delete
# notes many times over (POST, GET, GET /search, DELETE per cycle, one keep-alive
# connection). The headless driver keeps no history of the events it prints, so what it holds
# is the program's own. Target: 10,000 cycles leave the memory within a few MB (4) of where it
# started.
#   bench/note_churn_bench.sh [path/to/torvane-cmd] [cycles]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
cycles=${2:-10000}

data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
token=bench-token
mkdir -p "$data/torvane/tabs"
source "$(dirname "$0")/etapi_driver.sh"

python3 - "$port" "$token" "$cycles" "$driver" 4 <<'PY'
import http.client, json, sys
port, token, cycles, pid, target_mb = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
conn = http.client.HTTPConnection("127.0.0.1", port)
headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}

def call(method, path, body=None):
    conn.request(method, "/etapi" + path, body=body, headers=headers)
    reply = conn.getresponse()
    data = reply.read()
    if reply.status >= 300:
        sys.exit(f"{method} {path}: {reply.status} {data!r}")
    return data

def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

def churn(n):
    for i in range(n):
        note = json.loads(call("POST", "/notes", json.dumps({"title": f"Churn {i}", "content": "x" * 2000})))
        call("GET", f"/notes/{note['id']}")
        call("GET", "/search?q=churn")
        call("DELETE", f"/notes/{note['id']}")

churn(500)  # the pools, buffers and allocator arenas settle first
start = rss_kb()
churn(cycles)
end = rss_kb()
grown = (end - start) / 1024
print(f"resident memory at start {start / 1024:.1f} MB, after {cycles} create-read-search-delete cycles "
      f"{end / 1024:.1f} MB: {grown:+.1f} MB (target: at most {target_mb} MB)")
PY
