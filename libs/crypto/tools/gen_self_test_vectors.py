#!/usr/bin/python3
"""Writes src/self_test/vectors.inc: the known-answer vectors of the library's
self tests. Inputs are fixed byte patterns; expected outputs come from
independent implementations (Python's hashlib/hmac, the cryptography package
and the CTR-DRBG model of tests/kdf_rand). Run once; the output is committed.

    python3 libs/crypto/tools/gen_self_test_vectors.py > libs/crypto/src/self_test/vectors.inc
"""
import hashlib
import hmac
import importlib.util
import io
import os
import struct
import sys

from cryptography.hazmat.primitives import keywrap
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))


def load_drbg_model():
    path = os.path.join(HERE, '..', 'tests', 'kdf_rand', 'ctr_drbg_model.py')
    spec = importlib.util.spec_from_file_location('ctr_drbg_model', path)
    mod = importlib.util.module_from_spec(spec)
    saved, sys.stdin = sys.stdin, io.StringIO('')
    try:
        spec.loader.exec_module(mod)
    finally:
        sys.stdin = saved
    return mod


def pattern(n, start):
    return bytes((start + 7 * i) & 0xff for i in range(n))


out = []


def emit(name, data):
    out.append('constexpr uint8_t %s[%d] = {' % (name, len(data)))
    for i in range(0, len(data), 16):
        out.append('    ' + ', '.join('0x%02x' % b for b in data[i:i + 16]) + ',')
    out.append('};')


def aes_cbc(key, data, enc):
    c = Cipher(algorithms.AES(key), modes.CBC(b'\0' * 16))
    x = c.encryptor() if enc else c.decryptor()
    return x.update(data) + x.finalize()


def hmac_sha256(k, m):
    return hmac.new(k, m, hashlib.sha256).digest()


def hkdf_extract(salt, ikm):
    return hmac_sha256(salt, ikm)


def hkdf_expand(prk, info, n):
    t, okm, i = b'', b'', 1
    while len(okm) < n:
        t = hmac_sha256(prk, t + info + bytes([i]))
        okm += t
        i += 1
    return okm[:n]


def p_sha256(secret, seed, n):
    a, res = seed, b''
    while len(res) < n:
        a = hmac_sha256(secret, a)
        res += hmac_sha256(secret, a + seed)
    return res[:n]


