#!/usr/bin/env bash
# Runs every benchmark of the project and prints one markdown table:
#   | figure | ours | peer | ratio | goal | met |
# each figure measured against its peer in the same run (bench/run_all.py
# says which benchmarks and how their output is read).  As root.
#
#   ./scripts/bench.sh                  moderate sizes, about 10 minutes on 2 cores
#   SIZE=1G ./scripts/bench.sh          the full-size figures (1 GiB transfers)
#   ONLY=startup ./scripts/bench.sh     some of them (name prefixes, comma-separated)
#
# Settings (environment): SIZE (transfer size, default 256M), RUNS (start-up
# runs of each program, default 1000), ROUNDS (rsync rounds, default 3),
# CONNS (concurrent relayed connections, default 1000), STALLED (connections
# stalled in the relay's opening, default 10000), BENCH_TIMEOUT
# (seconds per benchmark, default 3600), BUILD_DIR.  Each benchmark's whole
# output is kept in $BUILD_DIR/bench-results/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" >&2
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} "$root/scripts/build.sh" >&2
exec /usr/bin/python3 "$root/bench/run_all.py" "$@"
