"""iap_host with the test plug-in (libDaxIAPTest: the plug-in's own code with
recording protocol devices driven over a local socket) against the fake
Apple device as a process, over the real pseudo-terminal (USB, in a
umockdev testbed), AF_UNIX socket (Bluetooth) and TCP connection (Wi-Fi):
the device's connection, open and close with a protocol device in place,
the protocol device's Create answered per attempt, unplugging and plugging
again while the protocol device reads its transport, a device error, the
transport wrapper over the real USB stand-in (identity from sysfs, bytes
both ways, Abort, the end of the connection), and the commands a user
types into iap_host.

Usage: iap_host_plugin_e2e.py <iap_host> <libDaxIAPTest.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import PROBE_HEX, FakeAppleDevice  # noqa: E402
from iap_host_process import IapHostProcess  # noqa: E402
from iap_script import IapScript  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
SCRIPT_SOCKET = "/tmp/iap_host_plugin_e2e.script"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Host(IapHostProcess):
    """iap_host with the test plug-in as a process; its output as a line
    queue, its standard input for commands."""

    def __init__(self, *args, env=None):
        command = [HOST, "--plugin", PLUGIN, "--auth-module", AUTH,
                   "--option", "iap.test.script_socket=" + SCRIPT_SOCKET] + list(args)
        super().__init__(command, env, check)


def fake_for(transport, *options):
    extra = []
    if transport == "bluetooth":
        extra = ["--bt-socket", "/tmp/iap_host_plugin_e2e.sock"]
    elif transport == "wifi":
        extra = ["--wifi-port", "49711"]
    return FakeAppleDevice(SOURCE, transport, *(extra + list(options)))


def port_args(fake, transport):
    if transport == "bluetooth":
        return ["--bluetooth", "00:11:22:33:44:55", "--bt-socket", fake.ready["socket"]]
    if transport == "wifi":
        return ["--wifi", "phone", "--wifi-port", str(fake.ready["port"])]
    return []


def url_of(transport):
    return {"usb": "usb://1-1", "bluetooth": "bluetooth://00:11:22:33:44:55", "wifi": "wifi://phone"}[transport]


class Session:
    """A fake, a script and iap_host with the test plug-in, ended together."""

    def __init__(self, transport, fake_options, opening=(), host_args=()):
        self.transport = transport
        self.script = IapScript(SCRIPT_SOCKET, opening=opening)
        self.fake = fake_for(transport, *fake_options)
        self.host = Host(*(list(host_args) + port_args(self.fake, transport)), env=self.fake.environment())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.host.stop()
        self.fake.stop()
        self.script.close()


def result_of(line):
    """The result code of an "open <url>: <code> (<text>)" line, or None."""
    if line is None:
        return None
    try:
        return int(line.rsplit(": ", 1)[1].split()[0])
    except (IndexError, ValueError):
        return None


def wait_received(fake, predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        received = fake.received_hex().upper()
        if predicate(received) or time.monotonic() > deadline:
            return received
        time.sleep(0.05)


# --- the connection with a protocol device in place ------------------------------------

OPEN_TABLE = [
    # transport, probe profile, the stack the device makes
    ("usb", "iap2-echo", "iAP2"),
    ("usb", "iap1-ack", "iAP1"),
    ("bluetooth", "iap2-link", "iAP2"),
    ("wifi", "iap1-identify", "iAP1"),
]


def open_and_close(transport, profile, stack):
    what = "open %s %s" % (transport, profile)
    with Session(transport, ["--profile", profile], host_args=["--max-probes", "3"]) as s:
        line = s.host.wait_for("open %s: " % url_of(transport))
        check(result_of(line) == 0, "%s: the open succeeds: %r" % (what, line))
        check(s.script.wait_call("%s Create" % stack) and s.script.calls() == ["%s Create" % stack],
              "%s: one %s device created: %r" % (what, stack, s.script.calls()))
        check(s.host.wait_for("identification metapool of") is not None or
              any("identification metapool of" in l for l in s.host.seen), "%s: metapool printed" % what)
        s.host.stop()
        check(any(l == "closed %s" % url_of(transport) for l in s.host.seen), "%s: closed at Ctrl-C" % what)
        check(s.script.wait_call("%s Release" % stack), "%s: the protocol device released at close" % what)


def stunned(results, expected_open, creates):
    what = "Create answering %s" % results
    with Session("usb", ["--profile", "iap2-echo"], opening=["create " + results]) as s:
        line = s.host.wait_for("open usb://1-1: ")
        check(result_of(line) == expected_open, "%s: open ends with %s: %r" % (what, expected_open, line))
        s.script.wait_call("iAP2 Create", count=creates)
        calls = s.script.calls()
        check(calls.count("iAP2 Create") == creates, "%s: %d attempts: %r" % (what, creates, calls))
        # Every attempt is a new connection over the real port: a new probe each.
        probes = s.fake.received_probes()
        check(len(probes) == creates, "%s: one probe per attempt, got %d" % (what, len(probes)))


def unplug_while_the_stack_reads():
    what = "unplug during the open"
    with Session("usb", ["--profile", "iap1-ack"], opening=["create-reads 1"]) as s:
        check(s.script.wait_call("iAP1 Create"), "%s: Create runs" % what)
        s.fake.command("unplug")
        # The end of the connection (30) or the host's close on the removal
        # (14), whichever comes first.
        end = s.script.wait_event("transport-end ")
        check(end in ("transport-end 30", "transport-end 14"), "%s: the protocol device's read ends: %r" % (what, end))
        line = s.host.wait_for("completion usb://1-1: ")
        check(result_of(line) == 30, "%s: the open completes with 30: %r" % (what, line))
        line = s.host.wait_for("open usb://1-1: ")
        check(result_of(line) not in (None, 0), "%s: the open fails: %r" % (what, line))
        check(s.script.wait_call("iAP1 Release"), "%s: the protocol device released" % what)
        check(s.host.wait_for("closed usb://1-1") is not None, "%s: closed at removal" % what)
        check(s.host.alive(), "%s: the host lives on" % what)
        s.fake.command("plug")
        check(s.host.wait_for("arrived usb://1-1") is not None, "%s: the second plug is detected" % what)
        check(s.script.wait_call("iAP1 Create", count=2), "%s: the second connection creates its device" % what)


def device_error_during_the_open():
    what = "device error"
    with Session("wifi", ["--profile", "iap2-echo"], opening=["create-reads 1"]) as s:
        check(s.script.wait_call("iAP2 Create"), "%s: Create runs" % what)
        check(s.script.command("error 5") == "ok error", "%s: error reported" % what)
        line = s.host.wait_for("completion wifi://phone: ")
        check(result_of(line) == 30, "%s: the open completes with 30: %r" % (what, line))
        s.host.stop()
        check(s.script.wait_call("iAP2 Release"), "%s: released at close" % what)


def commands():
    """What a user types into iap_host reaches the device; its answers and
    the session records the protocol device reports are printed."""
    what = "commands"
    with Session("wifi", ["--profile", "iap2-echo"], opening=["answer Seek 17"]) as s:
        line = s.host.wait_for("open wifi://phone: ")
        check(result_of(line) == 0, "%s: open: %r" % (what, line))
        s.host.type("call NoSuchOperation")
        check(s.host.wait_for("no operation NoSuchOperation") is not None, "%s: unknown operation" % what)
        s.host.type("call Seek 5000")
        line = s.host.wait_for("response Seek: ")
        check(result_of(line) == 17, "%s: the scripted answer completes the response: %r" % (what, line))
        check(s.script.wait_call("iAP2 Seek(5000)"), "%s: the call reaches the protocol device" % what)
        s.host.type("call GetType")
        check(result_of(s.host.wait_for("result GetType: ")) == 0, "%s: GetType answers" % what)
        check(s.host.wait_for("type = 0x34A5066A") is not None, "%s: iAP2 over Wi-Fi" % what)
        s.host.type("call StartPowerUpdates")
        s.host.type("call StopPowerUpdates")
        check(s.script.wait_call("iAP2 StopPowerUpdates(1)"), "%s: the stop after a start is sent" % what)
        # A session the device starts reaches the host's announce client.
        check(s.script.command("eap 0 7 1 0") == "ok eap 0", "%s: session record taken" % what)
        check(s.host.wait_for("callback OnEAPSessionActivity(0,7,1,0,") is not None, "%s: session announced" % what)
        s.host.type("eap read 9")
        check(s.host.wait_for("eap read 9: ") is not None, "%s: reading an unknown session answers" % what)
        s.host.type("dataport send 4 00")
        check(s.host.wait_for("dataport 4: no such port") is not None, "%s: unknown data port" % what)
        # A read that waits on an empty session does not hold the host at
        # Ctrl-C: the second read below waits when the host is told to quit.
        s.host.type("eap read 7\neap read 7")
        check(s.script.command("eap 1 7 1 0 AA") == "ok eap 0", "%s: data record taken" % what)
        check(s.host.wait_for("eap data 7: AA") is not None, "%s: the waiting read gets the data" % what)
        s.host.stop()
        check(not s.host.alive(), "%s: the host quits with a read waiting" % what)
        check(any(l.startswith("eap read 7: 14") for l in s.host.seen),
              "%s: the waiting read ends with 14: %r" % (what, s.host.seen[-6:]))


def transport_over_usb():
    """The transport wrapper inside the plug-in over the real USB stand-in:
    the protocol device reads its transport while the script drives it."""
    what = "usb transport"
    fake_options = ["--port", "1-1.4", "--profile", "iap2-echo", "--product-id", "12ab",
                    "--serial", "F2LXYZ0123", "--ncm-interface", "2"]
    script = IapScript(SCRIPT_SOCKET, opening=["create-reads 1"])
    fake = FakeAppleDevice(SOURCE, "usb", *fake_options)
    host = Host(env=fake.environment())
    try:
        check(script.wait_call("iAP2 Create"), "%s: Create runs" % what)
        params = script.params()
        check(params.get("protocol") == 1, "%s: protocol 1: %r" % (what, params))
        check(params.get("vid") == 0x05AC and params.get("pid") == 0x12AB, "%s: ids from sysfs: %r" % (what, params))
        check(params.get("manufacturer") == "Apple Inc." and params.get("product") == "iPhone" and
              params.get("serial") == "F2LXYZ0123", "%s: texts from sysfs: %r" % (what, params))
        check(params.get("ncm") == 2, "%s: NCM interface: %r" % (what, params))
        check(script.command("send 55AA0102") == "ok send 0", "%s: send" % what)
        received = wait_received(fake, lambda r: r.endswith("55AA0102"))
        check(received == PROBE_HEX + "55AA0102", "%s: the fake receives the probe, then the bytes: %s" % (what, received))
        fake.command("send DEADBEEF00")
        got = ""
        deadline = time.monotonic() + 10
        while len(got) < 10 and time.monotonic() < deadline:
            event = script.wait_event("recv ", seconds=max(0.1, deadline - time.monotonic()))
            if event is None:
                break
            got += event[len("recv "):]
        check(got == "DEADBEEF00", "%s: the device's bytes reach the stack: %r" % (what, got))
        check(script.command("abort") == "ok abort 0", "%s: abort" % what)
        check(script.wait_event("transport-end 14") is not None, "%s: Abort releases the blocked receive with 14" % what)
        line = host.wait_for("open usb://1-1.4: ")
        check(result_of(line) not in (None, 0), "%s: the open fails after the abort: %r" % (what, line))
        check(script.wait_call("iAP2 Release"), "%s: released" % what)
    finally:
        host.stop()
        fake.stop()
        script.close()


for row in OPEN_TABLE:
    open_and_close(*row)
stunned("164 164 0", 0, 3)
stunned("164 164 164", 113, 3)
unplug_while_the_stack_reads()
device_error_during_the_open()
commands()
transport_over_usb()

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("all passed")
