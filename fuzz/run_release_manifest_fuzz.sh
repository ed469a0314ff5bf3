#!/usr/bin/env bash
# Runs the release-manifest fuzz target of a tree made by build_fuzz_tree.sh for a bounded time
# on the seed corpus; what it finds stays under the tree's session/release_manifest
# (fuzz_session.sh).
# Usage: run_release_manifest_fuzz.sh <build dir> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath -m "${1:?build dir}")"
seconds="${2:-20}"
exec "$here/fuzz_session.sh" "$build/fuzz/release_manifest_fuzz" "$here/corpus/release_manifest" \
  "$build/session/release_manifest" "$seconds" -rss_limit_mb=1024 -max_len=4096
