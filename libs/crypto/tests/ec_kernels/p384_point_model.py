"""Model of the P-384 point kernels: the doubling, the scalar
multiplication's local addition and its windowed walk, step by step on
Montgomery-form values (every value fully reduced, so each operation has one
result; the weak squares and sums only change intermediate words), printing
cases and their exact expected words. Each result is also checked here
against plain affine arithmetic.

Each output line: op, then the inputs and the expected output, each a point
given as ':'-joined 96-hex-digit field elements (big-endian numbers); the
scalar of 'scalarmul' is the first element of its own group."""
import random
import sys

p = 2**384 - 2**128 - 2**96 + 2**32 - 1
n = 0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973
b_coef = 0xb3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef
G = (0xaa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7,
     0x3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f)
R = 2**384 % p
Rinv = pow(2**384, -1, p)
assert (G[1] ** 2 - G[0] ** 3 + 3 * G[0] - b_coef) % p == 0


def mul(a, b): return a * b * Rinv % p
def sqr(a): return mul(a, a)
def add(a, b): return (a + b) % p
def sub(a, b): return (a - b) % p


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


def to_affine(J):
    x, y, z = (v * Rinv % p for v in J)
    if z == 0: return None
    zi = pow(z, -1, p)
    return (x * zi * zi % p, y * zi ** 3 % p)


def double(P):
    x, y, z = P
    zz = sqr(z); yy = sqr(y); xp = add(x, zz); xm = sub(x, zz)
    m = mul(xp, xm); c = add(y, z); mm = sqr(m); s = mul(x, yy); c = sqr(c)
    e = (12 * s - 9 * mm) % p; c = sub(c, zz); y4 = sqr(yy); z3 = sub(c, yy)
    em = mul(e, m); x3 = (4 * s - e) % p; y3 = (3 * em - 8 * y4) % p
    return [x3, y3, z3]


def local_add(A, B):
    x1, y1, z1 = A; x2, y2, z2 = B
    z1s = sqr(z1); z2s = sqr(z2); s1 = mul(y1, z2); s2 = mul(z1, y2)
    u2 = mul(x2, z1s); u1 = mul(x1, z2s); s2 = mul(z1s, s2); s1 = mul(z2s, s1)
    h = sub(u2, u1); r = sub(s2, s1); hh = sqr(h); rr = sqr(r)
    u1hh = mul(u1, hh); u2hh = mul(u2, hh); x3 = sub(rr, u1hh); hhh = sub(u2hh, u1hh)
    zh = mul(z1, h); x3 = sub(x3, u2hh); v = sub(u1hh, x3); s1hhh = mul(s1, hhh)
    z3 = mul(z2, zh); v = mul(r, v); y3 = sub(v, s1hhh)
    # Only the all-zero word pattern is infinity (z = p is finite).
    if z1 == 0 and z2 != 0: return list(B)
    if z2 == 0 and z1 != 0: return list(A)
    return [x3, y3, z3]


C = sum(16 * 32**i for i in range(76))


def scalarmul(k, P):
    k = k - n if k >= n else k
    e = k + C
    T = [None, list(P)]
    for i in range(2, 17):
        T.append(double(T[i // 2]) if i % 2 == 0 else local_add(T[i - 1], T[1]))
    sel = lambda i: [0, 0, 0] if i == 0 else list(T[i])
    acc = sel(e >> 380)
    for j in range(75, -1, -1):
        for _ in range(5): acc = double(acc)
        d = ((e >> (5 * j)) & 31) - 16
        h = sel(abs(d))
        if d < 0: h[1] = (-h[1]) % p
        acc = local_add(acc, h)
    return acc


def fmt(P): return ':'.join('%096x' % v for v in P)


def main():
    rnd = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 47115)
    rz = lambda: rnd.randrange(1, p)
    pts = [affine_mul(rnd.randrange(1, n), G) for _ in range(12)]
    lines = []
    # Doubling: random representatives (about half of them take the weak
    # sum's unreduced path, x + z^2 >= p), G itself, infinity, all zeros.
    weak = 0
    for A in pts[:8] + [G]:
        J = jac_mont(A, rz())
        zz = sqr(J[2])
        weak += J[0] + zz >= p
        D = double(J)
        assert to_affine(D) == affine_add(A, A)
        lines.append(('double', J, D))
    assert weak > 0
    inf = [rnd.randrange(p), rnd.randrange(p), 0]
    D = double(inf)
    assert D[2] == 0
    lines.append(('double', inf, D))
    lines.append(('double', [0, 0, 0], double([0, 0, 0])))
    # The local addition.
    for A, B in zip(pts[:6], pts[6:]):
        J, K = jac_mont(A, rz()), jac_mont(B, rz())
        S = local_add(J, K)
        assert to_affine(S) == affine_add(A, B)
        lines.append(('add', J, K, S))
    A = pts[0]
    J1, J2 = jac_mont(A, rz()), jac_mont(A, rz())
    neg = jac_mont((A[0], (-A[1]) % p), rz())
    inf2 = [rnd.randrange(p), rnd.randrange(p), 0]
    cases = [(J1, J2), (J1, neg), (inf, J1), (J1, inf), (inf, inf2)]
    zp = list(J1); zp[2] = p   # z = p: finite for the selection
    cases += [(zp, J2), (J2, zp)]
    for X, Y in cases:
        lines.append(('add', X, Y, local_add(X, Y)))
    assert local_add(J1, J2) == [0, 0, 0]
    on = local_add(J1, neg)
    assert on[2] == 0 and on[0] != 0 and on[1] != 0
    # Scalar multiplication.
    scalars = [0, 1, 2, 16, n - 1, n, n + 1, n + 2, 2**380, 2**383, 2**384 - 1,
               2**384 - 1 - n]
    scalars += [rnd.randrange(2**384) for _ in range(4)]
    for k in scalars:
        J = jac_mont(pts[1], rz())
        M = scalarmul(k, J)
        assert to_affine(M) == affine_mul(k % n, pts[1])
        if k % n == 0: assert M == [0, 0, 0]
        lines.append(('scalarmul', J, [k, 0, 0], M))
    for k in (1, 12345):
        M = scalarmul(k, inf)
        assert M == [0, 0, 0]
        lines.append(('scalarmul', inf, [k, 0, 0], M))
    for l in lines:
        print(l[0], ' '.join(fmt(v) for v in l[1:]))


if __name__ == '__main__':
    main()
