"""The MirrorLink service's messages to the HMI, the device-connection
manager and the network manager (MlIPCHOX's, MlIPCDCManager's and
MlIPCNetwork's senders, through hmi_message_probe)
and the peers' decoders (tools/kipc_peers, written apart from the service's
code) on the same generated values, over the real kernel IPC broker:
application status, launch and terminate answers, the one-byte states,
voice input, notifications with texts and action names around their
fields' limits, Bluetooth addresses (twelve hexadecimal digits; any other
text sends nothing), activation states, the readiness report and the
phone's address enabled or disabled. Every message must reach kipc_peers with the
values it was sent with (texts cut to their fields, counts to the two
actions a notification carries). The generator starts from a fixed value,
so a difference comes back on every run.

Usage: hmi_message_differential.py <kipc_broker> <hmi_message_probe> [messages]"""

import json
import os
import queue
import random
import string
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..")
KIPC_PEERS = os.path.join(SOURCE, "tools", "kipc_peers", "kipc_peers.py")
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
from differential import report  # noqa: E402
from headunit_e2e import scaled  # noqa: E402
# The run states the service reports for the core's (anything else: 0).
STATES = {1: 0, 2: 1, 10: 2, 0: 3, 11: 4, 3: 7}
BATCH = 1000
TEXT_LENGTHS = (0, 1, 18, 19, 20, 48, 49, 50, 51, 126, 127, 128, 200)


def signed(rng):
    return rng.choice([0, 1, -1, 0x7FFFFFFF, -0x80000000, rng.randrange(-0x80000000, 0x80000000)])


def text(rng):
    return "".join(rng.choice(string.ascii_letters + string.digits + " .-_") for _ in range(rng.choice(TEXT_LENGTHS)))


def hexed(value):
    return value.encode().hex() or "-"


def generate(rng, count):
    """(probe line, the fields kipc_peers must print) pairs."""
    cases = []
    for _ in range(count):
        kind = rng.choice(["status", "launch", "terminate", "locked", "access", "uncertified", "guidance", "voice",
                           "audiostart", "notification", "notification", "btmac", "yom", "ready", "network"])
        if kind == "status":
            app, status = signed(rng), rng.choice(list(STATES) + [4, 5, -1, 99])
            cases.append(("status %d %d" % (app, status),
                          {"id": 309, "appId": app & 0xFFFFFFFF, "state": STATES.get(status, 0)}))
        elif kind in ("launch", "terminate"):
            app, result = signed(rng), rng.choice([0, 1, -1, 7])
            ok, failed = (0, 3) if kind == "launch" else (3, 4)
            cases.append(("%s %d %d" % (kind, app, result),
                          {"id": 308 if kind == "launch" else 311, "appId": app & 0xFFFFFFFF,
                           "state": ok if result == 0 else failed}))
        elif kind in ("locked", "access", "uncertified", "guidance"):
            on = rng.randrange(2)
            key, msg_id = {"locked": ("locked", 306), "access": ("drive", 313), "uncertified": ("uncertified", 314),
                           "guidance": ("active", 9)}[kind]
            cases.append(("%s %d" % (kind, on), {"id": msg_id, key: on}))
        elif kind == "voice":
            active = rng.choice([0, 1, 2, -1])
            cases.append(("voice %d" % active, {"id": 10, "active": 1 if active == 1 else 0, "word8": 2}))
        elif kind == "audiostart":
            request = rng.choice([0, 1, 2, 255])
            cases.append(("audiostart %d" % request, {"id": 37, "request": request}))
        elif kind == "btmac":
            digits = "".join(rng.choice("0123456789abcdefABCDEF") for _ in range(12))
            mac = rng.choice([digits, digits, digits[:11], digits + "0", digits[:5] + "g" + digits[6:], ""])
            valid = len(mac) == 12 and all(c in string.hexdigits for c in mac)
            cases.append(("btmac %s" % hexed(mac),
                          {"to": "dcm", "id": 3102, "uniqueId": "", "address": mac.upper()} if valid else None))
        elif kind == "yom":
            status = rng.choice([1, 2, 3, 7])
            cases.append(("yom %d" % status, {"to": "dcm", "id": 3109, "status": status if status in (1, 2) else 0}))
        elif kind == "network":
            enable, address = rng.randrange(2), [rng.choice([0, 1, 127, 169, 192, 254, 255, rng.randrange(256)])
                                                 for _ in range(4)]
            cases.append(("network %d %s" % (enable, " ".join(str(b) for b in address)),
                          {"to": "network", "enable": enable, "interface": "usb0",
                           "address": ".".join(str(b) for b in address)}))
        elif kind == "ready":
            cases.append(("ready", {"to": "dcm", "id": 3104, "zero": True}))
        else:
            noti, app, count = signed(rng), signed(rng), rng.choice([0, 1, 2, 3, 7])
            title, body = text(rng), text(rng)
            actions = [(signed(rng), text(rng), rng.randrange(256)) for _ in range(rng.choice([0, 1, 2, 3]))]
            line = "notification %d %d %d %s %s" % (noti, app, count, hexed(title), hexed(body))
            line += "".join(" %d %s %d" % (a, hexed(n), f) for a, n, f in actions)
            carried = min(count, 2, len(actions))
            want_actions = [{"id": a & 0xFFFFFFFF, "name": n[:127], "launch": f} for a, n, f in actions[:carried]]
            want_actions += [{"id": 0, "name": "", "launch": 0}] * (2 - carried)
            cases.append((line, {"id": 302, "actions": want_actions, "actionCount": min(count, 2),
                                 "appId": app & 0xFFFFFFFF, "title": title[:19], "text": body[:49],
                                 "notiId": noti & 0xFFFFFFFF}))
    return cases


