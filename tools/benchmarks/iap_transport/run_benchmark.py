#!/usr/bin/python3
"""Probe round trip on each accessory transport: the version probe sent
through the engine's transport library to the fake Apple device (profile
iap2-echo: it decodes the probe and answers with the same six bytes); the
same through the transport library to a plain Python echo peer; and plain
write/read on the same kind of stream (a pseudo-terminal, an AF_UNIX
socket, a loopback TCP connection) to that echo peer; all in one run. Run inside private namespaces:

    tools/testing/in_namespace.sh /usr/bin/python3 tools/benchmarks/iap_transport/run_benchmark.py build

Prints one JSON line per measure and a table."""

import json
import os
import subprocess
import sys
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
from fake_apple import FakeAppleDevice  # noqa: E402

BENCH = os.path.join(BUILD, "tools", "benchmarks", "iap_transport", "iap_transport_bench")

# A plain echo peer: prints where it listens, then echoes one connection.
ECHO_PEER = r'''
import os, pty, socket, sys, tty
kind, where = sys.argv[1], sys.argv[2]
if kind == "pty":
    master, slave = pty.openpty()
    tty.setraw(master); tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    while True:
        data = os.read(master, 65536)
        if not data: break
        os.write(master, data)
else:
    if kind == "unix":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); listener.bind(where)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); listener.bind(("127.0.0.1", int(where)))
    listener.listen(1)
    print(where, flush=True)
    connection, _ = listener.accept()
    while True:
        data = connection.recv(65536)
        if not data: break
        connection.sendall(data)
'''


def bench(args, env=None):
    out = subprocess.run([BENCH] + args + [str(ROUNDS)], capture_output=True, text=True, env=env, timeout=300)
    if out.returncode != 0:
        raise RuntimeError("%s: %s" % (args, out.stderr))
    return json.loads(out.stdout)


def echo_peer(kind, where, env=None):
    peer = subprocess.Popen(["/usr/bin/python3", "-c", ECHO_PEER, kind, where], stdout=subprocess.PIPE, text=True,
                            env=env)
    return peer, peer.stdout.readline().strip()


def main():
    rows = []

    def add(transport, peer, row):
        row["peer"] = peer
        rows.append((transport, row))

    # USB: the fake's pseudo-terminal under umockdev; the echo peer's pty is
    # reached through a second fake device whose stream attribute names it,
    # and with the same preload for the plain measure.
    fake = FakeAppleDevice(SOURCE, "usb", "--profile", "iap2-echo", record=False)
    try:
        env = fake.environment()
        add("usb", "fake device", bench(["transport", "usb://1-1", ""], env))
    finally:
        fake.stop()
    peer, path = echo_peer("pty", "")
    fake = FakeAppleDevice(SOURCE, "usb", "--iap-stream", path, record=False)
    try:
        env = fake.environment()
        add("usb", "plain echo", bench(["transport", "usb://1-1", ""], env))
        add("usb", "plain echo", bench(["raw", "pty", path], env))
    finally:
        fake.stop()
        peer.kill()
        peer.wait()

    fake = FakeAppleDevice(SOURCE, "bluetooth", "--bt-socket", "/tmp/bench_bt.sock", "--profile", "iap2-echo",
                           record=False)
    try:
        add("bluetooth", "fake device",
            bench(["transport", "bluetooth://00:1B:DC:0F:AA:01", "bt_socket=/tmp/bench_bt.sock"]))
    finally:
        fake.stop()
    for mode in ("transport", "raw"):
        peer, path = echo_peer("unix", "/tmp/bench_echo_%s.sock" % mode)
        if mode == "transport":
            add("bluetooth", "plain echo", bench(["transport", "bluetooth://00:1B:DC:0F:AA:01", "bt_socket=" + path]))
        else:
            add("bluetooth", "plain echo", bench(["raw", "unix", path]))
        peer.kill()
        peer.wait()

    fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", "49710", "--profile", "iap2-echo", record=False)
    try:
        add("wifi", "fake device", bench(["transport", "wifi://phone", "wifi_port=49710"]))
    finally:
        fake.stop()
    for mode, port in (("transport", "49711"), ("raw", "49712")):
        peer, port = echo_peer("tcp", port)
        if mode == "transport":
            add("wifi", "plain echo", bench(["transport", "wifi://phone", "wifi_port=" + port]))
        else:
            add("wifi", "plain echo", bench(["raw", "tcp", port]))
        peer.kill()
        peer.wait()

    for transport, row in rows:
        print(json.dumps(dict(row, transport=transport)))
    print("\n| transport | peer | measure | median µs | p99 µs | mean µs |")
    print("|---|---|---|---|---|---|")
    for transport, row in rows:
        measure = "plain write/read" if row["what"].startswith("raw") else "transport library"
        print("| %s | %s | %s | %.1f | %.1f | %.1f |" % (transport, row["peer"], measure, row["median_us"],
                                                        row["p99_us"], row["mean_us"]))


if __name__ == "__main__":
    main()
