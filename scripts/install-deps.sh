#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the
# emulated device need.  Idempotent; must run as root.
#
# Some of these packages (openssh-server, docker-registry, nginx-light) would
# start system services on all addresses when installed.  The tests and the
# device run their own instances, so services of packages installed here are
# neither started nor enabled; a service that was already installed is left
# as it was.
set -euo pipefail
pkgs=(
  # build
  cmake ninja-build g++ pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev libleveldb-dev libcurl4-openssl-dev libarchive-dev libsnappy-dev libboost-dev nlohmann-json3-dev libfmt-dev
  # the static archives linked into the executable (cmake/Dependencies.cmake)
  libgrpc-dev libabsl-dev libre2-dev libc-ares-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests, benchmarks and the emulated device: real peers
  python3 python3-pytest python3-grpcio python3-pexpect rsync openssh-server openssh-client curl socat buildah docker-registry
  nginx-light openssl wrk iproute2 iptables util-linux time procps inotify-tools
  # browser tests: headless Chromium driven through its WebDriver
  chromium chromium-driver python3-selenium
)
if [ "${1:-}" = "--fuzz" ]; then
  pkgs+=(clang-16 libclang-rt-16-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    # Debian's maintainer scripts start no service while this says 101.
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  trap 'if [ "$own_policy" = 1 ]; then rm -f "$policy"; fi' EXIT
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  if command -v systemctl >/dev/null 2>&1; then
    for p in "${missing[@]}"; do
      case "$p" in
        openssh-server) systemctl disable ssh.service ssh.socket >/dev/null 2>&1 || true ;;
        docker-registry) systemctl disable docker-registry.service >/dev/null 2>&1 || true ;;
        nginx-light) systemctl disable nginx.service >/dev/null 2>&1 || true ;;
      esac
    done
  fi
fi