def main():
    broker, probe = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    cases = generate(random.Random(20261218), count)
    work = tempfile.mkdtemp(prefix="hmi_differential.")
    env = dict(os.environ, KIPC_BROKER_SOCKET=os.path.join(work, "broker.sock"))
    processes = []
    try:
        processes.append(subprocess.Popen([broker], env=env, stderr=open(os.path.join(work, "broker.log"), "w")))
        deadline = time.time() + scaled(10)
        while not os.path.exists(env["KIPC_BROKER_SOCKET"]):
            if time.time() > deadline:
                print("the broker did not listen")
                return 1
            time.sleep(0.01)
        ready = os.path.join(work, "peers.ready")
        peers = subprocess.Popen([sys.executable, KIPC_PEERS, "--ready-file", ready], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        processes.append(peers)
        while not os.path.exists(ready):
            if time.time() > deadline or peers.poll() is not None:
                print("kipc_peers did not start")
                return 1
            time.sleep(0.01)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in peers.stdout], daemon=True).start()
        sender = subprocess.Popen([probe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(sender)
        received = {"hmi": [], "dcm": [], "network": []}
        # The broker keeps at most 4096 packets for a reader that lags
        # (kipc_peers is slower than the probe): batches well below that,
        # each sent once kipc_peers has printed the one before.
        for first in range(0, len(cases), BATCH):
            batch = cases[first:first + BATCH]
            sender.stdin.write("".join(line + "\n" for line, _ in batch))
            sender.stdin.flush()
            due = sum(1 for _, want in cases[:first + len(batch)] if want is not None)
            while sum(len(got) for got in received.values()) < due:
                try:
                    decoded = json.loads(lines.get(timeout=scaled(10)))
                except queue.Empty:
                    break
                if decoded.get("to") in received:
                    received[decoded["to"]].append(decoded)
            if sum(len(got) for got in received.values()) < due:
                break
        sender.stdin.close()
        sent = sender.stdout.read().strip()
        complete = sum(len(got) for got in received.values()) == sum(1 for _, want in cases if want is not None)
        if complete and sent != "sent %d" % len(cases):
            print("the probe answered %r" % sent)
            return 1
    finally:
        for process in processes:
            process.kill()
            process.wait()
    differences = []
    for peer, got_messages in sorted(received.items()):
        wanted = [(line, want) for line, want in cases if want is not None and want.get("to", "hmi") == peer]
        if len(got_messages) != len(wanted):
            differences.append("kipc_peers printed %d of %d messages to %s" % (len(got_messages), len(wanted), peer))
        for (line, want), got in zip(wanted, got_messages):
            wrong = {key: (got.get(key), value) for key, value in want.items() if got.get(key) != value}
            if wrong:
                differences.append("%s\n  %s" % (line[:200], "; ".join("%s: got %r, sent %r" % (k, g, w)
                                                                       for k, (g, w) in wrong.items())))
    return report("%d messages" % len(cases), differences)


if __name__ == "__main__":
    sys.exit(main())
