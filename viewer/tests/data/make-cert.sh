#!/bin/sh
# make-cert.sh <folder> <name> <common name> [<start> <end>]: a self-signed
# certificate <folder>/<name>.pem (and .der); with start and end
# (YYYYMMDDHHMMSSZ) its validity is exactly that, through "openssl ca".
set -e
dir=$1 name=$2 cn=$3
cd "$dir"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" \
  -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
if [ -z "$4" ]; then
  openssl x509 -req -in "$name.csr" -signkey "$name.key" -days 30 -out "$name.pem" 2>/dev/null
else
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
