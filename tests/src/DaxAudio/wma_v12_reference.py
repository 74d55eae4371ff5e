#!/usr/bin/env python3
"""Versions 1 and 2 end to end, at the time-domain blocks and at the
delivered PCM: wma_v12_capture
writes streams of our writer (mono and stereo, 8 to 48 kHz, scale factors
with and without noise substitution, the LPC envelope with and without it),
decodes them with the subframe driver and prints what the streams hold and
each subframe's block after the DCT-IV. This reference rebuilds the same
spectra in double precision (band weights, the LPC envelope from the codes,
the noise source replayed draw for draw, mid/side) and runs a double DCT-IV;
the decoder's blocks must match within TOLERANCE of the block's peak. In
substituted bands the decoder's spectrum (its block transformed back) must
hold the reference's band energy within 1.5 dB wherever that energy
stands well above the floor the block's rounding leaves (the noise is
random by design; its draws are replayed here, so the waveform matches
too).
Then the PCM wma_dec_get_pcm delivered: the reference blocks reversed and
overlapped with the sine window (each frame's block centred on its frame,
overlapping the previous one over the whole frame), shifted from Q5 to
16 bits towards minus infinity and clipped, the start-up samples dropped
(the first frame's left overlap: one frame); it must hold every sample
within PCM_TOLERANCE of it, and as many samples as the frames made final
(all but the last frame's second half).
Usage: wma_v12_reference.py <wma_v12_capture program>"""
import json
import subprocess
import sys

import numpy as np

# Of the block's largest magnitude, plus the fixed-point transform's own
# rounding: half a PCM step (16 in the blocks' Q5) and 4 units of its
# internal scale (the DCT-IV's n/2-point FFT keeps (2/n) of each sum, so a
# unit there is gain x n/2 in the block: 1 for version 2, 32 for a version 1
# frame of 2048).
TOLERANCE = 2e-4
ENERGY_DB = 1.5
# At the PCM, per sample: one step for the shift towards minus infinity and
# one for the window's fixed-point recurrence (Q30 sines and cosines, the
# rotation's products truncated), plus what the blocks may differ by
# (above), of which the window's rotation passes at most sqrt(2) times,
# divided by 32 (Q5 to 16 bits).
PCM_STEPS = 2.0

# version, channels, rate, bytes per second, encoder options, seed
STREAMS = [
    (2, 2, 44100, 16000, 1, 1),   # scale factors, no noise: weighted placement, mid/side
    (2, 1, 48000, 8000, 1, 2),
    (1, 2, 44100, 16000, 1, 3),
    (2, 1, 22050, 2000, 1, 4),    # scale factors with noise substitution
    (2, 2, 32000, 3000, 1, 5),
    (1, 1, 16000, 1500, 1, 6),
    (2, 2, 44100, 16000, 0, 7),   # LPC envelope without noise
    (2, 1, 22050, 2000, 0, 8),    # LPC envelope with noise
    (2, 2, 8000, 1000, 0, 9),
    (1, 1, 22050, 2000, 0, 10),
]
FRAMES = 4


class Noise:
    def __init__(self):
        self.x = 0
        self.y = 0

    def draw(self):
        self.x = (self.x * 1664525 + 1013904223) & 0xFFFFFFFF
        sx = self.x - (1 << 32) if self.x & 0x80000000 else self.x
        mixed = ((sx >> 4) + (sx >> 2)) & 0xFFFFFFFF
        n = (mixed - self.y) & 0xFFFFFFFF
        self.y = mixed
        return n - (1 << 32) if n & 0x80000000 else n


