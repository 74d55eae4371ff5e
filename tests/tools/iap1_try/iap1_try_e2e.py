"""iap1_try and the fake Apple device as processes: the iAP1 link and engine
of libDaxIAP over a real transport, checked against the fake's recording.
The table runs on Wi-Fi (TCP), two rows each on Bluetooth (AF_UNIX socket)
and USB (a pseudo-terminal in a umockdev testbed).

Usage: iap1_try_e2e.py <iap1_try>   (HEADUNIT_SOURCE_DIR names the source tree)"""

import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap1_try_process import BT_SOCKET, Iap1TryProcess  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

TRY = sys.argv[1]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
EXAMPLE_RULES = os.path.join(SOURCE, "tools", "fake_apple_device", "examples", "iap1_try.json")


class Try(Iap1TryProcess):
    def __init__(self, fake, transport, *options):
        super().__init__(TRY, fake, transport, check, *options)


def fake_for(transport, *options, rules=None):
    extra = {"wifi": ["--wifi-port", "49710"], "bluetooth": ["--bt-socket", BT_SOCKET], "usb": []}[transport]
    rules_file = None
    if rules is not None:
        handle, rules_file = tempfile.mkstemp(prefix="iap1_rules_", suffix=".json")
        with os.fdopen(handle, "w") as f:
            json.dump(rules, f)
        extra += ["--rules", rules_file]
    return FakeAppleDevice(SOURCE, transport, "--profile", "iap1-ack", *(extra + list(options)))


def received_iap1(fake, lingo, command):
    """(time, tid, payload) of every packet of lingo/command the fake received."""
    out = []
    for entry in fake.recording():
        if entry.get("dir") != "recv":
            continue
        for item in entry.get("decoded", []):
            if item.get("codec") == "iap1" and item["lingo"] == lingo and item["command"] == command:
                out.append((entry["t"], item["tid"], item["payload"]))
    return out


def received_when(fake, lingo, command, count, seconds=5):
    deadline = time.monotonic() + scaled(seconds)
    while True:
        got = received_iap1(fake, lingo, command)
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


NAME_RESULT = "result 0 (ok): recv General::ReturniPodName(0x0008, 5 bytes) -> [44,65,73,6B,00]"
NOTIFICATION = "device command Extended::PlayStatusChangeNotification(0x0027, 2 bytes) -> [01,02]"


def basic_rows(transport):
    """The name answer and a notification: the rows of every transport."""
    fake = fake_for(transport, "--iap1-tids", "on", "--rules", EXAMPLE_RULES)
    tool = Try(fake, transport)
    try:
        line = tool.run("send 0 0x07 0x08 -")
        check(line is not None and line.startswith(NAME_RESULT), "%s: name answered: %r" % (transport, line))
        fake.command("iap1 4 0x0027 0102")
        line = tool.wait_for("device command ")
        check(line is not None and line.startswith(NOTIFICATION), "%s: notification handed on: %r" % (transport, line))
    finally:
        tool.stop()
        fake.stop()


