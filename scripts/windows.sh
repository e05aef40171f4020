#!/usr/bin/env bash
# The Windows stage: cross-builds the connector and its Windows tests with MinGW-w64 into
# build-windows/, checks that the programs import only Windows' own DLLs, and runs the Windows
# tests under Wine. The end-to-end test drives the Linux board simulator, taken from build/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QC_JOBS:-$(nproc)}
build=build-windows
linux_build=build

if [ ! -f "$linux_build/CMakeCache.txt" ]; then
    cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$linux_build" -j "$jobs" --target boardsim_cli

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DQC_LINUX_BOARDSIM="$PWD/$linux_build/tests/boardsim/boardsim_cli"
cmake --build "$build" -j "$jobs"

# A program that needs a DLL of the compiler's runtime (libstdc++, libgcc, libwinpthread) does not
# start on a computer without MinGW: only the system's own DLLs may appear.
allowed='^(KERNEL32|msvcrt|WS2_32|MSWSOCK|SETUPAPI|ADVAPI32|bcrypt)\.dll$'
for exe in "$build"/connector/*.exe "$build"/tests/win/*.exe; do
    imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
    bad=$(grep -viE "$allowed" <<<"$imports" || true)
    if [ -n "$bad" ]; then
        echo "$exe imports DLLs that Windows does not have: $bad" >&2
        exit 1
    fi
done
echo "Imports of $build/connector/quarbit_connector_V1_07.exe:" $(x86_64-w64-mingw32-objdump -p \
    "$build/connector/quarbit_connector_V1_07.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')

export WINEPREFIX="$PWD/$build/wine-prefix" WINEDEBUG=-all DISPLAY=
# A server of this prefix left over from an interrupted run would keep its own network namespace.
wineserver -k >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # Once per build folder; no Mono or Gecko: nothing here needs them.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$build/wineboot.log" 2>&1
    wineserver -w
fi

# Wine's server owns the sockets of its programs, so the server and the tests share one network
# namespace of their own: only its loopback interface, port 1982 free for the end-to-end test.
# The server is kept running for the whole stage and warmed with one short program, so that each
# later start is quick and Wine's background processes do not hold a test's standard error.
unshare -n bash -c '
    set -euo pipefail
    ip link set lo up
    export QC_WINE_OWN_NETNS=1
    trap "wineserver -k >/dev/null 2>&1 || true" EXIT
    wineserver -p >"$1/wineserver.log" 2>&1
    wine cmd /c exit >/dev/null 2>&1 </dev/null
    ctest --test-dir "$1" --output-on-failure -j "$2" --timeout 300
' windows-tests "$build" "$jobs"
