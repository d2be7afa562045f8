#!/usr/bin/env python3
"""Writes the constant tables of the elliptic-curve code.

  src/ec/curves.inc      the ten built-in curves (p, a, b, generator, order
                         as big-endian bytes; NID, name, OID content bytes)
  src/ec/p256_table.inc  the P-256 generator comb: 13 subtables of 16 affine
                         points, entry i of subtable j = (2i + 1) 2^(20 j) G,
                         x then y, four 64-bit words each in Montgomery form
                         (R = 2^256)
  src/ec/p384_table.inc  the P-384 generator comb: 20 subtables of 16 affine
                         points (the same rule), six words each in Montgomery
                         form (R = 2^384)
  src/ec/p521_table.inc  the P-521 generator comb: 27 subtables of 16 affine
                         points (the same rule), nine words each, plain
  src/ec/p224_table.inc  the two P-224 generator tables of 16 points in the
                         56-bit limb form (X, Y, Z with Z = 1; entry 0 is all
                         zero): table 0 entry b = (b0 + b1 2^56 + b2 2^112 +
                         b3 2^168) G, table 1 entry b = 2^28 times that

The curve constants are those of FIPS 186-4, SEC 2 and RFC 5639. Run from
libs/crypto; with --check, compares instead of writing (exit status 1 on a
difference)."""
import sys

CURVES = {
    'P224': dict(p=0xffffffffffffffffffffffffffffffff000000000000000000000001, a=0xfffffffffffffffffffffffffffffffefffffffffffffffffffffffe, b=0xb4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4,
        gx=0xb70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21, gy=0xbd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34,
        n=0xffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d),
    'P256': dict(p=0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff, a=0xffffffff00000001000000000000000000000000fffffffffffffffffffffffc, b=0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b,
        gx=0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296, gy=0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5,
        n=0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551),
    'P384': dict(p=0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff, a=0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc, b=0xb3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef,
        gx=0xaa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7, gy=0x3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f,
        n=0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973),
    'P521': dict(p=0x1ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff, a=0x1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffc, b=0x51953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00,
        gx=0x00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66, gy=0x011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650,
        n=0x1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409),
    'SECP256K1': dict(p=0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f, a=0x0, b=0x7,
        gx=0x79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798, gy=0x483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8,
        n=0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141),
    'BP224': dict(p=0xd7c134aa264366862a18302575d1d787b09f075797da89f57ec8c0ff, a=0x68a5e62ca9ce6c1c299803a6c1530b514e182ad8b0042a59cad29f43, b=0x2580f63ccfe44138870713b1a92369e33e2135d266dbb372386c400b,
        gx=0x0d9029ad2c7e5cf4340823b2a87dc68c9e4ce3174c1e6efdee12c07d, gy=0x58aa56f772c0726f24c6b89e4ecdac24354b9e99caa3f6d3761402cd,
        n=0xd7c134aa264366862a18302575d0fb98d116bc4b6ddebca3a5a7939f),
    'BP256': dict(p=0xa9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377, a=0x7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9, b=0x26dc5c6ce94a4b44f330b5d9bbd77cbf958416295cf7e1ce6bccdc18ff8c07b6,
        gx=0x8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262, gy=0x547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997,
        n=0xa9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7),
    'BP320': dict(p=0xd35e472036bc4fb7e13c785ed201e065f98fcfa6f6f40def4f92b9ec7893ec28fcd412b1f1b32e27, a=0x3ee30b568fbab0f883ccebd46d3f3bb8a2a73513f5eb79da66190eb085ffa9f492f375a97d860eb4, b=0x520883949dfdbc42d3ad198640688a6fe13f41349554b49acc31dccd884539816f5eb4ac8fb1f1a6,
        gx=0x43bd7e9afb53d8b85289bcc48ee5bfe6f20137d10a087eb6e7871e2a10a599c710af8d0d39e20611, gy=0x14fdd05545ec1cc8ab4093247f77275e0743ffed117182eaa9c77877aaac6ac7d35245d1692e8ee1,
        n=0xd35e472036bc4fb7e13c785ed201e065f98fcfa5b68f12a32d482ec7ee8658e98691555b44c59311),
    'BP384': dict(p=0x8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107ec53, a=0x7bc382c63d8c150c3c72080ace05afa0c2bea28e4fb22787139165efba91f90f8aa5814a503ad4eb04a8c7dd22ce2826, b=0x4a8c7dd22ce28268b39b55416f0447c2fb77de107dcd2a62e880ea53eeb62d57cb4390295dbc9943ab78696fa504c11,
        gx=0x1d1c64f068cf45ffa2a63a81b7c13f6b8847a3e77ef14fe3db7fcafe0cbd10e8e826e03436d646aaef87b2e247d4af1e, gy=0x8abe1d7520f9c2a45cb1eb8e95cfd55262b70b29feec5864e19c054ff99129280e4646217791811142820341263c5315,
        n=0x8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b31f166e6cac0425a7cf3ab6af6b7fc3103b883202e9046565),
    'BP512': dict(p=0xaadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a380e62881ff2f2d82c68528aa6056583a48f3, a=0x7830a3318b603b89e2327145ac234cc594cbdd8d3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7b9e7c1ac4d77fc94ca, b=0x3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7b9e7c1ac4d77fc94cadc083e67984050b75ebae5dd2809bd638016f723,
        gx=0x81aee4bdd82ed9645a21322e9c4c6a9385ed9f70b5d916c1b43b62eef4d0098eff3b1f78e2d0d48d50d1687b93b97d5f7c6d5047406a5e688b352209bcb9f822, gy=0x7dde385d566332ecc0eabfa9cf7822fdf209f70024a57b1aa000c55b881f8111b2dcde494a5f485e5bca4bd88a2763aed1ca2b2fa8f0540678cd1e0f3ad80892,
        n=0xaadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870553e5c414ca92619418661197fac10471db1d381085ddaddb58796829ca90069),
}

