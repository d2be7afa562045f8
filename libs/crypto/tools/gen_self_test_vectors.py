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
import subprocess
import sys

from cryptography.hazmat.primitives import keywrap
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils
from cryptography.hazmat.primitives import hashes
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


# Ed25519ph (RFC 8032 section 5.1): a small model written from the RFC, as
# the cryptography package offers only the pure variant.
ED_P = 2**255 - 19
ED_L = 2**252 + 27742317777372353535851937790883648493
ED_D = -121665 * pow(121666, ED_P - 2, ED_P) % ED_P


def ed_add(a, b):
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    A = (y1 - x1) * (y2 - x2) % ED_P
    B = (y1 + x1) * (y2 + x2) % ED_P
    C = 2 * t1 * t2 * ED_D % ED_P
    D = 2 * z1 * z2 % ED_P
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % ED_P, G * H % ED_P, F * G % ED_P, E * H % ED_P)


def ed_mul(s, pt):
    q = (0, 1, 1, 0)
    while s:
        if s & 1:
            q = ed_add(q, pt)
        pt = ed_add(pt, pt)
        s >>= 1
    return q


def ed_encode(pt):
    zi = pow(pt[2], ED_P - 2, ED_P)
    x, y = pt[0] * zi % ED_P, pt[1] * zi % ED_P
    return (y | ((x & 1) << 255)).to_bytes(32, 'little')


ED_GY = 4 * pow(5, ED_P - 2, ED_P) % ED_P
ED_GX = 15112221349535400772501151409588531511454012693041857206046113283949847762202
ED_G = (ED_GX, ED_GY, 1, ED_GX * ED_GY % ED_P)


def ed25519ph_sign(seed, msg, ctx):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], 'little')
    a &= (1 << 254) - 8
    a |= 1 << 254
    pub = ed_encode(ed_mul(a, ED_G))
    dom = b'SigEd25519 no Ed25519 collisions' + bytes([1, len(ctx)]) + ctx
    ph = hashlib.sha512(msg).digest()
    r = int.from_bytes(hashlib.sha512(dom + h[32:] + ph).digest(), 'little') % ED_L
    R = ed_encode(ed_mul(r, ED_G))
    k = int.from_bytes(hashlib.sha512(dom + R + pub + ph).digest(), 'little') % ED_L
    return R + ((r + k * a) % ED_L).to_bytes(32, 'little')


assert ed_encode(ed_mul(1, ED_G)) == bytes.fromhex(
    '5866666666666666666666666666666666666666666666666666666666666666')
# RFC 8032 section 7.3 (Ed25519ph, message "abc").
_rfc_seed = bytes.fromhex('833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42')
assert ed25519ph_sign(_rfc_seed, b'abc', b'').hex() == (
    '98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41'
    '31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406')


# P-256 ECDSA with a chosen nonce and point multiplication: a small affine
# model (the cryptography package picks its own nonces); its signatures are
# checked by the package's verifier and its products against its ECDH.
P256_P = 2**256 - 2**224 + 2**192 + 2**96 - 1
P256_N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551
P256_A = P256_P - 3
P256_G = (0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
          0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5)


def p256_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P256_P == 0:
        return None
    if a == b:
        lam = (3 * a[0] * a[0] + P256_A) * pow(2 * a[1], P256_P - 2, P256_P) % P256_P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], P256_P - 2, P256_P) % P256_P
    x = (lam * lam - a[0] - b[0]) % P256_P
    return (x, (lam * (a[0] - x) - a[1]) % P256_P)


def p256_mul(k, pt):
    q = None
    while k:
        if k & 1:
            q = p256_add(q, pt)
        pt = p256_add(pt, pt)
        k >>= 1
    return q


