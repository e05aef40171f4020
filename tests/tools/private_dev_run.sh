#!/bin/sh
# Runs a command in a private mount namespace whose /dev holds only the basic devices (null zero
# urandom random tty ptmx full, pts, shm) and the given links, so that the command sees simulated
# boards as serial devices and never the machine's own serial ports. Needs root.
#
#   private_dev_run.sh [NAME=TARGET]... -- command [args...]
#   private_dev_run.sh ttyUSB0=/dev/pts/7 ttyUSB1=/dev/pts/8 -- ./quarbit_connector_V1_07
#
# NAME is a path below /dev (no ".."); TARGET is what the link points to. The command's exit
# status is this script's; 2 means bad usage, 125 that the private /dev could not be set up.
set -eu

usage() {
    echo "usage: $0 [NAME=TARGET]... -- command [args...]" >&2
    exit 2
}

seen_separator=no
for arg in "$@"; do
    if [ "$arg" = "--" ]; then
        seen_separator=yes
        break
    fi
    case "$arg" in
        =* | *=) usage ;;
        *..*=* | /*=*) usage ;;
        *=*) ;;
        *) usage ;;
    esac
done
[ "$seen_separator" = yes ] || usage

# The inner shell gets the arguments unchanged, so names and commands keep their spaces.
# shellcheck disable=SC2016
exec unshare -m --propagation private sh -c '
    set -eu
    fail() { echo "private_dev_run: $1" >&2; exit 125; }
    d=$(mktemp -d) || fail "mktemp"
    mount -t tmpfs -o mode=755 tmpfs "$d" || fail "mount tmpfs"
    for n in null zero urandom random tty ptmx full; do
        touch "$d/$n" && mount --bind "/dev/$n" "$d/$n" || fail "bind /dev/$n"
    done
    mkdir "$d/pts" "$d/shm"
    mount --bind /dev/pts "$d/pts" || fail "bind /dev/pts"
    mount --bind /dev/shm "$d/shm" || fail "bind /dev/shm"
    while [ "$1" != "--" ]; do
        name=${1%%=*}
        target=${1#*=}
        mkdir -p "$(dirname "$d/$name")"
        ln -s "$target" "$d/$name" || fail "link $name"
        shift
    done
    shift
    [ $# -gt 0 ] || fail "no command"
    # --move keeps the bind mounts inside; afterwards the temporary directory is empty again.
    mount --move "$d" /dev || fail "mount --move"
    rmdir "$d"
    exec "$@"
' private_dev_run "$@"
