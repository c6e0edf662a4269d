#!/usr/bin/env bash
# Configures and builds Torvane into build/ without starting anything. Arguments that begin with
# -D go to CMake (-DTORVANE_SANITIZE=ON for ASan+UBSan), the others name what to build
# (`scripts/build.sh torvane torvane-cmd` builds the program and the driver alone); with none it
# builds everything, tests and benchmarks included. BUILD_DIR picks another folder, JOBS caps
# the parallel compilers (ninja's default is every core).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake_args=()
targets=()
for arg in "$@"; do
  if [[ $arg == -D* ]]; then cmake_args+=("$arg"); else targets+=("$arg"); fi
done
cmake -S . -B "$build_dir" -G Ninja -DTORVANE_WERROR="${TORVANE_WERROR:-OFF}" "${cmake_args[@]}" >/dev/null
ninja -C "$build_dir" ${JOBS:+-j "$JOBS"} "${targets[@]}"
