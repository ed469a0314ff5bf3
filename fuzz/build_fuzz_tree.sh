#!/usr/bin/env bash
# Builds both fuzz targets in one clang tree: the shell on the headless backend, instrumented
# for coverage and the sanitizers throughout. The run_*_fuzz.sh scripts run sessions on it.
# Usage: build_fuzz_tree.sh <build dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath -m "${1:?build dir}")"
# The shell uses std::source_location, which libstdc++ offers to clang from version 15 on.
command -v clang++-16 >/dev/null || { echo "clang++-16 is missing"; exit 1; }
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
mkdir -p "$build"
cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DTARVEX_BACKEND=headless -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=OFF -DTARVEX_BUILD_FUZZ=ON \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j2 --target bridge_args_fuzz release_manifest_fuzz >"$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }
