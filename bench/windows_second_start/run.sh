#!/usr/bin/env bash
# Second start of the Windows launcher under wine against a Windows program that ends at once,
# under the same wine server, interleaved in one run. Prints the medians and the ratio.
#   bench/windows_second_start/run.sh [runs]      (after scripts/test-windows or a windows-test build)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-15}
build=build/windows-test/src
launcher=$build/tarvex-vision-desktop-headless.exe
[ -x "$launcher" ] || { echo "build the windows-test preset first" >&2; exit 1; }
work=build/bench-windows
mkdir -p "$work"
x86_64-w64-mingw32-gcc-posix -O2 -static -o "$work/exit_at_once.exe" bench/windows_second_start/exit_at_once.c

export WINEPREFIX=$PWD/$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver -k 2>/dev/null || true
mkdir -p "$WINEPREFIX"
wineserver -p
wine cmd /c exit 2>/dev/null
trap 'wineserver -k 2>/dev/null || true' EXIT

# The first instance: the program proper on the headless backend, started through the launcher.
wine "$launcher" >/dev/null 2>&1 &
now() { date +%s.%N; }
for _ in $(seq 300); do  # until a second start hands over (exit 0 within a second)
  if timeout 5 wine "$launcher" >/dev/null 2>&1; then
    t=$(now); timeout 5 wine "$launcher" >/dev/null 2>&1 || true
    awk -v a="$t" -v b="$(now)" 'BEGIN { exit !(b - a < 3) }' && break
  fi
  sleep 0.2
done

second=() baseline=()
for _ in $(seq "$runs"); do
  t=$(now); wine "$launcher" >/dev/null 2>&1; second+=("$(awk -v a="$t" -v b="$(now)" 'BEGIN { print b - a }')")
  t=$(now); wine "$work/exit_at_once.exe" >/dev/null 2>&1; baseline+=("$(awk -v a="$t" -v b="$(now)" 'BEGIN { print b - a }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms=$(median "${second[@]}")
mb=$(median "${baseline[@]}")
awk -v s="$ms" -v b="$mb" -v n="$runs" 'BEGIN {
  printf "second start of the launcher under wine: median %.0f ms (%d runs)\n", s * 1000, n
  printf "program that ends at once under wine:   median %.0f ms\n", b * 1000
  printf "ratio: %.2f\n", s / b }'
