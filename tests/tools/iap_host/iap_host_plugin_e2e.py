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

import hashlib
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from fake_apple import PROBE_HEX, FakeAppleDevice  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import HostSession, IapHostProcess, port_args, result_of, url_of  # noqa: E402
from iap_script import IapScript  # noqa: E402

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tools", "fake_apple_device"))
from side_channels import pattern  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
SCRIPT_SOCKET = "/tmp/iap_host_plugin_e2e.script"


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


class Session(HostSession):
    """A fake, a script and iap_host with the test plug-in, ended together."""

    def __init__(self, transport, fake_options, opening=(), host_args=()):
        self.transport = transport
        self.script = IapScript(SCRIPT_SOCKET, opening=opening)
        self.fake = fake_for(transport, *fake_options)
        self.host = Host(*(list(host_args) + port_args(self.fake, transport)), env=self.fake.environment())


def wait_received(fake, predicate, seconds=10):
    deadline = time.monotonic() + scaled(seconds)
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
    ("bluetooth", "iap1-ack", "iAP1"),
    ("wifi", "iap1-identify", "iAP1"),
    ("wifi", "iap2-echo", "iAP2"),
]

# GetType: the protocol's base value with the transport's bits.
TYPE_BASE = {"iAP1": 0x30A0066A, "iAP2": 0x34A0066A}
TYPE_TRANSPORT = {"usb": 0x40000, "bluetooth": 0x60000, "wifi": 0x50000}


