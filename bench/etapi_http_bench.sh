#!/usr/bin/env bash
# The agent server's HTTP path beside nginx on the same machine: GET /etapi/app-info (a 64-byte
# JSON body, token checked) against nginx answering the same 64 bytes with `return 200`.
# Requests per second and p50/p99 of both at 1, 16 and 128 keep-alive clients and at 16 clients
# with a new connection per request ("Connection: close"), with the ratios.
# Targets: at least 0.7x nginx's requests/s at 16 and 128 clients, p50 at one client at most
# 2x nginx's, p99 at 128 clients at most 2 ms. Both servers run on the same half of the
# processors (ours with one request worker per processor it may use, each kept on its own;
# nginx with as many worker processes, bound the same way by worker_cpu_affinity), wrk on the
# other half (see etapi_driver.sh).
# Each figure is the median of several rounds in which the two servers take turns.
#   bench/etapi_http_bench.sh [path/to/torvane-cmd] [seconds per run] [rounds]
set -euo pipefail
cmd=${1:-build/torvane-cmd}
seconds=${2:-5}
rounds=${3:-3}
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is not installed" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
data=$(mktemp -d)
port=$(free_port)
token=bench-token
body='{"api_version":"3","app":"torvane","pvx":true,"version":"0.9.1"}'

source "$(dirname "$0")/etapi_driver.sh"

# nginx in the foreground with a private prefix: its own config, logs, pid and temp folders.
ngx=$(mktemp -d)
ngx_port=$(free_port)
mkdir -p "$ngx/logs" "$ngx/tmp"
cat >"$ngx/nginx.conf" <<EOF
daemon off;
worker_processes $server_cpu_count;
worker_cpu_affinity auto;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ngx_port;
    default_type application/json;
    location / { return 200 '$body'; }
  }
}
EOF
taskset -c "$server_cpus" "$nginx_bin" -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" &
ngx_pid=$!

trap 'kill "$ngx_pid" 2>/dev/null || true; wait "$ngx_pid" 2>/dev/null || true; rm -rf "$ngx"; cleanup' EXIT

ours="http://127.0.0.1:$port/etapi/app-info"
peer="http://127.0.0.1:$ngx_port/etapi/app-info"
for _ in $(seq 50); do curl -fsS "$peer" >/dev/null 2>&1 && break; sleep 0.1; done
[ "$(curl -fsS -H "Authorization: Bearer $token" "$ours")" = "$body" ] || { echo "unexpected app-info body" >&2; exit 1; }
[ "$(curl -fsS "$peer")" = "$body" ] || { echo "nginx does not answer" >&2; exit 1; }

# wrk's latency figure in microseconds.
to_us() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) m = 1; else if (t ~ /ms$/) m = 1000; else if (t ~ /s$/) m = 1000000; printf "%.1f", v * m }'; }

# One wrk run: "req/s p50_us p99_us".
measure() {
  local url=$1 connections=$2 close=$3
  local threads=$(( connections < load_cpu_count ? connections : load_cpu_count ))
  local extra=()
  [ "$close" = yes ] && extra=(-H "Connection: close")
  local out
  out=$(on_load_cpus wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "Authorization: Bearer $token" "${extra[@]}" "$url")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $(to_us "$p50") $(to_us "$p99")"
}

# The median of each figure over the rounds; ours and nginx take turns within a round, so a
# change of the machine's load from other work falls on both.
median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-22s %11s %11s %6s %9s %9s %6s %9s %9s\n' clients ours_req/s nginx_req/s ratio ours_p50 nginx_p50 ratio ours_p99 nginx_p99
for run in "1 no" "16 no" "128 no" "16 yes"; do
  set -- $run
  o_rps=() o_p50=() o_p99=() n_rps=() n_p50=() n_p99=()
  for _ in $(seq "$rounds"); do
    read -r a b c <<<"$(measure "$ours" "$1" "$2")"
    o_rps+=("$a") o_p50+=("$b") o_p99+=("$c")
    read -r a b c <<<"$(measure "$peer" "$1" "$2")"
    n_rps+=("$a") n_p50+=("$b") n_p99+=("$c")
  done
  label="$1 keep-alive"
  [ "$2" = yes ] && label="$1 new connection"
  awk -v l="$label" -v orps="$(median "${o_rps[@]}")" -v nrps="$(median "${n_rps[@]}")" -v o50="$(median "${o_p50[@]}")" \
    -v n50="$(median "${n_p50[@]}")" -v o99="$(median "${o_p99[@]}")" -v n99="$(median "${n_p99[@]}")" 'BEGIN {
    printf "%-22s %11.0f %11.0f %6.2f %7.0fus %7.0fus %6.2f %7.0fus %7.0fus\n", l, orps, nrps, orps / nrps, o50, n50, o50 / n50, o99, n99 }'
done
echo "medians of $rounds rounds of ${seconds}s; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
echo "targets: req/s ratio >= 0.70 at 16 and 128 clients; p50 ratio <= 2.0 at 1 client; ours p99 <= 2000us at 128"
