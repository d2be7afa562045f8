# A tiny model of SP 800-90A CTR_DRBG (AES-256, no derivation function,
# 32-bit counter field), written from the standard's pseudocode, used as an
# independent oracle. Each input line: entropy pers reseed_entropy reseed_add
# add1 add2 out_len (hex, '-' for empty); the reply: the second generate's
# output, as the CAVP tests report it.
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SEEDLEN = 48


def aes(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def inc(v):
    ctr = (int.from_bytes(v[12:], 'big') + 1) & 0xffffffff
    return v[:12] + ctr.to_bytes(4, 'big')


def update(data, key, v):
    temp = b''
    while len(temp) < SEEDLEN:
        v = inc(v)
        temp += aes(key, v)
    data = data.ljust(SEEDLEN, b'\0')
    temp = bytes(a ^ b for a, b in zip(temp, data))
    return temp[:32], temp[32:]


def instantiate(entropy, pers):
    seed = bytes(a ^ b for a, b in zip(entropy, pers.ljust(SEEDLEN, b'\0')))
    return update(seed, b'\0' * 32, b'\0' * 16)


def reseed(key, v, entropy, add):
    seed = bytes(a ^ b for a, b in zip(entropy, add.ljust(SEEDLEN, b'\0')))
    return update(seed, key, v)


def generate(key, v, n, add):
    if add:
        key, v = update(add, key, v)
    out = b''
    while len(out) < n:
        v = inc(v)
        out += aes(key, v)
    key, v = update(add, key, v)
    return key, v, out[:n]


def h(s):
    return b'' if s == '-' else bytes.fromhex(s)


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    entropy, pers, r_entropy, r_add, add1, add2 = map(h, f[:6])
    n = int(f[6])
    key, v = instantiate(entropy, pers)
    key, v = reseed(key, v, r_entropy, r_add)
    key, v, _ = generate(key, v, n, add1)
    key, v, out = generate(key, v, n, add2)
    print(out.hex())
