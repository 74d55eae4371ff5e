#!/usr/bin/env python3
"""The fold-down's surround filter against scipy.signal.freqz: with its
n-sample delay taken out, a flat magnitude and a phase of -90 degrees over
the band between 3 % and 30 % of the sample rate (the low-pass ends at 35 %).
Usage: wma_fold_hilbert_check.py <wma_fold_impulse program>"""
import subprocess
import sys

import numpy as np
from scipy import signal

N = 40
failures = []
# The design does not depend on the rate (only the limiter does): one rate.
for rate in (48000,):
    out = subprocess.run([sys.argv[1], str(rate)], check=True, capture_output=True, text=True).stdout
    h = np.array([float(v) for v in out.split()])
    assert len(h) == 2 * N + 1, len(h)
    w, resp = signal.freqz(h, worN=4096)
    resp = resp * np.exp(1j * w * N)  # the run's delay
    f = w / (2 * np.pi)
    band = (f >= 0.03) & (f <= 0.30)
    mag = np.abs(resp[band])
    phase = np.degrees(np.angle(resp[band]))
    ripple_db = 20 * np.log10(mag.max() / mag.min())
    # 2 g3 / N of the 5.1 layout times the low-pass's pass-band gain
    # (sinc(0.7 pi m) / sqrt(2) sums to 1 / (0.7 sqrt(2))).
    gain = 2 * 0.7079457843841379 / (1 + 2 * 0.7079457843841379 + 0.1778279410038923) / (0.7 * np.sqrt(2))
    print(f"{rate} Hz: band gain {mag.mean():.5f} (expected {gain:.5f}), ripple {ripple_db:.3f} dB, "
          f"phase {phase.min():.3f} .. {phase.max():.3f} degrees")
    if ripple_db > 0.2:
        failures.append(f"{rate}: ripple {ripple_db} dB")
    if abs(mag.mean() - gain) > 0.02 * gain:
        failures.append(f"{rate}: gain {mag.mean()}")
    if np.abs(phase + 90).max() > 1e-3:
        failures.append(f"{rate}: phase off -90 by {np.abs(phase + 90).max()}")
    # Antisymmetric taps: exactly linear phase, -90 degrees at every frequency
    # where the magnitude is not zero.
    if np.abs(h[:N] + h[N + 1:][::-1]).max() > 1e-7 or h[N] != 0:
        failures.append(f"{rate}: taps not antisymmetric")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("flat -90 degree band")
