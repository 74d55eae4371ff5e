#!/usr/bin/env python3
"""wma_decode on streams of an encoder nobody here wrote: ffmpeg's wmav1 and
wmav2, mono and stereo, at 22.05, 44.1 and 48 kHz, each in RIFF/WAVE and in
ASF, written at test time. For every stream:

- `wma_decode --info` reports the tag, channels, rate and encode options
  that `ffprobe -show_streams -show_data` shows (the encode options are the
  format block's bytes after its first 18, ffprobe's extradata), the block
  align and packet count that ffprobe's packets add up to, and without a
  table file the stream is refused at open with 0x80040000 naming the
  missing table;
- decoding it through the plug-in without tables is refused by the codec
  (Initialize 20) with the plug-in's line naming the table, and no WAV is
  left;
- with synthetic tables (`wma_tables write`) the stream opens: the frame
  size is ffmpeg's samples per frame, every packet begins a frame whose
  header is printed; decoding through the plug-in either ends at the first
  subframe with the plug-in's refusal (while the subframe driver is not
  built; then also with eight packets a Decode call, every packet reaching
  the decoder) or writes a WAV of the stream's rate and layout.

A version-3 stream of our own bytes shows the version-3 configuration and
frame fields; ffmpeg's ASF file written again with single payloads gives
the same --info. Then the refusals a user meets through the plug-in (a PCM file's tag, a
block align of 0) and damaged files (cut short, sizes beyond the file,
payloads past their packet): a clear error and exit status 1, never a crash.

  wma_decode_e2e.py <wma_decode> <wma_tables>
"""

import json
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from headunit_e2e import scaled  # noqa: E402

# codec, channels, rate, bit rate: every layout at 128 kbit/s, and the
# lower rates an encoder picks for speech and radio on one layout.
CASES = [(codec, channels, rate, "128k")
         for codec in ("wmav1", "wmav2")
         for channels in (1, 2)
         for rate in (22050, 44100, 48000)] + \
        [(codec, 2, 44100, bitrate) for codec in ("wmav1", "wmav2") for bitrate in ("32k", "48k", "64k")]
CONTAINERS = ("wav", "asf")
TABLE_NAMES = re.compile(r"^(rl_|vec4|pair|scalar|sf_|noise_power|lsp_codebook)")
NOT_BUILT = "this build does not decode its subframes"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=scaled(60), **kwargs)


def ffprobe(path, *what):
    done = run(["ffprobe", "-v", "error", "-of", "json", *what, path])
    if done.returncode != 0:
        raise RuntimeError("ffprobe %s: %s" % (path, done.stderr))
    return json.loads(done.stdout)


def hex_dump_bytes(dump):
    """The bytes of ffprobe's -show_data dump (offset, groups of 2 bytes, the
    last one maybe of 1, then the characters after two spaces)."""
    groups = re.findall(r"^[0-9a-f]{8}: ((?:[0-9a-f]{2,4} ?)+)", dump, re.M)
    return bytes.fromhex("".join(groups).replace(" ", ""))


def info_fields(text):
    """The "key: value" lines of --info (indented ones too)."""
    fields = {}
    for line in text.splitlines():
        m = re.match(r"^\s*([a-z][a-z0-9 -]*): (.*)$", line)
        if m and m.group(1) not in fields:
            fields[m.group(1)] = m.group(2)
    return fields


def no_sanitizer_report(name, done):
    return check("Sanitizer" not in done.stderr and "runtime error" not in done.stderr,
                 "%s: a sanitizer reported:\n%s" % (name, done.stderr[-3000:]))


def wav_format(path):
    with open(path, "rb") as f:
        head = f.read(44)
    if len(head) < 44 or head[:4] != b"RIFF" or head[8:16] != b"WAVEfmt ":
        return None
    tag, channels, rate = struct.unpack_from("<HHI", head, 20)
    bits = struct.unpack_from("<H", head, 34)[0]
    return tag, channels, rate, bits


