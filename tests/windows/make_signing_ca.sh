#!/usr/bin/env bash
# A throw-away code-signing CA for the tests, made once under <dir>:
#   ca.pem          the CA that verifies the signatures
#   signer.p12      the code-signing certificate and key (password in signer.pass)
#   signer.pem, signer.key   the same pair unpacked
#   tsa.pem, tsa.key, tsa.cnf   an RFC 3161 time-stamp authority under the same CA
set -euo pipefail
dir=$1
[ -f "$dir/signer.p12" ] && [ -f "$dir/tsa.cnf" ] && exit 0
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 3650 -sha256 \
  -subj "/CN=Tarvex Test Code Signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
issue() {  # name subject extended-key-usage
  openssl req -newkey rsa:3072 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 3650 \
    -sha256 -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
issue signer "/CN=Tarvex Company Test Signer/O=Tarvex Company" codeSigning
issue tsa "/CN=Tarvex Test Time Stamping" critical,timeStamping
head -c 18 /dev/urandom | base64 > signer.pass
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 \
  -passout file:signer.pass
cat > tsa.cnf <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = .
serial = ./tsa.serial
crypto_device = builtin
signer_cert = ./tsa.pem
signer_key = ./tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
echo 01 > tsa.serial
