#!/usr/bin/env python3
"""WMA Lossless decode speed beside ffmpeg's (docs/wma-decoder.md, "Lossless
decoding"): two 60-second streams of our writer (`wma_lossless`: pink
noise, stereo 44.1 kHz 16 bits and 5.1 96 kHz 24 bits), each decoded five
times through the plug-in as the engine drives it (wma_decode_benchmark: one
packet per Decode call, no file written) and five times by
`ffmpeg -threads 1 -benchmark -i FILE -f null -` (its real time), in one
run, one thread each. Prints the medians in x real time, their ratio
(ffmpeg's time over ours: above 1 we are faster) and the plug-in's
allocations per frame. Not a test: it prints one run. With a second build
folder (another checkout's release build, or a copy of its
wma_decode_benchmark, libDaxAudioWMA.so and tools/wma_tables in the same
layout) its plug-in is timed in the same loop, run for run beside ours, as
the "before" of a change.

    python3 tools/benchmarks/wma_decode/wma_lossless_benchmark.py build [seconds] [baseline-build]
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile

STREAMS = [  # name, writer options
    ("stereo_44k_16", ["--signal", "pink", "--channels", "2", "--bits", "16", "--rate", "44100"]),
    ("5.1_96k_24", ["--signal", "pink", "--channels", "6", "--bits", "24", "--rate", "96000",
                    "--block-align", "16384"]),
]
RUNS = 5


def plugin_run(build, tables, path):
    bench = os.path.join(build, "tools", "benchmarks", "wma_decode", "wma_decode_benchmark")
    plugin = os.path.join(build, "src", "DaxAudio", "libDaxAudioWMA.so")
    line = subprocess.run([bench, plugin, tables, path], capture_output=True, text=True, check=True).stdout
    return dict(re.findall(r"(\w+) (\S+)", line.split(" ", 1)[1]))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    seconds = sys.argv[2] if len(sys.argv) > 2 else "60"
    baseline = sys.argv[3] if len(sys.argv) > 3 else None
    writer = os.path.join(build, "tools", "wma_tables", "wma_lossless")
    tables_tool = os.path.join(build, "tools", "wma_tables", "wma_tables")
    if baseline:
        print("%-16s %14s %14s %12s %8s %8s %10s" % ("stream", "baseline x rt", "plug-in x rt", "ffmpeg x rt",
                                                  "before", "ratio", "allocs/fr"))
    else:
        print("%-16s %14s %12s %8s %10s" % ("stream", "plug-in x rt", "ffmpeg x rt", "ratio", "allocs/fr"))
    with tempfile.TemporaryDirectory() as work:
        tables = os.path.join(work, "tables.bin")  # lossless streams need none; the tool takes one
        subprocess.run([tables_tool, "write", "--seed", "1", "-o", tables], check=True, capture_output=True)
        for name, options in STREAMS:
            path = os.path.join(work, name + ".wav")
            subprocess.run([writer, *options, "--seconds", seconds, "-o", path], check=True, capture_output=True)
            ours, theirs, before, allocations = [], [], [], None
            for _ in range(RUNS):
                if baseline:
                    before.append(float(plugin_run(baseline, tables, path)["x_real_time"]))
                fields = plugin_run(build, tables, path)
                ours.append(float(fields["x_real_time"]))
                allocations = fields["allocations_per_frame"]
                done = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-benchmark", "-threads", "1", "-i",
                                       path, "-f", "null", "-"], capture_output=True, text=True, check=True)
                rtime = float(re.search(r"rtime=([0-9.]+)s", done.stdout + done.stderr).group(1))
                theirs.append(float(seconds) / max(rtime, 1e-6))
            a, b = statistics.median(ours), statistics.median(theirs)
            if baseline:
                z = statistics.median(before)
                print("%-16s %14.1f %14.1f %12.1f %8.2f %8.2f %10s" % (name, z, a, b, z / b, a / b, allocations))
            else:
                print("%-16s %14.1f %12.1f %8.2f %10s" % (name, a, b, a / b, allocations))
    return 0


if __name__ == "__main__":
    sys.exit(main())
