#!/usr/bin/env bash
# The main job: install what is needed, build the bridge and the device's
# tools, and run the emulated device until Ctrl-C; it prints a guide of
# commands to try.  Must run as root.  Options go to the device:
#   ./scripts/device.sh [--ssh-port N] [--rsync-port N] [--http-port N]
#                       [--registry-port N] [--isolated]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target tandrel tandrel-emulator tandrel-ssh-entry tandrelctl
exec /usr/bin/python3 "$root/tools/device/tandrel_device.py" --build-dir "$build" "$@"
