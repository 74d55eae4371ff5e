#!/usr/bin/env python3
"""Figures of the WMA plug-in (docs/wma-decoder.md, "The codec class"): per
stream, decode speed in x real time through the plug-in as the engine
drives it (wma_decode_benchmark: one packet per Decode call), beside
ffmpeg's own decoder on the same file (`ffmpeg -benchmark`, user time,
single thread, wall time), allocations per frame while decoding (must be 0) and the
peak heap of one decoder instance against the 3Fo/2 x channels x 4 bytes
its reconstruction needs. The streams are ffmpeg's (wmav1, wmav2; RIFF);
the plug-in decodes them with synthetic tables from `wma_tables write`, so
its PCM is not ffmpeg's: the speed is that of decoding, not of right
answers; a stream the plug-in does not decode says "refused". Beside them
two version-3 streams of our writer (`wma_tables stream`, coded with the
same synthetic tables: stereo 44.1 kHz 16 bits, 5.1 48 kHz 24 bits, mixed
channel groups), decoded to the 16-bit PCM the codec asks for; ffmpeg's
wmapro decoder cannot decode streams coded with synthetic tables, so its
column says "n/a" for them. Not a test: it prints one run.

    python3 tools/benchmarks/wma_decode/wma_decode_benchmark.py build [seconds]
"""

import os
import re
import subprocess
import sys
import tempfile

STREAMS = [  # codec, channels, rate, bit rate
    ("wmav2", 2, 44100, "128k"),
    ("wmav2", 2, 48000, "192k"),
    ("wmav1", 1, 22050, "32k"),
]
V3_STREAMS = [  # channels, rate, bits per sample, frame size
    (2, 44100, 16, 2048),
    (6, 48000, 24, 2048),
]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    seconds = sys.argv[2] if len(sys.argv) > 2 else "60"
    bench = os.path.join(build, "tools", "benchmarks", "wma_decode", "wma_decode_benchmark")
    plugin = os.path.join(build, "src", "DaxAudio", "libDaxAudioWMA.so")
    tables_tool = os.path.join(build, "tools", "wma_tables", "wma_tables")
    with tempfile.TemporaryDirectory() as work:
        tables = os.path.join(work, "tables.bin")
        subprocess.run([tables_tool, "write", "--seed", "1", "-o", tables], check=True)
        files = []
        for codec, channels, rate, bitrate in STREAMS:
            path = os.path.join(work, "%s_%d_%d.wav" % (codec, channels, rate))
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=997:d=%s" % seconds,
                            "-ac", str(channels), "-ar", str(rate), "-c:a", codec, "-b:a", bitrate, "-f", "wav", path],
                           check=True)
            files.append(path)
        peerless = set()
        for channels, rate, bits, frame in V3_STREAMS:
            path = os.path.join(work, "v3_%d_%d_%d.wav" % (channels, rate, bits))
            frames = int(float(seconds) * rate / frame) + 1
            subprocess.run([tables_tool, "stream", "--table-seed", "1", "--seed", "7", "--channels", str(channels),
                            "--bits", str(bits), "--rate", str(rate), "--sizes", "2", "--groups", "mixed",
                            "--frames", str(frames), "-o", path], check=True, stdout=subprocess.DEVNULL)
            files.append(path)
            peerless.add(path)
        ours = subprocess.run([bench, plugin, tables] + files, capture_output=True, text=True, check=True).stdout
        print("%-22s %8s %14s %12s %10s %10s %12s %12s" % ("stream", "packets", "plug-in x rt", "ffmpeg x rt",
                                                           "allocs/open", "allocs/fr", "peak heap", "3Fo/2*ch*4"))
        for path, line in zip(files, ours.splitlines()):
            fields = dict(re.findall(r"(\w+) (\S+)", line.split(" ", 1)[1]))
            peer = "n/a"
            if path not in peerless:
                done = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-benchmark", "-threads", "1", "-i", path,
                                       "-f", "null", "-"], capture_output=True, text=True, check=True)
                utime = float(re.search(r"rtime=([0-9.]+)s", done.stdout + done.stderr).group(1))
                peer = "%.1f" % (float(seconds) / max(utime, 1e-6))
            speed = fields.get("x_real_time")
            print("%-22s %8s %14s %12s %10s %10s %12s %12s" % (
                os.path.basename(path), fields.get("packets"), speed, peer,
                fields.get("allocations_opening"), fields.get("allocations_per_frame"), fields.get("peak_heap"),
                fields.get("reconstruction_need")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
