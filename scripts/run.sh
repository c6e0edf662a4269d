#!/usr/bin/env bash
# Installs what the build needs, builds, and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
# Only the program itself: the test programs are not needed to run it.
cmake -S . -B "$build_dir" -G Ninja >/dev/null
ninja -C "$build_dir" torvane torvane-cmd
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$build_dir/torvane" "$@"
fi
exec "$build_dir/torvane" "$@"
