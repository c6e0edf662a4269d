# Sourced by the agent-server benchmarks: starts the headless driver on the data folder
# "$data" with the agent server enabled on "$port" with "$token", as the page would start it,
# and stops it again when the script exits. Needs $cmd, $data, $port and $token set.
#
# The server and the load generator run on separate processors: wrk sharing cores with the
# server measures the scheduler (whose thread runs next) more than the server. The processors
# this script may use are split in two halves, the first for the server ("$server_cpus",
# "$server_cpu_count" of them), the rest for wrk ("$load_cpus", "$load_cpu_count"); with one
# processor both share it. ETAPI_BENCH_SHARED=1 runs both on every processor, as before.
# `on_load_cpus CMD…` runs a command on the load half (a function: not for a background job,
# whose $! would then be a subshell).
mapfile -t bench_cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
cpu_list() { local IFS=,; echo "$*"; }
if [ "${ETAPI_BENCH_SHARED:-0}" = 1 ] || [ "${#bench_cpus[@]}" -lt 2 ]; then
  server_cpus=$(cpu_list "${bench_cpus[@]}")
  load_cpus=$server_cpus
  server_cpu_count=${#bench_cpus[@]}
  load_cpu_count=${#bench_cpus[@]}
else
  half=$(( ${#bench_cpus[@]} / 2 ))
  server_cpus=$(cpu_list "${bench_cpus[@]:0:half}")
  load_cpus=$(cpu_list "${bench_cpus[@]:half}")
  server_cpu_count=$half
  load_cpu_count=$(( ${#bench_cpus[@]} - half ))
fi
on_load_cpus() { taskset -c "$load_cpus" "$@"; }
echo "server on processors $server_cpus, wrk on $load_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"

fifo="$data/in"
mkfifo "$fifo"
APPDATA="$data" TORVANE_NO_KEYRING=1 taskset -c "$server_cpus" "$cmd" < "$fifo" > "$data/out" &
driver=$!
exec 3> "$fifo"
cleanup() { echo '{"quit":true}' >&3 || true; exec 3>&-; wait "$driver" 2>/dev/null || true; rm -rf "$data"; }
trap cleanup EXIT

echo "{\"cmd\":\"save_settings\",\"args\":{\"settings\":{\"font_family\":\"Inter\",\"font_size\":15,\"dark_mode\":false,\"shell\":\"bash\",\"shell_arg\":\"-c\",\"etapi_enabled\":true,\"etapi_host\":\"127.0.0.1\",\"etapi_port\":$port,\"etapi_token\":\"$token\"}}}" >&3
echo '{"cmd":"etapi_start"}' >&3
for _ in $(seq 100); do
  grep -q '"error"' "$data/out" && { cat "$data/out" >&2; exit 1; }
  [ "$(grep -c '{"ok":null}' "$data/out")" -ge 2 ] && break
  sleep 0.1
done
