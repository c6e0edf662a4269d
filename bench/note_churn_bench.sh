#!/usr/bin/env bash
# The driver's resident memory before and after agents create, read, search for and delete
# notes many times over (POST, GET, GET /search, DELETE per cycle, one keep-alive
# connection), beside the growth that the driver's own event log gives. Target: 10,000 cycles
# leave the memory within a few MB of where it started.
#   bench/note_churn_bench.sh [path/to/torvane-cmd] [cycles]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
cycles=${2:-10000}

data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
token=bench-token
mkdir -p "$data/torvane/tabs"
source "$(dirname "$0")/etapi_driver.sh"

python3 - "$port" "$token" "$cycles" "$driver" <<'PY'
import http.client, json, sys
port, token, cycles, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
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

# The driver keeps every event it was sent (two per cycle here), which the desktop program
# does not: the same number of events from updates of one note, which create nothing, is the
# baseline taken off.
fixed = json.loads(call("POST", "/notes", json.dumps({"title": "Fixed", "content": "x"})))["id"]
def events_only(n):
    for i in range(n):
        call("PUT", f"/notes/{fixed}", json.dumps({"content": "y" * (i % 50)}))
        call("PUT", f"/notes/{fixed}", json.dumps({"content": "x" * 2000}))

churn(500)  # the pools, buffers and allocator arenas settle first
events_only(500)
start = rss_kb()
churn(cycles)
middle = rss_kb()
events_only(cycles)
end = rss_kb()
grown, baseline = (middle - start) / 1024, (end - middle) / 1024
print(f"resident memory {start / 1024:.1f} MB; {cycles} create-read-search-delete cycles: +{grown:.1f} MB; "
      f"as many events from updates alone: +{baseline:.1f} MB; the notes' share {grown - baseline:.1f} MB (target: a few MB)")
PY
