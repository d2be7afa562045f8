#!/bin/sh
# make-cert.sh <folder> <name> <common name> [<start> <end>]: a self-signed
# certificate <folder>/<name>.pem (and .der) from "openssl req -x509", valid
# for 30 days; with start and end (YYYYMMDDHHMMSSZ) its validity is exactly
# that, through "openssl ca -selfsign" (req -x509 cannot date it back).
set -e
dir=$1 name=$2 cn=$3
cd "$dir"
if [ -z "$4" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" \
    -out "$name.pem" -subj "/CN=$cn" -days 30 2>/dev/null
else
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" \
    -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
  mkdir -p "$name.ca"
  : > "$name.ca/index.txt"
  echo 01 > "$name.ca/serial"
  cat > "$name.ca/ca.cnf" <<CNF
[ca]
default_ca = here
[here]
dir = $name.ca
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
  openssl ca -batch -config "$name.ca/ca.cnf" -selfsign -keyfile "$name.key" -in "$name.csr" \
    -startdate "$4" -enddate "$5" -out "$name.full" -notext 2>/dev/null
  openssl x509 -in "$name.full" -out "$name.pem"
fi
openssl x509 -in "$name.pem" -outform DER -out "$name.der"
