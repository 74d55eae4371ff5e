#!/usr/bin/env python3
"""WMA Lossless proven bit-exact against a decoder nobody here wrote. For
every case of the table, our writer (`wma_lossless`) codes generated PCM
(sines, white and pink noise, silence, full-scale squares, a chirp,
sample-accurate clicks; mono, stereo and 5.1; 16 and 24 bits; 44.1, 48 and
96 kHz; raw and LMS-predicted subframes, mid/side, cascades of one to three
filters, seekable or continuing subframes, frames inside one packet and
frames across several) into a RIFF/WAVE file, and ffmpeg remuxes it to ASF
with a stream copy. Then, for both containers:

- `ffmpeg -i FILE -f s16le|s24le -` gives exactly the PCM we coded. One
  behaviour of ffmpeg's is allowed for and checked precisely: when the
  stream's last packet holds only the end of a frame (its frame-start flag
  clear), ffmpeg appends one frame of silence after the stream's samples.
- `wma_decode` (the plug-in through the codec class, 16-bit PCM out; a
  24-bit stream arrives right-shifted by 8) gives the same samples, also
  with seven packets handed over per Decode call (RIFF/WAVE), and nothing
  more (the
  ASF files of more than two channels excepted: ffmpeg's muxer gives them
  an extensible format block, tag 0xFFFE, that the codec class refuses).

  wma_lossless_e2e.py <wma_lossless> <wma_decode>
"""

import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from headunit_e2e import scaled  # noqa: E402

# name, writer options
CASES = [
    ("sine-mono-16", "--signal sine --channels 1 --bits 16 --rate 44100"),
    ("noise-stereo-16-midside", "--signal noise --channels 2 --bits 16 --mid-side"),
    ("pink-stereo-16-48k-cascade", "--signal pink --channels 2 --rate 48000 --orders 32,16 --shifts 11,9"),
    ("pink-stereo-16-continuing", "--signal pink --channels 2 --seekable-every 4 --mean-shift 4"),
    ("silence-stereo-16", "--signal silence --channels 2"),
    ("square-stereo-16-full-scale", "--signal square --channels 2 --orders 8 --shifts 0"),
    ("clicks-mono-16-raw", "--signal clicks --channels 1 --raw"),
    ("chirp-stereo-16-small-packets", "--signal chirp --channels 2 --block-align 1024 --orders 256,16,8 --shifts 12,10,0"),
    ("sine-stereo-24-48k-midside", "--signal sine --channels 2 --bits 24 --rate 48000 --mid-side"),
    ("noise-mono-24-raw", "--signal noise --channels 1 --bits 24 --raw"),
    ("chirp-5.1-24-96k", "--signal chirp --channels 6 --bits 24 --rate 96000 --orders 16 --shifts 8"),
    ("pink-5.1-16-48k", "--signal pink --channels 6 --rate 48000 --seekable-every 3"),
]
SECONDS = "0.5"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=scaled(60), **kwargs)


def wav_data(path):
    """The data chunk of a RIFF/WAVE file and its format fields."""
    with open(path, "rb") as f:
        data = f.read()
    at, fmt, body = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", data, at + 8)
        elif tag == b"data":
            body = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return fmt, body


def packets(path, block_align, offset_width):
    """The version-3 packet headers of our writer's WAV: (frame start, spill)."""
    _, body = wav_data(path)
    out = []
    for p in range(0, len(body), block_align):
        word = int.from_bytes(body[p:p + 4], "big") >> (32 - (offset_width + 6))
        out.append(((word >> (offset_width + 1)) & 1, word & ((1 << offset_width) - 1)))
    return out


def to_16_bits(source, width):
    """The plug-in's 16-bit output of source PCM of width bytes per sample."""
    if width == 2:
        return source
    return b"".join(source[k + 1:k + 3] for k in range(0, len(source), 3))


def lossless_case(writer, decode, work, name, options):
    wav = os.path.join(work, name + ".wav")
    asf = os.path.join(work, name + ".asf")
    pcm = os.path.join(work, name + ".raw")
    done = run([writer, *options.split(), "--seconds", SECONDS, "-o", wav, "--pcm", pcm])
    if not check(done.returncode == 0, "%s: writer: %s" % (name, done.stderr.decode(errors="replace"))):
        return
    frame = int(done.stdout.split()[3])  # "N frames of F samples ..."
    with open(pcm, "rb") as f:
        source = f.read()
    fmt, _ = wav_data(wav)
    channels, block_align, bits = fmt[1], fmt[4], fmt[5]
    width = bits // 8
    offset_width = (block_align * 8).bit_length()
    last_start, _ = packets(wav, block_align, offset_width)[-1]
    silent_tail = b"" if last_start else bytes(frame * channels * width)

    done = run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c", "copy", asf])
    check(done.returncode == 0, "%s: ffmpeg remux to ASF: %s" % (name, done.stderr.decode(errors="replace")))
    for container in (wav, asf):
        label = "%s (%s)" % (name, os.path.splitext(container)[1][1:])
        done = run(["ffmpeg", "-v", "error", "-i", container, "-f", "s%dle" % bits, "-"])
        check(done.returncode == 0, "%s: ffmpeg: %s" % (label, done.stderr.decode(errors="replace")))
        out = done.stdout
        if check(out[:len(source)] == source, "%s: ffmpeg's PCM differs from the source" % label):
            check(out[len(source):] == silent_tail,
                  "%s: ffmpeg gave %d bytes after the source's %d, expected %d" %
                  (label, len(out) - len(source), len(source), len(silent_tail)))
        if container == asf and channels > 2:
            # ffmpeg's ASF muxer stores more than two channels in an
            # extensible format block (tag 0xFFFE), which the codec class
            # does not read.
            continue
        expected = to_16_bits(source, width)
        for per_call in ("1", "7") if container == wav else ("1",):
            wav_out = os.path.join(work, name + ".out.wav")
            done = run([decode, "--buffer-packets", per_call, container, wav_out])
            if not check(done.returncode == 0, "%s: wma_decode --buffer-packets %s: %s" %
                         (label, per_call, done.stderr.decode(errors="replace"))):
                continue
            out_fmt, ours = wav_data(wav_out)
            check(out_fmt[1] == channels and out_fmt[2] == fmt[2] and out_fmt[5] == 16,
                  "%s: wma_decode wrote format %s" % (label, out_fmt))
            check(ours == expected, "%s: wma_decode --buffer-packets %s: %d bytes, %s" %
                  (label, per_call, len(ours), "same length" if len(ours) == len(expected) else
                   "expected %d" % len(expected)))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    writer, decode = sys.argv[1:]
    with tempfile.TemporaryDirectory() as work:
        for name, options in CASES:
            lossless_case(writer, decode, work, name, options)
    for f in failures:
        print("FAIL: " + f)
    print("%d streams, %d failures" % (len(CASES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