def p256_sign(d, digest, k):
    r = p256_mul(k, P256_G)[0] % P256_N
    e = int.from_bytes(digest, 'big')
    s = pow(k, P256_N - 2, P256_N) * (e + r * d) % P256_N
    return r, s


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
# Ed25519ph with a 32-byte context
phctx, phmsg1, phmsg2 = pattern(32, 0xe5), pattern(32, 0xf5), pattern(32, 0x0a)
emit('kEd25519phContext', phctx)
emit('kEd25519phSignMessage', phmsg1)
emit('kEd25519phSignExpected', ed25519ph_sign(seed, phmsg1, phctx))
emit('kEd25519phVerifyMessage', phmsg2)
emit('kEd25519phVerifySignature', ed25519ph_sign(seed, phmsg2, phctx))
# P-256
ecd = int.from_bytes(pattern(32, 0x1b), 'big') % P256_N
ecpub = p256_mul(ecd, P256_G)
emit('kP256X', ecpub[0].to_bytes(32, 'big'))
emit('kP256Y', ecpub[1].to_bytes(32, 'big'))
emit('kP256D', ecd.to_bytes(32, 'big'))
ecmsg1, ecmsg2 = pattern(32, 0x2b), pattern(32, 0x3b)
eck = int.from_bytes(pattern(32, 0x4b), 'big') % P256_N
emit('kEcdsaSignMessage', ecmsg1)
emit('kEcdsaNonce', eck.to_bytes(32, 'big'))
r1, s1 = p256_sign(ecd, hashlib.sha256(ecmsg1).digest(), eck)
r2, s2 = p256_sign(ecd, hashlib.sha256(ecmsg2).digest(), int.from_bytes(pattern(32, 0x5b), 'big'))
cpub = ec.EllipticCurvePublicNumbers(ecpub[0], ecpub[1], ec.SECP256R1()).public_key()
cpub.verify(utils.encode_dss_signature(r1, s1), ecmsg1, ec.ECDSA(hashes.SHA256()))
cpub.verify(utils.encode_dss_signature(r2, s2), ecmsg2, ec.ECDSA(hashes.SHA256()))
emit('kEcdsaSignExpected', r1.to_bytes(32, 'big') + s1.to_bytes(32, 'big'))
emit('kEcdsaVerifyMessage', ecmsg2)
emit('kEcdsaVerifySignature', r2.to_bytes(32, 'big') + s2.to_bytes(32, 'big'))
zpt = p256_mul(int.from_bytes(pattern(32, 0x6b), 'big'), P256_G)
zscalar = int.from_bytes(pattern(32, 0x7b), 'big') % P256_N
zres = p256_mul(zscalar, zpt)
zpriv = ec.derive_private_key(zscalar, ec.SECP256R1())
zpeer = ec.EllipticCurvePublicNumbers(zpt[0], zpt[1], ec.SECP256R1()).public_key()
assert zpriv.exchange(ec.ECDH(), zpeer) == zres[0].to_bytes(32, 'big')
emit('kZPoint', b'\x04' + zpt[0].to_bytes(32, 'big') + zpt[1].to_bytes(32, 'big'))
emit('kZScalar', zscalar.to_bytes(32, 'big'))
emit('kZExpected', b'\x04' + zres[0].to_bytes(32, 'big') + zres[1].to_bytes(32, 'big'))
# ML-KEM-512: the first two records of the committed independent vectors
# (tests/mlkem, written by @noble/post-quantum).
records, cur = [], {}
with open(os.path.join(HERE, '..', 'tests', 'mlkem', 'mlkem512.txt')) as f:
    for line in f:
        line = line.strip()
        if not line or line.startswith('#'):
            if cur:
                records.append(cur)
                cur = {}
            continue
        k_, v_ = [x.strip() for x in line.split('=', 1)]
        cur[k_] = v_
if cur:
    records.append(cur)
kem1, kem2 = records[0], records[1]
emit('kMlKemSeed1', bytes.fromhex(kem1['seed']))
emit('kMlKemEk1', bytes.fromhex(kem1['ek']))
emit('kMlKemSeed2', bytes.fromhex(kem2['seed']))
emit('kMlKemDk2', bytes.fromhex(kem2['dk']))
emit('kMlKemMessage1', bytes.fromhex(kem1['m']))
emit('kMlKemCt1', bytes.fromhex(kem1['ct']))
emit('kMlKemSs1', bytes.fromhex(kem1['ss']))
emit('kMlKemCt2', bytes.fromhex(kem2['ct']))
emit('kMlKemSs2', bytes.fromhex(kem2['ss']))
emit('kMlKemBadCt2', bytes.fromhex(kem2['bad_ct']))
emit('kMlKemBadSs2', bytes.fromhex(kem2['bad_ss']))
# RSA-2048, e = 65537, PKCS#1 v1.5 over SHA-256 (a fresh key each run)
rkey = rsa.generate_private_key(public_exponent=65537, key_size=2048)
rn = rkey.private_numbers()


def be(x, n):
    return x.to_bytes(n, 'big')


