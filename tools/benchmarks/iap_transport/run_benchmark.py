#!/usr/bin/python3
"""Probe round trip on each accessory transport: the version probe sent
through the engine's transport library to the fake Apple device (profile
iap2-echo: it decodes the probe and answers with the same six bytes), beside
a plain write/read echo on the same kind of stream (a pseudo-terminal, an
AF_UNIX socket, a loopback TCP connection) against a plain Python echo peer,
in the same run. Run inside private namespaces:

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
    # USB: the fake's pseudo-terminal under umockdev; the baseline pty runs
    # with the same preload.
    fake = FakeAppleDevice(SOURCE, "usb", "--profile", "iap2-echo", record=False)
    try:
        env = fake.environment()
        rows.append(("usb", bench(["transport", "usb://1-1", ""], env)))
        peer, path = echo_peer("pty", "", env)
        rows.append(("usb", bench(["raw", "pty", path], env)))
        peer.kill()
        peer.wait()
    finally:
        fake.stop()
    fake = FakeAppleDevice(SOURCE, "bluetooth", "--bt-socket", "/tmp/bench_bt.sock", "--profile", "iap2-echo",
                           record=False)
    try:
        rows.append(("bluetooth", bench(["transport", "bluetooth://00:1B:DC:0F:AA:01", "bt_socket=/tmp/bench_bt.sock"])))
    finally:
        fake.stop()
    peer, path = echo_peer("unix", "/tmp/bench_echo.sock")
    rows.append(("bluetooth", bench(["raw", "unix", path])))
    peer.kill()
    peer.wait()
    fake = FakeAppleDevice(SOURCE, "wifi", "--wifi-port", "49710", "--profile", "iap2-echo", record=False)
    try:
        rows.append(("wifi", bench(["transport", "wifi://phone", "wifi_port=49710"])))
    finally:
        fake.stop()
    peer, port = echo_peer("tcp", "49711")
    rows.append(("wifi", bench(["raw", "tcp", port])))
    peer.kill()
    peer.wait()

    for transport, row in rows:
        print(json.dumps(dict(row, transport=transport)))
    print("\n| transport | measure | median µs | p99 µs | mean µs |")
    print("|---|---|---|---|---|")
    for transport, row in rows:
        print("| %s | %s | %.1f | %.1f | %.1f |" % (transport, row["what"], row["median_us"], row["p99_us"],
                                                   row["mean_us"]))


if __name__ == "__main__":
    main()