def envelope_from_codes(codes, codebook, n):
    f = [codebook[k * 16 + codes[k]] / 2.0 ** 30 for k in range(10)]
    p = np.array([1.0, 1.0])
    for k in (0, 2, 4, 6, 8):
        p = np.polymul(p, [1.0, f[k], 1.0])
    q = np.array([1.0, f[1], 1.0])
    for k in (3, 5, 7, 9):
        q = np.polymul(q, [1.0, f[k], 1.0])
    q = np.polymul(q, [1.0, -1.0])
    a = (p + q) / 2.0  # degree 11; the top coefficient cancels
    a = a[:11]
    w = np.pi * np.arange(n) / n
    response = np.exp(-1j * np.outer(w, np.arange(11))) @ a
    return np.abs(response) ** -0.5


def noise_parts(s):
    """(band, start, end) of the bands from the high band value on, within
    [high band start, coded end)."""
    parts = []
    e = s["edges"]
    for b in range(s["highBandValue"], len(e) - 1):
        start = max(e[b], s["highBandStart"])
        end = min(s["coefEnd"], e[b + 1])
        if start >= s["coefEnd"]:
            break
        parts.append((b, start, end))
    return parts


def regions(s, ch):
    """The coded range in coefficient order: ('coded', i) or ('noise', i, j)."""
    cs, ce = s["coefStart"], s["coefEnd"]
    out = []
    boundary = min(max(s["highBandStart"], cs), ce) if s["noise"] else ce
    pos = cs
    while pos < boundary:
        out.append(("coded", pos))
        pos += 1
    if s["noise"] and boundary < ce:
        j = 0
        for b, start, end in noise_parts(s):
            start = max(start, pos)
            if end <= start:
                continue
            while pos < start:
                out.append(("coded", pos))
                pos += 1
            if ch["noiseFlags"][b]:
                while pos < end:
                    out.append(("noise", pos, j))
                    pos += 1
                j += 1
            else:
                while pos < end:
                    out.append(("coded", pos))
                    pos += 1
    while pos < ce:
        out.append(("coded", pos))
        pos += 1
    return out


def band_of(edges, i):
    b = 0
    while b + 2 < len(edges) and edges[b + 1] <= i:
        b += 1
    return b


def spectrum(s, frame, ch, noise):
    n = s["frameSize"]
    cs, ce = s["coefStart"], s["coefEnd"]
    g = 10.0 ** (frame["quantStep"] / 20.0)
    levels = ch["levels"]
    x = np.zeros(n)
    flagged = [b for b, start, end in noise_parts(s) if ch["noiseFlags"][b] and end > start]
    powers = [10.0 ** (p / 20.0) for p in ch["noisePowers"]]
    if s["scaleFactors"]:
        sf = ch["scaleFactors"]
        top = max(sf)
        bandgain = lambda i: 10.0 ** ((sf[band_of(s["edges"], i)] - top) / 16.0)
        if not s["noise"]:
            for i in range(cs, ce):
                x[i] = levels[i] * g * bandgain(i) * 32
            return x, None
        # Noise amplitudes from the band gains' mean squares.
        energy = []
        for b, start, end in noise_parts(s):
            if ch["noiseFlags"][b] and end > start:
                energy.append(np.mean([bandgain(i) ** 2 for i in range(start, end)]))
        amp = [np.sqrt(e / energy[-1]) for e in energy]
        for i in range(cs):
            x[i] = noise.draw() / 2.0 ** 29 * s["noiseScale"] * bandgain(0) * g * 32
        expected = {}
        for r in regions(s, ch):
            i = r[1]
            if r[0] == "coded":
                x[i] = (levels[i] + 0.16 * noise.draw() / 2.0 ** 32) * g * bandgain(i) * 32
            else:
                j = r[2]
                level = powers[j] * amp[j] * bandgain(i) * 32
                x[i] = 4 * noise.draw() / 2.0 ** 31 * level
                expected.setdefault(j, []).append(level)
        for i in range(ce, n):
            x[i] = 0.08 * noise.draw() / 2.0 ** 31 * g * bandgain(ce - 1) * 32
        return x, expected
    env = envelope_from_codes(ch["lspCodes"], s["codebook"], n)
    w = env / env[:n].max()
    if not s["noise"]:
        for i in range(cs, ce):
            x[i] = levels[i] * g * w[i] * 32
        return x, None
    means = []
    for b, start, end in noise_parts(s):
        if ch["noiseFlags"][b] and end > start:
            means.append(np.mean(w[start:end] ** 2))
    amp = [np.sqrt(m / means[-1]) for m in means]
    for i in range(cs):
        x[i] = w[cs] * (noise.draw() / 2.0 ** 29 * s["noiseScale"]) * g * 32
    expected = {}
    for r in regions(s, ch):
        i = r[1]
        if r[0] == "coded":
            x[i] = (levels[i] + 0.16 * noise.draw() / 2.0 ** 31) * g * w[i] * 32
        else:
            j = r[2]
            level = powers[j] * amp[j] * w[i] * 32
            x[i] = 4 * noise.draw() / 2.0 ** 31 * level
            expected.setdefault(j, []).append(level)
    for i in range(ce, n):
        x[i] = 0.16 * noise.draw() / 2.0 ** 31 * g * w[ce - 1] * 32
    return x, expected


