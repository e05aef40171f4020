#!/usr/bin/env bash
# Builds and runs every benchmark and prints one table of figures. Needs root (private /dev and
# network namespaces). Figures only, no verdicts.
#
#   bash scripts/bench.sh [--quick]
#
# BENCH_CPUS (default 0-3) pins the connector and the clients to those cores, away from other
# work on the machine; BENCH_BUILD (default build-bench) is the build folder. --quick runs fewer
# moves and shorter idle time.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$top/build-bench}"
cpus="${BENCH_CPUS:-0-3}"
moves=200
idle=20
if [ "${1:-}" = "--quick" ]; then
    moves=50
    idle=5
fi

bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target board_link_bench hub_latency_bench identification_bench load_client send_floor \
    quarbit_connector_V1_07 boardsim_cli editor_reading

connector="$build/connector/quarbit_connector_V1_07"
boardsim="$build/tests/boardsim/boardsim_cli"
runner="$top/tests/tools/private_dev_run.sh"
python=/usr/bin/python3
logs="$build/bench-logs"
mkdir -p "$logs"
rows="$logs/table.md"
: >"$rows"

# run NAME COMMAND...: runs one benchmark pinned, keeps its output, adds its rows to the table.
run() {
    local name="$1"
    shift
    echo "running $name" >&2
    if ! taskset -c "$cpus" "$@" >"$logs/$name.out" 2>"$logs/$name.err"; then
        echo "| $name | failed, see $logs/$name.err | |" >>"$rows"
        return
    fi
    "$python" "$top/bench/bench_table.py" "$name" <"$logs/$name.out" >>"$rows"
}

# run_google NAME PROGRAM: a Google Benchmark program; its figures come from its JSON file, since
# the connector code it runs prints console lines of its own.
run_google() {
    local name="$1"
    echo "running $name" >&2
    if ! taskset -c "$cpus" "$2" --benchmark_out="$logs/$name.json" --benchmark_out_format=json \
        >"$logs/$name.out" 2>"$logs/$name.err"; then
        echo "| $name | failed, see $logs/$name.err | |" >>"$rows"
        return
    fi
    "$python" "$top/bench/bench_table.py" "$name" --json "$logs/$name.json" >>"$rows"
}

run_google board_link "$build/bench/board_link_bench"
run_google hub_latency "$build/bench/hub_latency_bench"
run identification "$build/bench/identification_bench"
run send_floor "$build/bench/send_floor" --sockets 1000 --rounds "$moves"
run load_plain "$build/bench/load_client" --scenario moves --clients 1000 --moves "$moves"
run load_deflate "$build/bench/load_client" --scenario moves --clients 1000 --moves "$moves" --deflate
run load_ping "$build/bench/load_client" --scenario ping
run load_idle "$build/bench/load_client" --scenario idle --clients 100 --seconds "$idle"
run e2e_latency "$python" "$top/bench/e2e_latency.py" "$connector" "$boardsim" "$runner" --moves "$moves"
run e2e_idle "$python" "$top/bench/e2e_idle.py" "$connector" "$boardsim" "$runner" --seconds "$idle"
run e2e_board_list "$python" "$top/bench/e2e_board_list.py" "$connector" "$boardsim" "$runner" --requests "$moves"
run message_cost "$python" "$top/bench/e2e_message_cost.py" "$connector" "$boardsim" "$runner"
run read_budget "$python" "$top/bench/e2e_read_budget.py" "$connector" "$boardsim" "$runner"
run editor_reading "$build/bench/editor_reading"
run port_opening "$python" "$top/bench/e2e_port_opening.py" "$connector" "$boardsim" "$runner"
run port_opening_sessions "$python" "$top/bench/e2e_port_opening.py" "$connector" "$boardsim" "$runner" --own-sessions

echo
echo "Figures on $(nproc) cores, pinned to cores $cpus, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| run | figure | value |"
echo "|---|---|---|"
cat "$rows"
