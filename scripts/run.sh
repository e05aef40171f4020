#!/usr/bin/env bash
# Installs what is needed, builds the connector and runs it in the current working directory
# (where it reads Options.json).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j "$(nproc)" --target quarbit_connector_V1_07
exec "$top/build/connector/quarbit_connector_V1_07"
