#!/usr/bin/env bash
# One bounded libFuzzer session that keeps what it finds: the corpus grows in <out>/corpus from
# run to run, and an input that fails is kept in <out>/findings, named in the failure message
# and replayed once, so that the message says whether it reproduces on its own.
# Usage: fuzz_session.sh <fuzz binary> <seed folder> <out folder> <seconds> [libFuzzer options...]
set -euo pipefail
target="$1" seeds="$2" out="$3" seconds="$4"
shift 4
corpus="$out/corpus" findings="$out/findings" log="$out/last-run.log"
mkdir -p "$corpus" "$findings"
# The clang-16 runtime does not find the packaged symbolizer by itself, and a report without it
# names no function or source line.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [ -x "$s" ]; then
      export ASAN_SYMBOLIZER_PATH="$s"
      break
    fi
  done
fi
cp "$seeds"/* "$corpus"/
status=0
"$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$corpus" \
  >"$log" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
  tail -n 12 "$log"
  exit 0
fi
# The sanitizer's report is printed whole: its first lines name the fault.
cat "$log"
found=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
echo
echo "FAILED: $(basename "$target") ended with status $status after the report above"
if [ -z "$found" ] || [ ! -f "$found" ]; then
  echo "no failing input was written (see $log)"
  exit 1
fi
echo "the failing input is kept: $found"
if "$target" "$@" "$found" >"$found.replay.log" 2>&1; then
  echo "replayed alone it passes: the finding depends on more than this input ($found.replay.log)"
else
  echo "replayed alone it fails again ($found.replay.log); to reproduce: $target $found"
fi
exit 1
