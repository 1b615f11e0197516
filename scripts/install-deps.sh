#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing, benchmarking and the
# bundled tools need. Idempotent: safe to run again on a machine that has them.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git mold
  clang libclang-rt-14-dev
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev
  libyaml-dev libutf8proc-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl curl ca-certificates python3
  tinyproxy rsyslog rsyslog-gnutls rsyslog-relp socat libsystemd-dev clickhouse-server procps util-linux mount
  etcd-server etcd-client iproute2 nftables
  clang-format prometheus lintian systemd dpkg-dev file adduser man-db bsdextrautils tmux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