def stream_case(decode, tables, work, codec, channels, rate, bitrate, container):
    name = "%s %s Hz %s ch %sbit/s (%s)" % (codec, rate, channels, bitrate, container)
    path = os.path.join(work, "%s_%d_%d_%s.%s" % (codec, channels, rate, bitrate, container))
    made = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=997:d=3", "-ac", str(channels),
                "-ar", str(rate), "-c:a", codec, "-b:a", bitrate, "-f", container, path])
    if not check(made.returncode == 0, "%s: ffmpeg failed: %s" % (name, made.stderr)):
        return
    stream = ffprobe(path, "-show_streams", "-show_data")["streams"][0]
    sizes = [int(p["size"]) for p in ffprobe(path, "-show_packets")["packets"]]
    extradata = hex_dump_bytes(stream["extradata"])
    # The format block's encode options: offset 20 (v1) or 22 (v2), the
    # extradata's bytes 2 or 4.
    options_at = 2 if codec == "wmav1" else 4
    expected_options = "0x%04X" % struct.unpack_from("<H", extradata, options_at)[0]

    # Without a table file.
    done = run([decode, "--info", path])
    no_sanitizer_report(name, done)
    fields = info_fields(done.stdout)
    check(done.returncode == 0, "%s: --info exit status %d: %s" % (name, done.returncode, done.stderr))
    check(fields.get("tag") == "0x%04X" % int(stream["codec_tag"], 16),
          "%s: tag %s, ffprobe %s" % (name, fields.get("tag"), stream["codec_tag"]))
    check(fields.get("channels") == str(stream["channels"]), "%s: channels %s" % (name, fields.get("channels")))
    check(fields.get("sample rate") == stream["sample_rate"], "%s: rate %s" % (name, fields.get("sample rate")))
    check(fields.get("encode options") == expected_options,
          "%s: encode options %s, ffprobe's extradata %s" % (name, fields.get("encode options"), expected_options))
    align = int(fields.get("block align", "0"))
    packets = int(fields.get("packets", "-1"))
    check(align > 0 and all(s % align == 0 for s in sizes),
          "%s: block align %d does not divide ffprobe's packets %s" % (name, align, sorted(set(sizes))))
    if container == "asf":
        check(set(sizes) == {align}, "%s: block align %d, ffprobe's ASF packets %s" % (name, align, set(sizes)))
    check(align > 0 and packets == sum(sizes) // align,
          "%s: %d packets, ffprobe's packets hold %d bytes" % (name, packets, sum(sizes)))
    m = re.search(r"^open: refused 0x80040000: table (\S+) is not in the table file$", done.stdout, re.M)
    check(m and TABLE_NAMES.match(m.group(1)), "%s: not refused naming a table:\n%s" % (name, done.stdout))

    output = os.path.join(work, "out.wav")
    if os.path.exists(output):
        os.unlink(output)
    done = run([decode, path, output])
    no_sanitizer_report(name, done)
    check(done.returncode == 1 and "Initialize returned 20" in done.stderr
          and re.search(r"stream of format tag 0x%04X refused: table \S+ is not in the table file" %
                        int(stream["codec_tag"], 16), done.stderr),
          "%s: decoding without tables: %d\n%s" % (name, done.returncode, done.stderr))
    check(not os.path.exists(output), "%s: a WAV was left without PCM" % name)

    # With synthetic tables: the stream opens and its frames are walked.
    done = run([decode, "--tables", tables, "--info", path])
    no_sanitizer_report(name, done)
    fields = info_fields(done.stdout)
    check("open: ok" in done.stdout, "%s: with tables not opened:\n%s" % (name, done.stdout))
    frames = ffprobe(path, "-show_frames")["frames"]
    check(frames and fields.get("frame size") == str(frames[0]["nb_samples"]),
          "%s: frame size %s, ffmpeg's frames of %s" % (name, fields.get("frame size"),
                                                      frames[0]["nb_samples"] if frames else None))
    frame_lines = re.findall(r"^frame (\d+): packet (\d+), reader bit \d+, subframes((?: \[[^]]*\])+)", done.stdout, re.M)
    check(len(frame_lines) == packets and all(int(f[1]) == i for i, f in enumerate(frame_lines)),
          "%s: %d frame headers for %d packets" % (name, len(frame_lines), packets))
    check(all(f[2].count("[") == channels for f in frame_lines), "%s: a frame without a layout per channel" % name)
    check(fields.get("frames") == str(len(frame_lines)), "%s: frames %s" % (name, fields.get("frames")))

    done = run([decode, "--tables", tables, path, output])
    no_sanitizer_report(name, done)
    if NOT_BUILT in done.stderr:
        check(done.returncode == 1 and "no PCM came out of %d packets" % packets in done.stderr,
              "%s: refused subframes, yet: %d\n%s" % (name, done.returncode, done.stderr))
        # Eight packets a buffer: each one reaches the decoder (and is
        # refused at its frame's first subframe), none is dropped with the
        # buffer after a reset.
        done = run([decode, "--tables", tables, "--buffer-packets", "8", path, output])
        m = re.search(r"^wma_decode: (\d+) times in all: .*%s" % NOT_BUILT, done.stderr, re.M)
        check(m and int(m.group(1)) == packets,
              "%s: %s refusals for %d packets in buffers of 8:\n%s" % (name, m and m.group(1), packets, done.stderr))
    elif done.returncode == 0:
        # The synthetic tables are not the encoder's: only the form is checked.
        check(wav_format(output) == (1, channels, rate, 16), "%s: WAV %s" % (name, wav_format(output)))
    else:
        check(done.returncode == 1, "%s: decoding with tables ended %d:\n%s" % (name, done.returncode, done.stderr))


