#!/usr/bin/env bash
# Requests per second and p50/p99 latency of GET /etapi/app-info on loopback with 1, 8 and 64
# keep-alive connections while idle keep-alive clients stay connected. The server is started
# through the headless driver with saved settings, as the page would start it, on processors
# apart from wrk's (see etapi_driver.sh).
#   bench/etapi_app_info_bench.sh [path/to/torvane-cmd] [seconds per run] [idle clients]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
seconds=${2:-5}
idle=${3:-100}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
token=bench-token
source "$(dirname "$0")/etapi_driver.sh"
url="http://127.0.0.1:$port/etapi/app-info"
curl -fsS -H "Authorization: Bearer $token" "$url" >/dev/null

# Idle keep-alive clients: connections that stay open and are nearly silent.
python3 - "$port" "$token" "$idle" <<'PY' &
import socket, sys, time
port, token, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /etapi/app-info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    s.recv(4096)
    held.append(s)
# The server closes a connection idle for 5 s; a request every 4 s keeps each one open.
while True:
    time.sleep(4)
    for s in held:
        s.sendall(f"GET /etapi/app-info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
        s.recv(4096)
PY
idlers=$!
trap 'kill $idlers 2>/dev/null || true; cleanup' EXIT
sleep 1

printf '%-12s %12s %10s %10s\n' connections requests/s p50 p99
for connections in 1 8 64; do
  threads=$(( connections < 8 ? connections : 8 ))
  out=$(on_load_cpus wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "Authorization: Bearer $token" "$url")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-12s %12s %10s %10s\n' "$connections" "$rps" "$p50" "$p99"
done
echo "(with $idle idle keep-alive clients connected)"
