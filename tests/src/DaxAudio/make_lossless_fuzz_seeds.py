#!/usr/bin/env python3
"""Seeds of WMA Lossless streams for the whole-decoder fuzz target
(wma_decoder_fuzzer_seeds/ll_*). Each seed is one short stream of our writer in the
target's input format: tag byte 3 (0x163), channels - 1, the option word,
the rate index (2: 44.1 kHz), block align / 16 - 1, then per packet a flags
byte (bit 0: cut the packet at the next byte's share), that byte and the
packet.

    make_lossless_fuzz_seeds.py <wma_lossless> <seed folder>
"""

import os
import struct
import subprocess
import sys
import tempfile

SEEDS = [  # name, channels, writer options
    ("ll_mono_raw", 1, ["--signal", "clicks", "--raw"]),
    ("ll_stereo_midside", 2, ["--signal", "pink", "--mid-side", "--orders", "16,8", "--shifts", "10,2"]),
    ("ll_stereo_continuing", 2, ["--signal", "sine", "--seekable-every", "3", "--orders", "32"]),
]
BLOCK_ALIGN = 1024


def main():
    writer, folder = sys.argv[1:3]
    with tempfile.TemporaryDirectory() as work:
        for name, channels, options in SEEDS:
            wav = os.path.join(work, name + ".wav")
            subprocess.run([writer, "--channels", str(channels), "--bits", "16", "--rate", "44100",
                            "--block-align", str(BLOCK_ALIGN), "--seconds", "0.1", *options, "-o", wav],
                           check=True, capture_output=True)
            data = open(wav, "rb").read()
            body = data[data.find(b"data") + 8:]
            seed = bytes([3, channels - 1, 0, 0, 2, BLOCK_ALIGN // 16 - 1])
            for i, at in enumerate(range(0, len(body), BLOCK_ALIGN)):
                seed += bytes([i & 1, 97]) + body[at:at + BLOCK_ALIGN]
            with open(os.path.join(folder, name), "wb") as f:
                f.write(seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
