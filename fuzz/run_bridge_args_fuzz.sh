#!/usr/bin/env bash
# Runs the bridge argument-decoding fuzz target of a tree made by build_fuzz_tree.sh for a
# bounded time; what it finds stays under the tree's session/bridge_args (fuzz_session.sh).
# Usage: run_bridge_args_fuzz.sh <build dir> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath -m "${1:?build dir}")"
seconds="${2:-20}"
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
  exec "$here/fuzz_session.sh" "$build/fuzz/bridge_args_fuzz" "$seeds" "$build/session/bridge_args" "$seconds" \
  -dict="$here/bridge_args.dict" -rss_limit_mb=2048 -max_len=4096
