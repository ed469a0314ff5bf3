#!/usr/bin/env bash
# Builds the release-manifest fuzz target with clang in its own small tree and runs it for a
# bounded time on the seed corpus; what it finds stays under the tree (fuzz_session.sh).
# Usage: run_release_manifest_fuzz.sh <build dir> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath -m "${1:?build dir}")"
seconds="${2:-20}"
command -v clang++ >/dev/null || { echo "clang++ is missing"; exit 1; }
mkdir -p "$build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j2 >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
exec "$here/fuzz_session.sh" "$build/release_manifest_fuzz" "$here/corpus/release_manifest" "$build/session" "$seconds" \
  -rss_limit_mb=1024 -max_len=4096
