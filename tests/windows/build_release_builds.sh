#!/usr/bin/env bash
# The installed copy and its update for the upgrade tests: the program at 1.0.0 and at 1.1.0,
# each packaged by the `installers` target, both trusting a release key made here and signed
# with a code-signing certificate made here.
#   build_release_builds.sh <out> <main build folder> <cmake -D arguments...>
# Each version is a build folder of its own beside the main one (the same depth, so the compiler
# cache serves what the main build compiled); only the program and its packages are built.
set -euo pipefail
out=$1 main=$2
shift 2
here=$(cd "$(dirname "$0")/../.." && pwd)
pubkey=$(python3 "$here/demo/update_host.py" --state "$out/key" --print-pubkey | tail -n 1)
# The company's code-signing key, played by a throw-away CA's certificate.
"$here/tests/windows/make_signing_ca.sh" "$out/signing"
for version in 1.0.0 1.1.0; do
  dir="$main-e2e-$version"
  # Configured once (and again for another key): later builds leave re-running CMake to ninja.
  if ! grep -qx "TARVEX_UPDATE_PUBKEY:STRING=$pubkey" "$dir/CMakeCache.txt" 2>/dev/null ||
     ! grep -qx "TARVEX_SIGN_PKCS12:FILEPATH=$out/signing/signer.p12" "$dir/CMakeCache.txt"; then
    cmake -S "$here" -B "$dir" -G Ninja "$@" -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=OFF \
      -DTARVEX_BACKEND=headless -DTARVEX_PRODUCT_VERSION="$version" -DTARVEX_UPDATE_PUBKEY="$pubkey" \
      -DTARVEX_SIGN_PKCS12="$out/signing/signer.p12" -DTARVEX_SIGN_PASSWORD_FILE="$out/signing/signer.pass" >/dev/null
  fi
  cmake --build "$dir" --target installers -j 2
  mkdir -p "$out/$version"
  cp "$dir"/installers/*.exe "$dir"/installers/*.msi "$out/$version/"
done
