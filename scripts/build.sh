#!/usr/bin/env bash
# Configures and builds Torvane into build/ (pass -DTORVANE_SANITIZE=ON for ASan+UBSan;
# use BUILD_DIR to pick another folder).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DTORVANE_WERROR="${TORVANE_WERROR:-OFF}" "$@" >/dev/null
ninja -C "$build_dir"
