#!/usr/bin/env python3
"""Double-precision reference of the stereo fold-down of a 5.1 (mask 0x3F)
decode, for WmaV3FoldDownTest.

    wma_fold_reference.py SIX MATRIX TWO BITS RATE

SIX: the six-channel decode (int32, interleaved); MATRIX: the decoder's
three Q23 rows of six (int32); TWO: the folded stereo delivery (int32,
interleaved). The rows are checked against the 5.1 reduction computed here
(left and right (front + 0.708 centre + 0.178 LFE) / N, surround the backs'
mean); the six channels are mixed by the decoder's rows (64-bit sums, shift
by 23), the surround run through the antisymmetric phase-shift filter
designed here (0.35-rate low-pass convolved with the Hilbert kernel, Hamming
window, 2 g3 / N), the front pair delayed by the filter's half length, the
surround added to the left and taken from the right, and the soft-knee
limiter applied, all in double precision; the result rounded and held to
the bits' range. Prints "max_error E rows_error R samples N peak P
limited L" (L: samples the limiter lowered).
"""

import math
import sys

import numpy as np

N_HALF = 40
G3 = 0.7079457843841379
G15 = 0.1778279410038923


def design(rate, peak):
    n = N_HALF
    m = np.arange(-2 * n, 2 * n + 1, dtype=np.float64)
    p = np.empty_like(m)
    nz = m != 0
    p[nz] = np.sin(0.7 * math.pi * m[nz]) / (0.7 * math.pi * m[nz]) / math.sqrt(2.0)
    p[~nz] = 0.7071067811865475
    q = np.zeros_like(m)
    q[nz] = (2.0 / math.pi) * np.sin(math.pi * m[nz] / 2.0) ** 2 / m[nz]
    # h[t] = sum over m in [max(t-2n,-2n), min(t+2n,2n)) of P[m] Q[t-m].
    h = np.zeros(2 * n + 1)
    for t in range(-n, n + 1):
        total = 0.0
        for mm in range(max(t - 2 * n, -2 * n), min(t + 2 * n, 2 * n)):
            total += p[mm + 2 * n] * q[t - mm + 2 * n]
        h[t + n] = total * (0.54 + 0.46 * math.cos(2.0 * math.pi * t / (2 * n + 1)))
    a_sum = float(np.sum(np.abs(h)))
    # 5.1 into 5.1: the identity, so every layout sum is 1.
    fs = cs = ss = ls = 1.0
    big_n = fs + G3 * cs + G3 * ss + G15 * ls
    big_b = fs + G3 * cs + 2 * G3 * ss * a_sum + G15 * ls
    h *= 2 * G3 / big_n
    limiter = {
        "limit": peak - 10.0,
        "knee": 0.92 * peak,
        "knee_end": max(peak, 1.0 + peak * big_b / 0.999 / big_n),
        "attack": 1.0 - math.exp(-2.2 / (0.1 * rate)),
        "release": 1.0 - math.exp(-2.2 / (0.5 * rate)),
    }
    limiter["curve"] = (limiter["knee"] - limiter["limit"]) / (limiter["knee"] - limiter["knee_end"]) ** 2
    rows = np.array([[1, 0, G3, G15, 0, 0], [0, 1, G3, G15, 0, 0], [0, 0, 0, 0, 0.5, 0.5]], dtype=np.float64)
    rows[:2] /= big_n
    return h, limiter, rows


def main():
    six_path, matrix_path, two_path, bits, rate = sys.argv[1:6]
    bits, rate = int(bits), int(rate)
    peak = float(2 ** (bits - 1) - 1)
    six = np.fromfile(six_path, dtype=np.int32).astype(np.int64).reshape(-1, 6)
    matrix = np.fromfile(matrix_path, dtype=np.int32).astype(np.int64).reshape(3, 6)
    two = np.fromfile(two_path, dtype=np.int32).astype(np.int64).reshape(-1, 2)
    h, lim, rows = design(rate, peak)
    rows_error = float(np.max(np.abs(matrix / 2.0 ** 23 - rows)))

    mixed = (six @ matrix.T) >> 23  # the decoder's in-place Q23 mix
    left, right, surround = (mixed[:, k].astype(np.float64) for k in range(3))
    n = N_HALF
    # The antisymmetric run: y[i] = sum_{j<n} h[n-j] (x[i+j] - x[i+2n-j]),
    # x the input after 2n zeros: the filter delayed by n.
    x = np.concatenate([np.zeros(2 * n), surround])
    count = len(surround)
    s = np.zeros(count)
    for j in range(n):
        s += h[2 * n - j] * (x[j:j + count] - x[2 * n - j:2 * n - j + count])
    delayed_l = np.concatenate([np.zeros(n), left])[:count]
    delayed_r = np.concatenate([np.zeros(n), right])[:count]
    out_l = delayed_l + s
    out_r = delayed_r - s
    gain = 1.0
    limited = 0
    for i in range(count):
        l, r = out_l[i], out_r[i]
        m = max(abs(l), abs(r))
        if m >= lim["knee"]:
            target = (lim["limit"] + lim["curve"] * (m - lim["knee_end"]) ** 2) / m
        else:
            target = 1.0
            if target == gain or abs(target - gain) < 0.01:
                out_l[i], out_r[i] = l * target, r * target
                continue
        if target <= gain:
            gain = lim["attack"] * target + (1 - lim["attack"]) * gain
        else:
            gain = lim["release"] * target + (1 - lim["release"]) * gain
        if m * gain > lim["limit"]:
            gain = lim["limit"] / m
        if gain < 1.0:
            limited += 1
        out_l[i], out_r[i] = l * gain, r * gain
    expected = np.stack([out_l, out_r], axis=1)
    expected = np.clip(np.rint(expected), -peak - 1, peak)
    if expected.shape != two.shape:
        print("shape %s expected, %s delivered" % (expected.shape, two.shape))
        return 1
    error = float(np.max(np.abs(expected - two))) if two.size else -1.0
    print("max_error %g rows_error %g samples %d peak %g limited %d" % (
        error, rows_error, two.size, float(np.max(np.abs(two))) if two.size else 0.0, limited))
    return 0


if __name__ == "__main__":
    sys.exit(main())