_bases = {}


def dct4(x):
    n = len(x)
    if n not in _bases:
        k = np.arange(n)
        _bases[n] = np.cos(np.pi / n * np.outer(k + 0.5, k + 0.5))
    return _bases[n] @ x


def window_and_deliver(blocks, n, channels, frames):
    """The frame layer's output for one full-frame block per frame and
    channel: each block reversed, placed at frame k x n + n/2 and overlapped
    with the previous one by the sine window's rotation over n samples;
    then Q5 to 16 bits and the first frame's left overlap (n samples)
    dropped."""
    out = np.zeros((channels, (frames + 2) * n))
    h = n // 2
    k = np.arange(h)
    sin = np.sin((k + 0.5) * np.pi / (2 * n))
    cos = np.cos((k + 0.5) * np.pi / (2 * n))
    for f, per_channel in enumerate(blocks):
        for c, block in enumerate(per_channel):
            p = f * n + h
            buf = out[c]
            buf[p:p + n] = block[::-1]
            lower = buf[p - h + k].copy()
            upper = buf[p + h - 1 - k].copy()
            buf[p - h + k] = cos * lower - sin * upper
            buf[p + h - 1 - k] = sin * lower + cos * upper
    pcm = np.clip(np.floor(out / 32.0), -32768, 32767)
    return pcm[:, n:frames * n]


