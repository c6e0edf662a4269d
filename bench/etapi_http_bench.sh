#!/usr/bin/env bash
# The agent server's HTTP path beside nginx on the same machine, in one run:
#   GET /etapi/app-info (a 64-byte JSON body, token checked) against nginx answering the same 64
#     bytes with `return 200`;
#   GET /etapi/notes/{id} of a 10 KB note against nginx answering the same bytes from a file, its
#     descriptor and metadata cached (`open_file_cache`; `return 200` takes at most 4 KB), and as
#     a plain static file.
# Requests per second and p50/p99 of each at 1, 16 and 128 keep-alive clients (and app-info at 16
# clients with a new connection per request), with the ratios. Targets: at 128 clients the note
# read and app-info at least 0.9x nginx's requests/s. Both servers run on the same processors
# (ours grows its request workers up to one per processor it may use, each kept on its own;
# nginx runs as many worker processes, bound the same way by worker_cpu_affinity), wrk on the
# others (see etapi_driver.sh). Each figure is the median of several rounds in which the two
# servers take turns.
#
# Then the program's descriptors and threads with the agent interface on and idle, after
# start-up, here and with the processor count limited by `taskset -c 0-1`: the two equal means
# the cost at rest does not follow the processor count.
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

# One visible note of 10 KB, as the page would have saved it.
python3 - "$data/torvane" <<'PY'
import json, os, sys
root = sys.argv[1]
os.makedirs(f"{root}/tabs")
content = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 180)[:10240]
with open(f"{root}/tabs/big.json", "w") as f:
    json.dump({"title": "Title big", "content": content}, f)
with open(f"{root}/session_index.json", "w") as f:
    json.dump([{"id": "big", "title": "Title big", "file_path": ""}], f)
PY

source "$(dirname "$0")/etapi_driver.sh"

ours_base="http://127.0.0.1:$port/etapi"
note=$(curl -fsS -H "Authorization: Bearer $token" "$ours_base/notes/big")
[ "${#note}" -gt 10000 ] || { echo "the note read did not answer: $note" >&2; exit 1; }

# nginx in the foreground with a private prefix: its own config, logs, pid and temp folders.
ngx=$(mktemp -d)
ngx_port=$(free_port)
mkdir -p "$ngx/logs" "$ngx/tmp" "$ngx/www/static" "$ngx/www/etapi/notes"
printf '%s' "$note" >"$ngx/www/static/big"
printf '%s' "$note" >"$ngx/www/etapi/notes/big"
chmod -R a+rX "$ngx/www" && chmod a+x "$ngx"  # nginx's workers may run as another user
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
    location = /etapi/notes/big { root $ngx/www; open_file_cache max=16 inactive=60s; open_file_cache_valid 60s; }
    location /static/ { root $ngx/www; }
    location / { return 200 '$body'; }
  }
}
EOF
taskset -c "$server_cpus" "$nginx_bin" -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" &
ngx_pid=$!

rest_data=""
rest_driver=""
stop_rest_driver() {
  if [ -n "$rest_driver" ]; then
    echo '{"quit":true}' >&4 || true
    exec 4>&-
    wait "$rest_driver" 2>/dev/null || true
    rest_driver=""
  fi
  [ -n "$rest_data" ] && rm -rf "$rest_data"
  rest_data=""
}
trap 'stop_rest_driver; kill "$ngx_pid" 2>/dev/null || true; wait "$ngx_pid" 2>/dev/null || true; rm -rf "$ngx"; cleanup' EXIT

peer_base="http://127.0.0.1:$ngx_port"
for _ in $(seq 50); do curl -fsS "$peer_base/etapi/app-info" >/dev/null 2>&1 && break; sleep 0.1; done
[ "$(curl -fsS -H "Authorization: Bearer $token" "$ours_base/app-info")" = "$body" ] || { echo "unexpected app-info body" >&2; exit 1; }
[ "$(curl -fsS "$peer_base/etapi/app-info")" = "$body" ] || { echo "nginx does not answer" >&2; exit 1; }
[ "$(curl -fsS "$peer_base/etapi/notes/big")" = "$note" ] || { echo "nginx does not answer the note's bytes" >&2; exit 1; }
[ "$(curl -fsS "$peer_base/static/big")" = "$note" ] || { echo "nginx does not serve the note's file" >&2; exit 1; }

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

