"""The fake Apple device's control-session codec against the message vector
file that the head unit's codec passes as well, and a round trip over random
nested messages.

Usage: test_iap2_message.py <vector file>"""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                                "fake_apple_device"))
import iap2_message  # noqa: E402


def params_text(params):
    if not params:
        return "none"
    return ",".join("%d:%s" % (pid, data.hex().upper() if data else "-") for pid, data in params)


def main():
    failures = []
    seen = 0
    with open(sys.argv[1]) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            words = line.split()
            kind, name, fields = words[0], words[1], dict(w.split("=", 1) for w in words[2:])
            seen += 1
            data = b"" if fields["in"] == "-" else bytes.fromhex(fields["in"])
            if kind == "group":
                rc, params = iap2_message.decode_params(data)
                got = {"rc": rc, "params": params_text(params) if rc == 0 else None}
            else:
                rc, value = iap2_message.decode(data)
                got = {"rc": rc}
                if rc == 0:
                    got["id"] = value[0]
                    got["params"] = params_text(value[1])
                    got["enc"] = iap2_message.encode(*value).hex().upper()
                    if "nested" in fields:
                        nrc, nested = iap2_message.decode_params(value[1][int(fields["nested"])][1])
                        got["nested_rc"] = nrc
                        if nrc == 0:
                            got["nested_params"] = params_text(nested)
            want = {"rc": int(fields["rc"])}
            if want["rc"] == 0:
                want["params"] = fields["params"]
                if kind == "message":
                    want["id"] = int(fields["id"], 0)
                    want["enc"] = fields["enc"]
                    if "nested" in fields:
                        want["nested_rc"] = int(fields["nested_rc"])
                        if want["nested_rc"] == 0:
                            want["nested_params"] = fields["nested_params"]
            for key, value in want.items():
                if got.get(key) != value:
                    failures.append("%s %s: %s is %r, expected %r" % (kind, name, key, got.get(key), value))
    rng = random.Random(7)
    for _ in range(300):
        params = []
        for _ in range(rng.randrange(10)):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(30)))
            if rng.randrange(4) == 0:
                params.append((rng.randrange(0x10000), [(rng.randrange(0x10000), data)]))
            else:
                params.append((rng.randrange(0x10000), data))
        wire = iap2_message.encode(rng.randrange(0x10000), params)
        rc, value = iap2_message.decode(wire)
        if rc != 0 or iap2_message.encode(*value) != wire:
            failures.append("round trip of %s" % wire.hex())
    for failure in failures:
        print("FAIL " + failure)
    print("%d vectors, %d failures" % (seen, len(failures)))
    return 1 if failures or not seen else 0


if __name__ == "__main__":
    sys.exit(main())
