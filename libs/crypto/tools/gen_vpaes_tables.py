#!/usr/bin/env python3
"""Writes src/cipher/kernels/vpaes_tables.cc: the nibble tables of the SSSE3
vector-permutation AES. Run from libs/crypto after changing this file.

The kernel inverts in GF(2^8) represented as the tower GF(16)[z]/(z^2 + a z + a)
(GF(16) modulo x^4 + x + 1): a byte holds (h, l) for the element h z + l, whose
norm is a h^2 + a h l + l^2. With j = h ^ l,
    io = j ^ 1/(1/h ^ a/l),   jo = h ^ 1/(1/j ^ a/l)
are the norm divided by (l + a h) and by ((1 + a) l + a h), so the inverse is
u / io + v / jo for two constants u, v: five 16-entry look-ups (one in a/l, four
in 1/n) give io and jo, and one more pair of look-ups maps them to any linear
function of the inverse (the S-box output in a chosen basis, times a MixColumns
multiplier). 1/0 is held as 0x80, "infinity": XOR with a nibble keeps bit 7,
and a byte shuffle turns an index with bit 7 into 0 = 1/infinity.

Every table is derived here from these definitions and the whole S-box and its
inverse are checked by emulating the byte shuffles on all 256 inputs."""


def aes_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11B
        b >>= 1
    return r


def aes_inv(a):
    r = 1
    for _ in range(254):
        r = aes_mul(r, a)
    return r if a else 0


def g16_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x10:
            a ^= 0x13
        b >>= 1
    return r


def g16_inv(a):
    for b in range(1, 16):
        if g16_mul(a, b) == 1:
            return b
    return 0


# The quadratic z^2 + a z + a must have no root in GF(16).
A_CONST = next(a for a in range(1, 16)
               if all(g16_mul(z, z) ^ g16_mul(a, z) ^ a for z in range(16)))


def t_mul(x, y):
    h1, l1, h2, l2 = x >> 4, x & 15, y >> 4, y & 15
    hh = g16_mul(h1, h2)
    hi = g16_mul(A_CONST, hh) ^ g16_mul(h1, l2) ^ g16_mul(l1, h2)
    lo = g16_mul(A_CONST, hh) ^ g16_mul(l1, l2)
    return hi << 4 | lo


def t_pow(x, n):
    r = 0x01
    for _ in range(n):
        r = t_mul(r, x)
    return r


# A root of the AES polynomial x^8 + x^4 + x^3 + x + 1 in the tower gives the
# field isomorphism phi (AES basis to tower basis), linear over GF(2).
ROOT = next(r for r in range(2, 256)
            if t_pow(r, 8) ^ t_pow(r, 4) ^ t_pow(r, 3) ^ r ^ 1 == 0)
PHI = [0] * 256
for b in range(256):
    v = 0
    for i in range(8):
        if b >> i & 1:
            v ^= t_pow(ROOT, i)
    PHI[b] = v
PHI_INV = [0] * 256
for b, v in enumerate(PHI):
    PHI_INV[v] = b
assert sorted(PHI) == list(range(256))
for x in (3, 0x53, 0xCA, 0xFF):
    for y in (7, 0x1B, 0x80):
        assert PHI[aes_mul(x, y)] == t_mul(PHI[x], PHI[y])


def rotl8(x, s):
    return ((x << s) | (x >> (8 - s))) & 0xFF


def affine(y):  # linear part of the S-box affine map
    return y ^ rotl8(y, 1) ^ rotl8(y, 2) ^ rotl8(y, 3) ^ rotl8(y, 4)


AFF_INV = [0] * 256
for y in range(256):
    AFF_INV[affine(y)] = y


def sbox(x):
    return affine(aes_inv(x)) ^ 0x63


INF = 0x80
INV = [INF] + [g16_inv(n) for n in range(1, 16)]
INVA = [INF] + [g16_mul(A_CONST, g16_inv(n)) for n in range(1, 16)]


def shuf(table, idx):
    return 0 if idx & 0x80 else table[idx & 15]


def inv_coords(s):
    h, l = s >> 4, s & 15
    j = h ^ l
    ak = shuf(INVA, l)
    io = shuf(INV, shuf(INV, h) ^ ak) ^ j
    jo = shuf(INV, shuf(INV, j) ^ ak) ^ h
    return io, jo


# The constants u, v of the inverse: u / io + v / jo (1/infinity = 0).
def t_over(c, n):
    return 0 if n & 0x80 else t_mul(c, g16_inv(n))


def find_uv():
    samples = [0x01, 0x10, 0x23, 0x9C, 0xE7, 0x5A]
    for u in range(256):
        for v in range(256):
            if all(t_over(u, io) ^ t_over(v, jo) == t_pow(s, 254)
                   for s in samples for io, jo in [inv_coords(s)]):
                return u, v
    raise SystemExit("no decomposition")


U, V = find_uv()
for s in range(256):
    io, jo = inv_coords(s)
    assert t_over(U, io) ^ t_over(V, jo) == t_pow(s, 254), s


def out_pair(lin):
    """Tables f, g with f[io] ^ g[jo] = lin(inverse in the tower basis)."""
    f = [0] + [lin(t_mul(U, g16_inv(n))) for n in range(1, 16)]
    g = [0] + [lin(t_mul(V, g16_inv(n))) for n in range(1, 16)]
    return f, g