emit('kRsaN', be(rn.public_numbers.n, 256))
emit('kRsaE', be(rn.public_numbers.e, 3))
emit('kRsaD', be(rn.d, 256))
emit('kRsaP', be(rn.p, 128))
emit('kRsaQ', be(rn.q, 128))
emit('kRsaDmp1', be(rn.dmp1, 128))
emit('kRsaDmq1', be(rn.dmq1, 128))
emit('kRsaIqmp', be(rn.iqmp, 128))
rmsg1, rmsg2 = pattern(32, 0x8b), pattern(32, 0x9b)
emit('kRsaSignMessage', rmsg1)
emit('kRsaSignExpected', rkey.sign(rmsg1, padding.PKCS1v15(), hashes.SHA256()))
emit('kRsaVerifyMessage', rmsg2)
emit('kRsaVerifySignature', rkey.sign(rmsg2, padding.PKCS1v15(), hashes.SHA256()))
# Finite-field DH: the RFC 7919 2048-bit group and a fresh 2048-bit group with
# a 224-bit subgroup, both from OpenSSL's parameter generator.
def openssl_params(*args):
    pem = subprocess.run(['openssl', 'genpkey', '-genparam'] + list(args), check=True,
                         capture_output=True).stdout
    text = subprocess.run(['openssl', 'asn1parse'], input=pem, check=True,
                          capture_output=True).stdout.decode()
    return [int(line.rsplit(':', 1)[1], 16) for line in text.splitlines() if 'INTEGER' in line]


ffp, ffg = openssl_params('-algorithm', 'DH', '-pkeyopt', 'group:ffdhe2048')
assert ffg == 2 and ffp.bit_length() == 2048
ffx = int.from_bytes(pattern(32, 0xab), 'big')
ffpeer = pow(ffg, int.from_bytes(pattern(32, 0xbb), 'big'), ffp)
emit('kFfdhPrivate', be(ffx, 32))
emit('kFfdhPeerPublic', be(ffpeer, 256))
emit('kFfdhExpected', be(pow(ffpeer, ffx, ffp), 256))
fbp, fbq, fbg = openssl_params('-algorithm', 'DSA', '-pkeyopt', 'dsa_paramgen_bits:2048',
                               '-pkeyopt', 'dsa_paramgen_q_bits:224')
assert fbp.bit_length() == 2048 and fbq.bit_length() == 224
fbx = int.from_bytes(pattern(28, 0xcb), 'big') % fbq
fbpeer = pow(fbg, int.from_bytes(pattern(28, 0xdb), 'big') % fbq, fbp)
emit('kFfdhFbP', be(fbp, 256))
emit('kFfdhFbQ', be(fbq, 28))
emit('kFfdhFbG', be(fbg, 256))
emit('kFfdhFbPublic', be(pow(fbg, fbx, fbp), 256))
emit('kFfdhFbPrivate', be(fbx, 28))
emit('kFfdhFbPeerPublic', be(fbpeer, 256))
emit('kFfdhFbExpected', be(pow(fbpeer, fbx, fbp), 256))
# ML-DSA-44: the first key of the committed independent vectors
# (tests/mldsa/vectors, @noble/post-quantum): public key and a SHAKE256
# digest of the private key; a randomised signature without context and a
# deterministic one over the empty message.
with open(os.path.join(HERE, '..', 'tests', 'mldsa', 'vectors', 'oracle.txt')) as f:
    dsa = [line.split() for line in f if line.startswith(('key 44 ', 'sig 44 '))]
dkey = dsa[0]
dsigs = [r for r in dsa if r[0] == 'sig' and r[2] == dkey[2]]


def dfield(x):
    return b'' if x == '-' else bytes.fromhex(x)


dsign = next(r for r in dsigs if r[4] == '-' and r[5] != '-')
dver = next(r for r in dsigs if r[3] == '-' and r[4] == '-' and r[5] == '-')
emit('kMlDsaSeed', dfield(dkey[2]))
emit('kMlDsaPublicKey', dfield(dkey[3]))
emit('kMlDsaPrivateKeyDigest', dfield(dkey[4]))
emit('kMlDsaSignMessage', dfield(dsign[3]))
emit('kMlDsaSignRandomness', dfield(dsign[5]))
emit('kMlDsaSignExpected', dfield(dsign[6]))
emit('kMlDsaVerifySignature', dfield(dver[6]))

print('// Generated by libs/crypto/tools/gen_self_test_vectors.py: do not edit.')
print('\n'.join(out))
