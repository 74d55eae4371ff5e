"""The iAP1 artwork encoder against its peers: ffmpeg's testsrc2 at 64×48
as rgb565le (pixel format 2) and rgb565be (3), with tight rows and rows
padded to 160 bytes, encoded by iap1_artwork_probe; the PNG decoded by
ffmpeg (-f rawvideo -pix_fmt bgra) and by PIL must equal, pixel for pixel,
the conversion computed here from the 565 values (ffmpeg's own 565 to RGB
conversion rounds differently and is not the reference).

Usage: iap1_artwork_peers.py <iap1_artwork_probe>"""

import os
import subprocess
import sys
import tempfile

from PIL import Image

PROBE = sys.argv[1]
WIDTH, HEIGHT = 64, 48
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def reference(rows, big_endian):
    """BGRA bytes of the 565 rows (each 2 × WIDTH bytes)."""
    out = bytearray()
    for row in rows:
        for x in range(WIDTH):
            a, b = row[2 * x], row[2 * x + 1]
            v = (a << 8 | b) if big_endian else (b << 8 | a)
            out += bytes([(v & 0x1F) * 255 // 31, ((v >> 5) & 0x3F) * 255 // 63, (v >> 11) * 255 // 31, 255])
    return bytes(out)


with tempfile.TemporaryDirectory(prefix="iap1_artwork_peers_") as d:
    for pixel_format, fmt, big in ((2, "rgb565le", False), (3, "rgb565be", True)):
        raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc2=size=%dx%d:rate=1" % (WIDTH, HEIGHT), "-frames:v", "1",
                              "-f", "rawvideo", "-pix_fmt", fmt, "-"], check=True, capture_output=True).stdout
        rows = [raw[y * 2 * WIDTH:(y + 1) * 2 * WIDTH] for y in range(HEIGHT)]
        expected = reference(rows, big)
        for row_size in (2 * WIDTH, 160):
            what = "%s, rows of %d bytes" % (fmt, row_size)
            header = bytes([pixel_format]) + WIDTH.to_bytes(2, "big") + HEIGHT.to_bytes(2, "big") + bytes(8) + \
                row_size.to_bytes(4, "big")
            body = b"".join(r + bytes([0xEE]) * (row_size - len(r)) for r in rows)
            artwork, png = os.path.join(d, "art.bin"), os.path.join(d, "art.png")
            with open(artwork, "wb") as f:
                f.write(header + body)
            code = subprocess.run([PROBE, artwork, png]).returncode
            check(code == 0, "%s: encoded (%d)" % (what, code))
            if code:
                continue
            by_ffmpeg = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "bgra",
                                        "-"], check=True, capture_output=True).stdout
            check(by_ffmpeg == expected, "%s: ffmpeg's decoding equals the conversion" % what)
            image = Image.open(png)
            check(image.size == (WIDTH, HEIGHT) and image.mode == "RGBA", "%s: PIL sees %r %r" %
                  (what, image.size, image.mode))
            r, g, b, a = image.split()
            by_pil = Image.merge("RGBA", (b, g, r, a)).tobytes()
            check(by_pil == expected, "%s: PIL's decoding equals the conversion" % what)

print("%d failure(s)" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
