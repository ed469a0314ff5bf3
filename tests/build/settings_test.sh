#!/usr/bin/env bash
# A compiled-in setting that does not hold together fails the configure step; good ones pass.
set -u
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
configure() {  # name expected(ok|fail) -D...
  local name="$1" expect="$2"
  shift 2
  if cmake -S "$src" -B "$work/$name" -G Ninja -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=OFF "$@" >"$work/$name.log" 2>&1; then
    got=ok
  else
    got=fail
  fi
  if [ "$got" != "$expect" ]; then
    echo "FAIL: $name: expected $expect, got $got"; tail -5 "$work/$name.log"; fail=1
  else
    echo "ok: $name ($got)"
  fi
}
configure defaults ok
configure http_dashboard fail -DTARVEX_DASHBOARD_URL=http://app.tarvex.example/
configure relative_dashboard fail -DTARVEX_DASHBOARD_URL=app.tarvex.example
configure dashboard_with_path fail -DTARVEX_DASHBOARD_URL=https://app.tarvex.example/login
configure http_endpoint fail -DTARVEX_UPDATE_ENDPOINT=http://tarvex.example/downloads/latest.json
configure endpoint_with_port ok -DTARVEX_UPDATE_ENDPOINT=https://localhost:18444/downloads/latest.json
configure endpoint_other_path fail -DTARVEX_UPDATE_ENDPOINT=https://tarvex.example/releases/latest.json
configure endpoint_with_query fail "-DTARVEX_UPDATE_ENDPOINT=https://tarvex.example/downloads/latest.json?x=1"
configure version_not_semver fail -DTARVEX_PRODUCT_VERSION=1.0
configure version_prerelease fail -DTARVEX_PRODUCT_VERSION=1.0.0-beta
configure short_pubkey fail -DTARVEX_UPDATE_PUBKEY=dW50cnVzdGVk
# 152 base64 characters that decode to something else than a minisign key file
configure garbage_pubkey fail "-DTARVEX_UPDATE_PUBKEY=$(head -c 114 /dev/zero | base64 -w0)"
configure relative_ca fail -DTARVEX_EXTRA_CA_FILE=ca.pem
configure bad_installer_kind fail -DTARVEX_INSTALLER_KIND=exe
configure max_bytes_small ok -DTARVEX_UPDATE_MAX_BYTES=1048576
configure max_bytes_below_1mib fail -DTARVEX_UPDATE_MAX_BYTES=1048575
configure max_bytes_above_4gib fail -DTARVEX_UPDATE_MAX_BYTES=4294967297
configure max_bytes_not_a_number fail -DTARVEX_UPDATE_MAX_BYTES=512MiB
configure max_bytes_negative fail -DTARVEX_UPDATE_MAX_BYTES=-1
configure check_delay_short ok -DTARVEX_UPDATE_CHECK_DELAY_MS=1000
configure check_delay_not_a_number fail -DTARVEX_UPDATE_CHECK_DELAY_MS=15s
# A tree that trusts an extra CA makes no Debian package: the refusal, before anything compiles.
configure extra_ca ok -DTARVEX_EXTRA_CA_FILE=/etc/ssl/certs/ca-certificates.crt
if [ -f "$work/extra_ca/build.ninja" ]; then
  if cmake --build "$work/extra_ca" --target linux-package >"$work/extra_ca.build.log" 2>&1; then
    echo "FAIL: extra_ca: linux-package was made"; fail=1
  elif ! grep -q "would trust that CA wherever it is installed" "$work/extra_ca.build.log" ||
       grep -q "Building CXX" "$work/extra_ca.build.log"; then
    echo "FAIL: extra_ca: not the refusal"; tail -5 "$work/extra_ca.build.log"; fail=1
  else
    echo "ok: extra_ca: linux-package refused"
  fi
fi
exit $fail
