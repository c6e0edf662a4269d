#!/usr/bin/env bash
# Builds the suite with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ (no
# benchmarks; no gui tests, see tests/CMakeLists.txt) and runs it inside the test services. Any
# report fails the test that made it. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${SANITIZE_BUILD_DIR:-build-asan}
cmake -S . -B "$build_dir" -G Ninja -DTORVANE_WERROR="${TORVANE_WERROR:-OFF}" -DTORVANE_SANITIZE=ON \
  -DTORVANE_BENCH=OFF >/dev/null
ninja -C "$build_dir"
# The leaks of outside libraries that hold their caches for the life of the process are listed,
# each with its reason, in scripts/lsan.supp; nothing of ours is.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
exec ./scripts/with-test-services.sh \
  ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$(nproc)" "$@"