def wifi_link_rows():
    rules = [
        # The fake answers one packet at a time: the lingo version's answer
        # leaves 2 s after the software version's, 5 s after it was sent.
        {"name": "late software version", "match": {"codec": "iap1", "lingo": 0, "command": 9},
         "actions": [{"delay_ms": 3000}, {"reply_iap1": {"lingo": 0, "command": 10, "payload": "010203"}}]},
        {"name": "later lingo version", "match": {"codec": "iap1", "lingo": 0, "command": 0x0F},
         "actions": [{"delay_ms": 2000}, {"reply_iap1": {"lingo": 0, "command": 0x10, "payload": "000100"}}]},
        {"name": "pending", "match": {"codec": "iap1", "lingo": 0, "command": 0x0B}, "actions": [{"ack": 6}]},
        {"name": "cancel", "match": {"codec": "iap1", "lingo": 0, "command": 0x50}, "actions": [{"ack": 0}]},
        {"name": "other id", "match": {"codec": "iap1", "lingo": 4, "command": 0x42},
         "actions": [{"sections": {"lingo": 4, "command": 0x43, "tid": 999,
                                   "payloads": ["000000000141004100", "00000000080002"]}}]},
    ]
    fake = fake_for("wifi", "--iap1-tids", "on", "--rules", EXAMPLE_RULES, rules=rules)
    tool = Try(fake, "wifi")
    try:
        # Timeout 500 ms, three tries, no answer: three writes, new ids, 24
        # about 1.5 s after the first write.
        line = tool.run("send 0 0x4F 0x51 - 500 3")
        answered_at = time.monotonic()
        check(line is not None and line.startswith("result 24 (no answer)"), "resend: 24: %r" % line)
        writes = received_when(fake, 0, 0x4F, 3)
        check(len(writes) == 3, "resend: three writes: %r" % writes)
        if len(writes) == 3:
            tids = [w[1] for w in writes]
            check(len(set(tids)) == 3, "resend: new ids each time: %r" % tids)
            gaps = [writes[1][0] - writes[0][0], writes[2][0] - writes[1][0]]
            check(all(0.4 <= g <= 0.6 for g in gaps), "resend: 500 ms apart: %r" % gaps)
            check(1.4 <= answered_at - writes[0][0] <= 1.7, "resend: 24 after 1.5 s: %.3f" % (answered_at - writes[0][0]))
        # Max tries 0: given up at the first expiry.
        line = tool.run("send 0 0x4F 0x51 - 300 0")
        check(line is not None and line.startswith("result 24"), "max tries 0: 24: %r" % line)
        check(len(received_when(fake, 0, 0x4F, 4)) == 4, "max tries 0: one write")
        # Timeout 0: one write, an answer after 3 s completes it. Meanwhile
        # timeout -1 without a configured timeout: the engine waits for an
        # answer that comes after 5 s (the one long wait of this test).
        tool.type("async 0 0x09 0x0A - 0")
        check(tool.wait_for("queued 0") is not None, "timeout 0: queued")
        typed = time.monotonic()
        line = tool.run("send 0 0x0F 0x10 00")
        waited = time.monotonic() - typed
        check(line is not None and line.startswith("result 0 (ok): recv General::ReturnLingoProtocolVersion"),
              "timeout -1: late answer: %r" % line)
        check(4.8 <= waited <= 8.0, "timeout -1: answered after 5 s: %.2f s" % waited)
        completion = [l for l in tool.seen if l.startswith("completion ")]
        check(len(completion) == 1 and completion[0].startswith(
            "completion 0 (ok): recv General::ReturniPodSoftwareVersion"), "timeout 0: late answer: %r" % completion)
        check(len(received_iap1(fake, 0, 0x09)) == 1, "timeout 0: one write")
        check(len(received_iap1(fake, 0, 0x0F)) == 1, "timeout -1: one write")
        # Acknowledgement status 6 changes nothing: the request keeps resending.
        line = tool.run("send 0 0x0B 0x0C - 300 2")
        check(line is not None and line.startswith("result 24"), "pending ack: 24: %r" % line)
        check(len(received_when(fake, 0, 0x0B, 2)) == 2, "pending ack: resent")
        # Sections carrying another id match by the second pass.
        line = tool.run("send 4 0x0042 0x0043 000000000000000102000000")
        check(line is not None and line.startswith("result 0 (ok): recv Extended::RetPBTrackInfo"),
              "other id: answered: %r" % line)
        # A written request withdrawn: CancelCommand first, 19 on its acknowledgement.
        tool.type("async 0 0x4F 0x51 - 0")
        check(tool.wait_for("queued 0") is not None, "cancel: queued")
        first = received_when(fake, 0, 0x4F, 5)
        tid = first[-1][1] if len(first) == 5 else 0
        tool.type("abort 0 0x4F %d" % tid)
        line = tool.wait_for("completion ")
        check(line is not None and line.startswith("completion 19"), "cancel: completion 19: %r" % line)
        cancels = received_iap1(fake, 0, 0x50)
        check(len(cancels) == 1 and cancels[0][2] == "00004F%04X" % tid, "cancel: CancelCommand payload: %r" % cancels)
        # The example: GetDBTrackInfo of tracks 5 and 6 in four packets.
        tool.type("async 4 0x0040 0x0041 000000050000000282000000")
        line = tool.wait_for("completion ")
        check(line is not None and line.startswith("completion 0 (ok): recv Extended::RetDBTrackInfo(0x0041, 57 bytes)"),
              "track info: accumulated: %r" % line)
        # RequestIdentify from the device: the link fails with 164 for good.
        stunned_rows(tool, fake, "iap1 0 0x00 -", "RequestIdentify")
    finally:
        tool.stop()
        fake.stop()


