#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (AddressSanitizer) into build-fuzz/ and runs each for
# FUZZ_SECONDS (default 60), seeded with fuzz/regressions/<target>/. A failing input is written
# to fuzz/regressions/<target>/ so that it stays a regression case. Usage: scripts/fuzz.sh [target…]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full;
# clang 16 implements what <expected> uses but still announces the older value.
flags="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address"
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja -DTORVANE_FUZZ=ON -DTORVANE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
fi
ninja -C "$build_dir" "${targets[@]}"
for target in "${targets[@]}"; do
  corpus=$(mktemp -d)
  echo "== $target"
  leaks=1
  # OpenSSL's providers are loaded once and kept for the life of the process: the same few KiB
  # whatever the input, which the leak check at exit would report. A leak per input still
  # shows as growth against the RSS limit.
  [ "$target" = pkcs12_fuzz ] && leaks=0
  ASAN_OPTIONS="detect_leaks=$leaks" "$build_dir/fuzz/$target" -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=4096 -detect_leaks=$leaks \
    -artifact_prefix="fuzz/regressions/$target/" "$corpus" "fuzz/regressions/$target"
  rm -rf "$corpus"
done
