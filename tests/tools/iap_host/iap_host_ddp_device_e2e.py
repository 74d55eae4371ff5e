"""The remote device proxy ("ddpiapdevice") end to end through iap_host's
vdev commands, against tools/ddp_iap_server as the process that serves the
device, over AF_UNIX and TCP loopback: the served device's creation, an
open, operations with their values as the server decodes them, the
server's errors, and every operation answering 14 once the server has
closed the connection; a server that stops answering costs each call
through the SDK facade the bound (24), and SIGTERM still sends CloseIAP
and ends iap_host.

Usage: iap_host_ddp_device_e2e.py <iap_host> <libDaxIAP.so> <libDaxAppleAuth.so>
(HEADUNIT_SOURCE_DIR names the source tree.)"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from ddp_iap_server_process import DdpIapServerProcess  # noqa: E402
from e2e_checks import check, finish  # noqa: E402
from iap_host_process import IapHostProcess, result_of  # noqa: E402

HOST, PLUGIN, AUTH = sys.argv[1:4]
SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
PATH = "?PATH=iapdevice%3A%2F%2Fwifi%3A%2F%2Fphone"
HEADER = [["u32", 24], ["string", "DaxVfsDDPIAPDevice"]]


def run(host, command, seconds=30):
    """Types a vdev command and returns the result code it printed."""
    host.type(command)
    verb = command.split()[1]
    return result_of(host.wait_for("vdev %s" % verb if verb != "openiap" else "vdev openiap:", seconds))


def case(unix):
    where = "unix" if unix else "tcp"
    with DdpIapServerProcess(SOURCE, unix=unix, options=["--device-type", "3"]) as server:
        host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH], dict(os.environ), check)
        try:
            check(run(host, "vdev open " + server.url + PATH) == 0, where + ": vdev open")
            create = server.wait_event("message") or {}
            check(create.get("values") == HEADER + [["string", "Create"], ["string", "iapdevice://wifi://phone"],
                                                    ["string", ""], ["u32", 24]],
                  where + ": Create carries the path and the flag word: %s" % create.get("values"))

            check(run(host, "vdev openiap lifecycle") == 0, where + ": vdev openiap")
            open_request = server.wait_event("message") or {}
            values = open_request.get("values") or []
            check(open_request.get("request") == "OpenIAP" and open_request.get("type") == 6,
                  where + ": OpenIAP is a type-6 request")
            check(values[3:9] == [["bool", True]] + [["bool", False]] * 5,
                  where + ": the connection's owner is option byte 0: %s" % values[3:9])
            check(values[-16:] == [["pointer", 0]] * 16, where + ": sixteen null handles without clients")

            rows = [
                ("vdev SwapCalls", "SwapCall", []),
                ("vdev MergeCalls", "MergeCall", []),
                ("vdev SendDTMF 5 uuid", "SendDTMF", [["u32", 5], ["string", "uuid"]]),
                ("vdev SetMediaLibraryStatus 7", "SetMediaLibraryStatus", [["u32", 7]]),
            ]
            for command, request, expected in rows:
                check(run(host, command) == 0, where + ": " + command)
                message = server.wait_event("message") or {}
                check(message.get("values") == HEADER + [["string", request]] + expected,
                      where + ": %s reaches the server as %s: %s" % (command, request, message.get("values")))

            check(server.command("rule SwapCall 162"), where + ": rule")
            check(run(host, "vdev SwapCalls") == 162, where + ": the server's error is the result")
            server.wait_event("message")

            check(server.command("disconnect"), where + ": disconnect")
            # A request written as the end arrives may still be refused by the
            # write (12); once the end is seen every request answers 14.
            results = [run(host, "vdev MergeCalls")]
            while results[-1] != 14 and len(results) < 50:
                results.append(run(host, "vdev MergeCalls"))
            check(results[-1] == 14 and all(r in (12, 14) for r in results),
                  where + ": after the disconnection 14: %s" % results)
            check(run(host, "vdev SwapCalls") == 14, where + ": every later request 14")
            check(run(host, "vdev closeiap") == 14, where + ": CloseIAP 14")
            check(run(host, "vdev release") == 0, where + ": vdev release")
        finally:
            check(host.stop() == 0, where + ": iap_host ends cleanly")


def silent_peer():
    """A serving process that stops answering: each call through the SDK
    facade answers 24 after the bound (iap.ddp_call_timeout_ms), and
    SIGTERM with a call waiting still sends CloseIAP, which the server never
    answers either, and iap_host ends."""
    bound = 1000
    with DdpIapServerProcess(SOURCE, unix=False) as server:
        host = IapHostProcess([HOST, "--plugin", PLUGIN, "--auth-module", AUTH, "--no-device",
                               "--option", "iap.ddp_call_timeout_ms=%d" % bound], dict(os.environ), check)
        try:
            url = "ddp://127.0.0.1:%d?PATH=iap%%3A%%2F%%2Fwifi%%3A%%2F%%2Fphone" % server.port
            host.type("sdk open %s 0" % url)
            line = host.wait_for("sdk open %s: " % url)
            check(result_of(line.split(",")[0] if line else None) == 0, "silent: open %r" % line)
            requests = [(server.wait_event("message") or {}).get("request") for _ in range(2)]
            check(requests == ["Create", "OpenIAP"], "silent: Create and OpenIAP %r" % requests)
            check(server.command("hold SwapCall") and server.command("hold CloseIAP"), "silent: hold")
            started = time.monotonic()
            host.type("sdk SwapCalls")
            line = host.wait_for("sdk SwapCalls: ", 30)
            waited = time.monotonic() - started
            check(result_of(line) == 24, "silent: a call the server holds answers 24: %r" % line)
            check(waited >= bound / 1000.0 * 0.9, "silent: after the bound (%.2f s)" % waited)
            check((server.wait_event("message") or {}).get("request") == "SwapCall", "silent: SwapCall sent")
            # A second call waits when the signal comes.
            host.type("sdk SwapCalls")
            check((server.wait_event("message") or {}).get("request") == "SwapCall", "silent: SwapCall again")
            host.process.send_signal(signal.SIGTERM)
            check(host.wait_for("stopping", 30) is not None, "silent: iap_host stops on SIGTERM")
            close = {}
            for _ in range(5):
                close = server.wait_event("message") or {}
                if close.get("request") in ("CloseIAP", None):
                    break
            check(close.get("request") == "CloseIAP", "silent: CloseIAP sent on the way out: %r" % close)
        finally:
            check(host.stop() == 0, "silent: iap_host ends cleanly")


case(unix=True)
case(unix=False)
silent_peer()
finish()
