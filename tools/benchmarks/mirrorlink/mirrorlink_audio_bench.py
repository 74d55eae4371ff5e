#!/usr/bin/env python3
"""Benchmark of mirrorlink_service's audio and engineering-menu roads (run it
inside tools/testing/in_namespace.sh: private /tmp, /dev/shm and ports):

    sh tools/testing/in_namespace.sh python3 tools/benchmarks/mirrorlink/mirrorlink_audio_bench.py build

- main audio: from the phone's main-audio request (core control socket)
  through the HMI's grant (message 37), the connection post to headunit_sim's
  audio management and its publication, until `audioMainStart` is in the
  core's record, p50/p99; beside it, in the same run, a plain REST POST round
  trip to the same headunit_sim port;
- engineering menu: from a write of "shm_mirror_link_ro" and its change
  packet until the core's screen-saver call is in the record, p50/p99;
  beside it a bare round trip between two broker peers.
"""

import argparse
import http.client
import json
import mmap
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "ml_phone"))
sys.path.insert(0, HERE)
import ml_phone  # noqa: E402
from mirrorlink_bench import (BROKER, HMI, RECORD, SERVICE, bare_round_trips, connect, percentile, send,  # noqa: E402
                              wait_for)

AUDIO = 49253
CONNECTION = "/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b9710096"
RO_PATH = b"/data/sharedmemory/shm_mirror_link_ro\0"


class Record:
    """The core's call record, read as it grows."""

    def __init__(self):
        self.file = open(RECORD)
        self.file.read()
        self.pending = ""

    def wait(self, op):
        want = '"op":"%s"' % op
        while True:
            self.pending += self.file.read()
            at = self.pending.find(want)
            if at >= 0:
                self.pending = self.pending[at + len(want):]
                return
            time.sleep(0.0002)


def hmi_wait(sock, msg_id):
    while True:
        packet = sock.recv(65536)
        if len(packet) >= 28 and struct.unpack_from("<I", packet, 24)[0] == msg_id:
            return packet


def stats(values):
    return {"p50": round(percentile(values, 50)), "p99": round(percentile(values, 99))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="the build folder (build/)")
    parser.add_argument("--rounds", type=int, default=300)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, HEADUNIT_FS_ROOT="/tmp/mirrorlink_audio_bench")
    broker = subprocess.Popen([build + "/platform/kipc/kipc_broker"], stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(BROKER))
    sim = subprocess.Popen([build + "/tools/sim_services/headunit_sim"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    assert sim.stdout.readline().startswith("headunit_sim ready")
    log = open("/tmp/mirrorlink_audio_bench_service.log", "w+")
    service = subprocess.Popen([build + "/mirrorlink/src/MirrorLinkService/mirrorlink_service"], env=env, stderr=log)
    try:
        wait_for(lambda: "MirrorLink ready" in open(log.name).read(), 30)
        hmi = connect(HMI)
        hmi_send = connect(0)
        wait_for(lambda: send(hmi_send, 0, SERVICE, b"ping") >= 1)
        phone = ml_phone.Control()
        phone.send({"phone": {"apps": []}})
        phone.send({"event": "mlConnected", "args": []})
        hmi_wait(hmi, 300)
        record = Record()
        rest = http.client.HTTPConnection("::1", AUDIO)

        def post(path, body):
            rest.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
            answer = rest.getresponse()
            answer.read()
            return answer.status

        audio = []
        for _ in range(args.rounds):
            started = time.perf_counter()
            phone.send({"event": "audioMainStartRequest", "args": []})
            hmi_wait(hmi, 37)
            send(hmi_send, HMI, SERVICE, struct.pack("<IB", 37, 2))
            record.wait("audioMainStart")
            audio.append((time.perf_counter() - started) * 1e6)
            # The audio management takes the connection back; the phone ends.
            post(CONNECTION, {"status": "stopped"})
            record.wait("audioMainStop")
            phone.send({"event": "audioMainEnd", "args": []})
        plain = []
        for _ in range(args.rounds):
            started = time.perf_counter()
            post("/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b9710099", {"status": "stopped"})
            plain.append((time.perf_counter() - started) * 1e6)

        # The menu: the segment written in place (its semaphore is free), then
        # the change packet from source 0, as the shared-memory library sends it.
        fd = os.open("/dev/shm/shm_mirror_link_ro", os.O_RDWR)
        segment = mmap.mmap(fd, 40)
        notifier = connect(0)
        menu = []
        for i in range(args.rounds):
            active = 1 if i % 2 == 0 else 0
            started = time.perf_counter()
            segment[0:40] = struct.pack("<10I", 36, 1, 0, active, 19, 0, 0, 0, 0, 0)
            send(notifier, 0, SERVICE, RO_PATH)
            record.wait("screenSaverActive" if active else "screenSaverInactive")
            menu.append((time.perf_counter() - started) * 1e6)
        bare = bare_round_trips(args.rounds, RO_PATH)
        print(json.dumps({
            "main_audio_request_to_core_us": stats(audio),
            "plain_rest_post_round_trip_us": stats(plain),
            "menu_write_to_core_us": stats(menu),
            "bare_broker_round_trip_us": stats(bare),
            "rounds": args.rounds,
        }, indent=1))
    finally:
        service.terminate()
        service.wait()
        sim.terminate()
        sim.wait()
        broker.terminate()
        broker.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