def version3_case(decode, tables, work):
    """A version-3 stream of our own bytes (ffmpeg writes none): the packet
    of the whole-decoder fuzz target's seed "v3_two_frames" three times in a
    RIFF/WAVE file with a 36-byte block. --info derives the packet header
    (W = floor(log2(64 x 8)) + 1 = 10 spill-over bits, W + 6 header bits)
    and prints the version-3 header fields of every frame."""
    seed_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "DaxAudio",
                             "wma_decoder_fuzzer_seeds", "v3_two_frames")
    with open(seed_path, "rb") as f:
        seed = f.read()
    align = 16 * (1 + seed[5])
    packet = seed[8:8 + align].ljust(align, b"\0")
    block = struct.pack("<HHIIHHHHIIIHH", 0x162, 2, 44100, align * 8, align, 16, 18, 16, 0x3, 0, 0, 0, 0)
    data = packet * 3
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(block)) + block + b"data" + struct.pack("<I", len(data)) + data
    path = os.path.join(work, "v3.wav")
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    done = run([decode, "--tables", tables, "--info", path])
    no_sanitizer_report("version 3", done)
    fields = info_fields(done.stdout)
    check(fields.get("version") == "3" and fields.get("packet header bits") == "16"
          and fields.get("spill-over field bits") == "10" and fields.get("advanced encode options") == "0x0000",
          "version 3: configuration:\n%s" % done.stdout)
    frames = re.findall(r"^frame \d+: packet \d+, reader bit \d+, packet spill-over \d+ bits, subframes \[2048\] "
                        r"\[2048\], mix none$", done.stdout, re.M)
    check(len(frames) >= 1 and fields.get("frames") == str(len(frames)),
          "version 3: frame headers:\n%s" % done.stdout)


ASF_DATA = bytes.fromhex("3626b2758e66cf11a6d900aa0062ce6c")


def single_payload_asf(asf, objects, packet_size):
    """ffmpeg's ASF file with its data packets written again, one media
    object per packet as a single payload (no error-correction data, a
    padding length word, 8 bytes of replicated data), the header kept."""
    data_object = asf.index(ASF_DATA)
    packets = []
    for number, (obj, time_ms) in enumerate(objects):
        payload = struct.pack("<BBIB", 0x81, number & 0xFF, 0, 8) + struct.pack("<II", len(obj), time_ms) + obj
        padding = packet_size - 10 - len(payload)
        parse = struct.pack("<BBHIH", 0x10, 0x5D, padding, time_ms, 0)
        packets.append(parse + payload + b"\0" * padding)
    body = ASF_DATA + struct.pack("<Q", 50 + packet_size * len(packets)) + asf[data_object + 24:data_object + 40]
    body += struct.pack("<Q", len(packets)) + b"\x01\x01" + b"".join(packets)
    return asf[:data_object] + body


