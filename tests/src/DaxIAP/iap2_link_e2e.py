"""The iAP2 link (iap2_probe) against the fake Apple device as a process,
over real transports: the walk-through of docs/guides/iap2-link-and-engine.md on Wi-Fi, Bluetooth
and USB, the SYN negotiation as a table, faults the device injects on its
packets and on what it takes notice of, the window, and a soak of random
payloads both ways under random faults. With the argument never-answering
it runs only the device that never answers the SYN (about 31 seconds).

Usage: iap2_link_e2e.py <iap2_probe> [all|never-answering|soak]
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import queue
import random
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from e2e_checks import check, finish  # noqa: E402
from fake_apple import FakeAppleDevice  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

PROBE_TOOL = sys.argv[1]
MODE = sys.argv[2] if len(sys.argv) > 2 else "all"
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
WIFI_PORT = "49710"
BT_SOCKET = "/tmp/iap2-link-e2e.bt"
# Short values for the tests: RT 100 ms, CAT 10 ms, 3 retransmissions.
FAST = "1,5,1024,100,10,3,3"


class Probe:
    """iap2_probe as a process: its output lines with their times, its
    standard error kept for the log lines."""

    def __init__(self, url, options, *args, env=None):
        self.stderr_path = "/tmp/iap2_probe.%d.err" % os.getpid()
        self.stderr = open(self.stderr_path, "w")
        command = [PROBE_TOOL, url] + ([options] if options else []) + list(args)
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def wait(self, prefix, seconds=10):
        """The first line (not taken yet) beginning with prefix; None when none came."""
        for i, (_, line) in enumerate(self.seen):
            if line.startswith(prefix):
                return self.seen.pop(i)[1]
        deadline = time.monotonic() + scaled(seconds)
        while time.monotonic() < deadline:
            try:
                at, line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                self.lines.put((at, None))
                return None
            if line.startswith(prefix):
                return line
            self.seen.append((at, line))
        return None

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def log(self):
        with open(self.stderr_path) as f:
            return f.read()

    def stop(self, terminate=False):
        if terminate and self.process.poll() is None:
            # Still in Create (a silent device): it reads no commands yet.
            self.process.terminate()
        if self.process.poll() is None:
            try:
                self.send("quit")
                self.process.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.process.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        os.unlink(self.stderr_path)


def start(transport, *fake_options, probe_args=()):
    """The fake on transport with fake_options and a probe connected to it."""
    if transport == "wifi":
        fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", WIFI_PORT, "--iap2", *fake_options)
        probe = Probe("wifi://phone", "wifi_port=" + WIFI_PORT, *probe_args)
    elif transport == "bluetooth":
        fake = FakeAppleDevice(SOURCE, "bluetooth", "--bt-socket", BT_SOCKET, "--iap2", *fake_options)
        probe = Probe("bluetooth://00:11:22:33:44:55", "bt_socket=" + BT_SOCKET, *probe_args)
    else:
        fake = FakeAppleDevice(SOURCE, "usb", "--port", "1-1", "--iap2", *fake_options)
        probe = Probe("usb://1-1", "", *probe_args, env=fake.environment())
    return fake, probe


def events(fake, name):
    """Every event called name so far (the fake's backlog and queue)."""
    found = [e for e in fake.backlog if e.get("event") == name]
    while True:
        try:
            e = fake.events.get_nowait()
        except queue.Empty:
            break
        fake.backlog.append(e)
        if e.get("event") == name:
            found.append(e)
    return found


def by_hand(transport):
    fake, probe = start(transport)
    try:
        up = probe.wait("link up")
        check(up == "link up", "%s: link up (%r)" % (transport, up))
        host = probe.wait("host ")
        check(host == "host 1/5/65535/2000/22/30/3 sessions control v1, file transfer v2",
              "%s: host line %r" % (transport, host))
        check(probe.wait("peer ") is not None, "%s: peer line" % transport)
        probe.send("send 1 404000061234")
        data = fake.wait_event("iap2_data")
        check(data["session"] == 1 and data["payload"] == "404000061234", "%s: iap2_data %r" % (transport, data))
        fake.command("iap2-send 1 40400006ABCD")
        check(probe.wait("packet ") == "packet 1 40400006ABCD", "%s: packet line" % transport)
        fake.command("iap2-rst")
        check(probe.wait("link error") == "link error 164", "%s: link error 164" % transport)
    finally:
        probe.stop()
        fake.stop()


def engine_random_seed_for(first_value_mod_255):
    """A seed of the engine's random numbers (xorshift64*, as DaxRandom
    documents its sequence) whose first number modulo 255 is the value."""
    mask = (1 << 64) - 1
    for seed in range(1, 1 << 20):
        x = seed
        x ^= x >> 12
        x = (x ^ (x << 25)) & mask
        x ^= x >> 27
        if (((x * 0x2545F4914F6CDD1D) & mask) >> 32) % 255 == first_value_mod_255:
            return seed
    raise ValueError("no seed")


def syn_bytes():
    """The accessory's first SYN as the fake records it, read with the
    fake's own codec: exact bytes with initial PSN 0x2A, and the sessions
    and values of each flag."""
    sys.path.insert(0, os.path.join(SOURCE, "tools", "fake_apple_device"))
    import iap_wire
    seed = str(engine_random_seed_for(0x2A))
    rows = [
        (["--flags", "0x00"], "FF5A0017802A0000E60105FFFF07D000161E03010001EC"),
        (["--flags", "0x04"], "FF5A001A802A0000E30105FFFF07D000161E03010001020102E7"),
        (["--flags", "0x04", "--params", "1,5,2048,1500,73,30,3"],
         "FF5A001A802A0000E3010508" "0005DC00491E03010001020102A0"),
        (["--flags", "0x05"], "0105FFFF07D000161E03010001020102030201"),
        (["--flags", "0x07"], "0105FFFF07D000161E03010002020102030201"),
        (["--flags", "0x0D"], "0105FFFF07D000161E03010001020101030201"),
        (["--flags", "0x15"], "0105FFFF000000000000010001020102030201"),
    ]
    for args, expected in rows:
        fake, probe = start("wifi", "--iap2-syn-answer", "silent", probe_args=["--seed", seed] + args)
        try:
            syn = fake.wait_event("iap2_syn")
            first = next(e for e in fake.recording() if e.get("dir") == "recv")
            rc, packet, used = iap_wire.decode_iap2(bytes.fromhex(first["hex"]))
            check(rc == 0 and packet.control == iap_wire.SYN, "SYN %r: decoded by the fake" % args)
            if expected.startswith("FF5A"):
                check(first["hex"][:used * 2] == expected, "SYN %r: %s" % (args, first["hex"]))
            else:
                check(packet.psn == 0x2A and packet.payload.hex().upper() == expected,
                      "SYN %r: PSN %d payload %s" % (args, packet.psn, packet.payload.hex().upper()))
                check(len(packet.payload) == 19, "SYN %r: 19 bytes" % args)
            check(syn["psn"] == 0x2A, "SYN %r: the fake's event shows PSN 42" % args)
        finally:
            probe.stop(terminate=True)
            fake.stop()


def negotiation():
    # Each row: fake options, probe options, the probe's outcome, SYNs the
    # fake saw, a line of the probe's log, a check of the host line.
    refused = "link failed 30"
    rows = [
        ("accepted", [], [], "link up", 1, None, "host 1/5/65535/2000/22/30/3"),
        ("different acknowledgement values adopted", ["--iap2-params", "1,5,65535,1500,73,20,2"], [], "link up", 2,
         None, "host 1/5/65535/1500/73/20/2"),
        ("one refusal, the unchanged SYN again", ["--iap2-syn-answer", "refuse:1"], [], "link up", 2,
         "retransmission_timeout < 20", None),
        ("ten refusals", ["--iap2-syn-answer", "refuse:10"], [], refused, 10,
         "Link negotiation retry count exhausted", None),
        ("ACK timeout above RT/2", ["--iap2-params", "1,5,65535,2000,1001,30,3"], [], refused, 10,
         "cumulative_ack_timeout < 10 || > retransmission_timeout / 2", None),
        ("ACK timeout 9", ["--iap2-params", "1,5,65535,2000,9,30,3"], [], refused, 10,
         "cumulative_ack_timeout < 10", None),
        ("retransmissions 0", ["--iap2-params", "1,5,65535,2000,22,0,3"], [], refused, 10,
         "retransmissions < 1 || > 30", None),
        ("retransmissions 31", ["--iap2-params", "1,5,65535,2000,22,31,3"], [], refused, 10,
         "retransmissions < 1 || > 30", None),
        ("cumulative ACKs above outstanding", ["--iap2-params", "1,5,65535,2000,22,30,6"], [], refused, 10,
         "max_cumulative_acks > max_outstanding_packets", None),
        ("version 2", ["--iap2-params", "2,5,65535,2000,22,30,3"], [], refused, 10, "Invalid link version 2", None),
        ("outstanding 0", ["--iap2-params", "1,0,65535,2000,22,30,3"], [], refused, 10,
         "max_outstanding_packets < 1 || > 127", None),
        ("outstanding 128", ["--iap2-params", "1,128,65535,2000,22,30,3"], [], refused, 10,
         "max_outstanding_packets < 1 || > 127", None),
        ("packet length 23", ["--iap2-params", "1,5,23,2000,22,30,3"], [], refused, 10, "max_send_bytes < 24", None),
        ("file-transfer version 1", ["--iap2-ft-version", "1"], [], "link up", 2,
         None, "file transfer v1"),
        ("zero-ACK refused", ["--iap2-params", "1,5,65535,2000,22,30,3"], ["--flags", "0x14"], "link up", 2, None,
         "host 1/5/65535/2000/22/30/3"),
        ("zero-ACK accepted", [], ["--flags", "0x14"], "link up", 1, None, "host 1/5/65535/0/0/0/0"),
        ("payload shorter than the proposal", ["--iap2-answer-sessions", "-"], [], refused, 10,
         "OnReceiveSYN: payload bytes 10 < 16", None),
        ("control session mismatch", ["--iap2-answer-sessions", "010002020102"], [], refused, 10,
         "failed to match control session", None),
        ("External Accessory session mismatch", ["--iap2-answer-sessions", "010001020102030202"],
         ["--flags", "0x05"], refused, 10, "failed to match external accessory session", None),
    ]
    for name, fake_options, probe_options, outcome, syns, line, host in rows:
        fake, probe = start("wifi", *fake_options, probe_args=probe_options)
        try:
            got = probe.wait(outcome.split()[0] + " " + outcome.split()[1], seconds=15)
            check(got == outcome, "negotiation %s: %r, expected %r" % (name, got, outcome))
            if outcome == refused:
                check(probe.wait("link error") == "link error 112", "negotiation %s: link error 112" % name)
            if host:
                got_host = probe.wait("host ")
                check(got_host is not None and host in got_host, "negotiation %s: host %r" % (name, got_host))
            time.sleep(0.1)
            seen = events(fake, "iap2_syn")
            check(len(seen) == syns, "negotiation %s: %d SYNs, expected %d" % (name, len(seen), syns))
            if name == "zero-ACK refused" and len(seen) == 2:
                check(seen[1]["rt"] == 2000 and seen[1]["cumacks"] == 3, "zero-ACK refused: configured values")
            if name.startswith("one refusal") and len(seen) == 2:
                check(seen[0]["rt"] == seen[1]["rt"], "one refusal: the same proposal")
            if name == "zero-ACK accepted" and outcome == "link up":
                probe.send("send 1 0102 sync")
                check(probe.wait("sent") == "sent 0", "zero-ACK: a synchronous send completes once sent")
                check(fake.wait_event("iap2_data")["payload"] == "0102", "zero-ACK: data arrives")
        finally:
            log = probe.log()
            probe.stop()
            fake.stop()
        if line:
            check(line in log, "negotiation %s: log line %r" % (name, line))


def data_sends(fake, before):
    """The data packets the fake sent after its first `before` recorded
    lines: those longer than the 9-byte header alone."""
    return [e for e in fake.recording()[before:] if e.get("dir") == "send" and len(e["hex"]) > 18]


def ack_timer():
    """The ACK timer on the fake's timestamps: one packet is acknowledged
    after the cumulative ACK timeout less the allowance (12 ms; 10 ms, not
    2, with an allowance of 20). (That the third of three packets is
    acknowledged at once needs the three in one read: dax_iap2_link_test.)

    The delay runs from the data packet's own send to the ACK that names
    it: the fake's other sends (its ACKs of the head unit's packets) say
    nothing of the timer. An ACK that came only after the fake sent the
    packet again (its 100 ms retransmission, on a loaded machine) answers
    the second copy: that try is made again, up to three times."""
    for allowance, low, high in ((None, 0.011, 0.150), ("20", 0.009, 0.150)):
        args = ["--params", "1,5,1024,100,22,3,3"]
        if allowance:
            args += ["--option", "iap.thread_schedule_ms=" + allowance]
        fake, probe = start("wifi", probe_args=args)
        try:
            check(probe.wait("link up") == "link up", "ack timer: link up")
            delay = None
            for _ in range(3):
                time.sleep(0.1)
                events(fake, "iap2_ack")
                fake.backlog = [e for e in fake.backlog if e.get("event") != "iap2_ack"]
                before = len(fake.recording())
                fake.command("iap2-send 1 0102")
                sends = data_sends(fake, before)
                check(len(sends) >= 1, "ack timer: the data packet sent")
                psn = int(sends[0]["hex"][10:12], 16)  # the header's byte 5
                ack = fake.wait_event("iap2_ack")
                while ack["pan"] != psn:
                    ack = fake.wait_event("iap2_ack")
                sends = [e for e in data_sends(fake, before) if e["t"] <= ack["t"]]
                if len(sends) == 1:
                    delay = ack["t"] - sends[0]["t"]
                    break
            check(delay is not None, "ack timer: every try's packet was sent again before its ACK")
            check(low <= delay <= high, "ack timer (allowance %s): %.1f ms" % (allowance, delay * 1000))
        finally:
            probe.stop()
            fake.stop()


def faults():
    # The device's own packets under each fault: all six payloads arrive,
    # in order, once.
    for fault in ["drop:2", "dup:2", "reorder:2", "corrupt:2", "garbage:0102FF55", "split", "coalesce", "dup:every"]:
        fake, probe = start("wifi", "--iap2-fault", fault, probe_args=["--params", FAST])
        try:
            check(probe.wait("link up") == "link up", "fault %s: link up" % fault)
            for i in range(6):
                fake.command("iap2-send 1 4040000600%02X" % i)
            got = [probe.wait("packet ", seconds=5) for _ in range(6)]
            want = ["packet 1 4040000600%02X" % i for i in range(6)]
            check(got == want, "fault %s: %r" % (fault, got))
            time.sleep(0.3)
            check(probe.wait("packet ", seconds=0.1) is None, "fault %s: nothing delivered twice" % fault)
        finally:
            probe.stop()
            fake.stop()
    # What the device ignores is resent with its PSN, never renumbered.
    fake, probe = start("wifi", "--iap2-fault", "ignore:1", probe_args=["--params", FAST])
    try:
        check(probe.wait("link up") == "link up", "ignore: link up")
        for i in range(3):
            probe.send("send 1 0A0B%02X" % i)
        data = [fake.wait_event("iap2_data") for _ in range(3)]
        check([d["payload"] for d in data] == ["0A0B%02X" % i for i in range(3)], "ignore: order %r" % data)
        resent = events(fake, "iap2_retransmit")
        check(any(r["psn"] == data[0]["psn"] for r in resent) or len(resent) == 0,
              "ignore: resent under its PSN %r" % resent)
        check(not events(fake, "iap2_duplicate_payload"), "ignore: no duplicate payload")
    finally:
        probe.stop()
        fake.stop()
    # The window: a device that acknowledges nothing sees five packets, then
    # only their retransmissions, then the link gives up with 24.
    fake, probe = start("wifi", "--iap2-ack", "never", probe_args=["--params", "1,5,128,100,10,3,3"])
    try:
        check(probe.wait("link up") == "link up", "window: link up")
        probe.send("send 1 " + "AB" * (20 * 118))
        check(probe.wait("link error", seconds=10) == "link error 24", "window: 24 once the budget is spent")
        psns = {d["psn"] for d in events(fake, "iap2_data")}
        check(len(psns) == 5, "window: %d PSNs in flight, expected 5" % len(psns))
    finally:
        probe.stop()
        fake.stop()


def never_answering():
    fake, probe = start("wifi", "--iap2-syn-answer", "silent")
    try:
        check(probe.wait("link failed", seconds=45) == "link failed 30", "never answering: Create 30")
        check(probe.wait("link error") == "link error 24", "never answering: 24")
        syns = events(fake, "iap2_syn")
        check(len(syns) == 31, "never answering: %d SYNs, expected 31" % len(syns))
        gaps = [b["t"] - a["t"] for a, b in zip(syns, syns[1:])]
        check(all(0.9 < g < 1.3 for g in gaps), "never answering: gaps %r" % gaps)
    finally:
        probe.stop()
        fake.stop()


def soak(count=1000, seed=7):
    """count random payloads each way under random faults; every one
    delivered exactly once and in order on both sides."""
    rng = random.Random(seed)
    # RT 20 ms so that faults cost little; packets of 128 bytes so that
    # payloads span several packets and the PSN wraps often.
    fake, probe = start("wifi", "--iap2-fault", os.environ.get("IAP2_SOAK_FAULT", "random:4"), "--iap2-seed", str(seed),
                        probe_args=["--params", "1,5,128,20,10,30,3", "--flags", "0x05"])
    try:
        check(probe.wait("link up") == "link up", "soak: link up")
        def random_payload(i, side):
            # 1 byte to three packets; each packet-sized piece begins with a
            # tag of its own where it has room, so that a payload seen twice
            # means it was taken twice.
            data = bytearray(rng.randrange(256) for _ in range(rng.randrange(1, 3 * 118 + 1)))
            for k, at in enumerate(range(0, len(data), 118)):
                tag = bytes([side, i & 0xFF, (i >> 8) & 0xFF, k])
                piece = min(4, len(data) - at)
                data[at:at + piece] = tag[:piece]
            return bytes(data)

        to_device, to_probe = [], []
        for i in range(count):
            to_device.append((rng.choice([1, 2, 3]), random_payload(i, 1).hex().upper()))
            to_probe.append((rng.choice([1, 2, 3]), random_payload(i, 2).hex().upper()))
        for (s, p), (s2, p2) in zip(to_device, to_probe):
            probe.send("send %d %s" % (s, p))
            fake.command("iap2-send %d %s" % (s2, p2))
        # What the device took, reassembled per session from its packets.
        deadline = time.monotonic() + scaled(120)
        expected_bytes = sum(len(p) // 2 for _, p in to_device)
        taken = []
        while time.monotonic() < deadline and sum(len(d["payload"]) // 2 for d in taken) < expected_bytes:
            try:
                taken.append(fake.wait_event("iap2_data", seconds=5))
            except TimeoutError:
                break
        got = {}
        for d in taken:
            got.setdefault(d["session"], []).append(d["payload"])
        for session in (1, 2, 3):
            want = "".join(p for s, p in to_device if s == session)
            check("".join(got.get(session, [])) == want, "soak: device side, session %d in order, once" % session)
        received = {}
        total = sum(len(p) // 2 for _, p in to_probe)
        have = 0
        while have < total:
            line = probe.wait("packet ", seconds=10)
            if line is None:
                break
            _, session, hex_payload = line.split(" ", 2)
            received.setdefault(int(session), []).append(hex_payload)
            have += len(hex_payload) // 2
        for session in (1, 2, 3):
            want = "".join(p for s, p in to_probe if s == session)
            have_text = "".join(received.get(session, []))
            if have_text != want:
                at = next((i for i, (a, b) in enumerate(zip(have_text, want)) if a != b), min(len(have_text), len(want)))
                print("soak: probe side session %d differs at byte %d of %d (have %d)" %
                      (session, at // 2, len(want) // 2, len(have_text) // 2))
            check(have_text == want, "soak: probe side, session %d in order, once" % session)
        check(not events(fake, "iap2_duplicate_payload"), "soak: no payload taken twice")
        psns = [d["psn"] for d in taken]
        wraps = sum(1 for a, b in zip(psns, psns[1:]) if b < a)
        check(wraps >= 2, "soak: the PSN wrapped %d times" % wraps)
        for e in events(fake, "iap2_error"):
            print("soak: device error", e)
        print("soak: %d packets to the device, %d retransmissions seen, %d PSN wraps" %
              (len(taken), len(events(fake, "iap2_retransmit")), wraps))
    finally:
        probe.stop()
        fake.stop()


if MODE == "never-answering":
    never_answering()
elif MODE == "soak":
    soak(int(os.environ.get("IAP2_SOAK_COUNT", "1000")))
else:
    for transport in ("wifi", "bluetooth", "usb"):
        by_hand(transport)
    syn_bytes()
    negotiation()
    ack_timer()
    faults()
finish()
