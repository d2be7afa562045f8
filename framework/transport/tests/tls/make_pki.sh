#!/bin/sh
# Writes the test PKI into the directory given as $1: a CA, server and client
# certificates signed by it, a self-signed server, an RSA server, a revoked
# client with the CA's revocation lists, and a second CA.
set -eu
cd "$1"
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ext() { printf '%s\n' "$@" > ext.cnf; }

ec ca.key
openssl req -x509 -new -key ca.key -subj "/C=US/O=Zul Test/CN=Zul Test CA" -days 3650 -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
ec ca2.key
openssl req -x509 -new -key ca2.key -subj "/CN=Other CA" -days 3650 -out ca2.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

sign() { # name subject extensions... (signed by CA)
  name=$1; subj=$2; shift 2
  openssl req -new -key "$name.key" -subj "$subj" -out "$name.csr" 2>/dev/null
  ext "$@"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" -days 365 \
    -extfile ext.cnf -out "$name.pem" 2>/dev/null
}
ec server.key
sign server "/CN=localhost" "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" "extendedKeyUsage=serverAuth"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
sign rsa "/CN=localhost" "subjectAltName=DNS:localhost,IP:127.0.0.1" "extendedKeyUsage=serverAuth"
ec client.key
sign client "/CN=client one" "extendedKeyUsage=clientAuth"
ec revoked.key
sign revoked "/CN=client revoked" "extendedKeyUsage=clientAuth"
ec self.key
openssl req -x509 -new -key self.key -subj "/CN=localhost" -days 365 -out self.pem \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
ec selfclient.key
openssl req -x509 -new -key selfclient.key -subj "/CN=self client" -days 365 -out selfclient.pem 2>/dev/null
# The same server certificates with their keys in PKCS#8 (openssl writes PKCS#8 already).

printf 'crl_next_update = 30\ncrl_number = 1\n' > crl.tmpl
certtool --generate-crl --load-ca-privkey ca.key --load-ca-certificate ca.pem --load-certificate revoked.pem \
  --template crl.tmpl --outfile crl_revoked.pem >/dev/null 2>&1
printf 'crl_next_update = 30\ncrl_number = 2\n' > crl.tmpl
certtool --generate-crl --load-ca-privkey ca.key --load-ca-certificate ca.pem --template crl.tmpl \
  --outfile crl_empty.pem >/dev/null 2>&1
# A list from the second CA: it covers nothing the first CA issued.
certtool --generate-crl --load-ca-privkey ca2.key --load-ca-certificate ca2.pem --template crl.tmpl \
  --outfile crl_other.pem >/dev/null 2>&1
cat revoked.pem self.pem > revoked_and_self.pem
cat selfclient.pem revoked.pem > selfclient_and_revoked.pem

# Server certificates the certificate check refuses for one reason each, all
# with the server's key and signed by the CA: out of their validity period,
# for another name, and signed with SHA-1.
bad() { # name hash template-lines...
  name=$1; hash=$2; shift 2
  printf '%s\n' "$@" > bad.tmpl
  certtool --generate-certificate --hash "$hash" --load-ca-privkey ca.key --load-ca-certificate ca.pem \
    --load-privkey server.key --template bad.tmpl --outfile "$name.pem" >/dev/null 2>&1
}
bad expired SHA256 "cn = localhost" "dns_name = localhost" "tls_www_server" "serial = 101" \
  'activation_date = "2020-01-01 00:00:00"' 'expiration_date = "2021-01-01 00:00:00"'
bad notyet SHA256 "cn = localhost" "dns_name = localhost" "tls_www_server" "serial = 102" \
  'activation_date = "2090-01-01 00:00:00"' 'expiration_date = "2091-01-01 00:00:00"'
bad othername SHA256 "cn = other.example" "dns_name = other.example" "dns_name = www.other.example" \
  "tls_www_server" "serial = 103" "expiration_days = 365"
bad sha1 SHA1 "cn = localhost" "dns_name = localhost" "tls_www_server" "serial = 104" "expiration_days = 365"

# One server-and-client identity per kind of key the signing provider
# handles (and one it leaves to GnuTLS: an RSA key restricted to PSS by its
# algorithm identifier), signed by the CA, for both ends of a handshake.
both="extendedKeyUsage=serverAuth,clientAuth"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out key_p384.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out key_p521.key 2>/dev/null
openssl genpkey -algorithm ED25519 -out key_ed25519.key 2>/dev/null
openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out key_rsapss.key 2>/dev/null
cp rsa.key key_rsa.key
cp server.key key_p256.key
for k in rsa p256 p384 p521 ed25519 rsapss; do
  sign "key_$k" "/CN=localhost" "subjectAltName=DNS:localhost,IP:127.0.0.1" "$both"
done
