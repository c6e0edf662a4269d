#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (AddressSanitizer and UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for
# FUZZ_SECONDS (default 60), seeded with fuzz/regressions/<target>/. A failing input is written
# to fuzz/regressions/<target>/ so that it stays a regression case. Usage: scripts/fuzz.sh [target…]
# (FUZZ_JOBS=n runs n targets at once).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full;
# clang 16 implements what <expected> uses but still announces the older value.
# UndefinedBehaviorSanitizer sees what AddressSanitizer cannot: an index past an array that is
# not the last member of its struct lands inside the same object.
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L $sanitize"
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja -DTORVANE_FUZZ=ON -DTORVANE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$sanitize" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
fi
ninja -C "$build_dir" "${targets[@]}"
run_target() {
  local target=$1 corpus leaks=1
  corpus=$(mktemp -d)
  # OpenSSL's providers are loaded once and kept for the life of the process: the same few KiB
  # whatever the input, which the leak check at exit would report. A leak per input still
  # shows as growth against the RSS limit.
  [ "$target" = pkcs12_fuzz ] && leaks=0
  local status=0
  ASAN_OPTIONS="detect_leaks=$leaks" "$build_dir/fuzz/$target" -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=4096 -detect_leaks=$leaks \
    -artifact_prefix="fuzz/regressions/$target/" "$corpus" "fuzz/regressions/$target" || status=$?
  rm -rf "$corpus"
  return $status
}
# FUZZ_JOBS (default 1) targets run at once, each with its output in $build_dir/fuzz-<target>.log.
jobs=${FUZZ_JOBS:-1}
failed=()
if [ "$jobs" -le 1 ]; then
  for target in "${targets[@]}"; do
    echo "== $target"
    run_target "$target" || failed+=("$target")
  done
else
  declare -A pids=()
  for target in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    echo "== $target (log: $build_dir/fuzz-$target.log)"
    run_target "$target" >"$build_dir/fuzz-$target.log" 2>&1 &
    pids[$target]=$!
  done
  for target in "${targets[@]}"; do
    wait "${pids[$target]}" || failed+=("$target")
  done
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${FUZZ_SECONDS:-60} s each without a failure"