# (key, NID, name, OID content bytes)
GROUPS = [
    ("P224", 713, "NIST P-224", "2b81040021"),
    ("P256", 415, "NIST P-256", "2a8648ce3d030107"),
    ("P384", 715, "NIST P-384", "2b81040022"),
    ("P521", 716, "NIST P-521", "2b81040023"),
    ("SECP256K1", 714, "secp256k1", "2b8104000a"),
    ("BP224", 925, "brainpoolP224r1", "2b2403030208010105"),
    ("BP256", 927, "brainpoolP256r1", "2b2403030208010107"),
    ("BP320", 929, "brainpoolP320r1", "2b2403030208010109"),
    ("BP384", 931, "brainpoolP384r1", "2b240303020801010b"),
    ("BP512", 933, "brainpoolP512r1", "2b240303020801010d"),
]


def inv(x, m):
    # Python's own modular inverse (extended Euclid): the same value as
    # x^(m-2) for prime m, about ten times faster on these sizes.
    return pow(x, -1, m)


def add(c, P, Q):
    """Affine addition; None is the point at infinity."""
    p = c["p"]
    if P is None:
        return Q
    if Q is None:
        return P
    if P[0] == Q[0]:
        if (P[1] + Q[1]) % p == 0:
            return None
        lam = (3 * P[0] * P[0] + c["a"]) * inv(2 * P[1], p) % p
    else:
        lam = (Q[1] - P[1]) * inv(Q[0] - P[0], p) % p
    x = (lam * lam - P[0] - Q[0]) % p
    return (x, (lam * (P[0] - x) - P[1]) % p)


def mul(c, k, P):
    R = None
    while k:
        if k & 1:
            R = add(c, R, P)
        P = add(c, P, P)
        k >>= 1
    return R


def check_curve(c):
    p = c["p"]
    G = (c["gx"], c["gy"])
    assert (G[1] ** 2 - G[0] ** 3 - c["a"] * G[0] - c["b"]) % p == 0
    assert mul(c, c["n"], G) is None


def words(v, n):
    return [(v >> (64 * i)) & (2**64 - 1) for i in range(n)]


def byte_len(v):
    return (v.bit_length() + 7) // 8


def c_bytes(v, n):
    b = v.to_bytes(n, "big")
    return ", ".join("0x%02x" % x for x in b)


def curves_inc():
    lines = ["// Generated by tools/make_ec_tables.py: do not edit.",
             "// The built-in curves: p, a, b, the generator and the order as",
             "// big-endian bytes (field length L, order length), with NID, name and",
             "// the content bytes of the curve's object identifier.", ""]
    for key, nid, name, oid in GROUPS:
        c = CURVES[key]
        check_curve(c)
        L = byte_len(c["p"])
        N = byte_len(c["n"])
        ident = key.lower()
        lines.append("const uint8_t kCurve_%s_p[%d] = {%s};" % (ident, L, c_bytes(c["p"], L)))
        lines.append("const uint8_t kCurve_%s_a[%d] = {%s};" % (ident, L, c_bytes(c["a"], L)))
        lines.append("const uint8_t kCurve_%s_b[%d] = {%s};" % (ident, L, c_bytes(c["b"], L)))
        lines.append("const uint8_t kCurve_%s_gx[%d] = {%s};" % (ident, L, c_bytes(c["gx"], L)))
        lines.append("const uint8_t kCurve_%s_gy[%d] = {%s};" % (ident, L, c_bytes(c["gy"], L)))
        lines.append("const uint8_t kCurve_%s_n[%d] = {%s};" % (ident, N, c_bytes(c["n"], N)))
        ob = bytes.fromhex(oid)
        lines.append("const uint8_t kCurve_%s_oid[%d] = {%s};" % (ident, len(ob), ", ".join("0x%02x" % x for x in ob)))
        lines.append("")
    lines.append("#define EC_CURVE_DATA(ident, nid, name, a_minus3) \\")
    lines.append("  {nid, name, kCurve_##ident##_oid, sizeof(kCurve_##ident##_oid), kCurve_##ident##_p, \\")
    lines.append("   kCurve_##ident##_a, kCurve_##ident##_b, kCurve_##ident##_gx, kCurve_##ident##_gy, \\")
    lines.append("   sizeof(kCurve_##ident##_p), kCurve_##ident##_n, sizeof(kCurve_##ident##_n), a_minus3}")
    return "\n".join(lines) + "\n"


