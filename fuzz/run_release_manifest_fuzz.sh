#!/usr/bin/env bash
# Builds the release-manifest fuzz target with clang in its own small tree and runs it for a
# bounded time on the seed corpus. Usage: run_release_manifest_fuzz.sh <build dir> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath -m "${1:?build dir}")"
seconds="${2:-20}"
command -v clang++ >/dev/null || { echo "clang++ is missing"; exit 1; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j2 >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$here"/corpus/release_manifest/* "$work"/
cd "$work"
"$build/release_manifest_fuzz" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=4096 \
  -print_final_stats=1 "$work" 2>&1 | tail -n 12
