#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: first a plain build, then the Windows
# build under Wine, then a build with AddressSanitizer and UndefinedBehaviorSanitizer, then the
# fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

run_stage() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_stage build
bash scripts/windows.sh
run_stage build-sanitize -DQC_SANITIZE=ON -DQC_BUILD_BENCH=OFF
bash scripts/fuzz.sh
