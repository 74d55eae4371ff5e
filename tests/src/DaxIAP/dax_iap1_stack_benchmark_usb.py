"""The USB rows of the iAP1 stack's figures (docs/iap1-stack.md): starts the
fake Apple device on USB (a umockdev testbed whose accessory stream is a
pseudo-terminal, a rule answering RequestiPodName at once) and runs
dax_iap1_stack_benchmark --usb in the fake's environment, which measures,
in one run, the pseudo-terminal pair with an answering thread, the fake's
stream written to directly, DaxIAPTransport alone and SendIAP1Command.

Usage: dax_iap1_stack_benchmark_usb.py <dax_iap1_stack_benchmark> [--rounds N]"""

import json
import os
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402

ANSWER_NAME = [{"match": {"codec": "iap1", "lingo": 0, "command": 7},
                "actions": [{"reply_iap1": {"lingo": 0, "command": 8, "payload": "4465736B00"}}]}]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    handle, rules = tempfile.mkstemp(prefix="iap1_bench_usb_", suffix=".json")
    with os.fdopen(handle, "w") as f:
        json.dump(ANSWER_NAME, f)
    # No recording: its writes would be measured with the fake.
    fake = FakeAppleDevice(SOURCE, "usb", "--profile", "silent", "--iap1-tids", "on", "--rules", rules,
                           record=False)
    try:
        status = subprocess.call([sys.argv[1], "--usb"] + sys.argv[2:], env=fake.environment())
    finally:
        fake.stop()
        os.unlink(rules)
    sys.exit(status)


if __name__ == "__main__":
    main()
