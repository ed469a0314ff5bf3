#!/usr/bin/env bash
# Builds the bridge argument-decoding fuzz target with clang (the shell on the headless backend,
# instrumented for coverage and the sanitizers) in its own tree and runs it for a bounded time;
# what it finds stays under the tree (fuzz_session.sh).
# Usage: run_bridge_args_fuzz.sh <build dir> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath -m "${1:?build dir}")"
seconds="${2:-20}"
# The shell uses std::source_location, which libstdc++ offers to clang from version 15 on.
command -v clang++-16 >/dev/null || { echo "clang++-16 is missing"; exit 1; }
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
mkdir -p "$build"
cmake -S "$here/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DTARVEX_BACKEND=headless -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=OFF -DTARVEX_BUILD_FUZZ=ON \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j2 --target bridge_args_fuzz >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
cp "$here"/corpus/bridge_args/* "$seeds"/
# One seed per granted command (an empty name picks it by the next byte), with an empty body.
for i in $(seq 0 123); do
  printf '\0\n\'"$(printf %03o "$i")"'{}' > "$seeds/granted_$i"
done
# The shell's services look for the user's folders; they get private ones here.
home="$build/fuzz-home"
mkdir -p "$home/data" "$home/config" "$home/run"
chmod 700 "$home/run"
HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  exec "$here/fuzz_session.sh" "$build/fuzz/bridge_args_fuzz" "$seeds" "$build/session" "$seconds" \
  -dict="$here/bridge_args.dict" -rss_limit_mb=2048 -max_len=4096
