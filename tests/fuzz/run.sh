#!/usr/bin/env bash
# Builds the key record decoder's fuzz target with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs it.  Separate
# from the CMake build, which stays on g++.
#
#   tests/fuzz/run.sh [SECONDS]     (default 60)
#
# Needs clang-16 and libclang-rt-16-dev (scripts/install-deps.sh --fuzz).  The
# corpus grows in $FUZZ_DIR (default build-fuzz/); the seeds in
# tests/fuzz/key_info_corpus are only read.  A crash leaves its input in
# $FUZZ_DIR and makes the script fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out=${FUZZ_DIR:-$root/build-fuzz}
"$root/scripts/install-deps.sh" --fuzz
cxx=${FUZZ_CXX:-clang++-16}
mkdir -p "$out/corpus"

# libstdc++ 12 offers std::expected only when the compiler reports C++20
# concepts in full; clang 16 implements them but still reports the older
# value, so the build states it.
"$cxx" -std=c++2b -g -O1 \
  -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/backend/src" -I"$root/lib" \
  "$root/tests/fuzz/key_info_fuzz.cc" \
  "$root/backend/src/keys/key_info.cc" "$root/backend/src/keys/key_time.cc" \
  "$root/lib/base/strings.cc" "$root/lib/base/error.cc" \
  -lfmt -o "$out/key_info_fuzz"

cd "$out"
./key_info_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$root/tests/fuzz/json.dict" -print_final_stats=1 \
  corpus "$root/tests/fuzz/key_info_corpus"
