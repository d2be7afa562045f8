"""Model of the P-256 point kernels: the formulas' field operations on
Montgomery-form values (every value fully reduced, so each operation has
one result), printing cases and their exact expected words.

Each output line: op, then the inputs and the expected output, each a point
given as ':'-joined 64-hex-digit field elements (big-endian numbers)."""
import random
import sys

p = 2**256 - 2**224 + 2**192 + 2**96 - 1
n = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551
b_coef = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b
G = (0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
     0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5)
R = 2**256 % p
Rinv = pow(2**256, -1, p)


def mul(a, b): return a * b * Rinv % p
def sqr(a): return mul(a, a)
def add(a, b): return (a + b) % p
def sub(a, b): return (a - b) % p
def dbl(a): return 2 * a % p
def half(a): return a * pow(2, -1, p) % p


def affine_add(P, Q):
    if P is None: return Q
    if Q is None: return P
    if P[0] == Q[0]:
        if (P[1] + Q[1]) % p == 0: return None
        lam = 3 * (P[0] ** 2 - 1) * pow(2 * P[1], -1, p) % p
    else:
        lam = (Q[1] - P[1]) * pow(Q[0] - P[0], -1, p) % p
    x = (lam * lam - P[0] - Q[0]) % p
    return (x, (lam * (P[0] - x) - P[1]) % p)


def affine_mul(k, P):
    Q = None
    while k:
        if k & 1: Q = affine_add(Q, P)
        P = affine_add(P, P)
        k >>= 1
    return Q


def jac_mont(A, z):
    """Affine point to Montgomery-form Jacobian coordinates with the given z."""
    x, y = A
    return [x * z * z % p * R % p, y * z ** 3 % p * R % p, z * R % p]


def point_double(P):
    x, y, z = P
    S = dbl(y); Zsqr = sqr(z); S = sqr(S)
    rz = dbl(mul(z, y))
    M = add(x, Zsqr); Zsqr = sub(x, Zsqr)
    ry = half(sqr(S))
    M = mul(M, Zsqr); M = add(M, dbl(M))
    S = mul(S, x); tmp0 = dbl(S)
    rx = sub(sqr(M), tmp0)
    S = mul(sub(S, rx), M)
    ry = sub(S, ry)
    return [rx, ry, rz]


def point_add(A, B):
    x1, y1, z1 = A; x2, y2, z2 = B
    inf1, inf2 = z1 == 0, z2 == 0
    Z2sqr = sqr(z2); Z1sqr = sqr(z1)
    S1 = mul(mul(Z2sqr, z2), y1); S2 = mul(mul(Z1sqr, z1), y2)
    Rr = sub(S2, S1)
    U1 = mul(x1, Z2sqr); U2 = mul(x2, Z1sqr); H = sub(U2, U1)
    if H == 0 and not inf1 and not inf2:
        return point_double(A) if Rr == 0 else [0, 0, 0]
    Rsqr = sqr(Rr); rz = mul(mul(H, z1), z2); Hsqr = sqr(H)
    Hcub = mul(Hsqr, H); U2 = mul(U1, Hsqr)
    rx = sub(sub(Rsqr, dbl(U2)), Hcub)
    ry = sub(mul(Rr, sub(U2, rx)), mul(S1, Hcub))
    out = [rx, ry, rz]
    if inf1: out = [x2, y2, z2]
    if inf2: out = [x1, y1, z1]
    return out


def point_add_affine(A, B):
    x1, y1, z1 = A; x2, y2 = B
    inf1, inf2 = z1 == 0, x2 == 0 and y2 == 0
    Z1sqr = sqr(z1); U2 = mul(x2, Z1sqr); H = sub(U2, x1)
    Z1sqr = mul(Z1sqr, z1); rz = mul(H, z1)
    S2 = mul(y2, Z1sqr); Rr = sub(S2, y1)
    Hsqr = sqr(H); Rsqr = sqr(Rr); Hcub = mul(Hsqr, H); U2 = mul(x1, Hsqr)
    rx = sub(sub(Rsqr, dbl(U2)), Hcub)
    ry = sub(mul(Rr, sub(U2, rx)), mul(y1, Hcub))
    out = [rx, ry, rz]
    if inf1: out = [x2, y2, R]
    if inf2: out = [x1, y1, z1]
    return out


def mj_double(P):
    x, y, z = P
    zz = sqr(z); yy = sqr(y); xm = sub(x, zz); xp = add(x, zz)
    m = mul(xm, xp); c = add(y, z); s = mul(x, yy); mm = sqr(m); c = sqr(c)
    e = (12 * s - 9 * mm) % p; c = sub(c, zz); y4 = sqr(yy); z3 = sub(c, yy)
    em = mul(e, m); x3 = (4 * s - e) % p; y3 = (3 * em - 8 * y4) % p
    return [x3, y3, z3]