def asf_payload_kinds(decode, tables, work):
    """The same stream in ffmpeg's packets (several payloads each) and in
    single-payload packets gives the same --info, the container's packet
    line aside."""
    path = os.path.join(work, "wmav2_2_44100_128k.asf")
    with open(path, "rb") as f:
        asf = f.read()
    done = run([decode, "--tables", tables, "--info", path])
    fields = info_fields(done.stdout)
    align = int(fields["block align"])
    # The objects of the ASF file: its packets as ffprobe lists them.
    packets = ffprobe(path, "-show_packets", "-show_data")["packets"]
    objects = []
    for p in packets:
        data = hex_dump_bytes(p["data"])
        # Presentation times as the file had them: ffmpeg writes a preroll of 3100 ms.
        objects.append((data, int(round(float(p["pts_time"]) * 1000)) + 3100))
    check(all(len(o) == align for o, _ in objects), "single payloads: ffprobe's objects are not packets")
    packet_size = int(re.search(r"asf data packets: \d+ of (\d+) bytes", done.stdout).group(1))
    single = os.path.join(work, "single.asf")
    with open(single, "wb") as f:
        f.write(single_payload_asf(asf, objects, packet_size))
    again = run([decode, "--tables", tables, "--info", single])
    no_sanitizer_report("single payloads", again)
    strip = lambda text: [l for l in text.splitlines() if not l.startswith("asf data packets")]
    check(again.returncode == 0 and strip(again.stdout) == strip(done.stdout),
          "single payloads: --info differs:\n%s\n---\n%s" % (done.stdout, again.stdout))
    check("asf data packets: %d of %d bytes" % (len(objects), packet_size) in again.stdout,
          "single payloads: %s" % again.stdout[:400])


def refusals(decode, tables, work):
    """Files whose stream the plug-in refuses, and damaged files."""
    pcm = os.path.join(work, "pcm.wav")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=997:d=1", "-c:a", "pcm_s16le", "-f", "wav", pcm])
    good_wav = os.path.join(work, "wmav2_2_44100_128k.wav")
    good_asf = os.path.join(work, "wmav2_2_44100_128k.asf")
    with open(good_wav, "rb") as f:
        wav = f.read()
    with open(good_asf, "rb") as f:
        asf = f.read()
    fmt = wav.index(b"fmt ") + 8
    data_object = asf.index(bytes.fromhex("3626b2758e66cf11a6d900aa0062ce6c"))
    zero_align = wav[:fmt + 12] + b"\0\0" + wav[fmt + 14:]
    first_packet = data_object + 50
    cases = [
        # name, bytes (None: the file as it is), what stderr says
        ("a PCM file's tag", pcm, "Initialize returned 20"),
        ("block align 0", zero_align, "Initialize returned 20"),
        ("neither container", b"hello, this is not audio" * 10, "neither a RIFF/WAVE nor an ASF file"),
        ("RIFF cut in its fmt chunk", wav[:fmt + 6], "\"fmt \" chunk"),
        ("RIFF without data", wav[:wav.index(b"data")], "no \"data\" chunk"),
        ("ASF cut in its header", asf[:100], "ASF header object"),
        ("ASF without its data object", asf[:data_object], "no ASF data object"),
        ("ASF header size beyond the file", asf[:16] + struct.pack("<Q", 1 << 40) + asf[24:], "beyond the file"),
        ("ASF payload longer than its packet",
         asf[:first_packet + 28] + b"\xff\xff" + asf[first_packet + 30:], "runs past"),
    ]
    for name, content, expected in cases:
        if isinstance(content, bytes):
            path = os.path.join(work, "bad.bin")
            with open(path, "wb") as f:
                f.write(content)
        else:
            path = content
        done = run([decode, "--tables", tables, path, os.path.join(work, "bad_out.wav")])
        no_sanitizer_report(name, done)
        check(done.returncode == 1 and expected in done.stderr,
              "%s: exit %d, expected \"%s\":\n%s" % (name, done.returncode, expected, done.stderr))
        done = run([decode, "--tables", tables, "--info", path])
        no_sanitizer_report(name + " (--info)", done)
        check(done.returncode in (0, 1), "%s: --info ended %d" % (name, done.returncode))


def main():
    decode, tables_tool = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        tables = os.path.join(work, "tables.bin")
        done = run([tables_tool, "write", "--seed", "1", "-o", tables])
        if done.returncode != 0:
            print("wma_tables write failed: %s" % done.stderr)
            return 1
        for codec, channels, rate, bitrate in CASES:
            for container in CONTAINERS:
                stream_case(decode, tables, work, codec, channels, rate, bitrate, container)
        version3_case(decode, tables, work)
        asf_payload_kinds(decode, tables, work)
        refusals(decode, tables, work)
    for f in failures:
        print("FAIL: " + f)
    print("%d streams, %d failures" % (len(CASES) * len(CONTAINERS), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
