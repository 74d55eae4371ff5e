#!/usr/bin/env python3
"""The fake's USB device when the host's pipes overlap: a host that opens a
new bulk pipe while an older one still speaks or winds down (a device object
made anew right after the last one closed) gets every answer on the pipe it
asked on. The device runs in this process so that the older pipe's packet
and close can be placed inside the newer pipe's exchange. Interrupt packets
sent while no host pipe reads them wait for the next pipe."""

import os
import socket
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "fake_mtp_device"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support", "python"))
import usb_device as usb  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

WAIT_SECONDS = 20
BULK_IN = 0x81


def open_pipe(path, pipe):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(scaled(WAIT_SECONDS))
    s.connect(path)
    s.sendall(usb.frame(usb.HELLO, 0, pipe))
    reader = usb.FrameReader(s)
    assert reader.next()[0] == usb.HELLO
    return s, reader


def answer_of(reader):
    """The payload of the next bulk-IN packet, or None when none comes."""
    f = reader.next()
    if f is None or f[0] != usb.PACKET:
        return None
    return f[3]


def run_case(path, name, old_pipe_closes):
    device = usb.UsbDevice(path, 0x1234, 0x5678, {1: "m"},
                           [usb.Configuration(1, [usb.Interface(0, 0, 6, 1, 1, 0, 512)])], active=1)
    new_waits = threading.Event()
    old_done = threading.Event()

    def on_packet(endpoint, payload):
        if payload == b"new":
            # The newer pipe's answer waits until the older pipe has spoken
            # (and closed): its thread runs inside this exchange.
            new_waits.set()
            old_done.wait(WAIT_SECONDS)
            device.send_in(BULK_IN, b"for new", zlp_on_multiple=False)
        else:
            device.send_in(BULK_IN, b"for old", zlp_on_multiple=False)
            if not old_pipe_closes:
                old_done.set()

    def on_lost(conn):
        if old_pipe_closes:
            old_done.set()

    device.on_bulk_packet = on_packet
    device.on_connection_lost = on_lost
    device.plug()
    try:
        old, old_reader = open_pipe(path, usb.PIPE_BULK)
        new, new_reader = open_pipe(path, usb.PIPE_BULK)
        new.sendall(usb.frame(usb.PACKET, 0x02, 0, b"new"))
        assert new_waits.wait(WAIT_SECONDS), "the newer pipe's packet never arrived"
        old.sendall(usb.frame(usb.PACKET, 0x02, 0, b"old"))
        failures = []
        if answer_of(old_reader) != b"for old":
            failures.append(f"{name}: the older pipe lost its own answer")
        if old_pipe_closes:
            old.close()
        got = answer_of(new_reader)
        if got != b"for new":
            failures.append(f"{name}: the newer pipe got {got!r} instead of its answer")
        new.close()
        if not old_pipe_closes:
            old.close()
        return failures
    finally:
        device.unplug()


def interrupt_case(path):
    """Interrupt packets the device sends while no host pipe reads them wait
    for the next one, in order: before the first pipe opens, and between a
    pipe that closed and the next."""
    device = usb.UsbDevice(path, 0x1234, 0x5678, {1: "m"},
                           [usb.Configuration(1, [usb.Interface(0, 0, 6, 1, 1, 0, 512)])], active=1)
    interrupt = device.interrupt_endpoint()
    device.plug()
    failures = []
    try:
        device.send_packets(interrupt, [b"first"])
        device.send_packets(interrupt, [b"second"])
        pipe, reader = open_pipe(path, usb.PIPE_INTERRUPT)
        got = [answer_of(reader), answer_of(reader)]
        if got != [b"first", b"second"]:
            failures.append(f"events sent before the pipe opened: {got!r}")
        pipe.close()
        # The device sees the close once its pipe thread has read the end.
        for _ in range(2000):
            with device.pipe_lock:
                if device.interrupt is None:
                    break
            threading.Event().wait(0.005)
        device.send_packets(interrupt, [b"third"])
        pipe, reader = open_pipe(path, usb.PIPE_INTERRUPT)
        got = answer_of(reader)
        if got != b"third":
            failures.append(f"an event sent between two pipes: {got!r}")
        pipe.close()
        return failures
    finally:
        device.unplug()


def main():
    cases = [("an older pipe speaks", False), ("an older pipe speaks and closes", True)]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, closes) in enumerate(cases):
            try:
                failures += run_case(os.path.join(tmp, f"1-{i + 2}"), name, closes)
            except (AssertionError, OSError) as e:
                failures.append(f"{name}: {e!r}")
        try:
            failures += interrupt_case(os.path.join(tmp, "1-9"))
        except (AssertionError, OSError) as e:
            failures.append(f"interrupt packets: {e!r}")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