def mj_add(A, B):
    x1, y1, z1 = A; x2, y2, z2 = B
    z1s = sqr(z1); z2s = sqr(z2); s1 = mul(y1, z2); s2 = mul(z1, y2)
    u2 = mul(x2, z1s); u1 = mul(x1, z2s); s2 = mul(z1s, s2); s1 = mul(z2s, s1)
    h = sub(u2, u1); r = sub(s2, s1); hh = sqr(h); rr = sqr(r)
    u1hh = mul(u1, hh); u2hh = mul(u2, hh); x3 = sub(rr, u1hh); hhh = mul(h, hh)
    zh = mul(z1, h); x3 = sub(x3, u2hh); v = sub(u1hh, x3); s1hhh = mul(s1, hhh)
    z3 = mul(z2, zh); v = mul(r, v); y3 = sub(v, s1hhh)
    if z1 == 0 and z2 != 0: return list(B)
    if z2 == 0 and z1 != 0: return list(A)
    return [x3, y3, z3]


def montjscalarmul(k, P):
    k = k - n if k >= n else k
    P = list(P)
    if k >> 255:
        k = n - k
        P[1] = (-P[1]) % p
    K = ((k + int('8' * 64, 16)) % 2**256) ^ (1 << 255)
    T = [None, P]
    T.append(mj_double(T[1])); T.append(mj_add(T[2], T[1])); T.append(mj_double(T[2]))
    T.append(mj_add(T[4], T[1])); T.append(mj_double(T[3])); T.append(mj_add(T[6], T[1]))
    T.append(mj_double(T[4]))
    sel = lambda i: [0, 0, 0] if i == 0 else list(T[i])
    acc = sel(K >> 252)
    for j in range(248, -1, -4):
        for _ in range(4): acc = mj_double(acc)
        d = ((K >> j) & 15) - 8
        h = sel(abs(d))
        if d < 0: h[1] = (-h[1]) % p
        acc = mj_add(acc, h)
    return acc


def fmt(P): return ':'.join('%064x' % v for v in P)


def main():
    rnd = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 47103)
    rz = lambda: rnd.randrange(1, p)
    pts = [affine_mul(rnd.randrange(1, n), G) for _ in range(12)]
    lines = []
    for A in pts[:6]:
        J = jac_mont(A, rz())
        lines.append(('double', J, point_double(J)))
    inf = [rnd.randrange(p), rnd.randrange(p), 0]
    lines.append(('double', inf, point_double(inf)))
    for A, B in zip(pts[:6], pts[6:]):
        J, K = jac_mont(A, rz()), jac_mont(B, rz())
        lines.append(('add', J, K, point_add(J, K)))
        aff = [A[0] * R % p, A[1] * R % p]
        lines.append(('add_affine', K, aff,
                      point_add_affine(K, aff)))
    A = pts[0]
    J1, J2 = jac_mont(A, rz()), jac_mont(A, rz())
    neg = jac_mont((A[0], (-A[1]) % p), rz())
    inf2 = [rnd.randrange(p), rnd.randrange(p), 0]
    lines.append(('add', J1, J2, point_add(J1, J2)))          # P + P: the double
    lines.append(('add', J1, neg, point_add(J1, neg)))        # P + (-P): zeros
    lines.append(('add', inf, J1, point_add(inf, J1)))        # inf + Q = Q
    lines.append(('add', J1, inf, point_add(J1, inf)))        # P + inf = P
    lines.append(('add', inf, inf2, point_add(inf, inf2)))    # inf + inf = first
    aff = [A[0] * R % p, A[1] * R % p]
    negaff = [A[0] * R % p, (-A[1]) % p * R % p]
    lines.append(('add_affine', J1, aff, point_add_affine(J1, aff)))      # equal: zeros
    lines.append(('add_affine', J1, negaff, point_add_affine(J1, negaff)))  # z = 0
    lines.append(('add_affine', inf, aff, point_add_affine(inf, aff)))    # (x2, y2, one)
    lines.append(('add_affine', J1, [0, 0], point_add_affine(J1, [0, 0])))  # P
    scalars = [0, 1, 2, n - 1, n, n + 1, 2**255 - 1, 2**255, 2**256 - 1, 2**256 - 1 - n]
    scalars += [rnd.randrange(2**256) for _ in range(6)]
    for k in scalars:
        J = jac_mont(pts[1], rz())
        lines.append(('scalarmul', J, [k, 0, 0], montjscalarmul(k, J)))
    lines.append(('scalarmul', inf, [12345, 0, 0], montjscalarmul(12345, inf)))
    for l in lines:
        print(l[0], ' '.join(fmt(v) for v in l[1:]))


if __name__ == '__main__':
    main()
