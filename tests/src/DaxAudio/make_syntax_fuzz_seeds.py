#!/usr/bin/python3
"""Writes the seed folders of the header parsers' fuzz targets: valid
headers of the tests' cases behind the six configuration bytes
(wma_syntax_fuzz.h: version, channels, log2 N, frame size, flags, packet
size). Run from this folder; the seeds are committed."""
import os


def pack(config, bits):
    bits = bits.replace(" ", "")
    bits += "0" * (-len(bits) % 8)
    return bytes(config) + bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


SEEDS = {
    "wma_frame_header_fuzzer": {
        # v3 stereo, N = 4, F = 2048: shared layout F/2, F/4, F/4; no mix, no trims.
        "v3_stereo_n4": pack([2, 1, 2, 4, 0, 2], "1 10 11 0 0"),
        # v3 stereo, N = 4, length W = 12, DRC code, explicit mix, trims.
        "v3_length_mix_drc_trims": pack([35, 1, 2, 4, 0x0C, 5],
                                        format(777, "012b") + " 1 0 1 1 1000 0111 0000 1111 "
                                        + format(0xA5, "08b") + " 1 1 " + format(300, "012b") + " 1 "
                                        + format(100, "012b")),
        # v2, N = 8, variable sizes: previous F/2, current F/4.
        "v2_first_frame": pack([1, 1, 3, 4, 0x02, 0], "01 10"),
        # 5.1, N = 1: the default mix matrix.
        "v3_51_default_mix": pack([2, 5, 0, 4, 0, 7], "1 0 0"),
    },
    "wma_subframe_header_fuzzer": {
        # v3 stereo, F = 128: payload, groups, coded flags, vector counts, step, modifiers, scale factors.
        "v3_stereo_tile": pack([2, 1, 0, 0, 0x20, 3],
                               "1 00 0011 101 101011 0 0 1 0 1 1 1 000011 000101 000101 000 0 1"
                               " 00 0111101 0111011 00 0111101 0111011"),
        # v2 stereo, Huffman scale factors: mid/side, step 1 + 127 + 5.
        "v2_mid_side": pack([1, 1, 0, 4, 0x10, 1], "1 1 1 1111111 0000101 0111100 0111110 0111100 0111110"),
        # v3 lossless tile header.
        "v3_lossless_tile": pack([2, 1, 0, 0, 0, 2],
                                 "0 1 1 0 0 1 0 1 1 0 000101 11111111 0 0 0 001 0000000 0011111 1100 0000"
                                 " 000 0000001 0011"),
    },
    "wma_tile_syntax_fuzzer": {
        "stereo_pair": pack([2, 1, 2, 14, 0, 1], "0 0 0 1010 000101 000 1 0"),
        "six_channels": pack([2, 5, 2, 14, 0, 4], "0 110000 1 0 1000 111 0 011111 00011 011 1 101 0 1 000 0 0 0 0"),
        "explicit_rotation": pack([2, 2, 10, 21, 0, 0], "0 111 1 1 000000 111111 100000 101 1 100000 11111 00000"),
    },
    "wma_scale_factor_fuzzer": {
        "v1_four_bands": pack([0, 0, 15, 0, 0x10, 1], "10110 0111100 0111110 0111001"),
        "v3_deltas": pack([2, 0, 35, 1, 0, 1], "1 000000 00000101000111 000010 0 000001"),
        "v2_lpc": pack([1, 0, 0, 0, 0, 1], "101 0001 0010 0011 0100 0101 0110 0111 001 010"),
    },
}

for target, seeds in SEEDS.items():
    folder = target + "_seeds"
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
