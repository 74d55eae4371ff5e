#!/usr/bin/env python3
"""kipc_peers: plays the head unit's processes on kernel IPC (kipc_broker).

It reads for the smartphone-integration HMI service (0x10000000000) and
prints every packet it receives as one JSON line, decoded by message id:

    {"to":"hmi","from":"0x1000000","id":300,"size":2968,"count":10,"total":25,"apps":[...]}

It sends what is written on its standard input, one JSON object a line:

    {"from":"hmi","id":307,"appId":6699}
    {"from":"hmi","id":33,"surfaceId":"77"}
    {"from":"hmi","id":12,"count":1,"touches":[{"id":2,"clientX":10,"clientY":20,"action":1}]}
    {"from":"hmi","raw":"2c010000"}           bytes as given (id included)
    {"from":"hmi","id":301,"body":"0100"}     the id, then the body bytes given

and answers each with {"sent":<id>,"result":<broker result>} on standard
output. The message layouts are written here apart from the service's code,
so that they check the service's bytes.
"""

import json
import os
import queue
import socket
import struct
import sys
import threading

PEERS = {"hmi": 0x10000000000}
SERVICE = 0x1000000


def broker_path():
    return os.environ.get("KIPC_BROKER_SOCKET") or "/tmp/kipc/broker.sock"