def stunned_rows(tool, fake, trigger, name):
    """The device sends trigger: the pending handler fails with 164 once,
    the owner hears of it once, later sends and posts answer 164 at once."""
    tool.type("async 0 0x0D 0x0E - 0")
    check(tool.wait_for("queued 0") is not None, "%s: pending request queued" % name)
    received_when(fake, 0, 0x0D, 1)
    fake.command(trigger)
    # The link fails its pending requests before it tells the owner.
    check(tool.wait_for("OnDeviceError(164)") is not None, "%s: OnDeviceError(164)" % name)
    line = tool.run("send 0 0x07 0x08 -")
    check(line is not None and line.startswith("result 164"), "%s: later send 164: %r" % (name, line))
    line = tool.run("post 0 0x07 -")
    check(line is not None and line.startswith("result 164"), "%s: later post 164: %r" % (name, line))
    check(sum(1 for l in tool.seen if l.startswith("OnDeviceError(")) == 1, "%s: one OnDeviceError" % name)
    check(sum(1 for l in tool.seen if l.startswith("completion 164")) == 1, "%s: one failure of the handler" % name)


def wifi_user_queue_rows():
    """Two user-queue requests, the first expecting an answer: the second is
    written only after an answer of the first was delivered, or the first was
    given up or withdrawn."""
    rules = [{"match": {"codec": "iap1", "lingo": 0, "command": 0x50}, "actions": [{"ack": 0}]}]
    fake = fake_for("wifi", "--iap1-tids", "on", "--rules", EXAMPLE_RULES, rules=rules)
    tool = Try(fake, "wifi")
    try:
        def sent_at(command):
            return [e["t"] for e in fake.recording() if e.get("dir") == "send" and any(
                i.get("codec") == "iap1" and i["command"] == command for i in e.get("decoded", []))]

        # Answered: nobody answers the model number until the test does. A
        # third request still in the user queue is withdrawn: 19, never written.
        tool.type("async 0 0x0D 0x0E - 0 1 0")
        tool.type("async 0 0x07 0x08 - 0 1 0")
        tool.type("async 0 0x12 0x13 - 0 1 0 28672")
        first = received_when(fake, 0, 0x0D, 1)
        time.sleep(0.3)
        check(len(first) == 1 and not received_iap1(fake, 0, 0x07), "user queue: the second waits for an answer")
        tool.type("abort 0 0x12 28672")
        line = tool.wait_for("completion ")
        check(line is not None and line.startswith("completion 19"), "user queue: withdrawn while queued: %r" % line)
        if first:
            fake.command("iap1 0 0x0E 00000000 %d" % first[0][1])
        second = received_when(fake, 0, 0x07, 1)
        answered = sent_at(0x0E)
        check(len(second) == 1 and answered and second[0][0] >= answered[0],
              "user queue: the second written after the answer: %r %r" % (second, answered))
        # Given up after 300 ms and one try: the second follows.
        tool.type("async 0 0x0D 0x0E - 300 1 0")
        tool.type("async 0 0x07 0x08 - 0 1 0")
        first = received_when(fake, 0, 0x0D, 2)
        second = received_when(fake, 0, 0x07, 2)
        # 300 ms after the first was written; the fake may read the first
        # late under load, so the bound leaves room (without the user queue
        # the second would follow at once).
        check(len(first) == 2 and len(second) == 2 and second[1][0] - first[1][0] >= 0.15,
              "user queue: the second written once the first was given up: %r %r" % (first[-1:], second[-1:]))
        # Withdrawn by a CancelCommand the device acknowledges: the second follows.
        tool.type("async 0 0x0D 0x0E - 0 1 0")
        tool.type("async 0 0x07 0x08 - 0 1 0")
        first = received_when(fake, 0, 0x0D, 3)
        time.sleep(0.2)
        check(len(received_iap1(fake, 0, 0x07)) == 2, "user queue: the second waits again")
        if len(first) == 3:
            tool.type("abort 0 0x0D %d" % first[2][1])
        second = received_when(fake, 0, 0x07, 3)
        cancelled = sent_at(0x02)
        check(len(second) == 3 and cancelled and second[2][0] >= cancelled[-1],
              "user queue: the second written once the first was withdrawn: %r %r" % (second[-1:], cancelled[-1:]))
        results = []
        for _ in range(6):
            line = tool.wait_for("completion ", 5)
            results.append(line.split(":")[0] if line else None)
        check(results == ["completion 0 (ok)", "completion 0 (ok)", "completion 24 (no answer)", "completion 0 (ok)",
                          "completion 19 (withdrawn)", "completion 0 (ok)"], "user queue: completions: %r" % results)
        check(not received_iap1(fake, 0, 0x12), "user queue: the withdrawn request was never written")
    finally:
        tool.stop()
        fake.stop()


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def wifi_stream_rows():
    """Acknowledgements and answers without id, noise and corrupt packets."""
    rules = [
        {"match": {"codec": "iap1", "lingo": 4, "command": 0x0029}, "actions": [{"ack": 0}]},
        {"match": {"codec": "iap1", "lingo": 0, "command": 0x0B},
         "actions": [{"sections": {"lingo": 0, "command": 0x0C, "tid": None, "payloads": [""]}}]},
    ]
    fake = fake_for("wifi", "--iap1-tids", "on", rules=rules)
    tool = Try(fake, "wifi")
    try:
        line = tool.run("send 4 0x0029 0x0001 01")
        check(line is not None and line.startswith("result 0 (ok): recv Extended::iPodAck(0x0001, 3 bytes) -> [00,00,29]"),
              "Extended acknowledgement naming the command: %r" % line)
        line = tool.run("send 0 0x0B 0x0C 04")
        check(line is not None and line.startswith("result 0 (ok): recv General::ReturniPodSerialNum") and
              line.endswith("tid -1"), "answer without id: %r" % line)
        # A corrupt packet starting with 55 is logged once; the notification
        # behind it still arrives.
        fake.command("send 5505040027000101CC")
        fake.command("iap1 4 0x0027 0102")
        line = tool.wait_for("device command ")
        check(line is not None and line.startswith(NOTIFICATION), "after a corrupt packet: %r" % line)
        decode_lines = [l for l in tool.seen if "failed to decode these bytes:" in l]
        check(len(decode_lines) == 1 and "-> [55,05,04,00,27" in decode_lines[0], "corrupt packet logged once: %r" %
              decode_lines)
        # 1 MiB of noise, then a packet: delivered, with memory bounded.
        before = peak_memory_kib(tool.process.pid)
        fake.command("send " + "00" * (1 << 20))
        fake.command("iap1 4 0x0027 0102")
        line = tool.wait_for("device command ")
        check(line is not None and line.startswith(NOTIFICATION), "after 1 MiB of noise: %r" % line)
        grown = peak_memory_kib(tool.process.pid) - before
        check(grown < 4096, "memory bounded after 1 MiB of noise: peak grew %d KiB" % grown)
        # An acknowledgement of the version probe: the link fails with 164.
        stunned_rows(tool, fake, "iap1 0 0x02 00EE", "acknowledged probe")
    finally:
        tool.stop()
        fake.stop()


