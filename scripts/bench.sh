#!/usr/bin/env bash
# The start-up benchmark: `tandrel version` against a bare C++ program that
# prints the same bytes, interleaved in the same run, many runs each; prints
# both medians and the ratio.  Two peers: the bare program as g++ links it
# by default (shared C++ runtime), and the same with the C++ runtime linked
# statically as tandrel has it (the stricter comparison).
#   RUNS=1000 ./scripts/bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
runs=${RUNS:-1000}
for peer in bare_version bare_version_static; do
  "$build/bench/startup_bench" --runs "$runs" --warmup 50 \
    -- "$build/backend/tandrel" version -- "$build/bench/$peer"
  echo
done
