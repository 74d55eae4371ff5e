#!/usr/bin/env python3
"""kipc_peers: plays the head unit's processes on kernel IPC (kipc_broker).

It reads for the smartphone-integration HMI service ("hmi", 0x10000000000),
the device-connection manager ("dcm", 0x1000), the Bluetooth service ("bt",
0x100), the CAN gateway ("can", 0x200000000000000), the diagnosis processor
("diag", 0x800000000000000) and the network manager ("network", 0x4000000),
and prints every packet one of them receives as one JSON line, decoded by
message id ("dst" is the packet's destination: connection results go to
0x1100, the manager and the Bluetooth service at once):

    {"to":"hmi","from":"0x1000000","dst":"0x10000000000","id":300,"size":2968,"count":10,"total":25,"apps":[...]}
    {"to":"dcm","from":"0x1000000","dst":"0x1100","id":3100,"uniqueId":"ABCD","friendlyName":"ML Phone","serviceType":6,"result":0,...}
    {"to":"network","from":"0x1000000","raw":"f3010005757362300000...","enable":1,"interface":"usb0","address":"127.0.0.1"}

It sends what is written on its standard input, one JSON object a line:

    {"from":"hmi","id":307,"appId":6699}
    {"from":"hmi","id":33,"surfaceId":"77"}
    {"from":"hmi","id":12,"count":1,"touches":[{"id":2,"clientX":10,"clientY":20,"action":1}]}
    {"from":"dcm","id":3000,"uniqueId":"ABCDEFGH1234","interface":"lo","address":"127.0.0.1"}
    {"from":"dcm","id":3001,"uniqueId":"ABCDEFGH","serviceType":6}
    {"from":"dcm","id":2111,"address":"00:1A:7D:DA:71:13"}
    {"from":"bt","id":1,"calls":[1,0]}        hands-free entries by call status
    {"from":"bt","id":2106,"serviceType":1,"deviceStatus":1}
    {"from":"can","signal":"0x5F003","mode":1}
    {"from":"diag","diagId":"0x555","data":"000109"}
    {"from":"hmi","raw":"2c010000"}           bytes as given (id included)
    {"from":"hmi","id":301,"body":"0100"}     the id, then the body bytes given

and answers each with {"sent":<id>,"result":<broker result>} on standard
output. With --ready-file PATH it creates that file once every peer reads
(for a script that starts the service only then). The message layouts are written here apart from the service's code,
so that they check the service's bytes.
"""

import json
import os
import queue
import socket
import struct
import sys
import threading

PEERS = {"hmi": 0x10000000000, "dcm": 0x1000, "bt": 0x100, "can": 0x200000000000000,
         "diag": 0x800000000000000, "network": 0x4000000}
# Peers whose messages carry no id prefix.
RAW_PEERS = ("can", "diag", "network")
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


# ---- what the vehicle's processes receive -----------------------------------

def decode_dcm(msg_id, body):
    d = {}
    if msg_id == 3100 and len(body) >= 48:
        service, result = struct.unpack_from("<II", body, 40)
        d.update(name="CONNECTED", uniqueId=text(body[0:5]), friendlyName=text(body[5:37]),
                 padZero=body[37:40] == bytes(3), serviceType=service, result=result)
    elif msg_id == 3101 and len(body) >= 16:
        service, word = struct.unpack_from("<II", body, 8)
        d.update(name="DISCONNECTED", uniqueId=text(body[0:5]), padZero=body[5:8] == bytes(3),
                 serviceType=service, word=word)
    elif msg_id == 3102 and len(body) >= 11:
        d.update(name="BT_MAC_ADDRESS", uniqueId=text(body[0:5]), address=body[5:11].hex().upper())
    elif msg_id == 3104:
        d.update(name="READY_TO_CONNECT", zero=body == bytes(len(body)))
    elif msg_id == 3109 and len(body) >= 4:
        d.update(name="YOM_ACTIVATION", status=struct.unpack_from("<I", body, 0)[0])
    return d


