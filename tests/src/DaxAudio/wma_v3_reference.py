#!/usr/bin/env python3
"""Double-precision reconstruction of a version-3 stream from the
description our stream writer gives of it (tools/wma_tables, wma_stream_writer):
the inverse channel transform of each tile's levels, the band gains
10^(dB/20), the DCT-IV scaled by 2/N, and the sine-window overlap-add of
the blocks in their places in the frames.

usage: wma_v3_reference.py DESCRIPTION.json PCM.raw [SHIFT [IN OUT]]
SHIFT k reconstructs at the rate / 2^k (the decoder's reduced
reconstruction): the lower N / 2^k coefficients of each block, at the level
of the full block. IN OUT, the reduced ratio of an output rate below the
stream's: each block's coefficients from 2 floor(floor(N/2) OUT / IN) on are
cleared, and the reconstruction is converted by linear interpolation
(output j between inputs i - 1 and i, i = floor(j IN / OUT), the weight of
input i (j IN mod OUT) / OUT, input -1 being 0).
PCM.raw holds the decoder's output, interleaved little-endian int32. Prints
"max_error E rms_error R samples N peak P"; the comparison starts where the
decoder's first delivered sample lies: half the frame size plus half the
largest first subframe (the start-up samples no earlier block overlaps are
dropped)."""
import json
import sys

import numpy as np


def dct4(x):
    n = len(x)
    j = np.arange(n) + 0.5
    return np.cos(np.pi / n * np.outer(j, j)) @ x


def reconstruct(desc, shift=0, terms=None):
    f = desc["frameSize"] >> shift
    c = desc["channels"]
    length = (desc["frames"] + 2) * f
    out = np.zeros((c, length))
    for tile in desc["tiles"]:
        full = tile["size"]
        n = full >> shift
        base = tile["frame"] * f + f // 2 + (tile["start"] >> shift)
        chans = tile["channels"]
        blocks = np.zeros((len(chans), n))
        if any(tile["coded"]):
            x = np.array(tile["levels"], dtype=float)[:, :n]
            edges = tile["edges"]
            for g in tile["groups"]:
                m = g["members"]
                if g["kind"] == "identity":
                    continue
                on = g["bandOn"]
                for b in range(len(edges) - 1):
                    lo, hi = edges[b], min(edges[b + 1], n)
                    if g["kind"] == "stereo":
                        a, s = x[m[0], lo:hi].copy(), x[m[1], lo:hi].copy()
                        if on[b]:
                            x[m[0], lo:hi], x[m[1], lo:hi] = a - s, a + s
                        else:
                            x[m[0], lo:hi], x[m[1], lo:hi] = a * 362 / 256, s * 362 / 256
                    elif on[b]:
                        x[m, lo:hi] = np.array(g["matrix"]) @ x[m, lo:hi]
            for i in range(len(chans)):
                gains = np.zeros(n)
                for b in range(len(edges) - 1):
                    gains[edges[b]:min(edges[b + 1], n)] = 10.0 ** (tile["db"][i][b] / 20.0)
                coefs = x[i] * gains
                if terms:
                    coefs[2 * ((n // 2) * terms[1] // terms[0]):2 * (n // 2)] = 0
                blocks[i] = dct4(coefs) * 2.0 / full
        for i, ch in enumerate(chans):
            p = base
            y = blocks[i][::-1]
            buf = out[ch]
            h = min(tile["prev"][i] >> shift, n) // 2
            buf[p:p + n] = y
            if h:
                ov = 2 * h
                k = np.arange(h)
                s = np.sin((k + 0.5) * np.pi / (2 * ov))
                co = np.cos((k + 0.5) * np.pi / (2 * ov))
                lower = buf[p - h + k].copy()
                upper = buf[p + h - 1 - k].copy()
                buf[p - h + k] = co * lower - s * upper
                buf[p + h - 1 - k] = s * lower + co * upper
    return out


def main():
    desc = json.load(open(sys.argv[1]))
    pcm = np.fromfile(sys.argv[2], dtype="<i4")
    c = desc["channels"]
    pcm = pcm.reshape(-1, c).T.astype(float)
    shift = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    terms = (int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) > 5 else None
    ref = reconstruct(desc, shift, terms)
    f = desc["frameSize"] >> shift
    first = max(t["size"] for t in desc["tiles"] if t["frame"] == 0 and t["start"] == 0) >> shift
    start = f // 2 + first // 2
    limit = (1 << (desc["bits"] - 1))
    ref = np.clip(np.round(ref), -limit, limit - 1)[:, start:]
    if terms:
        i_term, o_term = terms
        j = np.arange((ref.shape[1] - 1) * o_term // i_term)
        pos = j * i_term
        i, f = pos // o_term, pos % o_term
        padded = np.concatenate([np.zeros((c, 1)), ref], axis=1)
        ref = (padded[:, i + 1] * f + padded[:, i] * (o_term - f)) / o_term
    n = min(pcm.shape[1], ref.shape[1])
    diff = pcm[:, :n] - ref[:, :n]
    print("max_error %.3f rms_error %.4f samples %d peak %.0f" %
          (np.max(np.abs(diff)), np.sqrt(np.mean(diff ** 2)), n, np.max(np.abs(ref[:, :n]))))


if __name__ == "__main__":
    main()
