#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the
# emulated device need.  Idempotent; must run as root.
set -euo pipefail
pkgs=(
  # build
  cmake ninja-build g++ pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev libleveldb-dev libsnappy-dev libboost-dev nlohmann-json3-dev libfmt-dev
  # the static archives linked into the executable (cmake/Dependencies.cmake)
  libgrpc-dev libabsl-dev libre2-dev libc-ares-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests and the emulated device: real peers
  python3 python3-pytest python3-grpcio rsync openssh-server openssh-client curl socat buildah docker-registry
  nginx-light iproute2 util-linux time procps
  # benchmarks
  wrk
  # fuzzing
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
