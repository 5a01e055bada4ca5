#!/usr/bin/env bash
# The main job: install what is needed, build, and run the bridge.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${BUILD_DIR:-$root/build}/backend/tandrel" --help
