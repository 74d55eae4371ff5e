#!/usr/bin/env python3
"""The NMEA sentences against Debian's parser (pynmea2, checksum checked).

A table of positions at the edges of the printed precision (minutes that
round up to a whole minute or a whole degree, on both axes and in every
hemisphere) and of courses outside [0, 360), then random positions within
±90/±180 degrees, half of them drawn close to whole minutes, with random
speed, course, altitude and time. Every pair of sentences is under 100
characters, its position fields are ddmm.mmmmmm/dddmm.mmmmmm with minutes
below 60, and the parsed values are the sample's within the printed
precision (position, speed in knots, course in [0, 360), altitude, fix
quality, date and time)."""
import datetime
import random
import re
import struct
import subprocess
import sys

import pynmea2

ROUNDS = 2000
# Minutes are printed with six decimals: half a unit of the last, in degrees,
# plus what the text of the input loses.
POSITION_TOLERANCE = 0.5e-6 / 60 + 1e-10
COURSE_TOLERANCE = 0.5e-4 + 1e-9

# (name, latitude, longitude, course): every sample of the table.
TABLE = [
    ("latitude rounds to a whole minute", 48.16666666, 11.5, 0.0),
    ("latitude rounds to a whole degree", 47.9999999999, 11.5, 0.0),
    ("southern latitude rounds to a whole degree", -47.9999999999, 11.5, 0.0),
    ("latitude rounds up to the pole", 89.99999999999, 0.0, 0.0),
    ("southern latitude rounds up to the pole", -89.99999999999, 0.0, 0.0),
    ("latitude rounds up from below ten minutes", 48.16666666 - 0.15, 11.5, 0.0),
    ("longitude rounds to a whole minute", 48.5, 11.16666666, 0.0),
    ("longitude rounds to a whole degree", 48.5, 11.9999999999, 0.0),
    ("western longitude rounds to a whole degree", 48.5, -11.9999999999, 0.0),
    ("longitude rounds up to the date line", 0.0, 179.99999999999, 0.0),
    ("western longitude rounds up to the date line", 0.0, -179.99999999999, 0.0),
    ("both round, south-west", -0.99999999999, -99.99999999999, 0.0),
    ("just below the equator rounds to zero", -0.000000000001, 0.000000000001, 0.0),
    ("course just below a full turn", 48.5, 11.5, 359.99999),
    ("course of a full turn", 48.5, 11.5, 360.0),
    ("negative course", 48.5, 11.5, -45.0),
    ("course just below zero", 48.5, 11.5, -0.00001),
    ("course past a full turn", 48.5, 11.5, 720.5),
]


def as_float32(value):
    # The sample's heading travels as a single-precision number.
    return struct.unpack("f", struct.pack("f", value))[0]


def near_whole_minute(rng, limit):
    degrees = rng.randint(0, limit - 1)
    minutes = rng.randint(0, 59) + rng.uniform(-2e-6, 2e-6)
    value = min(max(degrees + minutes / 60.0, 0.0), float(limit))
    return value if rng.random() < 0.5 else -value


def check(sample, line):
    seconds, lat, lon, alt, speed, course, dr = sample
    assert line != "none", "no sentence"
    gga_text, rmc_text = line.split(" ")
    assert len(gga_text) < 100 and len(rmc_text) < 100, "too long"
    gga = pynmea2.parse(gga_text, check=True)
    rmc = pynmea2.parse(rmc_text, check=True)
    when = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    assert gga.timestamp.replace(tzinfo=None) == when.time().replace(microsecond=0), "gga time"
    assert rmc.datestamp == when.date(), "rmc date"
    assert gga.gps_qual == (6 if dr else 1), "quality"
    for parsed in (gga, rmc):
        assert re.fullmatch(r"\d{2}[0-5]\d\.\d{6}", parsed.lat), "latitude field %s" % parsed.lat
        assert re.fullmatch(r"\d{3}[0-5]\d\.\d{6}", parsed.lon), "longitude field %s" % parsed.lon
        assert abs(parsed.latitude - lat) <= POSITION_TOLERANCE, "latitude %r" % parsed.latitude
        assert abs(parsed.longitude - lon) <= POSITION_TOLERANCE, "longitude %r" % parsed.longitude
    assert abs(float(gga.altitude) - alt) < 0.06 + abs(alt) * 1e-6, "altitude"
    assert abs(float(rmc.spd_over_grnd) - speed * 1.943844) < 1e-3 + speed * 1e-5, "speed"
    sent_course = float(rmc.true_course)
    assert 0.0 <= sent_course < 360.0, "course %s outside [0, 360)" % rmc.true_course
    turn = (sent_course - as_float32(course)) % 360.0
    assert min(turn, 360.0 - turn) <= COURSE_TOLERANCE, "course %s" % rmc.true_course
    assert rmc.status == "A", "status"


def main():
    driver = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 20261217)
    named = [(name, (1, lat, lon, 0.0, 0.0, course, 0)) for name, lat, lon, course in TABLE]
    # Edges of the globe and of the minutes' leading zero.
    named += [("globe edge", s) for s in [(1, 90.0, 180.0, 0, 0, 0, 0), (1, -90.0, -180.0, 0, 0, 0, 1),
                                           (1, 0.0, 0.0, 0, 0, 0, 0), (1, 1.1, -1.1, 0, 0, 0, 0)]]
    for i in range(ROUNDS):
        # NMEA years have two digits: pynmea2 reads 69 to 99 as 19xx.
        seconds = rng.randint(1, 3124223999)  # up to 2068-12-31
        if i % 2:
            lat, lon = near_whole_minute(rng, 90), near_whole_minute(rng, 180)
            course = rng.choice([rng.uniform(-1e-4, 1e-4), 360.0 - rng.uniform(0, 1e-4), rng.uniform(-720, 720)])
        else:
            lat, lon, course = rng.uniform(-90, 90), rng.uniform(-180, 180), rng.uniform(0, 360)
        named.append(("random", (seconds, lat, lon, rng.uniform(-500, 9000), rng.uniform(0, 120), course,
                                 rng.randint(0, 1))))
    # Full precision: a rounding edge must reach the driver as it was drawn.
    text = "".join("%d %r %r %r %r %r %d\n" % s for _, s in named)
    out = subprocess.run([driver], input=text, capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(out) == len(named), (len(out), len(named))
    failures = 0
    for (name, sample), line in zip(named, out):
        try:
            check(sample, line)
        except Exception as error:  # noqa: BLE001 - every failing sample is reported
            failures += 1
            if failures <= 20:
                print("%s: sample %r -> %r: %s" % (name, sample, line, error))
    print("%d samples, %d failures" % (len(named), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
