#!/usr/bin/env bash
# Builds in release mode and runs the benchmarks: the end-to-end comparison
# with the transfer-only floor, then the formatting micro-benchmarks.
#   bash scripts/bench.sh [--records N] [--repeats N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLS_BUILD_TESTS=OFF >/dev/null
ninja -C build-bench -j"${QLS_JOBS:-2}" quvela-log-sync quvela_api_simulator tcp_line_receiver \
  transfer_baseline qls_bench
python3 bench/e2e_bench.py --build-dir build-bench "$@"
build-bench/bench/qls_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
