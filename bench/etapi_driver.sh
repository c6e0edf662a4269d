# Sourced by the agent-server benchmarks: starts the headless driver on the data folder
# "$data" with the agent server enabled on "$port" with "$token", as the page would start it,
# and stops it again when the script exits. Needs $cmd, $data, $port and $token set.
fifo="$data/in"
mkfifo "$fifo"
APPDATA="$data" TORVANE_NO_KEYRING=1 "$cmd" < "$fifo" > "$data/out" &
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
