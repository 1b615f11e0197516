#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   0. the source checks: includes follow ARCHITECTURE.md's table, and every
#      C++ file is as clang-format writes it;
#   1. the libFuzzer targets (clang, AddressSanitizer), each for a bounded time;
#   2. the Debian package: a Release build of the program alone, packed by
#      cpack in build-asan/package-release (which the packaging tests check);
#   3. every test (unit, integration, end to end, packaging and the
#      benchmark's smoke run) under AddressSanitizer + UBSan, whose ctest
#      summary ends the output. The tests and the program are compiled 8
#      sources to a unit (QLS_UNITY_TESTS= and QLS_UNITY_SOURCES= for one unit
#      per source, as while editing), the sanitized build with line tables
#      only (-g1: enough for the sanitizers' reports, and quicker to build and link).
# QLS_RELEASE_TESTS=1 also runs every test on the release build first (twice
# the build time, so CI leaves it out). QLS_SKIP_FUZZ=1 leaves out stage 1.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=${QLS_JOBS:-2}
fuzz_seconds=${QLS_FUZZ_SECONDS:-10}

# Each stage's heading says how long the run has taken so far.
stage() { echo "== $* [${SECONDS}s so far]"; }

unity_sources="${QLS_UNITY_SOURCES-8}"

stage "source checks"
bash scripts/check-includes.sh
bash scripts/check-format.sh

if [[ "${QLS_SKIP_FUZZ:-0}" != 1 ]]; then
  stage "fuzzing (${fuzz_seconds}s per target)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQLS_FUZZ=ON -DQLS_BUILD_TESTS=OFF -DQLS_BUILD_BENCH=OFF \
    -DQLS_UNITY_SOURCES="$unity_sources" >/dev/null
  targets=$(cd fuzz && ls *_fuzz.cpp 2>/dev/null | sed 's/\.cpp$//' || true)
  if [[ -n "$targets" ]]; then
    # shellcheck disable=SC2086
    ninja -C build-fuzz -j"$jobs" $targets
    # One fuzzer per core at a time; each reports when it ends, a failing one
    # with the end of its log.
    fuzz_one() {
      local t=$1 seeds=()
      mkdir -p "build-fuzz/corpus/$t"
      [[ -d "fuzz/corpus/$t" ]] && seeds=("fuzz/corpus/$t")
      if "build-fuzz/$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 "build-fuzz/corpus/$t" "${seeds[@]}" 2>"build-fuzz/$t.log"; then
        echo "fuzz $t: $(grep -Eo '#[0-9]+[[:space:]]+DONE.*' "build-fuzz/$t.log" | tail -1)"
      else
        tail -40 "build-fuzz/$t.log"
        return 1
      fi
    }
    running=0 failed=0
    for t in $targets; do
      if ((running >= jobs)); then
        wait -n || failed=1
        running=$((running - 1))
      fi
      fuzz_one "$t" &
      running=$((running + 1))
    done
    while ((running > 0)); do
      wait -n || failed=1
      running=$((running - 1))
    done
    ((failed == 0)) || exit 1
  fi
fi

if [[ "${QLS_RELEASE_TESTS:-0}" == 1 ]]; then
  stage "release build"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C build -j"$jobs"
  ctest --test-dir build -j"$jobs" --output-on-failure
fi

stage "Debian package (Release build of the program)"
bash scripts/build-package.sh build-asan/package-release -DQLS_UNITY_SOURCES="$unity_sources"

stage "every test under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DQLS_SANITIZE=ON -DQLS_UNITY_TESTS="${QLS_UNITY_TESTS-8}" \
  -DQLS_UNITY_SOURCES="$unity_sources" >/dev/null
ninja -C build-asan -j"$jobs"
stage "running the tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/scripts/lsan-suppressions.txt" \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure
