#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each from its committed seed corpus for a bounded time. A crash, a leak, an undefined-
# behaviour report, a failed property or a hang fails the script; the input that showed it is kept
# under the build folder's fuzz-artifacts/. New corpus entries go to a temporary folder only.
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_BUILD_DIR build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
dir=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(receive_path request_dispatch ws_handshake connector_options editor_options)
declare -A dictionaries=(
    [request_dispatch]=request_dispatch.dict
    [ws_handshake]=ws_handshake.dict
    [connector_options]=options.dict
    [editor_options]=options.dict
)
# Deep and wide JSON only goes wrong far beyond libFuzzer's default 4 KB inputs: room for a whole
# 1 MiB message (or options file) and a little more.
declare -A max_lengths=(
    [request_dispatch]=$((1024 * 1024 + 1024))
    [connector_options]=$((1024 * 1024 + 1024))
)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQC_FUZZ=ON -DQC_BUILD_TESTS=OFF -DQC_BUILD_BENCH=OFF
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$dir/fuzz-artifacts"
logs="$dir/fuzz-logs"
mkdir -p "$artifacts" "$logs"
failed=()
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    options=(-max_total_time="$seconds" -timeout=20 -error_exitcode=77 -rss_limit_mb=2048
             -print_final_stats=1 -artifact_prefix="$work/$target/")
    if [[ -n ${max_lengths[$target]:-} ]]; then
        options+=(-max_len="${max_lengths[$target]}")
    fi
    if [[ -n ${dictionaries[$target]:-} ]]; then
        options+=(-dict="fuzz/dict/${dictionaries[$target]}")
    fi
    echo "fuzz_$target: ${seconds} s"
    # The committed corpus comes second: libFuzzer adds what it finds to the first folder only.
    if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
        "$dir/fuzz/fuzz_$target" "${options[@]}" "$work/$target" "fuzz/corpus/$target" \
        >"$logs/$target.log" 2>&1; then
        grep -E '^#[0-9]+ +DONE' "$logs/$target.log" | tail -n 1 || true
    else
        failed+=("$target")
        tail -n 40 "$logs/$target.log"
        cp "$work/$target"/{crash,leak,timeout,oom,slow-unit}-* "$artifacts/" 2>/dev/null || true
    fi
done

if ((${#failed[@]} > 0)); then
    echo "fuzzing failed: ${failed[*]} (inputs in $artifacts, logs in $logs)"
    exit 1
fi
echo "fuzzing passed: ${targets[*]}"