def decode_network(payload):
    d = {"raw": payload.hex()}
    if len(payload) == 18:
        d.update(enable=payload[1], interface=text(payload[4:10]), address=socket.inet_ntoa(payload[14:18]))
    return d


# ---- what the vehicle's processes send ---------------------------------------

def number(value):
    return int(value, 0) if isinstance(value, str) else value


def encode_vehicle(peer, m):
    """The payload `m` describes for a peer other than the HMI."""
    if "raw" in m:
        return bytes.fromhex(m["raw"])
    if peer == "can":
        signal = number(m["signal"])
        return bytes(6) + signal.to_bytes(3, "big") + bytes([m.get("mode", 0)]) + bytes.fromhex(m.get("more", ""))
    if peer == "diag":
        return bytes(3) + number(m["diagId"]).to_bytes(2, "big") + bytes.fromhex(m.get("data", ""))
    msg_id = m["id"]
    if "body" in m:
        body = bytes.fromhex(m["body"])
    elif peer == "dcm" and msg_id == 3000:
        body = struct.pack("<12s8s16s", m["uniqueId"].encode(), m["interface"].encode(), m["address"].encode())
    elif peer == "dcm" and msg_id == 3001:
        body = struct.pack("<8sI", m["uniqueId"].encode(), m.get("serviceType", 0))
    elif peer == "dcm" and msg_id == 2111:
        body = m["address"].encode() + b"\0"
    elif peer == "bt" and msg_id == 1:
        calls = m.get("calls", [])
        body = bytes([m.get("count", len(calls))]) + b"".join(bytes(6) + bytes([c]) for c in calls)
    elif peer == "bt" and msg_id == 2106:
        body = struct.pack("<II", m["serviceType"], m["deviceStatus"])
    else:
        body = b""
    return struct.pack("<I", msg_id) + body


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
            line = {"to": self.name, "from": "0x%x" % src, "dst": "0x%x" % dst, "size": len(payload) - 4}
            if self.name in RAW_PEERS:
                line["size"] = len(payload)
                line.update(decode_network(payload) if self.name == "network" else {"raw": payload.hex()})
            elif len(payload) >= 4:
                msg_id, = struct.unpack_from("<I", payload, 0)
                line["id"] = msg_id
                decode = decode_hmi if self.name == "hmi" else decode_dcm
                line.update(decode(msg_id, payload[4:]))
            else:
                line["raw"] = payload.hex()
            emit(line, self.out_lock)

    def send(self, payload, dst=SERVICE):
        self.sock.send(struct.pack("<QQII", self.pid, dst, len(payload), 0) + payload)
        # The broker answers as soon as it reads the packet; only a broker
        # that is gone leaves it out, and a loaded machine may be slow.
        return self.results.get(timeout=30)


def emit(line, lock):
    with lock:
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()


USAGE = "usage: kipc_peers.py [--ready-file PATH] | --help"


def main():
    # The command line is read before any peer connects, so --help and a
    # wrong argument start nothing.
    if sys.argv[1:] == ["--help"]:
        print(USAGE)
        return 0
    ready_file = None
    if len(sys.argv) == 3 and sys.argv[1] == "--ready-file":
        ready_file = sys.argv[2]
    elif len(sys.argv) != 1:
        print(USAGE, file=sys.stderr)
        return 2
    out_lock = threading.Lock()
    peers = {name: Peer(name, pid, out_lock) for name, pid in PEERS.items()}
    emit({"ready": sorted(peers)}, out_lock)
    if ready_file is not None:
        open(ready_file, "w").close()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
            name = message.get("from", "hmi")
            peer = peers[name]
            payload = encode_hmi(message) if name == "hmi" else encode_vehicle(name, message)
            result = peer.send(payload)
            emit({"sent": message.get("id", "raw"), "result": result}, out_lock)
        except (ValueError, KeyError, struct.error, queue.Empty, OSError) as error:
            emit({"error": "%s: %s" % (type(error).__name__, error), "line": line}, out_lock)
    return 0


if __name__ == "__main__":
    sys.exit(main())
