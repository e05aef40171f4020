#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev
  tcl8.6-dev tk8.6-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets python3-wsproto
  xvfb xdotool x11-apps x11-utils imagemagick openbox
  chromium
  util-linux iproute2 procps
  g++-mingw-w64-x86-64 wine64 wine
  clang-14 libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
