#!/usr/bin/env bash
# Installs what the build needs, builds the program and the driver, and starts the desktop
# program. It says the program's PID (Ctrl-C here or `kill -INT PID` stops it), or, where a
# program already runs with the same data folder, that that one was asked to show its window.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
# Only the program itself: the test programs are not needed to run it.
BUILD_DIR=$build_dir ./scripts/build.sh torvane torvane-cmd
# The program's first act is to take the single-instance guard (a lock in the data folder) and
# listen on its hand-over socket, an abstract "@torvane-single-…", or to hand over to the
# program that holds it and end. So the PID is told once the process holds that socket; a
# process that ends without having held it handed over (or said on standard error why not). The watcher is detached (a subshell that ends at once), so that the program, which
# reaps its own children, never has it as a child; it ends with the program or after 30 s.
announce='
pid=$1
for _ in $(seq 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "scripts/run.sh: Torvane already runs with this data folder; it was asked to show its window (or the line above says why not)" >&2
    exit 0
  fi
  for inode in $(find "/proc/$pid/fd" -lname "socket:*" -printf "%l\n" 2>/dev/null | tr -dc "0-9\n"); do
    if grep -q " $inode @torvane-single-" /proc/net/unix; then break 2; fi
  done
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && echo "scripts/run.sh: torvane runs as PID $pid (Ctrl-C or kill -INT $pid stops it)" >&2
'
# The shell that starts the watcher becomes the program (exec keeps the PID), also under xvfb-run.
start='announce=$1; shift; (sh -c "$announce" announce $$ </dev/null >/dev/null &); exec "$@"'
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" sh -c "$start" sh "$announce" "$build_dir/torvane" "$@"
fi
exec sh -c "$start" sh "$announce" "$build_dir/torvane" "$@"