def text(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


# ---- what the HMI receives --------------------------------------------------

APP_STATES = {0: "foreground", 1: "background", 2: "loading", 3: "not running", 4: "error", 7: "invisible"}


def decode_app(record):
    app_id, = struct.unpack_from("<I", record, 0)
    return {"id": app_id, "name": text(record[4:132]), "cert": record[132], "icon": text(record[133:261]),
            "home": record[261], "run": record[262], "b263": record[263],
            "tailZero": record[264:296] == bytes(32)}


def decode_hmi(msg_id, body):
    d = {}
    if msg_id == 300 and len(body) >= 8:
        count, total = struct.unpack_from("<II", body, 0)
        d.update(name="E_APPLICATION_LIST", count=count, total=total,
                 apps=[decode_app(body[8 + 296 * i:8 + 296 * (i + 1)]) for i in range(min(count, 10))],
                 restZero=body[8 + 296 * min(count, 10):] == bytes(len(body) - 8 - 296 * min(count, 10)))
    elif msg_id == 302 and len(body) >= 356:
        actions = []
        for i in range(2):
            a = body[136 * i:136 * i + 136]
            actions.append({"id": struct.unpack_from("<I", a, 0)[0], "name": text(a[4:132]), "launch": a[132]})
        count, app_id = struct.unpack_from("<II", body, 272)
        noti_id, = struct.unpack_from("<I", body, 352)
        d.update(name="E_SHOW_NOTIFICATION", actions=actions, actionCount=count, appId=app_id,
                 title=text(body[280:300]), text=text(body[300:352]), notiId=noti_id)
    elif msg_id == 303:
        d.update(name="E_GET_CLIENTCAPABILITIES", text=body.decode("latin-1"))
    elif msg_id == 305 and len(body) >= 18:
        d.update(name="E_RESPONSE_CLIENTCAPABILITIES", parked=body[0], locked=body[16], trusted=body[17],
                 othersZero=(body[1:16] + body[18:]) == bytes(len(body) - 3))
    elif msg_id == 306 and len(body) >= 1:
        d.update(name="E_DEVICE_LOCKED", locked=body[0])
    elif msg_id in (308, 309, 311) and len(body) >= 5:
        app_id, = struct.unpack_from("<I", body, 0)
        names = {308: "E_RESPONSE_LAUNCH_APP", 309: "E_APPLICATION_STATUS", 311: "E_RESPONSE_TERMINATE_APP"}
        d.update(name=names[msg_id], appId=app_id, state=body[4], stateName=APP_STATES.get(body[4], "?"))
    elif msg_id == 313 and len(body) >= 1:
        d.update(name="E_ACCESS_MODE", drive=body[0])
    elif msg_id == 314 and len(body) >= 1:
        d.update(name="E_UNCERTIFIED_CONTENT", uncertified=body[0])
    elif msg_id == 6 and len(body) >= 92:
        d.update(name="E_RESOLUTION", words=list(struct.unpack_from("<23I", body, 0)))
    elif msg_id == 7:
        d.update(name="E_SWITCH_TO_NATIVE_UI", bytes=list(body))
    elif msg_id == 9 and len(body) >= 1:
        d.update(name="E_GUIDANCE_ACTIVE", active=body[0])
    elif msg_id == 10 and len(body) >= 12:
        d.update(name="E_VOICE_INPUT_ACTIVE", active=body[0], word8=struct.unpack_from("<I", body, 8)[0])
    elif msg_id == 35:
        d.update(name="E_VOICE_INPUT_REQUEST", zero=body == bytes(len(body)))
    elif msg_id == 37 and len(body) >= 1:
        d.update(name="E_MEDIAAUDIOSTARTREQUEST", request=body[0])
    return d


# ---- what the HMI sends -----------------------------------------------------

def encode_touch(m):
    sx, sy, cx, cy, ids, words, actions, forces = ([0] * 5 for _ in range(8))
    for i, t in enumerate(m.get("touches", [])[:5]):
        sx[i], sy[i] = t.get("screenX", 0), t.get("screenY", 0)
        cx[i], cy[i] = t.get("clientX", 0), t.get("clientY", 0)
        ids[i], words[i] = t.get("id", 0), t.get("actionWord", 0)
        actions[i], forces[i] = t.get("action", 0), float(t.get("force", 0.0))
    body = struct.pack("<5I5I5I5I5II5II8x5B3x5d", *sx, *sy, *cx, *cy, *ids, 0, *words,
                       m.get("count", len(m.get("touches", []))), *actions, *forces)
    assert len(body) == 184
    return body


def encode_capabilities(m):
    body = bytearray(136)
    body[24] = 1 if m.get("notifications", True) else 0
    fields = {28: "iconWidth", 32: "iconHeight", 36: "iconDepth", 40: "maxActions", 44: "maxActionName",
              48: "maxTitle", 52: "maxBody", 100: "physicalHeight", 116: "physicalWidth", 120: "width",
              132: "height"}
    defaults = {"iconWidth": 64, "iconHeight": 64, "iconDepth": 32, "maxActions": 2, "maxActionName": 127,
                "maxTitle": 19, "maxBody": 49, "physicalHeight": 90, "physicalWidth": 150, "width": 800,
                "height": 480}
    for offset, name in fields.items():
        struct.pack_into("<I", body, offset, m.get(name, defaults[name]))
    return bytes(body)


def encode_hmi(m):
    if "raw" in m:
        return bytes.fromhex(m["raw"])
    msg_id = m["id"]
    if "body" in m:
        return struct.pack("<I", msg_id) + bytes.fromhex(m["body"])
    if msg_id == 3:
        body = struct.pack("<B3xI", m["code"], m.get("state", 0))
    elif msg_id == 6:
        words = m.get("words", list(range(23)))
        body = struct.pack("<23I", *words)
    elif msg_id in (7, 8):
        body = struct.pack("<BBB", m.get("owner", 0), m.get("target", 0), m.get("overlay", 0))
    elif msg_id == 10:
        body = struct.pack("<B", m.get("active", 0))
    elif msg_id == 12:
        body = encode_touch(m)
    elif msg_id == 13:
        body = b""
    elif msg_id == 23:
        body = struct.pack("<I", m["state"])
    elif msg_id == 33:
        body = str(m["surfaceId"]).encode() + b"\0"
    elif msg_id == 35:
        body = struct.pack("<II", 0, m["permission"])
    elif msg_id == 37:
        body = struct.pack("<B", m["request"])
    elif msg_id == 301:
        body = struct.pack("<II", m["notiId"], m["actionId"])
    elif msg_id == 304:
        body = encode_capabilities(m)
    elif msg_id in (307, 310):
        body = struct.pack("<I", m["appId"])
    elif msg_id == 312:
        body = struct.pack("<B", m["enabled"])
    else:
        body = b""
    return struct.pack("<I", msg_id) + body


# ---- the broker -------------------------------------------------------------

class Peer:
    def __init__(self, name, pid, out_lock):
        self.name, self.pid, self.out_lock = name, pid, out_lock
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(broker_path())
        self.sock.send(struct.pack("<Q", pid))
        result, = struct.unpack("<i", self.sock.recv(4))
        if result < 0:
            raise RuntimeError("broker refused id 0x%x (%d)" % (pid, result))
        self.results = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                packet = self.sock.recv(65536)
            except OSError:
                return
            if not packet:
                return
            if len(packet) == 4:
                self.results.put(struct.unpack("<i", packet)[0])
                continue
            src, dst, length, _ = struct.unpack_from("<QQII", packet, 0)
            payload = packet[24:24 + length]
            line = {"to": self.name, "from": "0x%x" % src, "size": len(payload) - 4}
            if len(payload) >= 4:
                msg_id, = struct.unpack_from("<I", payload, 0)
                line["id"] = msg_id
                line.update(decode_hmi(msg_id, payload[4:]))
            else:
                line["raw"] = payload.hex()
            emit(line, self.out_lock)

    def send(self, payload, dst=SERVICE):
        self.sock.send(struct.pack("<QQII", self.pid, dst, len(payload), 0) + payload)
        return self.results.get(timeout=5)


def emit(line, lock):
    with lock:
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()


def main():
    out_lock = threading.Lock()
    peers = {name: Peer(name, pid, out_lock) for name, pid in PEERS.items()}
    emit({"ready": sorted(peers)}, out_lock)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
            peer = peers[message.get("from", "hmi")]
            payload = encode_hmi(message)
            result = peer.send(payload)
            emit({"sent": message.get("id", "raw"), "result": result}, out_lock)
        except (ValueError, KeyError, struct.error, queue.Empty, OSError) as error:
            emit({"error": "%s: %s" % (type(error).__name__, error), "line": line}, out_lock)
    return 0


if __name__ == "__main__":
    sys.exit(main())
