#!/usr/bin/env bash
# Installs what the build needs, builds the program and the driver, and starts the desktop
# program. It says the program's PID: Ctrl-C here or `kill -INT PID` stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
# Only the program itself: the test programs are not needed to run it.
BUILD_DIR=$build_dir ./scripts/build.sh torvane torvane-cmd
# The shell that says its PID becomes the program (exec keeps the PID), also under xvfb-run.
start='echo "scripts/run.sh: $1 runs as PID $$ (Ctrl-C or kill -INT $$ stops it)" >&2; exec "$@"'
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" sh -c "$start" sh "$build_dir/torvane" "$@"
fi
exec sh -c "$start" sh "$build_dir/torvane" "$@"
