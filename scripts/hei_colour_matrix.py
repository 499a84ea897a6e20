#!/usr/bin/env python3
"""Prints the HEI sensor's colour-matrix table (src/settings/hei_tables.cpp) from its formula.

M(hue, s) = round(64 * (P + (1 + 3s/40) * (A^((hue-5)/5) - P))), P the matrix of thirds, A fitted
to the tuned hue 0 and hue 10 matrices at saturation 0. The seven tuned matrices replace the
formula's values. Plain Python, no packages.
"""
import math

I = [[1.0 if i == j else 0.0 for j in range(3)] for i in range(3)]
P = [[1.0 / 3] * 3 for _ in range(3)]


def mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def lin(a, b, s=1.0):
    return [[a[i][j] + s * b[i][j] for j in range(3)] for i in range(3)]


def scale(a, s):
    return [[v * s for v in row] for row in a]


def inv(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    adj = [[e * i - f * h, c * h - b * i, b * f - c * e],
           [f * g - d * i, a * i - c * g, c * d - a * f],
           [d * h - e * g, b * g - a * h, a * e - b * d]]
    return scale(adj, 1.0 / det)


def sqrtm(m):  # Denman-Beavers iteration
    y, z = m, I
    for _ in range(60):
        y, z = scale(lin(y, inv(z)), 0.5), scale(lin(z, inv(y)), 0.5)
    return y


def logm(m):  # inverse scaling and squaring, then the series of log(1 + x)
    k = 0
    while max(abs(m[i][j] - I[i][j]) for i in range(3) for j in range(3)) > 1e-3:
        m, k = sqrtm(m), k + 1
    x = lin(m, I, -1.0)
    term, result = x, [[0.0] * 3 for _ in range(3)]
    for n in range(1, 40):
        result = lin(result, term, (-1) ** (n + 1) / n)
        term = mul(term, x)
    return scale(result, 2 ** k)


def expm(x):
    term, result = I, I
    for n in range(1, 40):
        term = scale(mul(term, x), 1.0 / n)
        result = lin(result, term)
    return result


def round_half_away(v):
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


TUNED = {
    (5, 0): [[64, 0, 0], [0, 64, 0], [0, 0, 64]],
    (5, 6): [[83, -10, -10], [-10, 83, -10], [-10, -10, 83]],
    (5, 8): [[90, -13, -13], [-13, 90, -13], [-13, -13, 90]],
    (0, 0): [[68, -6, 31], [20, 56, -17], [-23, 14, 51]],
    (0, 8): [[96, -23, 37], [18, 78, -41], [-50, 9, 68]],
    (10, 0): [[48, 11, -26], [-9, 65, 28], [25, -12, 62]],
    (10, 8): [[65, 5, -54], [-27, 91, 32], [27, -32, 86]],
}

A = sqrtm(mul(scale(TUNED[(10, 0)], 1 / 64), inv(scale(TUNED[(0, 0)], 1 / 64))))
LOG_A = logm(A)


def formula(hue, sat):
    h = expm(scale(LOG_A, (hue - 5) / 5.0))
    gain = 1 + 3 * sat / 40
    return [[round_half_away(64 * (P[i][j] + gain * (h[i][j] - P[i][j]))) for j in range(3)]
            for i in range(3)]


if __name__ == "__main__":
    for (hue, sat), tuned in sorted(TUNED.items()):
        got = formula(hue, sat)
        worst = max(abs(got[i][j] - tuned[i][j]) for i in range(3) for j in range(3))
        print(f"// formula at hue {hue}, saturation {sat}: largest difference {worst}")
    for hue in range(11):
        print(f"    // hue {hue}")
        for sat in range(9):
            m = TUNED.get((hue, sat)) or formula(hue, sat)
            values = ", ".join(f"{v:4d}" for row in m for v in row)
            print(f"    {{{values}}},  // saturation {sat}")
