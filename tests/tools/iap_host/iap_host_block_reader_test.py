"""The iap_host test helper's block reader against a stand-in that writes
as iap_host does (each block in one write, unknown commands answered by
"unknown command <word> (help lists them)", other threads' lines before
and after a block): every row checks the block read whole and the lines
after it left, in order, for the next waits.

Usage: iap_host_block_reader_test.py (HEADUNIT_SOURCE_DIR names the source
tree)."""

import os
import sys

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import IapHostProcess  # noqa: E402

# The stand-in: "say <text>" prints text ("|" separates lines) in one
# write; "slow <seconds>" holds the answers to unknown commands back (a
# console busy on a loaded machine) while "late <text>" prints from another
# thread in the meantime; "exit" ends it.
STAND_IN = r'''
import sys, threading, time
delay = 0.0
def out(text):
    sys.stdout.write(text)
    sys.stdout.flush()
for line in sys.stdin:
    words = line.split(" ", 1)
    verb, rest = words[0].strip(), (words[1].rstrip("\n") if len(words) > 1 else "")
    if verb == "say":
        out(rest.replace("|", "\n") + "\n")
    elif verb == "slow":
        delay = float(rest)
    elif verb == "late":
        threading.Timer(delay / 2, out, [rest.replace("|", "\n") + "\n"]).start()
    elif verb == "exit":
        break
    else:
        time.sleep(delay)
        out("unknown command %s (help lists them)\n" % verb)
'''

LISTING = "ls iap://x: 0 (ok)|  metapool 0x1: 2 items|  1: A[0] = 1 (0x00000001)|  2: B[0] = 2 (0x00000002)"
BLOCK = ["ls iap://x: 0 (ok)", "  metapool 0x1: 2 items", "  1: A[0] = 1 (0x00000001)", "  2: B[0] = 2 (0x00000002)"]

# name, commands before the block is read, the block expected, the lines a
# later wait must still find (in order), whether the stand-in is gone after.
ROWS = [
    ("alone", ["say " + LISTING], BLOCK, [], False),
    # Another thread's event and dump right after the block: not part of it.
    ("event and dump after", ["say " + LISTING + "|event 21(0)|identification metapool of usb://1-1:|  1: C[0] = 3"],
     BLOCK, ["event 21(0)", "identification metapool of usb://1-1:", "  1: C[0] = 3"], False),
    # A dump before the block's heading is skipped over by the wait for it.
    ("dump before", ["say identification metapool of usb://1-1:|  1: C[0] = 3", "say " + LISTING], BLOCK, [], False),
    # A log line of another thread inside the block.
    ("log line inside", ["say ls iap://x: 0 (ok)|  metapool 0x1: 2 items|[Velmora/x] note|  1: A[0] = 1 (0x00000001)|"
                         "  2: B[0] = 2 (0x00000002)"], BLOCK, [], False),
    # The answer comes late and an event arrives in the meantime: the block
    # is not cut by a pause, and the event is kept.
    ("slow answer", ["slow 2", "say " + LISTING, "late event 37(4)"], BLOCK, ["event 37(4)"], False),
    # The stand-in ends after the block: the block whole, then the end.
    ("ends after", ["say " + LISTING, "exit"], BLOCK, [], True),
]

for name, commands, expected, later, gone in ROWS:
    host = IapHostProcess([sys.executable, "-c", STAND_IN], dict(os.environ), check)
    for command in commands:
        host.type(command)
    block = host.block("ls iap://x: ")
    check(block == expected, "%s: the block whole: %r" % (name, block))
    for line in later:
        check(host.wait_for(line, 5) == line, "%s: %r still there after the block" % (name, line))
    if gone:
        check(host.wait_for("", 5) is None, "%s: then the end of the output" % name)
    else:
        # The marker's answer is the helper's: no later wait sees it.
        host.type("say done")
        check(host.wait_for("", 5) == "done", "%s: the next line is the next output" % name)
        host.type("exit")
    host.stop()

# A heading that never comes: [] after the wait, and nothing typed.
host = IapHostProcess([sys.executable, "-c", STAND_IN], dict(os.environ), check)
check(host.block("ls iap://never: ", seconds=1) == [], "never: []")
host.type("say done")
check(host.wait_for("", 5) == "done", "never: no marker typed")
host.type("exit")
host.stop()

finish()
