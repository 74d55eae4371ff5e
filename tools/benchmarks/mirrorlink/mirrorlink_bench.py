#!/usr/bin/env python3
"""Benchmark of mirrorlink_service (run it inside tools/testing/in_namespace.sh,
which gives it a private /tmp):

    sh tools/testing/in_namespace.sh python3 tools/benchmarks/mirrorlink/mirrorlink_bench.py build

- touch latency: a touch message (id 12) sent by an HMI peer on the broker
  until the core's touchEvent appears in the core's call record, p50/p99;
- beside it, in the same run, a bare round trip between two broker peers
  (one echoes), p50/p99: the floor the broker sets;
- the service's CPU time over an idle period (a connected phone, nothing
  happening; 60 s by default), its resident memory and thread count.
"""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "ml_phone"))
import ml_phone  # noqa: E402

BROKER = "/tmp/kipc/broker.sock"
RECORD = "/tmp/ml_core/calls.jsonl"
SERVICE, HMI = 0x1000000, 0x10000000000


def connect(reads):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(BROKER)
    s.send(struct.pack("<Q", reads))
    assert struct.unpack("<i", s.recv(4))[0] >= 0
    return s


def send(sock, src, dst, payload):
    sock.send(struct.pack("<QQII", src, dst, len(payload), 0) + payload)
    return struct.unpack("<i", sock.recv(4))[0]


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out")
        time.sleep(0.005)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def bare_round_trips(rounds, payload):
    """Round trips in microseconds of `payload` between two broker peers,
    one of which echoes: the floor the broker sets."""
    a, b = connect(0x1), connect(0x2)
    a_send, b_send = connect(0), connect(0)

    def echo():
        while True:
            packet = b.recv(65536)
            if not packet or len(packet) == 4:
                return
            send(b_send, 0x2, 0x1, packet[24:])

    threading.Thread(target=echo, daemon=True).start()
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        send(a_send, 0x1, 0x2, payload)
        a.recv(65536)
        times.append((time.perf_counter() - started) * 1e6)
    return times


def touch_payload(x):
    sx = [0] * 5
    cx = [x, 0, 0, 0, 0]
    ids = [1, 0, 0, 0, 0]
    return struct.pack("<I", 12) + struct.pack("<5I5I5I5I5II5II8x5B3x5d", *sx, *sx, *cx, *sx, *ids, 0, *sx, 1,
                                               1, 0, 0, 0, 0, *([0.0] * 5))


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="the build folder (build/)")
    parser.add_argument("--touches", type=int, default=500)
    parser.add_argument("--idle-seconds", type=float, default=60)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    broker = subprocess.Popen([build + "/platform/kipc/kipc_broker"], stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(BROKER))
    service = subprocess.Popen([build + "/mirrorlink/src/MirrorLinkService/mirrorlink_service"],
                               stderr=open("/tmp/mirrorlink_bench_service.log", "w"))
    try:
        hmi = connect(HMI)           # reads what the service sends to the HMI
        hmi_send = connect(0)        # sends as the HMI
        wait_for(lambda: send(hmi_send, 0, SERVICE, b"ping") >= 1)
        phone = ml_phone.Control()
        phone.send({"phone": {"apps": [{"id": "0x10", "name": "A", "icon": "", "certFlags": 0xA}]}})
        phone.send({"event": "mlConnected", "args": []})
        time.sleep(0.3)
        phone.send({"event": "userApplistUpdated", "args": []})
        send(hmi_send, HMI, SERVICE, struct.pack("<I", 33) + b"5\0")
        send(hmi_send, HMI, SERVICE, struct.pack("<II", 307, 0x10))
        record = open(RECORD)
        wait_for(lambda: '"showReq"' in open(RECORD).read())
        record.read()

        touch = []
        for i in range(args.touches):
            started = time.perf_counter()
            send(hmi_send, HMI, SERVICE, touch_payload(1000 + i))
            want = '"touchEvent","args":[1,[[%d,' % (1000 + i)
            seen = ""
            while want not in seen:
                seen += record.read()
            touch.append((time.perf_counter() - started) * 1e6)

        bare = bare_round_trips(args.touches, touch_payload(0))

        cpu_before = cpu_seconds(service.pid)
        time.sleep(args.idle_seconds)
        cpu_after = cpu_seconds(service.pid)
        status = proc_status(service.pid)
        result = {
            "touch_to_core_us": {"p50": round(percentile(touch, 50)), "p99": round(percentile(touch, 99))},
            "bare_broker_round_trip_us": {"p50": round(percentile(bare, 50)), "p99": round(percentile(bare, 99))},
            "idle_seconds": args.idle_seconds,
            "idle_cpu_seconds": round(cpu_after - cpu_before, 3),
            "rss_kib": int(status["VmRSS"].split()[0]),
            "threads": int(status["Threads"]),
        }
        print(json.dumps(result, indent=1))
    finally:
        service.terminate()
        service.wait()
        broker.terminate()
        broker.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