def p256_table():
    c = CURVES["P256"]
    p = c["p"]
    R = 2**256
    G = (c["gx"], c["gy"])
    lines = ["// Generated by tools/make_ec_tables.py: do not edit.",
             "// P-256 generator comb: subtable j, entry i = (2i + 1) 2^(20 j) G, affine x",
             "// then y, four words each in Montgomery form.",
             "alignas(64) const uint64_t fiat_p256_g_pre_comp[13 * 16 * 2 * 4] = {"]
    for j in range(13):
        base = mul(c, 2 ** (20 * j), G)
        for i in range(16):
            P = mul(c, 2 * i + 1, base)
            row = words(P[0] * R % p, 4) + words(P[1] * R % p, 4)
            lines.append("    " + ", ".join("0x%016x" % w for w in row) + ",")
    lines.append("};")
    return "\n".join(lines) + "\n"


def p384_table():
    c = CURVES["P384"]
    p = c["p"]
    R = 2**384
    G = (c["gx"], c["gy"])
    lines = ["// Generated by tools/make_ec_tables.py: do not edit.",
             "// P-384 generator comb: subtable j, entry i = (2i + 1) 2^(20 j) G, affine x",
             "// then y, six words each in Montgomery form.",
             "alignas(64) const uint64_t p384_g_pre_comp[20 * 16 * 2 * 6] = {"]
    for j in range(20):
        base = mul(c, 2 ** (20 * j), G)
        for i in range(16):
            P = mul(c, 2 * i + 1, base)
            row = words(P[0] * R % p, 6) + words(P[1] * R % p, 6)
            lines.append("    " + ", ".join("0x%016x" % w for w in row) + ",")
    lines.append("};")
    return "\n".join(lines) + "\n"


def p521_table():
    c = CURVES["P521"]
    G = (c["gx"], c["gy"])
    lines = ["// Generated by tools/make_ec_tables.py: do not edit.",
             "// P-521 generator comb: subtable j, entry i = (2i + 1) 2^(20 j) G, affine x",
             "// then y, nine words each, plain (not Montgomery) form.",
             "alignas(64) const uint64_t p521_g_pre_comp[27 * 16 * 2 * 9] = {"]
    base = G
    for j in range(27):
        # The odd multiples one addition of 2 base apart.
        twice, P = add(c, base, base), base
        for i in range(16):
            row = words(P[0], 9) + words(P[1], 9)
            lines.append("    " + ", ".join("0x%016x" % w for w in row) + ",")
            P = add(c, P, twice)
        base = mul(c, 2 ** 20, base)
    lines.append("};")
    return "\n".join(lines) + "\n"


def limbs56(v):
    return [(v >> (56 * i)) & (2**56 - 1) for i in range(4)]


def p224_table():
    c = CURVES["P224"]
    G = (c["gx"], c["gy"])
    lines = ["// Generated by tools/make_ec_tables.py: do not edit.",
             "// The two P-224 generator tables, 56-bit limbs (X, Y, Z); entry 0 is the",
             "// all-zero point. Table 0 entry b: (b0 + b1 2^56 + b2 2^112 + b3 2^168) G;",
             "// table 1 entry b: 2^28 times table 0 entry b.",
             "const uint64_t g_p224_pre_comp[2][16][3][4] = {"]
    for t in range(2):
        lines.append("    {")
        for b in range(16):
            k = sum(((b >> i) & 1) << (56 * i) for i in range(4)) << (28 * t)
            if k == 0:
                lines.append("        {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},")
                continue
            P = mul(c, k, G)
            coords = [limbs56(P[0]), limbs56(P[1]), limbs56(1)]
            lines.append("        {" + ", ".join("{" + ", ".join("0x%014x" % l for l in co) + "}" for co in coords) + "},")
        lines.append("    },")
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    check = "--check" in sys.argv[1:]
    outputs = {"src/ec/curves.inc": curves_inc(), "src/ec/p256_table.inc": p256_table(),
               "src/ec/p384_table.inc": p384_table(),
               "src/ec/p521_table.inc": p521_table(),
               "src/ec/p224_table.inc": p224_table()}
    status = 0
    for path, text in outputs.items():
        if check:
            with open(path) as f:
                if f.read() != text:
                    print("%s differs from what tools/make_ec_tables.py writes" % path)
                    status = 1
        else:
            with open(path, "w") as f:
                f.write(text)
    sys.exit(status)


if __name__ == "__main__":
    main()