def check(args):
    out = subprocess.run([sys.argv[1]] + [str(a) for a in args[:5]] + [str(args[5]), str(FRAMES)], check=True,
                         capture_output=True, text=True).stdout
    s = json.loads(out)
    name = "v%d %dch %d Hz %d B/s options %d (%s%s)" % (
        args[0], args[1], args[2], args[3], args[4], "scale factors" if s["scaleFactors"] else "LPC",
        ", noise" if s["noise"] else "")
    n = s["frameSize"]
    gain = np.sqrt(2.0 / n) if s["version"] == 1 else 2.0 / n
    noise = Noise()
    failures = []
    worst = 0.0
    largest = 0.0
    bands_checked = 0
    reference_blocks = []
    block_bound = 0.0
    if len(s["subframes"]) != len(s["frames"]):
        return name, ["%d subframes for %d frames" % (len(s["subframes"]), len(s["frames"]))], 0.0, 0, 0.0, 0.0, 0.0
    for f, (frame, blocks) in enumerate(zip(s["frames"], s["subframes"])):
        spectra, promised = [], []
        for ch in frame["channels"]:
            if ch["coded"]:
                x, e = spectrum(s, frame, ch, noise)
            else:
                x, e = np.zeros(n), None
            spectra.append(x)
            promised.append(e)
        if frame["midSide"] and len(spectra) == 2 and any(c["coded"] for c in frame["channels"]):
            a, b = spectra
            spectra = [a + b, a - b]
            promised = [None, None]  # the bands mix
        reference_blocks.append([gain * dct4(x) for x in spectra])
        for c, block in enumerate(blocks):
            got = np.array(block["samples"], dtype=float)
            ref = gain * dct4(spectra[c])
            peak = max(np.abs(ref).max(), 1.0)
            absolute = 16.0 + 4.0 * gain * n / 2.0
            block_bound = max(block_bound, absolute + TOLERANCE * peak)
            excess = np.abs(got - ref) - absolute
            err = max(excess.max(), 0.0) / peak
            worst = max(worst, err)
            largest = max(largest, np.abs(got - ref).max())
            if err > TOLERANCE:
                failures.append("frame %d channel %d: error %.3g of the peak %.4g (largest %.1f)" % (
                    f, c, err, peak, np.abs(got - ref).max()))
            if promised[c]:
                # The decoder's spectrum: its block through the DCT-IV again,
                # with the floor its rounding leaves in every coefficient.
                scale = gain * n / 2.0
                decoded = dct4(got) / scale
                floor = np.sum((got - ref) ** 2) / (2.0 * scale ** 2)
                parts = [p for p in noise_parts(s) if frame["channels"][c]["noiseFlags"][p[0]] and p[2] > p[1]]
                for j, levels in promised[c].items():
                    b, start, end = parts[j]
                    have = np.sum(decoded[start:end] ** 2)
                    replay = np.sum(spectra[c][start:end] ** 2)
                    # E[(4 n / 2^31)^2] for the generator's differences of
                    # uniform values: what the power and amplitude promise.
                    want = np.sum(np.array(levels) ** 2) * 16 * 2 * 0.3125 ** 2 / 3
                    if "-v" in sys.argv:
                        print("  frame %d ch %d band %d (%d): decoded %.4g reference %.4g promised %.4g floor %.3g" % (
                            f, c, b, end - start, have, replay, want, floor * (end - start)))
                    if replay < 30 * floor * (end - start):
                        continue  # below what the block's rounding lets one see
                    bands_checked += 1
                    db = 10 * np.log10(have / replay)
                    if abs(db) > ENERGY_DB:
                        failures.append("frame %d channel %d band %d: energy %.2f dB off" % (f, c, b, db))
    # The delivered PCM.
    want = window_and_deliver(reference_blocks, n, s["channels"], len(s["frames"]))
    got = np.array(s["pcm"], dtype=float).reshape(s["channels"], -1)
    pcm_bound = PCM_STEPS + np.sqrt(2.0) * block_bound / 32.0
    pcm_largest = 0.0
    if got.shape != want.shape:
        failures.append("PCM: %s samples delivered, %s final" % (got.shape, want.shape))
    else:
        diff = np.abs(got - want)
        pcm_largest = diff.max()
        if pcm_largest > pcm_bound:
            c, i = np.unravel_index(np.argmax(diff), diff.shape)
            failures.append("PCM channel %d sample %d: %.0f, reference %.0f (bound %.2f)" % (
                c, i, got[c, i], want[c, i], pcm_bound))
        if np.abs(want).max() < 4 * pcm_bound:
            failures.append("PCM: reference peak %.0f too quiet to tell" % np.abs(want).max())
    return name, failures, largest, bands_checked, pcm_largest, pcm_bound, np.abs(want).max()


failed = False
for stream in STREAMS:
    name, failures, largest, bands, pcm_largest, pcm_bound, pcm_peak = check(stream)
    print("%s: largest difference %.1f (Q5), %d noise bands checked; PCM largest difference %.0f "
          "(bound %.2f, peak %.0f)%s" % (name, largest, bands, pcm_largest, pcm_bound, pcm_peak,
                                         "" if not failures else ", FAILED"))
    for line in failures:
        print("  " + line)
    failed = failed or bool(failures)
sys.exit(1 if failed else 0)