def nibble_pair(lin):
    """Tables lo, hi with lo[b & 15] ^ hi[b >> 4] = lin(b) for a linear map."""
    return [lin(n) for n in range(16)], [lin(n << 4) for n in range(16)]


def psi(b):  # decryption state basis: the tower image of the affine inverse
    return PHI[AFF_INV[b]]


tables = []  # (name, rows)
tables.append(("kInv", [INV, INVA]))
tables.append(("kEncIn", list(nibble_pair(lambda b: PHI[b]))))
tables.append(("kEncMid", list(out_pair(lambda t: PHI[affine(PHI_INV[t])])) +
               list(out_pair(lambda t: PHI[aes_mul(2, affine(PHI_INV[t]))]))))
tables.append(("kEncLast", list(out_pair(lambda t: affine(PHI_INV[t])))))
tables.append(("kDecIn", list(nibble_pair(psi))))
dec_mid = []
for m in (9, 0xD, 0xB, 0xE):
    dec_mid += list(out_pair(lambda t, m=m: psi(aes_mul(m, PHI_INV[t]))))
tables.append(("kDecMid", dec_mid))
tables.append(("kDecLast", list(out_pair(lambda t: PHI_INV[t]))))
ENC_CONST = PHI[0x63]
DEC_CONST = psi(0x63)

# Emulate the kernel's S-box paths on every byte.
T = dict(tables)
for x in range(256):
    s = T["kEncIn"][0][x & 15] ^ T["kEncIn"][1][x >> 4]
    io, jo = inv_coords(s)
    last = shuf(T["kEncLast"][0], io) ^ shuf(T["kEncLast"][1], jo)
    assert last ^ 0x63 == sbox(x)
    mid = shuf(T["kEncMid"][0], io) ^ shuf(T["kEncMid"][1], jo)
    assert mid ^ ENC_CONST == PHI[sbox(x)]
    mid2 = shuf(T["kEncMid"][2], io) ^ shuf(T["kEncMid"][3], jo)
    assert mid2 == PHI[aes_mul(2, sbox(x) ^ 0x63)]
    y = sbox(x)
    w = T["kDecIn"][0][y & 15] ^ T["kDecIn"][1][y >> 4] ^ DEC_CONST
    io, jo = inv_coords(w)
    assert shuf(T["kDecLast"][0], io) ^ shuf(T["kDecLast"][1], jo) == x
    e = shuf(T["kDecMid"][6], io) ^ shuf(T["kDecMid"][7], jo)
    assert e == psi(aes_mul(0xE, x))


def emit(name, rows):
    out = ["alignas(16) const uint8_t %s[%d][16] = {" % (name, len(rows))]
    for r in rows:
        out.append("    {" + ", ".join("0x%02x" % b for b in r) + "},")
    out.append("};")
    return out


lines = ["// Generated by tools/gen_vpaes_tables.py: do not edit.",
         "#include \"cipher/kernels/vpaes_tables.h\"", "",
         "namespace quzlc::vpaes {", ""]
for name, rows in tables:
    lines += emit(name, rows) + [""]
lines += ["}  // namespace quzlc::vpaes", ""]
open("src/cipher/kernels/vpaes_tables.cc", "w").write("\n".join(lines))

hdr = ["// Nibble tables of the SSSE3 vector-permutation AES (generated:",
       "// tools/gen_vpaes_tables.py, which explains the representation).",
       "#pragma once", "", "#include <stdint.h>", "", "namespace quzlc::vpaes {", "",
       "// Each byte of the state in the round's basis XORed with these constants",
       "// (0x%02x encryption, 0x%02x decryption) is the S-box input in the tower basis;"
       % (ENC_CONST, DEC_CONST),
       "// the key schedule folds them into the round keys.",
       "inline constexpr uint8_t kEncConst = 0x%02x;" % ENC_CONST,
       "inline constexpr uint8_t kDecConst = 0x%02x;" % DEC_CONST, "",
       "// 1/n (row 0) and a/n (row 1) in GF(16); 1/0 is 0x80.",
       "extern const uint8_t kInv[2][16];",
       "// AES basis to the encryption state basis: low-nibble and high-nibble rows.",
       "extern const uint8_t kEncIn[2][16];",
       "// Middle rounds: S-box output (rows 0, 1) and twice it (rows 2, 3), indexed",
       "// by the two inverse coordinates, without the affine constant.",
       "extern const uint8_t kEncMid[4][16];",
       "// Last round: S-box output in the AES basis without the affine constant.",
       "extern const uint8_t kEncLast[2][16];",
       "// AES basis to the decryption state basis (inverse affine map).",
       "extern const uint8_t kDecIn[2][16];",
       "// Inverse S-box output times 9, D, B and E in the decryption basis.",
       "extern const uint8_t kDecMid[8][16];",
       "// Last round: inverse S-box output in the AES basis.",
       "extern const uint8_t kDecLast[2][16];", "",
       "}  // namespace quzlc::vpaes", ""]
open("src/cipher/kernels/vpaes_tables.h", "w").write("\n".join(hdr))
print("a = %d, root = 0x%02x, u = 0x%02x, v = 0x%02x, constants 0x%02x 0x%02x"
      % (A_CONST, ROOT, U, V, ENC_CONST, DEC_CONST))
