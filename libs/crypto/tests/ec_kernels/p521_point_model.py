"""Model of the P-521 point kernels: the doubling, the scalar
multiplication's addition and its windowed walk, on plainly held values
(every value fully reduced mod p = 2^521 - 1), printing cases and their
exact expected words; each result is also checked against plain affine
arithmetic.

The doubling and the addition are the same formula sequences as the P-384
kernels': their model's functions are used with this curve's p and with
R = 1, which makes its Montgomery products plain products modulo p.

Each output line: op, then the inputs and the expected output, each a point
given as ':'-joined 144-hex-digit field elements (big-endian nine-word
numbers); the scalar of 'scalarmul' is the first element of its own group.
Inputs may be unreduced (below 2^576)."""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import p384_point_model as nist  # noqa: E402

p = 2**521 - 1
n = 0x1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409
b_coef = 0x051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00
G = (0xc6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66,
     0x11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650)
assert (G[1] ** 2 - G[0] ** 3 + 3 * G[0] - b_coef) % p == 0
nist.p, nist.R, nist.Rinv, nist.n = p, 1, 1, n

affine_add, affine_mul = nist.affine_add, nist.affine_mul
double, jadd = nist.double, nist.local_add

B = sum(16 * 32**i for i in range(104))


def neg_y(y): return 0 if y == 0 else p - y


def scalarmul(k, P):
    s = k % n
    P = [v % p for v in P]
    if s >> 520:
        s = n - s
        P[1] = neg_y(P[1])
    T = [None, list(P)]
    for i in range(2, 17):
        T.append(double(T[i // 2]) if i % 2 == 0 else jadd(T[i - 1], T[1]))
    e = s + B
    acc = list(T[1]) if e >> 520 else [0, 0, 0]
    for j in range(103, -1, -1):
        for _ in range(5): acc = double(acc)
        d = ((e >> (5 * j)) & 31) - 16
        h = [0, 0, 0] if d == 0 else list(T[abs(d)])
        if d < 0: h[1] = neg_y(h[1])
        acc = jadd(acc, h)
    return acc


def jac(A, z):
    x, y = A
    return [x * z * z % p, y * z ** 3 % p, z]


def to_affine(J):
    x, y, z = (v % p for v in J)
    if z == 0: return None
    zi = pow(z, -1, p)
    return (x * zi * zi % p, y * zi ** 3 % p)


def fmt(P): return ':'.join('%0144x' % v for v in P)


def main():
    rnd = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 47118)
    rz = lambda: rnd.randrange(1, p)
    pts = [affine_mul(rnd.randrange(1, n), G) for _ in range(12)]
    lines = []
    # Doubling: random representatives, G with z = 1, infinity, all zeros,
    # y = 0.
    for A in pts[:8]:
        J = jac(A, rz())
        D = double(J)
        assert to_affine(D) == affine_add(A, A)
        lines.append(('double', J, D))
    D = double([G[0], G[1], 1])
    assert to_affine(D) == affine_add(G, G)
    lines.append(('double', [G[0], G[1], 1], D))
    inf = [rnd.randrange(p), rnd.randrange(p), 0]
    D = double(inf)
    assert D[2] == 0
    lines.append(('double', inf, D))
    lines.append(('double', [0, 0, 0], double([0, 0, 0])))
    y0 = [rnd.randrange(p), 0, rz()]
    assert double(y0)[2] == 0
    lines.append(('double', y0, double(y0)))
    # The addition, with its infinity, equal and opposite cases.
    for A, Bp in zip(pts[:6], pts[6:]):
        J, K = jac(A, rz()), jac(Bp, rz())
        S = jadd(J, K)
        assert to_affine(S) == affine_add(A, Bp)
        lines.append(('add', J, K, S))
    A = pts[0]
    J1, J2 = jac(A, rz()), jac(A, rz())
    opp = jac((A[0], neg_y(A[1])), rz())
    inf2 = [rnd.randrange(p), rnd.randrange(p), 0]
    for X, Y in [(J1, J2), (J1, opp), (inf, J1), (J1, inf), (inf, inf2)]:
        lines.append(('add', X, Y, jadd(X, Y)))
    assert jadd(J1, J2) == [0, 0, 0]
    o = jadd(J1, opp)
    assert o[2] == 0 and o[0] != 0 and o[1] != 0
    # Scalar multiplication: the edge scalars, both sides of 2^520, 576-bit
    # ones, random; unreduced coordinates (x + p, y + p, z + p).
    scalars = [0, 1, 2, 16, 17, n - 1, n, n + 1, n + 2, 2 * n, 2**520 - 1, 2**520,
               2**520 + 1, 2**521 - 1, 2**576 - 1, (2**576 - 1) // n * n]
    scalars += [rnd.randrange(2**521) for _ in range(3)]
    scalars += [rnd.randrange(2**576) for _ in range(2)]
    for k in scalars:
        J = jac(pts[1], rz())
        M = scalarmul(k, J)
        assert to_affine(M) == affine_mul(k % n, pts[1])
        assert all(v < p for v in M)
        if k % n == 0: assert M == [0, 0, 0]
        lines.append(('scalarmul', J, [k, 0, 0], M))
    J = jac(pts[2], rz())
    U = [J[0] + p, J[1] + p, J[2] + p]
    k = rnd.randrange(n)
    M = scalarmul(k, U)
    assert M == scalarmul(k, J)
    lines.append(('scalarmul', U, [k, 0, 0], M))
    for k in (1, 12345):
        M = scalarmul(k, inf)
        assert M[2] == 0
        lines.append(('scalarmul', inf, [k, 0, 0], M))
    for l in lines:
        print(l[0], ' '.join(fmt(v) for v in l[1:]))


if __name__ == '__main__':
    main()
