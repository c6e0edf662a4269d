#!/usr/bin/env bash
# Installs what the build needs, builds, and runs every test (unit, integration, gui) inside the
# services they use. Extra arguments go to ctest, for example: scripts/test.sh -L unit
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
build_dir=${BUILD_DIR:-build}
exec ./scripts/with-test-services.sh \
  ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$(nproc)" "$@"
