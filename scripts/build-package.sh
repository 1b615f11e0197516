#!/usr/bin/env bash
# Builds the Debian package: a Release build of the program alone in BUILD_DIR
# (default build-release, kept for the next run), then cpack. Prints the
# package's path. Further arguments go to cmake's configure step.
# Usage: build-package.sh [BUILD_DIR [CMAKE_ARGS...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-release}
shift || true
jobs=${QLS_JOBS:-2}

# Debian's flags: -O2 and the hardening ones (fortified functions, stack
# protector, read-only relocations bound at start); no debug information, as
# the package's program is stripped anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cxxflags=$(sed -E 's/(^| )-g( |$)/ /' <<<"$cxxflags")
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQLS_BUILD_TESTS=OFF -DQLS_BUILD_BENCH=OFF -DQLS_SELF_CONTAINED_INSTALL=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
ninja -C "$build_dir" -j"$jobs" quvela-log-sync qls_packaging_files
(cd "$build_dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$build_dir/cpack.log"; exit 1; }
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$build_dir/cpack.log"