def wifi_ids_off_and_unplug():
    fake = fake_for("wifi", "--iap1-tids", "off", "--rules", EXAMPLE_RULES,
                    rules=[{"match": {"codec": "iap1", "lingo": 0, "command": 0x4B}, "actions": [{"ack": 0}]}])
    tool = Try(fake, "wifi")
    try:
        line = tool.run("send 0 0x4B 0x02 00")
        check(line is not None and line.startswith("result 0"), "ids off: acknowledged: %r" % line)
        tool.run("post 0 0x07 -")
        time.sleep(0.3)
        received = fake.received_hex()
        check(received.endswith("55020007F7"), "ids off: next packet without id: %s" % received[-20:])
        fake.command("unplug")
        check(tool.wait_for("OnDeviceError(30)") is not None, "unplug: OnDeviceError(30)")
    finally:
        tool.stop()
        fake.stop()


def usb_start_audio(product, expected_writes):
    """StartAudio with the product id of the fake's sysfs: 0x1209 without an
    announced rate writes 44100 Hz on every call, another product only counts."""
    fake = fake_for("usb", "--iap1-tids", "on", "--product-id", product)
    tool = Try(fake, "usb", "-v", "2")
    try:
        for _ in range(2):
            line = tool.run("start-audio")
            check(line is not None and line.startswith("result 0"), "usb %s: start-audio: %r" % (product, line))
        tool.run("quit", expect="bye")
        writes = [l for l in tool.seen if "WriteMediaFormat() =>: sample rate = 44100" in l]
        check(len(writes) == expected_writes, "usb %s: %d formats written: %d" % (product, expected_writes, len(writes)))
    finally:
        tool.stop()
        fake.stop()


def main():
    wifi_user_queue_rows()
    wifi_link_rows()
    wifi_stream_rows()
    wifi_ids_off_and_unplug()
    for transport in ("wifi", "bluetooth", "usb"):
        basic_rows(transport)
    usb_start_audio("1209", 2)
    usb_start_audio("12a8", 0)
    finish()


if __name__ == "__main__":
    main()
