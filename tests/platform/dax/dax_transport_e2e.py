"""The transport library against the fake Apple device as a process, on each
transport: a USB port's identity from its sysfs attributes and its stream a
raw pseudo-terminal, the probe answered by profile, the end of the
connection (30) on unplugging, and Abort releasing a blocked receive (14).

It also runs the engine's device manager (dax_device_watch) against the fake
plugged, unplugged and plugged again: one device object per arrival, let go
at removal.

Usage: dax_transport_e2e.py <dax_transport_probe> <dax_device_watch>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

PROBE_TOOL = sys.argv[1]
WATCH_TOOL = sys.argv[2]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Probe:
    """The probe tool as a process; its JSON lines one by one."""

    def __init__(self, url, options, *args, env=None):
        self.process = subprocess.Popen([PROBE_TOOL, url, options] + list(args), stdout=subprocess.PIPE,
                                        text=True, env=env)

    def line(self):
        text = self.process.stdout.readline()
        return json.loads(text) if text else {}

    def finish(self):
        rest = [json.loads(t) for t in self.process.stdout.read().splitlines() if t.strip()]
        self.process.wait(timeout=scaled(20))
        return rest


def usb():
    fake = FakeAppleDevice(SOURCE, "usb", "--port", "1-1.2", "--profile", "iap2-echo", "--serial", "S" * 300,
                           "--usb-state", "1", "--ncm-interface", "3")
    try:
        env = fake.environment()
        probe = Probe("usb://1-1.2", "?enable_carplay=0", "--probes", "2", "--expect", "6", "--wait-end", env=env)
        check(probe.line() == {"open": 0}, "usb: open")
        params = probe.line()["params"]
        check(params["protocol"] == 1, "usb: protocol 1")
        check(params["vid"] == 0x05AC and params["pid"] == 0x12A8, "usb: ids %r" % params)
        check(params["manufacturer"] == "Apple Inc." and params["product"] == "iPhone", "usb: texts %r" % params)
        check(params["serial"] == "S" * 255, "usb: serial cut to 255 bytes")
        check(params["state"] == 1 and params["ncm"] == 3, "usb: stand-in attributes %r" % params)
        check(params["bt_address"] == {"error": 16}, "usb: no Bluetooth address")
        for n in (1, 2):
            answer = probe.line()
            check(answer.get("result") == 0 and answer.get("answer") == "FF550200EE10",
                  "usb: probe %d answered by the echo %r" % (n, answer))
        check(probe.line() == {"waiting": True}, "usb: waiting for the end")
        check(fake.received_hex() == "FF550200EE10" * 2, "usb: the fake received exactly two probes, "
              "unechoed: %s" % fake.received_hex())
        fake.command("unplug")
        fake.wait_event("unplugged")
        end = probe.finish()
        check(end and end[0].get("recv_end") == 30, "usb: unplugging ends the stream with 30: %r" % end)
        # A port without a device.
        gone = Probe("usb://1-1.2", "", env=env)
        check(gone.line() == {"open": 30}, "usb: an unplugged port opens with 30")
        gone.finish()
    finally:
        fake.stop()
    # A stream attribute naming anything but a device node is no stream.
    for path in ("/etc/hostname", "/dev/../etc/hostname"):
        fake = FakeAppleDevice(SOURCE, "usb", "--port", "1-4", "--iap-stream", path)
        try:
            probe = Probe("usb://1-4", "", env=fake.environment())
            check(probe.line() == {"open": 30}, "usb: stream %s refused" % path)
            probe.finish()
        finally:
            fake.stop()


def bluetooth():
    path = "/tmp/fake_apple_bt.sock"
    fake = FakeAppleDevice(SOURCE, "bluetooth", "--bt-socket", path, "--profile", "iap1-ack", "--split", "2")
    try:
        probe = Probe("bluetooth://00:1B:DC:0F:AA:01", "bt_socket=%s&bt_adapter=hci0" % path, "--probes", "1",
                      "--expect", "7", "--abort-after-ms", "200")
        check(probe.line() == {"open": 0}, "bluetooth: open")
        params = probe.line()["params"]
        check(params["protocol"] == 2 and params["bt_address"] == "001BDC0FAA01" and params["bt_adapter"] == "hci0",
              "bluetooth: parameters %r" % params)
        check(params["vid"] == {"error": 16}, "bluetooth: no USB identity")
        answer = probe.line()
        check(answer.get("answer") == "5504000204EE08" and answer.get("chunks") == [2, 5],
              "bluetooth: the split answer comes in two receives %r" % answer)
        check(probe.line() == {"waiting": True}, "bluetooth: waiting")
        end = probe.finish()
        check(end and end[0].get("recv_end") == 14, "bluetooth: abort ends the receive with 14: %r" % end)
    finally:
        fake.stop()


def wifi():
    fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", "49710", "--profile", "iap2-link", "--garbage", "0102")
    try:
        probe = Probe("wifi://phone", "wifi_port=49710", "--probes", "1", "--expect", "24", "--wait-end")
        check(probe.line() == {"open": 0}, "wifi: open")
        check(probe.line()["params"]["protocol"] == 3, "wifi: protocol 3")
        answer = probe.line()
        check(answer.get("answer", "").startswith("0102FF5A0016"), "wifi: garbage, then the link packet %r" % answer)
        probe.line()
        fake.command("unplug")
        end = probe.finish()
        check(end and end[0].get("recv_end") == 30, "wifi: closing ends the stream with 30: %r" % end)
    finally:
        fake.stop()


def device_manager():
    fake = FakeAppleDevice(SOURCE, "usb", "--port", "1-3", "--profile", "iap1-ack")
    watch = None
    try:
        watch = subprocess.Popen([WATCH_TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=fake.environment())

        def line():
            text = watch.stdout.readline()
            return json.loads(text) if text else {}

        # Present at start: created while the manager starts.
        check(line() == {"created": "usb://1-3"}, "manager: device created at start")
        check(line() == {"arrived": "usb://1-3", "result": 0, "device": True}, "manager: arrival reported")
        check(line() == {"probed": "usb://1-3", "result": 0, "answer": "5504000204EE08"},
              "manager: the port's transport answers")
        check(line() == {"started": 0, "devices": 1}, "manager: started with one device")
        fake.command("unplug")
        check(line() == {"left": "usb://1-3"}, "manager: removal reported")
        check(line() == {"deleted": "usb://1-3"}, "manager: device let go")
        fake.command("plug")
        check(line() == {"created": "usb://1-3"}, "manager: a second plug makes a new device")
        check(line().get("arrived") == "usb://1-3", "manager: second arrival")
        check(line().get("answer") == "5504000204EE08", "manager: second probe answered")
        watch.stdin.close()
        check(line() == {"left": "usb://1-3"}, "manager: stop lets the device go")
        check(line() == {"deleted": "usb://1-3"}, "manager: deleted at stop")
        check(line() == {"stopped": True, "registered": 0}, "manager: nothing left registered")
        watch.wait(timeout=scaled(20))
    finally:
        if watch and watch.poll() is None:
            watch.kill()
            watch.wait()
        fake.stop()


for scenario in (usb, bluetooth, wifi, device_manager):
    try:
        scenario()
    except Exception as error:  # a scenario that breaks off is a failure, the others still run
        check(False, "%s: %r" % (scenario.__name__, error))
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
