#!/usr/bin/env python3
"""Random positions within ±90/±180 degrees with random speed, course,
altitude and time: every pair of sentences is under 100 characters and
parsed by pynmea2 with its checksum checked, and the parsed values are the
sample's (position to the sentence's precision, speed in knots, course,
altitude, fix quality, date and time)."""
import datetime
import random
import subprocess
import sys

import pynmea2

ROUNDS = 2000


def main():
    driver = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 20261217)
    samples = []
    for _ in range(ROUNDS):
        # NMEA years have two digits: pynmea2 reads 69 to 99 as 19xx.
        samples.append((rng.randint(1, 3124223999),  # up to 2068-12-31
                        rng.uniform(-90, 90), rng.uniform(-180, 180),
                        rng.uniform(-500, 9000), rng.uniform(0, 120),
                        rng.uniform(0, 360), rng.randint(0, 1)))
    # Edges of the globe and of the minutes' leading zero.
    samples += [(1, 90.0, 180.0, 0, 0, 0, 0), (1, -90.0, -180.0, 0, 0, 0, 1),
                (1, 0.0, 0.0, 0, 0, 0, 0), (1, 1.1, -1.1, 0, 0, 0, 0)]
    text = "".join("%d %.9f %.9f %.3f %.3f %.3f %d\n" % s for s in samples)
    out = subprocess.run([driver], input=text, capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(out) == len(samples), (len(out), len(samples))
    failures = 0
    for sample, line in zip(samples, out):
        seconds, lat, lon, alt, speed, course, dr = sample
        try:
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
                assert abs(parsed.latitude - lat) < 1e-6 and abs(parsed.longitude - lon) < 1e-6, "position"
            assert abs(float(gga.altitude) - alt) < 0.06 + abs(alt) * 1e-6, "altitude"
            assert abs(float(rmc.spd_over_grnd) - speed * 1.943844) < 1e-3 + speed * 1e-5, "speed"
            assert abs(float(rmc.true_course) - course) < 1e-3 + course * 1e-6, "course"
            assert rmc.status == "A", "status"
        except Exception as error:  # noqa: BLE001 - every failing sample is reported
            failures += 1
            if failures <= 10:
                print("sample %r -> %r: %s" % (sample, line, error))
    print("%d samples, %d failures" % (len(samples), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