# AES-CBC
k = pattern(16, 0x10)
pt = pattern(32, 0x20)
emit('kAesKey', k)
emit('kAesCbcPlaintext', pt)
emit('kAesCbcEncryptExpected', aes_cbc(k, pt, True))
ct = pattern(32, 0x30)
emit('kAesCbcCiphertext', ct)
emit('kAesCbcDecryptExpected', aes_cbc(k, ct, False))
# AES-GCM
gcm = AESGCM(k)
emit('kAesGcmSealExpected', gcm.encrypt(b'\0' * 12, pt, None))
gcm_pt = pattern(32, 0x40)
emit('kAesGcmOpenInput', gcm.encrypt(b'\0' * 12, gcm_pt, None))
emit('kAesGcmOpenExpected', gcm_pt)
# AES-KWP
kwp_key1 = pattern(16, 0x50)
kwp_plain = pattern(32, 0x60)
emit('kAesKwpUnwrapKey', kwp_key1)
emit('kAesKwpUnwrapInput', keywrap.aes_key_wrap_with_padding(kwp_key1, kwp_plain))
emit('kAesKwpUnwrapExpected', kwp_plain)
kwp_key2 = pattern(16, 0x70)
kwp_in = pattern(32, 0x80)
emit('kAesKwpWrapKey', kwp_key2)
emit('kAesKwpWrapInput', kwp_in)
emit('kAesKwpWrapExpected', keywrap.aes_key_wrap_with_padding(kwp_key2, kwp_in))
# Hashes
hin = pattern(16, 0x90)
emit('kHashInput', hin)
emit('kSha1Expected', hashlib.sha1(hin).digest())
emit('kSha256Expected', hashlib.sha256(hin).digest())
emit('kSha512Expected', hashlib.sha512(hin).digest())
emit('kSha3_256Expected', hashlib.sha3_256(hin).digest())
emit('kHmacSha256Expected', hmac_sha256(hin, hin))
# HKDF
ikm, salt, info = pattern(32, 0xa0), pattern(13, 0xb0), pattern(10, 0xc0)
emit('kHkdfKey', ikm)
emit('kHkdfSalt', salt)
emit('kHkdfInfo', info)
emit('kHkdfExpected', hkdf_expand(hkdf_extract(salt, ikm), info, 42))
# CTR-DRBG
drbg = load_drbg_model()
ent, pers, add = pattern(48, 0xd0), pattern(18, 0xe0), pattern(16, 0xf0)
dkey, dv = drbg.instantiate(ent, pers)
dkey, dv, out1 = drbg.generate(dkey, dv, 64, add)
ent2 = pattern(48, 0x05)
dkey, dv = drbg.reseed(dkey, dv, ent2, add)
dkey, dv, out2 = drbg.generate(dkey, dv, 64, add)
emit('kDrbgEntropy', ent)
emit('kDrbgPersonalization', pers)
emit('kDrbgAdditional', add)
emit('kDrbgExpected', out1)
emit('kDrbgReseedEntropy', ent2)
emit('kDrbgReseedExpected', out2)
# TLS 1.2 PRF
tls_secret, seed1, seed2 = pattern(32, 0x15), pattern(16, 0x25), pattern(16, 0x35)
label = b'master secret!!'
assert len(label) == 15
emit('kTlsSecret', tls_secret)
emit('kTlsSeed1', seed1)
emit('kTlsSeed2', seed2)
emit('kTlsExpected', p_sha256(tls_secret, label + seed1 + seed2, 32))
# TLS 1.3 expand label
t13_secret, t13_salt, t13_hash = pattern(32, 0x45), pattern(16, 0x55), pattern(32, 0x65)
t13_label = b'c e traffic'
assert len(t13_label) == 11
prk = hkdf_extract(t13_salt, t13_secret)
full = b'tls13 ' + t13_label
hkdf_label = struct.pack('>H', 32) + bytes([len(full)]) + full + bytes([32]) + t13_hash
emit('kTls13Secret', t13_secret)
emit('kTls13Salt', t13_salt)
emit('kTls13Hash', t13_hash)
emit('kTls13Expected', hkdf_expand(prk, hkdf_label, 32))
# PBKDF2
pw = b'passwordPASSWORDpa'
ps = b'saltSALTsaltSALTsaltSALTsaltSALTsalt'
assert len(pw) == 18 and len(ps) == 36
emit('kPbkdf2Expected', hashlib.pbkdf2_hmac('sha256', pw, ps, 2, 25))
# SSKDF (one-step, digest): H(counter || Z || info)
z, sinfo = pattern(51, 0x75), pattern(32, 0x85)
sk = b''
i = 1
while len(sk) < 256:
    sk += hashlib.sha256(struct.pack('>I', i) + z + sinfo).digest()
    i += 1
emit('kSskdfSecret', z)
emit('kSskdfInfo', sinfo)
emit('kSskdfExpected', sk[:256])
# KBKDF counter mode, HMAC-SHA-256: HMAC(K, counter || info)
ks, kinfo = pattern(32, 0x95), pattern(60, 0xa5)
emit('kKbkdfSecret', ks)
emit('kKbkdfInfo', kinfo)
emit('kKbkdfExpected', hmac_sha256(ks, struct.pack('>I', 1) + kinfo)[:16])
# Ed25519
seed = pattern(32, 0xb5)
priv = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
emsg = pattern(32, 0xc5)
emit('kEd25519PrivateKey', seed + pub)
emit('kEd25519SignMessage', emsg)
emit('kEd25519SignExpected', priv.sign(emsg))
vmsg = pattern(32, 0xd5)
emit('kEd25519VerifyMessage', vmsg)
emit('kEd25519VerifySignature', priv.sign(vmsg))
emit('kEd25519PublicKey', pub)

print('// Generated by libs/crypto/tools/gen_self_test_vectors.py: do not edit.')
print('\n'.join(out))