def open_and_close(transport, profile, stack):
    what = "open %s %s" % (transport, profile)
    with Session(transport, ["--profile", profile], host_args=["--max-probes", "3"]) as s:
        line = s.host.wait_for("open %s: " % url_of(transport))
        check(result_of(line) == 0, "%s: the open succeeds: %r" % (what, line))
        # A Bluetooth or Wi-Fi port watches its open connection: an event
        # target and one look at the device's state.
        watch = ("%s AttachEvents(" % stack, "%s HasChapters()" % stack)
        created = s.script.wait_call("%s Create" % stack)
        calls = [c for c in s.script.calls() if not c.startswith(watch)]
        check(created and calls == ["%s Create" % stack],
              "%s: one %s device created: %r" % (what, stack, s.script.calls()))
        check(s.host.wait_for("identification metapool of") is not None or
              any("identification metapool of" in l for l in s.host.seen), "%s: metapool printed" % what)
        s.host.type("call GetType")
        check(result_of(s.host.wait_for("result GetType: ")) == 0, "%s: GetType answers" % what)
        expected = "type = 0x%08X" % (TYPE_BASE[stack] | TYPE_TRANSPORT[transport])
        line = s.host.wait_for("type = ")
        check(line is not None and line.strip() == expected, "%s: %s: %r" % (what, expected, line))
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
        # Numbers that do not fit their type (or a size nobody can hold)
        # are refused with a message before anything is called: the host
        # stays up and nothing reaches the device.
        before = len(s.script.calls())
        refused = [
            ("call Seek -1", "bad arguments for Seek: argument 1 '-1' is not a number from 0 to 4294967295;"
                             " nothing called"),
            ("call Seek 4294967296", "bad arguments for Seek: argument 1 '4294967296' is not a number from 0"),
            ("call Seek 12abc", "bad arguments for Seek: argument 1 '12abc' is not a number"),
            ("call Seek", "bad arguments for Seek: argument 1 is missing"),
            ("call SetSpeed 2147483648",
             "bad arguments for SetSpeed: argument 1 '2147483648' is not a number from -2147483648 to 2147483647"),
            ("call SendEAPData 65536 00", "bad arguments for SendEAPData: argument 1 '65536' is not a number from 0 to"
                                          " 65535"),
            ("call SendEAPData 7 -1", "bad arguments for SendEAPData: argument 2 '-1' is not bytes in hex"),
            ("call StartDestinationInformation 256",
             "bad arguments for StartDestinationInformation: argument 1 '256' is not a number from 0 to 255"),
            ("call RecvNEAPData 0 99999999999",
             "bad arguments for RecvNEAPData: argument 2 '99999999999' is not a number from 1 to 1048576"),
            ("call StartRouteGuidanceUpdates 1,70000 0 0",
             "bad arguments for StartRouteGuidanceUpdates: argument 1: identifier '70000' is not a number from 0"),
            ("eap accept 99999", "eap accept: session '99999' is not a number from 0 to 65535"),
            ("eap read -1", "eap read: session '-1' is not a number from 0 to 65535"),
            ("eap remove 0x10000", "eap remove: session '0x10000' is not a number from 0 to 65535"),
            ("dataport recv 1 99999999999", "dataport recv: max bytes '99999999999' is not a number from 1 to 1048576"),
            ("dataport close 4294967297", "dataport close: port '4294967297' is not a number"),
            ("track enable 99999999999", "track 99999999999: no such track"),
        ]
        for command, expected in refused:
            s.host.type(command)
            check(s.host.wait_for(expected, seconds=5) is not None,
                  "%s: %r refused: %r" % (what, command, s.host.seen[-3:]))
        s.host.type("call Seek 1000")
        check(s.script.wait_call("iAP2 Seek(1000)"), "%s: the host still acts after the refusals" % what)
        acted = [c for c in s.script.calls()[before:] if c != "iAP2 Seek(1000)"]
        check(not acted, "%s: refused commands reached the device: %r" % (what, acted))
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
        # The second read starts right after the first one prints; on a
        # loaded machine the quit can overtake it, and then it finds the
        # device already closed instead of waiting on it.
        after = s.host.seen[[i for i, l in enumerate(s.host.seen) if l.startswith("eap data 7: AA")][-1]:]
        check(any(l.startswith("eap read 7: 14") or l.strip() == "no device" for l in after),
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
        deadline = time.monotonic() + scaled(10)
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


def external_accessory_sessions():
    """Sessions the protocol device starts, used through the host's eap
    commands: data that came before the acceptance is offered at it, reads
    return the packets in order and 14 after the end, a removed session is
    refused towards the device and cannot send."""
    what = "EA sessions"
    with Session("bluetooth", ["--profile", "iap2-link"]) as s:
        line = s.host.wait_for("open bluetooth://00:11:22:33:44:55: ")
        check(result_of(line) == 0, "%s: open: %r" % (what, line))
        check(s.script.command("eap 0 7 1 0") == "ok eap 0", "%s: initiate taken" % what)
        check(s.host.wait_for("callback OnEAPSessionActivity(0,7,1,0,0)") is not None, "%s: announced" % what)
        for transaction, data in ((1, "AABB"), (2, "CC")):
            check(s.script.command("eap 1 7 1 %d %s" % (transaction, data)) == "ok eap 0",
                  "%s: data %s queued before the acceptance" % (what, data))
        s.host.type("eap send 7 01")
        check(result_of(s.host.wait_for("eap send 7: ")) == 25, "%s: no sending before the acceptance" % what)
        s.host.type("eap accept 7")
        line = s.host.wait_for("eap accept 7: ")
        check(result_of(line) == 0, "%s: accepted: %r" % (what, line))
        # The callback runs on the device's callback thread: before or after the result.
        check(any("callback OnEAPSessionActivity(1,7,1,0,2)" in l for l in s.host.seen) or
              s.host.wait_for("callback OnEAPSessionActivity(1,7,1,0,2)") is not None,
              "%s: the acceptance offers the two queued packets" % what)
        check(s.script.wait_call("iAP2 AcceptEAPSession(7)"), "%s: the acceptance reaches the device" % what)
        s.host.type("eap send 7 0102")
        check(result_of(s.host.wait_for("eap send 7: ")) == 0, "%s: sending once accepted" % what)
        check(s.script.wait_call("iAP2 SendEAPData(") and
              any(c.startswith("iAP2 SendEAPData(7, ") and c.endswith(", 2, 1)") for c in s.script.calls()),
              "%s: the data reach the device: %r" % (what, s.script.calls()))
        s.host.type("eap read 7")
        check(s.host.wait_for("eap data 7: ") == "eap data 7: AABB", "%s: the first packet first" % what)
        check(result_of(s.host.wait_for("eap read 7: ")) == 0, "%s: first read" % what)
        # The device ends the session with a packet still queued: the
        # reader is told to drain it.
        s.script.command("eap 2 7 1 0")
        check(s.host.wait_for("callback OnEAPSessionActivity(2,7,1,0,1)") is not None,
              "%s: the end tells of the packet left" % what)
        s.host.type("eap read 7")
        check(s.host.wait_for("eap data 7: ") == "eap data 7: CC", "%s: the second packet after the end" % what)
        check(result_of(s.host.wait_for("eap read 7: ")) == 0, "%s: second read" % what)
        s.host.type("eap read 7")
        line = s.host.wait_for("eap read 7: ")
        check(result_of(line) == 14, "%s: then 14: %r" % (what, line))
        s.host.type("eap read 7")
        line = s.host.wait_for("eap read 7: ")
        check(result_of(line) == 118, "%s: then the session is gone: %r" % (what, line))
        check(s.script.command("eap 0 8 2 0") == "ok eap 0", "%s: second session" % what)
        check(s.host.wait_for("callback OnEAPSessionActivity(0,8,2,0,0)") is not None, "%s: announced" % what)
        s.host.type("eap remove 8")
        check(result_of(s.host.wait_for("eap remove 8: ")) == 0, "%s: removed" % what)
        check(s.script.wait_call("iAP2 RemoveEAPSession(8)"), "%s: the refusal reaches the device" % what)
        s.host.type("eap send 8 00")
        check(result_of(s.host.wait_for("eap send 8: ")) == 25, "%s: a removed session cannot send" % what)


def native_sessions():
    """Native External Accessory sessions through the host: the fake brings
    data ports online, the device root lists them up to the unwatched one,
    and a data port opened by the listed URL carries a mebibyte each way,
    is cancelled and enabled, and goes offline while in use."""
    what = "native sessions"
    directory = tempfile.mkdtemp(prefix="iap_host_dataports_")
    # Data ports 0 com.example.one, 1 com.example.quiet (unwatched), 2 com.example.two.
    host_args = ["--transport-option", "dataport_dir=" + directory, "--native-eap", "com.example.one",
                 "--native-eap", "com.example.quiet,unwatched", "--native-eap", "com.example.two", "-v", "1"]
    try:
        with Session("wifi", ["--profile", "iap2-echo", "--dataport-dir", directory], host_args=host_args) as s:
            native_sessions_with(s, what, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def native_sessions_with(s, what, directory):
    def activity():
        return s.script.calls().count("iAP2 OnNativeEAPSessionActivity")

    def port(command):
        before = activity()
        s.fake.command(command)
        deadline = time.monotonic() + scaled(10)
        while activity() <= before and time.monotonic() < deadline:
            time.sleep(0.02)
        check(activity() > before, "%s: the watcher sees %r" % (what, command))

    def answer(command, prefix):
        s.host.type(command)
        return s.host.wait_for(prefix)

    line = s.host.wait_for("open wifi://phone: ")
    check(result_of(line) == 0, "%s: open: %r" % (what, line))
    port("online 0 sink")
    port("online 2 echo")
    s.host.type("ls")
    listing = "\n".join(s.host.block("ls wifi://phone: "))
    check("iapneap://wifi://phone?pid=0" in listing, "%s: port 0 listed: %s" % (what, listing))
    check("pid=1" not in listing and "pid=2" not in listing,
          "%s: the listing stops at the unwatched port 1: %s" % (what, listing))
    status = [l for l in listing.splitlines() if "NATIVE_EAP_SESSION_STATUS" in l]
    check(len(status) == 1 and status[0].endswith("= 1 (0x00000001)"), "%s: status 1: %r" % (what, status))

    url = "iapneap://wifi://phone?pid=0"
    line = answer("dataport open " + url, "dataport open ")
    check(line == "dataport open %s: 0 -> 1" % url, "%s: the listed URL opens as data port 1: %r" % (what, line))
    mebibyte = os.urandom(1 << 20)
    sent_file = os.path.join(directory, "sent.bin")
    received_file = os.path.join(directory, "received.bin")
    with open(sent_file, "wb") as f:
        f.write(mebibyte)
    # A size nobody can hold is refused; the port is untouched and works on.
    for command, expected in (
            ("dataport recv 1 99999999999", "dataport recv: max bytes '99999999999' is not a number from 1 to"),
            ("dataport recvfile 1 -5 " + received_file, "dataport recvfile: count '-5' is not a number from 0")):
        check(answer(command, expected) is not None, "%s: %r refused: %r" % (what, command, s.host.seen[-3:]))
    line = answer("dataport sendfile 1 " + sent_file, "dataport sendfile 1: ")
    check(line == "dataport sendfile 1: 0 (ok), 1048576 bytes", "%s: a mebibyte sent: %r" % (what, line))
    s.host.type("dataport recvfile 1 1048576 " + received_file)
    s.fake.command("dpsend 0 1048576 7")
    line = s.host.wait_for("dataport recvfile 1: ")
    check(line == "dataport recvfile 1: 0 (ok), 1048576 bytes", "%s: a mebibyte received: %r" % (what, line))
    with open(received_file, "rb") as f:
        check(f.read() == pattern(1 << 20, 7), "%s: the received mebibyte is the device's" % what)

    # Cancel ends transfers until enable; the second cancel is refused.
    check(result_of(answer("dataport cancel 1", "dataport cancel 1: ")) == 0, "%s: cancel" % what)
    check(result_of(answer("dataport send 1 00", "dataport send 1: ")) == 14, "%s: send after cancel: 14" % what)
    check(result_of(answer("dataport cancel 1", "dataport cancel 1: ")) == 13, "%s: second cancel: 13" % what)
    check(result_of(answer("dataport enable 1", "dataport enable 1: ")) == 0, "%s: enable" % what)
    line = answer("dataport send 1 AABB", "dataport send 1: ")
    check(line == "dataport send 1: 0 (ok), 2 bytes", "%s: sending again: %r" % (what, line))
    check(result_of(answer("dataport close 1", "dataport close 1: ")) == 0, "%s: close" % what)
    s.fake.command("offline 0")
    offline = s.fake.wait_event("dataport_offline")
    check(offline.get("received") == (1 << 20) + 2 and
          offline.get("sha256") == hashlib.sha256(mebibyte + b"\xAA\xBB").hexdigest(),
          "%s: the device received the mebibyte and the bytes after enable intact: %r" % (what, offline))

    # Port 2 goes offline while attached: its transfers are cancelled once,
    # then fail; the detach leaves it offline without enabling it again.
    url = "iapneap://wifi://phone?pid=2"
    line = answer("dataport open " + url, "dataport open ")
    check(line == "dataport open %s: 0 -> 2" % url, "%s: the unlisted watched port opens too: %r" % (what, line))
    port("offline 2")
    check(result_of(answer("dataport send 2 00", "dataport send 2: ")) == 13, "%s: send offline: 13" % what)
    check(result_of(answer("dataport recv 2", "dataport recv 2: ")) == 13, "%s: receive offline: 13" % what)
    check(result_of(answer("dataport close 2", "dataport close 2: ")) == 0, "%s: close (detach)" % what)
    cancels = [l for l in s.host.seen if "DataPort_Cancel(2)" in l]
    enables = [l for l in s.host.seen if "DataPort_Enable(2)" in l]
    check(len(cancels) == 1 and not enables,
          "%s: one DataPort_Cancel and no DataPort_Enable: %r %r" % (what, cancels, enables))
    line = answer("dataport open " + url, "dataport open ")
    check(result_of(line) == 13, "%s: detached to offline, not attachable: %r" % (what, line))


for row in OPEN_TABLE:
    open_and_close(*row)
stunned("164 164 0", 0, 3)
stunned("164 164 164", 113, 3)
unplug_while_the_stack_reads()
device_error_during_the_open()
commands()
transport_over_usb()
external_accessory_sessions()
native_sessions()

finish()