printf '%-34s %11s %11s %6s %9s %9s %6s %9s %9s\n' what ours_req/s nginx_req/s ratio ours_p50 nginx_p50 ratio ours_p99 nginx_p99
# Each run: label, our path, nginx's path, clients, new connection per request.
runs=(
  "app-info|/etapi/app-info|/etapi/app-info|1|no"
  "app-info|/etapi/app-info|/etapi/app-info|16|no"
  "app-info|/etapi/app-info|/etapi/app-info|128|no"
  "app-info, new connection|/etapi/app-info|/etapi/app-info|16|yes"
  "note 10 KB|/etapi/notes/big|/etapi/notes/big|1|no"
  "note 10 KB|/etapi/notes/big|/etapi/notes/big|16|no"
  "note 10 KB|/etapi/notes/big|/etapi/notes/big|128|no"
  "note 10 KB vs static file|/etapi/notes/big|/static/big|128|no"
)
for run in "${runs[@]}"; do
  IFS='|' read -r label ours_path peer_path clients close <<<"$run"
  o_rps=() o_p50=() o_p99=() n_rps=() n_p50=() n_p99=()
  for _ in $(seq "$rounds"); do
    read -r a b c <<<"$(measure "http://127.0.0.1:$port$ours_path" "$clients" "$close")"
    o_rps+=("$a") o_p50+=("$b") o_p99+=("$c")
    read -r a b c <<<"$(measure "$peer_base$peer_path" "$clients" "$close")"
    n_rps+=("$a") n_p50+=("$b") n_p99+=("$c")
  done
  awk -v l="$label, $clients" -v orps="$(median "${o_rps[@]}")" -v nrps="$(median "${n_rps[@]}")" -v o50="$(median "${o_p50[@]}")" \
    -v n50="$(median "${n_p50[@]}")" -v o99="$(median "${o_p99[@]}")" -v n99="$(median "${n_p99[@]}")" 'BEGIN {
    printf "%-34s %11.0f %11.0f %6.2f %7.0fus %7.0fus %6.2f %7.0fus %7.0fus\n", l, orps, nrps, orps / nrps, o50, n50, o50 / n50, o99, n99 }'
done
echo "medians of $rounds rounds of ${seconds}s on processors $server_cpus; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
echo "targets: req/s ratio >= 0.90 at 128 clients (app-info and the note read)"

# Descriptors and threads of a driver with the agent interface on, once it has been idle for a
# moment after start-up (and after the load above for the driver that served it).
at_rest() { echo "$(ls "/proc/$1/fd" | wc -l) $(ls "/proc/$1/task" | wc -l)"; }
rest_of_fresh_driver() {
  local cpus=$1
  rest_data=$(mktemp -d)
  local rest_port
  rest_port=$(free_port)
  mkfifo "$rest_data/in"
  APPDATA="$rest_data" TORVANE_NO_KEYRING=1 taskset -c "$cpus" "$cmd" <"$rest_data/in" >"$rest_data/out" &
  rest_driver=$!
  exec 4>"$rest_data/in"
  echo "{\"cmd\":\"save_settings\",\"args\":{\"settings\":{\"font_family\":\"Inter\",\"font_size\":15,\"dark_mode\":false,\"shell\":\"bash\",\"shell_arg\":\"-c\",\"etapi_enabled\":true,\"etapi_host\":\"127.0.0.1\",\"etapi_port\":$rest_port,\"etapi_token\":\"$token\"}}}" >&4
  echo '{"cmd":"etapi_start"}' >&4
  for _ in $(seq 100); do
    [ "$(grep -c '{"ok":null}' "$rest_data/out")" -ge 2 ] && break
    sleep 0.1
  done
  curl -fsS -H "Authorization: Bearer $token" "http://127.0.0.1:$rest_port/etapi/app-info" >/dev/null
  sleep 1
  at_rest "$rest_driver"
  stop_rest_driver
}
all_cpus=$(cpu_list "${bench_cpus[@]}")
read -r fds_all threads_all <<<"$(rest_of_fresh_driver "$all_cpus")"
read -r fds_two threads_two <<<"$(rest_of_fresh_driver 0-1)"
sleep 12  # past the idle time after which the extra request workers end
read -r fds_served threads_served <<<"$(at_rest "$driver")"
printf '%-44s %12s %8s\n' "at rest, agent interface on" descriptors threads
printf '%-44s %12s %8s\n' "fresh driver, processors $all_cpus (${#bench_cpus[@]})" "$fds_all" "$threads_all"
printf '%-44s %12s %8s\n' "fresh driver, taskset -c 0-1 (2)" "$fds_two" "$threads_two"
printf '%-44s %12s %8s\n' "the benchmarked driver, idle after the load" "$fds_served" "$threads_served"
echo "difference between ${#bench_cpus[@]} processors and 2: $((fds_all - fds_two)) descriptors, $((threads_all - threads_two)) threads (target 0)"
