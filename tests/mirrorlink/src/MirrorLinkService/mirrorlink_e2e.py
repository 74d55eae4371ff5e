"""mirrorlink_service end to end: kipc_broker, mirrorlink_service and
kipc_peers (the HMI) as processes, a phone played on the core library's
control socket (ml_phone), checks on what the HMI receives byte for byte and
on the core's call record. Runs inside tools/testing/in_namespace.sh."""

import datetime
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SOURCE = os.path.dirname(TESTS)
sys.path.insert(0, os.path.join(TESTS, "support", "python"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "ml_phone"))
import headunit_e2e  # noqa: E402
import ml_phone  # noqa: E402
from headunit_e2e import Failure, check, wait_until  # noqa: E402

WORK = "/tmp/mirrorlink_e2e"
RECORD = "/tmp/ml_core/calls.jsonl"
FS_ROOT = WORK + "/fs"  # HEADUNIT_FS_ROOT: the eMMC files of the engineering menu
SCALE = 10  # MIRRORLINK_TIME_SCALE: the service's sleeps divided by 10


class Head:
    """The broker, the service and the HMI peer; the phone on the control socket."""

    def __init__(self, args, scale=SCALE, before_start=None, env=None):
        os.makedirs(WORK, exist_ok=True)
        self.args = args
        self.env = dict(os.environ, ZUNDER_LOG_LEVEL="64", MIRRORLINK_TIME_SCALE=str(scale), HEADUNIT_FS_ROOT=FS_ROOT)
        self.env.update(env or {})
        self.broker = subprocess.Popen([args.kipc_broker], stderr=open(WORK + "/broker.log", "w"))
        wait_until(lambda: os.path.exists("/tmp/kipc/broker.sock"), "the broker's socket",
                   seconds=headunit_e2e.STARTUP_SECONDS)
        if before_start:
            before_start(self)
        self.service_log = WORK + "/service.log"
        self.start_service()
        self.peers = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tools", "kipc_peers", "kipc_peers.py")],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=open(WORK + "/peers.log", "w"), text=True)
        self.lines = queue.Queue()
        self.backlog = []
        self.connected_at = 0  # the call record's length at the last connect()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line(lambda m: "ready" in m, "kipc_peers ready", seconds=headunit_e2e.STARTUP_SECONDS)
        # The service's receive loop takes its id with its first receive,
        # which may come after the "ready" line; until then the broker drops
        # a packet for it (and answers 0 readers). The available keys change
        # nothing.
        wait_until(self._reaches_service, "the service reading its kernel IPC id")
        self.phone = ml_phone.Control()

    def _reaches_service(self):
        answer = self.answer(id=13)
        check("sent" in answer and answer["result"] >= 0, "send of the available keys: %r" % answer)
        return answer["result"] == 1

    def start_service(self):
        self.service = subprocess.Popen([self.args.mirrorlink_service], env=self.env,
                                        stderr=open(self.service_log, "a"))
        starts = self.log().count("[ML#][Main] MirrorLink ready")
        wait_until(lambda: self.log().count("[ML#][Main] MirrorLink ready") > starts, "MirrorLink ready",
                   seconds=headunit_e2e.STARTUP_SECONDS)

    def menu(self, *words):
        """yom_menu with `words`; its output line split."""
        out = subprocess.run([self.args.yom_menu] + list(words), env=self.env, capture_output=True, text=True,
                             timeout=headunit_e2e.scaled(20))
        check(out.returncode == 0, "yom_menu %s: %s" % (" ".join(words), out.stderr))
        return out.stdout.split()

    def _read(self):
        for line in self.peers.stdout:
            self.lines.put(json.loads(line))

    def log(self):
        with open(self.service_log, errors="replace") as f:
            return f.read()

    def wait_log(self, text, what=None):
        return wait_until(lambda: text in self.log(), what or text)

    def wait_line(self, predicate, what, seconds=headunit_e2e.WAIT_SECONDS):
        """The first line (kept ones first, in order) that satisfies
        `predicate`; lines passed over are kept for later waits."""
        for index, message in enumerate(self.backlog):
            if predicate(message):
                return self.backlog.pop(index)
        deadline = time.monotonic() + headunit_e2e.scaled(seconds)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("timed out waiting for " + what)
            try:
                message = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if predicate(message):
                return message
            self.backlog.append(message)

    def hmi(self, msg_id, what=None, **fields):
        """The next message `msg_id` the HMI receives (with `fields`)."""
        return self.wait_line(lambda m: m.get("to") == "hmi" and m.get("id") == msg_id and
                              all(m.get(k) == v for k, v in fields.items()),
                              what or "HMI message %d %r" % (msg_id, fields))

    def quiet(self, seconds=0.3):
        """Everything the HMI received and nobody waited for, and what it
        receives during `seconds`."""
        deadline = time.monotonic() + headunit_e2e.scaled(seconds)
        while time.monotonic() < deadline:
            try:
                self.backlog.append(self.lines.get(timeout=max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                continue
        got = [m for m in self.backlog if "to" in m]
        self.backlog = []
        return got

    def answer(self, **message):
        """Sends `message`; kipc_peers' answer (with the broker's count of
        the readers it reached)."""
        message.setdefault("from", "hmi")
        self.peers.stdin.write(json.dumps(message) + "\n")
        self.peers.stdin.flush()
        return self.wait_line(lambda m: "sent" in m or "error" in m, "kipc_peers' answer")

    def send(self, **message):
        answer = self.answer(**message)
        check("sent" in answer and answer["result"] == 1, "send %r: %r" % (message, answer))

    def settle(self):
        """Waits until the service's receive loop has handled everything sent
        before. A handler's trace line may come before its change of state;
        the loop takes one packet at a time, so once a marker sent last (the
        available keys, which change nothing) is logged, the earlier packets
        are done."""
        marks = self.log().count("[ML#][IPCHOX] E_AVAILABLE_KEYS")
        self.send(id=13)
        wait_until(lambda: self.log().count("[ML#][IPCHOX] E_AVAILABLE_KEYS") > marks, "the receive loop settled")

    def settle_phone(self):
        """Waits until the service has handled every phone event fired
        before. The core hands its events to the service one at a time, on
        one thread, and a handler's trace line may come before its last
        change of state (or its last message before it); so once an event
        fired last (keyInfo, which only logs) is logged, the earlier
        handlers have returned."""
        marks = self.log().count("[ML#][CoreEventCallback] keyInfo:")
        self.event("keyInfo", 0, 0, 0, 0)
        wait_until(lambda: self.log().count("[ML#][CoreEventCallback] keyInfo:") > marks, "the phone's events handled")

    def send_from(self, peer, **message):
        """Sends `message` as the vehicle process `peer` (kipc_peers' names)."""
        message["from"] = peer
        self.send(**message)

    def got(self, to, what=None, **fields):
        """The next line `to` receives (with `fields`)."""
        return self.wait_line(lambda m: m.get("to") == to and all(m.get(k) == v for k, v in fields.items()),
                              what or "%s receives %r" % (to, fields))

    def event(self, name, *args):
        self.phone.send({"event": name, "args": list(args)})

    def record(self):
        return headunit_e2e.json_lines(RECORD)

    def wait_call(self, op, args=None, after=0):
        """The first recorded call `op` (with `args`) after index `after`."""
        def found():
            for call in self.record()[after:]:
                if call["op"] == op and (args is None or call["args"] == args):
                    return call
            return None
        return wait_until(found, "core call %s %r" % (op, args))

    def connect(self, apps=0, name="ML Phone"):
        self.connected_at = len(self.record())
        self.phone.send({"phone": {"friendlyName": name, "btAddress": "0123456789AB",
                                   "apps": apps if isinstance(apps, list) else ml_phone.make_apps(apps)}})
        self.event("mlConnected")

    def update_applist(self):
        """Fires userApplistUpdated once the service's connection cycle has
        taken the last connection: the cycle logs "Connected" before it
        moves the state on and reads the phone's device information after,
        and a list update before that leaves the connection not running."""
        self.wait_call("getDeviceInfo", None, self.connected_at)
        self.event("userApplistUpdated")

    def stop(self):
        started = time.monotonic()
        self.service.send_signal(signal.SIGTERM)
        try:
            status = self.service.wait(timeout=headunit_e2e.scaled(5))
        except subprocess.TimeoutExpired:
            self.service.kill()
            raise Failure("mirrorlink_service did not stop on SIGTERM")
        return status, time.monotonic() - started

    def close(self):
        for process in (self.service, self.peers, self.broker):
            if process.poll() is None:
                process.kill()
                process.wait()


def expected_record(app):
    flags = app["certFlags"]
    cert = 2 if flags & 0xA else (1 if flags & 0x5 else 0)
    icon = app["icon"]
    at = icon.find("0x")
    return {"id": int(app["id"], 16), "name": app["name"][:127], "cert": cert,
            "icon": ("http://[::1]:49252/cdn/images/" + icon[at:]) if at >= 0 else "",
            "home": 1 if app["category"] == 0x10006 else 0,
            "run": {0: 0, 1: 1}.get(app["runStatus"], 3), "b263": 0 if flags & 0xA else 7, "tailZero": True}


def with_head(function):
    def run(args):
        head = Head(args)
        try:
            function(head)
        finally:
            head.close()
    return run


@with_head
def connect(head):
    # An empty list: the watch makes the connection ready at once.
    head.connect(0)
    first = head.hmi(305, "client capabilities on mlConnected")
    check((first["size"], first["parked"], first["locked"], first["trusted"], first["othersZero"]) ==
          (112, 1, 0, 1, True), "305: %r" % first)
    empty = head.hmi(300, "the empty application list")
    check((empty["size"], empty["count"], empty["total"], empty["restZero"]) == (2968, 0, 0, True), "300: %r" % empty)
    check(not [m for m in head.quiet() if m["id"] == 300], "one application list only")
    head.wait_log("[ML#][Main] Connected")
    head.event("mlDisconnected")
    head.wait_log("[ML#][IPCDCManager] notifyMLDisConnected")

    # A resolution first, then 25 applications (one with a long name, two
    # not available): three messages of 10, 10, 5 and the records as sent.
    words = [1000 + i for i in range(23)]
    head.send(id=6, words=words)
    head.wait_log("[ML#][IPCHOX] E_RESOLUTION - canvasHeightInMM:1010 canvasWidthInMM:1014")
    apps = ml_phone.make_apps(27)
    apps[3]["name"] = "N" * 200
    apps[5]["resourceStatus"] = 2
    apps[26]["resourceStatus"] = 2
    head.phone.send({"result": {"audioAttach": -1}})
    head.connect(apps)
    head.hmi(305)
    resolution = head.hmi(6, "the resolution sent back")
    check(resolution["words"] == words, "resolution unchanged: %r" % resolution["words"])
    head.wait_log("[ML#][Main] update DEVICESTATUS_AUDIO_ERROR")
    head.update_applist()
    shown = [a for a in apps if a["resourceStatus"] != 2]
    got = []
    for count in (10, 10, 5):
        message = head.hmi(300, "an application-list message")
        check((message["size"], message["count"], message["total"], message["restZero"]) == (2968, count, 25, True),
              "300 header: %r" % {k: message[k] for k in ("size", "count", "total")})
        got.extend(message["apps"])
    expected = [expected_record(a) for a in shown]
    for index, (mine, theirs) in enumerate(zip(got, expected)):
        check(mine == theirs, "record %d: %r != %r" % (index, mine, theirs))
    head.wait_log("[ML#][IPCDCManager] sendBTMACAddress")


def connect_25_apps(head):
    """A phone with 25 applications, ready: their list reached the HMI."""
    head.connect(25)
    head.hmi(305)
    head.update_applist()
    for _ in range(3):
        head.hmi(300)


def launch_without_surface(head, app, what):
    """A launch the service cannot show: loading, then the error and the native UI."""
    head.send(id=307, appId=app)
    head.hmi(309, appId=app, state=2)
    head.hmi(309, appId=app, state=4)
    native = head.hmi(7)
    check(native["bytes"] == [1, 5, 0], "native UI %s: %r" % (what, native))
    head.hmi(314, uncertified=0)


@with_head
def launch(head):
    connect_25_apps(head)
    app = 0x1A03  # certified for driving (flags 0xA)
    launch_without_surface(head, app, "without a surface id")
    # With a surface id: the surface is set and the core shows the app.
    mark = len(head.record())
    head.send(id=33, surfaceId="77")
    head.wait_call("setSurface", [77], mark)
    head.send(id=307, appId=app)
    head.hmi(309, appId=app, state=2)
    head.wait_call("setSurface", [77, 0, 0, 800, 480], mark)
    head.wait_call("showReq", ["0x1A03"], mark)
    head.event("launchAppAck", "0x1A03", 0)
    head.wait_log("phoneViewAvailable = 1")
    head.event("launchAppAck", "0x1A03", 815)
    head.hmi(309, appId=app, state=3)
    head.hmi(306, locked=1)
    # Terminate: the core's call, then the answer and the state.
    mark = len(head.record())
    head.send(id=310, appId=app)
    head.wait_call("terminateApp", ["0x1A03"], mark)
    head.event("terminateAppAck", "0x1A03", 0)
    head.hmi(311, appId=app, state=3)
    head.hmi(309, appId=app, state=3)
    # The phone goes and comes back: the surface id of the last connection
    # is gone, so a launch gets the answers of a missing surface and nothing
    # reaches the core's surface.
    head.event("mlDisconnected")
    head.wait_log("[ML#][IPCDCManager] notifyMLDisConnected")
    connect_25_apps(head)
    mark = len(head.record())
    launch_without_surface(head, app, "after a reconnection")
    head.settle()
    reached = [c for c in head.record()[mark:] if c["op"] in ("setSurface", "showReq")]
    check(not reached, "a launch without a surface id reached the core: %r" % reached)


@with_head
def touch(head):
    head.connect(5)
    head.hmi(305)
    head.update_applist()
    head.hmi(300)
    mark = len(head.record())
    # No surface shown: touches are dropped.
    head.send(id=12, count=1, touches=[{"id": 1, "clientX": 5, "clientY": 6, "action": 1}])
    head.send(id=33, surfaceId="12")
    head.send(id=307, appId=0x1A03)
    head.wait_call("showReq", ["0x1A03"], mark)
    check(not [c for c in head.record()[mark:] if c["op"] == "touchEvent"], "touch without surface dropped")
    # Three touches: the first two reach the core; a lifted touch has no pressure.
    head.send(id=12, count=3, touches=[
        {"id": 1, "clientX": 100, "clientY": 200, "screenX": 1, "screenY": 2, "action": 1, "force": 0.5},
        {"id": 2, "clientX": 300, "clientY": 400, "action": 2},
        {"id": 3, "clientX": 9, "clientY": 9, "action": 1}])
    head.wait_call("touchEvent", [2, [[100, 200, 0, 1], [300, 400, 1, 0]]], mark)
    # One touch with id 2: event 0 from the id-2 state.
    head.send(id=12, count=1, touches=[{"id": 2, "clientX": 30, "clientY": 40, "action": 1}])
    head.wait_call("touchEvent", [1, [[30, 40, 0, 1]]], mark)


@with_head
def notifications(head):
    head.connect(0)
    head.hmi(300)
    head.send(id=312, enabled=1)
    head.wait_log("E_REQUEST_IS_NOTIFICATION_ENABLED : 1")
    head.settle()  # the line comes before the setting
    actions = [{"id": "0x1", "name": "Reply", "launch": 1}, {"id": "0x2", "name": "Call", "launch": 0},
               {"id": "0x3", "name": "Later", "launch": 0}]
    noti = {"id": "0x10", "title": "T" * 30, "body": "B" * 80, "appId": "0x1A00", "actions": actions}
    head.phone.send({"phone": {"notifications": [noti]}})
    head.phone.send({"service": "notification", "event": "activeNotiEvent", "args": ["0x10"]})
    shown = head.hmi(302)
    check((shown["title"], shown["text"], shown["actionCount"], shown["appId"], shown["notiId"]) ==
          ("T" * 19, "B" * 49, 2, 0x1A00, 0x10), "302: %r" % shown)
    check(shown["actions"] == [{"id": 1, "name": "Reply", "launch": 1}, {"id": 2, "name": "Call", "launch": 0}],
          "actions: %r" % shown["actions"])
    head.phone.send({"service": "notification", "event": "activeNotiEvent", "args": ["0x10"]})
    head.wait_log("duplicated notiId, will not updated to show notification")
    check(not [m for m in head.quiet(0.2) if m["id"] == 302], "a duplicate is not shown")
    mark = len(head.record())
    head.send(id=301, notiId=0x10, actionId=2)
    head.wait_call("notification.invokeAction", ["0x10", "0x2"], mark)
    # Action 0 on a shown notification: "0x00".
    head.phone.send({"service": "notification", "event": "activeNotiEvent", "args": ["0x10"]})
    head.hmi(302)
    head.send(id=301, notiId=0x10, actionId=0)
    head.wait_call("notification.invokeAction", ["0x10", "0x00"], mark)
    # An id the service does not know: logged, nothing invoked.
    calls = len(head.record())
    head.send(id=301, notiId=0x99, actionId=1)
    head.wait_log("notiId 153 is not known")
    check(not [c for c in head.record()[calls:] if c["op"] == "notification.invokeAction"], "unknown id invokes nothing")
    # An empty id closes the last one.
    head.phone.send({"service": "notification", "event": "activeNotiEvent", "args": [""]})
    head.wait_log("[ML#][NotiListener] notid = empty")
    # Disabled: dismissed at once.
    head.send(id=312, enabled=0)
    head.wait_log("E_REQUEST_IS_NOTIFICATION_ENABLED : 0")
    head.settle()  # the line comes before the setting
    head.phone.send({"service": "notification", "event": "activeNotiEvent", "args": ["0x10"]})
    head.wait_call("notification.invokeAction", ["0x10", "0x00"], calls)


@with_head
def profile(head):
    head.connect(0)
    head.hmi(300)
    mark = len(head.record())
    head.send(id=304, width=1024, height=600, physicalWidth=160, physicalHeight=95)
    head.wait_call("setClusterTime", [0], mark)
    calls = [c for c in head.record()[mark:] if c["op"] in ("setConfig", "setClientCertificate", "setClusterTime")]
    with open(os.path.join(SOURCE, "mirrorlink", "src", "MirrorLinkService", "data", "ccc_trust_root.b64")) as f:
        root = f.read().strip()
    expected = [
        ["vnc/physicalHeight", 95], ["vnc/pixelHeight", 600], ["vnc/physicalWidth", 160], ["vnc/pixelWidth", 1024],
        ["upnp/iconDepth", 32], ["upnp/iconHeight", 64], ["upnp/iconWidth", 64], ["vnc/maxTouchNum", 2],
        ["upnp/iconDir", "/tmp/tessaflow/mirrorlink"], ["upnp/iconFormat", "image/png"], ["support/vc", 1],
        ["support/btOob", 0], ["support/mlAwareApp", 1], ["upnp/modelName", "DRNA-KVR-ORVA3-L"],
        ["upnp/modelNumber", "DRNA-KVR-ORVA3-L-2045"], ("cert", root), ["dap/policy", 3], ["support/dap", 1],
        ["upnp/mlConnectionTimeout", 30], ["upnp/appLaunchTimeout", 10],
        ["rtp/audioMainOutputDevName", "Entertainment"], ["rtp/audioAltOutputDevName", "Navigation"],
        ["rtp/audioAnnOutputDevName", "Announcement"], ["rtp/audioVoiceOutputDevName", "Voice"],
        ["rtp/audioPhoneOutputDevName", "Phone"], ["rtp/audioInputDevName", "record"], ["upnp/payloadType", "99"],
        ["support/wfd", 0], ["vnc/multimediaKey", 120], ["upnp/Notification", 1], ["upnp/NotiUI", 1],
        ["upnp/NotiMaxAction", 2], ["upnp/ActionNameMaxLength", 127], ["upnp/NotiTitleMaxLength", 19],
        ["upnp/NotiBodyMaxLength", 49], ["upnp/regionCode", 1], ["vnc/pixelFormat", "RGB565"],
        ["upnp/manufacturerName", "DRNA_DARNHOLT"], ["upnp/friendlyName", "Darnholt Group MirrorLink Function"],
        ["support/mediaMetaInfo", 0], ["support/location", 1], ["support/gps", 1], ["gps/accessControl", 1],
        ["gps/availableSentences", 17], ["gps/availableCoords", 1], ["location/accessControl", 1],
        ["location/availableCoords", 1], ["support/mlUiControl", "touch, vc_rtp, ptt"],
        ["support/serverInfo", "battery, signalStrength"], ["upnp/MirrorLinkMinorVersion", 1],
        ["upnp/clientId", "DRNA-KVR-12:34:56:78:9A"], ["upnp/btAddress", "12:34:56:78:9A"],
        ["scenario/terminateAll", 0], ["support/clusterTime", 1], ("time", 0)]
    check(len(calls) == len(expected), "%d profile calls, expected %d" % (len(calls), len(expected)))
    for index, (call, want) in enumerate(zip(calls, expected)):
        if isinstance(want, tuple):
            op = {"cert": "setClientCertificate", "time": "setClusterTime"}[want[0]]
            check(call["op"] == op and call["args"] == [want[1]], "call %d: %r" % (index, call))
        else:
            check(call["op"] == "setConfig" and call["args"] == want, "call %d: %r != %r" % (index, call, want))
    # No connect request of the device-connection manager yet: no network call.
    head.wait_log("no connect request of the device-connection manager")
    check(not [c for c in head.record()[mark:] if c["op"] == "networkDeviceConnected"], "no networkDeviceConnected")


@with_head
def locks(head):
    head.connect(0)
    head.hmi(300)
    head.event("deviceLocked", True)
    head.hmi(306, locked=1)
    head.event("deviceLocked", False)
    head.hmi(306, locked=0)
    head.event("keyLocked", True)
    head.hmi(306, locked=1)
    # Screen owner while not running answers the native UI only.
    head.event("mlDisconnected")
    head.wait_log("[ML#][IPCDCManager] notifyMLDisConnected")
    head.send(id=7, owner=2)
    native = head.hmi(7)
    check(native["bytes"] == [1, 5, 0], "native UI: %r" % native)
    head.wait_log("E_SCREEN_OWNER - Ignore because ML is not running")
    # PTT without VNC: voice input inactive (2 -> byte 0).
    head.send(id=23, state=2)
    active = head.hmi(10)
    check((active["active"], active["word8"]) == (0, 2), "10: %r" % active)
    # Keys are dropped while the entertainment connection is not started.
    mark = len(head.record())
    head.send(id=3, code=14, state=0)
    head.settle()  # the key's trace line comes before the decision to drop it
    check(not [c for c in head.record()[mark:] if c["op"] in ("deviceKeyEvent", "mmKeyEvent")], "key dropped")
    # voiceCommandEnabled with permission 1 asks for the voice input.
    head.connect(0)
    head.hmi(300)
    head.event("voiceCommandEnabled")
    head.hmi(35, zero=True)


@with_head
def bad_input(head):
    head.connect(0)
    head.hmi(300)
    head.quiet(0.1)  # what the connection sent
    head.send(raw="00000000")
    head.wait_log("[ML#][IPCHOX] InterfaceId is Null")
    head.send(raw="e7030000")
    head.wait_log("undefined interfaceId = 999")
    head.send(raw="0100")
    head.wait_log("has no interfaceId")
    for msg_id, size in ((3, 8), (6, 92), (7, 3), (8, 3), (10, 1), (12, 184), (23, 4), (33, 1), (35, 8), (37, 1),
                         (301, 8), (304, 136), (307, 4), (310, 4), (312, 1)):
        head.send(id=msg_id, body="00" * (size - 1))
        head.wait_log("interfaceId = %d refused: body of %d bytes is shorter than its %d-byte layout" %
                      (msg_id, size - 1, size))
    # A surface id without terminator is read within the received bytes.
    head.send(id=33, body="3132")
    head.wait_log("E_RENDERING_SURFACE_ID : 12")
    check(not [m for m in head.quiet(0.2)], "nothing sent for bad input")
    head.send(id=312, enabled=1)
    head.wait_log("E_REQUEST_IS_NOTIFICATION_ENABLED : 1")
    status, took = head.stop()
    check(status == 0 and took < 2.0, "SIGTERM: status %r after %.2f s" % (status, took))
    head.wait_log("[ML#][Main] MirrorLink Application Terminate")


def profile_values(head, mark, keys):
    """The values the core recorded for the profile `keys` after `mark`."""
    values = {}
    for call in head.record()[mark:]:
        if call["op"] == "setConfig" and call["args"][0] in keys:
            values[call["args"][0]] = call["args"][1]
    return values


@with_head
def dcm_road(head):
    # The vehicle's coding and the head unit's Bluetooth address first: they
    # reach the next client profile.
    head.send_from("diag", diagId="0x555", data="000109")   # ML enabled 1, country 4, ARGB888
    head.send_from("diag", diagId="0x600", data="35")       # DRNA_BREVIK
    head.send_from("dcm", id=2111, address="00:1A:7D:DA:71:13")
    head.send_from("dcm", id=2111, address="00:00:00:00:00:00")  # ignored
    head.wait_log("[ML#][IPCDCManager] HUMacAddress rawdata 00:1A:7D:DA:71:13")
    head.phone.send({"phone": {"friendlyName": "ML Phone", "btAddress": "0123456789AB", "apps": [],
                               "attached": True}})
    # The device-connection manager picks MirrorLink for the phone on "lo".
    head.send_from("dcm", id=3000, uniqueId="ABCDEFGH1234", interface="lo", address="127.0.0.1")
    head.wait_log("[ML#][IPCDCManager] eSOLVARIN_TECH_MIRRORLINK_WIRELESS, ipaddress = 127.0.0.1")
    enable = head.got("network", "the address enable")
    check(enable["raw"] == "f3010005757362300000000000007f000001", "enable: %r" % enable)
    capabilities = head.hmi(303, "the capabilities request")
    check(capabilities["text"].startswith("TRUE"), "303: %r" % capabilities)
    check(head.log().count("[ML#][IPCHOX] HUMacAddress") == 0 and
          "HUMacAddress rawdata 00:00:00:00:00:00" not in head.log(), "zero address ignored")
    # The HMI's capabilities: the profile, then the core connects the link.
    mark = len(head.record())
    head.send(id=304)
    head.wait_call("networkDeviceConnected", ["lo", 0], mark)
    values = profile_values(head, mark, ("upnp/regionCode", "vnc/pixelFormat", "upnp/manufacturerName",
                                         "upnp/clientId", "upnp/btAddress"))
    check(values == {"upnp/regionCode": 5, "vnc/pixelFormat": "ARGB888", "upnp/manufacturerName": "DRNA_BREVIK",
                     "upnp/clientId": "DRNA-KVR-001A7DDA7113", "upnp/btAddress": "001A7DDA7113"},
          "profile: %r" % values)
    # The attached phone connects once its interface is announced.
    head.hmi(300, "the application list")
    connected = head.got("dcm", "the connection result", id=3100, dst="0x1100")
    check((connected["size"], connected["uniqueId"], connected["friendlyName"], connected["serviceType"],
           connected["result"], connected["padZero"]) == (48, "ABCD", "ML Phone", 6, 0, True),
          "3100: %r" % connected)
    address = head.got("dcm", "the phone's Bluetooth address", id=3102, dst="0x1000")
    check((address["size"], address["uniqueId"], address["address"]) == (11, "ABCD", "0123456789AB"),
          "3102: %r" % address)
    # Night mode from the CAN gateway reaches the core for this brand.
    mark = len(head.record())
    head.send_from("can", signal="0x5F003", mode=1)
    head.wait_call("nightMode", [], mark)
    # The manager ends the connection.
    mark = len(head.record())
    head.send_from("dcm", id=3001, uniqueId="ABCDEFGH", serviceType=6)
    head.wait_call("networkDeviceDisconnected", ["lo", 1], mark)
    gone = head.got("dcm", "the disconnection", id=3101, dst="0x1100")
    check((gone["size"], gone["uniqueId"], gone["serviceType"], gone["word"]) == (16, "ABCD", 6, 0),
          "3101: %r" % gone)
    disable = head.got("network", "the address disable")
    check(disable["raw"] == "f3000005757362300000000000007f000001", "disable: %r" % disable)
    head.wait_log("disconnecting by Manager or UnPlugging")
    # Again, and this time the phone is unplugged.
    head.send_from("dcm", id=3000, uniqueId="WXYZ00000002", interface="lo", address="127.0.0.1")
    head.hmi(303, "the second capabilities request")
    head.send(id=304)
    again = head.got("dcm", "the second connection result", id=3100, dst="0x1100")
    check((again["uniqueId"], again["result"]) == ("WXYZ", 0), "3100: %r" % again)
    head.phone.send({"phone": {"attached": False}})
    gone = head.got("dcm", "the phone's disconnection", id=3101, dst="0x1100")
    check((gone["size"], gone["uniqueId"], gone["serviceType"]) == (16, "WXYZ", 6), "3101: %r" % gone)
    head.wait_log("disconnecting by phone")
    enable, disable = head.got("network", "the second enable"), head.got("network", "the last disable")
    check((enable["enable"], disable["enable"], disable["address"]) == (1, 0, "127.0.0.1"),
          "%r then %r" % (enable, disable))


@with_head
def dcm_links(head):
    # An interface that never gets an address: result 1 and the disable.
    head.send_from("dcm", id=3000, uniqueId="NOADDRESS001", interface="nx0", address="")
    failed = head.got("dcm", "the failed result", id=3100, dst="0x1100")
    check((failed["uniqueId"], failed["serviceType"], failed["result"]) == ("NOAD", 6, 1), "3100: %r" % failed)
    disable = head.got("network", "the disable after the failure")
    check(disable["enable"] == 0, "disable: %r" % disable)
    head.wait_log("[ML#][IPCDCManager] problem with NCM status!!")
    # A wired link: the dummy interface "usb0" with an address.
    # A kernel without the dummy driver (some containers) gets a bridge, which
    # holds an address the same way.
    if subprocess.run(["ip", "link", "add", "usb0", "type", "dummy"], stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["ip", "link", "add", "usb0", "type", "bridge"], check=True)
    for command in (["ip", "addr", "add", "10.0.0.1/24", "dev", "usb0"], ["ip", "link", "set", "usb0", "up"]):
        subprocess.run(command, check=True)
    head.send_from("dcm", id=3000, uniqueId="USBPHONE0001", interface="usb0", address="")
    head.wait_log("[ML#][IPCDCManager] eSOLVARIN_TECH_MIRRORLINK_WIRED")
    enable = head.got("network", "the enable of usb0")
    check((enable["enable"], enable["interface"], enable["address"]) == (1, "usb0", "10.0.0.1"), "%r" % enable)
    head.hmi(303)
    mark = len(head.record())
    head.send(id=304)
    head.wait_call("networkDeviceConnected", ["usb0", 0], mark)
    # A second request while the link is announced tears it down first.
    mark = len(head.record())
    head.send_from("dcm", id=3000, uniqueId="USBPHONE0002", interface="usb0", address="")
    head.wait_call("networkDeviceDisconnected", ["usb0", 0], mark)
    down = head.got("network", "the old link's disable")
    up = head.got("network", "the new link's enable")
    check((down["enable"], down["address"], up["enable"], up["address"]) == (0, "10.0.0.1", 1, "10.0.0.1"),
          "%r then %r" % (down, up))
    head.hmi(303)
    head.quiet(0.1)  # what the links sent (results to 0x1100 reach the Bluetooth peer too)
    # Short and unknown messages are refused with a line and change nothing.
    head.send_from("dcm", raw="b80b0000414243")
    head.wait_log("interfaceId = 3000 refused: body of 3 bytes is shorter than its 36-byte layout")
    head.send_from("bt", raw="3a080000")
    head.wait_log("interfaceId = 2106 refused: body of 0 bytes is shorter than its 8-byte layout")
    head.send_from("can", raw="000000")
    head.wait_log("[ML#][CAN] packet of 3 bytes refused")
    head.send_from("diag", raw="00000007")
    head.wait_log("[ML#][IPCDiag] packet of 4 bytes refused")
    check(not [m for m in head.quiet(0.2) if m.get("to") != "hmi"], "nothing sent for bad input")


AUDIO = 49253
MAIN_SOURCE = "/audiomanagement/sources/07944a49-863c-52db-8c01-0995e3b50096"
MIC_SOURCE = "/audiomanagement/sources/07944a49-863c-52db-8c01-0995e3b50002"
CONNECTIONS = "/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b97100"
GLOBALS = "/audiomanagement/globals/111ee2c9-d0b3-5d9d-8768-e1a12706b3fa"
UUID4 = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")


def posts(sim, uri, after=0):
    """The bodies (parsed) of the POSTs to `uri` the sim logged after index `after`."""
    return [json.loads(r["body"]) for r in sim.requests()[after:]
            if r["method"] == "POST" and r["uri"] == uri]


def audio(args):
    sim = []

    def start_sim(head):
        sim.append(headunit_e2e.Simulator(args.headunit_sim, WORK + "/requests.jsonl", WORK + "/sim.log"))
    head = Head(args, before_start=start_sim)
    sim = sim[0]
    try:
        head.wait_log("[ML#][AudioHoxClient] MicrophoneProcessing subscribed successfully")
        # At start: the client's two sources, then the subscriber's
        # connections and the globals in their order.
        expected = [MAIN_SOURCE + "?$fields=audioStatus", MIC_SOURCE + "?$fields=audioStatus"] + \
            [CONNECTIONS + c + "?$fields=status" for c in ("96", "9b", "9a")] + \
            [GLOBALS + "?$fields=entertainmentConnection"] + \
            [CONNECTIONS + c + "?$fields=status" for c in ("02", "9c")]
        wait_until(lambda: len(sim.subscriptions(AUDIO)) >= len(expected), "the subscriptions")
        subscribed = [uri.split("#")[0] for uri in sim.subscriptions(AUDIO)]  # the event without its "#<n>"
        check(subscribed == expected, "subscriptions: %r" % subscribed)
        head.connect(0)
        head.hmi(300)
        # The phone asks for its main audio while the entertainment
        # connection is stopped: the HMI is asked.
        head.event("audioMainStartRequest")
        head.hmi(37, request=1)
        # The HMI grants it: the connection is posted "started".
        mark = len(sim.requests())
        record_mark = len(head.record())
        head.send(id=37, request=2)
        wait_until(lambda: posts(sim, CONNECTIONS + "96", mark), "the connection post")
        body = posts(sim, CONNECTIONS + "96", mark)[0]
        check(sorted(body) == ["postIdentifier", "status"] and body["status"] == "started" and
              UUID4.match(body["postIdentifier"]), "connection post: %r" % body)
        # Published "started": the main audio starts at the core; the
        # source's "readyToFade" (the sim's reaction) is answered "playing".
        head.wait_call("audioMainStart", [], record_mark)
        wait_until(lambda: {"playStatus": "playing"} in posts(sim, MAIN_SOURCE, mark), "playing posted")
        # Keys now that the entertainment connection is started: the key
        # table to the core's device and multimedia keys.
        keys = [(0, "mmKeyEvent", None), (1, "mmKeyEvent", None), (2, "mmKeyEvent", None),
                (6, "mmKeyEvent", 3), (7, "mmKeyEvent", 4), (8, "deviceKeyEvent", 0xE),
                (9, "deviceKeyEvent", 0xC), (10, "deviceKeyEvent", 0xD), (14, "deviceKeyEvent", 0),
                (15, "deviceKeyEvent", 1), (17, "deviceKeyEvent", 7), (21, "deviceKeyEvent", 0xF)]
        for code, op, key in keys:
            record_mark = len(head.record())
            head.send(id=3, code=code, state=0)
            if key is None:  # 0x30000400..402: no multimedia key of the core
                head.wait_log("keyValue = %d, keyState = 0" % (0x30000400 + code))
                continue
            head.wait_call(op, [key, 1], record_mark)
        for code in (3, 11, 12, 13, 16, 18, 19, 20, 22, 23, 24, 200):
            unknown = head.log().count("unknown button, so return")
            head.send(id=3, code=code, state=0)
            wait_until(lambda: head.log().count("unknown button, so return") > unknown, "unknown %d" % code)
        # Code 4 held for more than a second: 0x30000403 pressed every second,
        # then released; released earlier: 0x30000405 pressed and released.
        record_mark = len(head.record())
        head.send(id=3, code=4, state=0)
        head.wait_call("mmKeyEvent", [3, 1], record_mark)
        # Held until the timer repeated the press (the service's second is
        # 100 ms here), however late a loaded machine runs the timer.
        def presses():
            return [c["args"] for c in head.record()[record_mark:] if c["op"] == "mmKeyEvent"].count([3, 1])
        wait_until(lambda: presses() >= 2, "the long press repeated")
        head.send(id=3, code=4, state=1)
        head.wait_call("mmKeyEvent", [3, 0], record_mark)
        held = [c["args"] for c in head.record()[record_mark:] if c["op"] == "mmKeyEvent"]
        check(held[-1] == [3, 0] and held.count([3, 1]) >= 2, "long press: %r" % held)
        record_mark = len(head.record())
        head.send(id=3, code=4, state=0)
        head.send(id=3, code=4, state=1)
        head.wait_call("mmKeyEvent", [5, 0], record_mark)
        short = [c["args"] for c in head.record()[record_mark:] if c["op"] == "mmKeyEvent"]
        check(short == [[5, 1], [5, 0]], "short press: %r" % short)
        # Phone and voice audio have no connection: nothing is posted.
        mark = len(sim.requests())
        head.event("audioVoiceStartRequest")
        head.wait_log("will not handle audio connection for this audio stream, audioType = 4")
        head.event("audioPhoneStartRequest")
        head.wait_log("will not handle audio connection for this audio stream, audioType = 1")
        check(not [r for r in sim.requests()[mark:] if r["method"] == "POST"], "nothing posted for types 1 and 4")
        # The audio management mutes the source: "idle".
        mark = len(sim.requests())
        status, _, _ = headunit_e2e.request("POST", AUDIO, MAIN_SOURCE, {"audioStatus": "muted"})
        check(status == 200, "outside change: %r" % status)
        wait_until(lambda: {"playStatus": "idle"} in posts(sim, MAIN_SOURCE, mark), "idle posted")
        # Navigation asked by the phone, granted by the audio management.
        record_mark = len(head.record())
        head.event("audioAltStartRequest")
        headunit_e2e.request("POST", AUDIO, CONNECTIONS + "9b", {"status": "started"})
        head.wait_call("audioAltStart", [], record_mark)
        # Announcement started while the phone asked for alternate audio:
        # "playing", the announcement starts; the user mute follows its
        # connection.
        record_mark = len(head.record())
        headunit_e2e.request("POST", AUDIO, CONNECTIONS + "9a", {"status": "started"})
        head.wait_call("audioAnnStart", [], record_mark)
        headunit_e2e.request("POST", AUDIO, CONNECTIONS + "02", {"status": "started"})
        head.wait_log("[ML#][AudioHoxSrcSubscriber] FCT_AMP_USER_MUTE started")
        # The microphone input started without voice command: it is handed back.
        mark = len(sim.requests())
        headunit_e2e.request("POST", AUDIO, CONNECTIONS + "9c", {"status": "started"})
        wait_until(lambda: any(b.get("status") == "stopped" for b in posts(sim, CONNECTIONS + "9c", mark)),
                   "the microphone input handed back")
        # Another source takes the global entertainment.
        headunit_e2e.request("POST", AUDIO, GLOBALS, {"entertainmentConnection": {"id": "elsewhere"}})
        head.wait_log("[ML#][AudioHoxSrcSubscriber] HandleMainAudioBlocking")
        # The phone disconnects: "stopped" and "idle" are posted.
        mark = len(sim.requests())
        head.event("mlDisconnected")
        wait_until(lambda: any(b.get("status") == "stopped" for b in posts(sim, CONNECTIONS + "96", mark)),
                   "stopped posted")
        head.wait_log("[ML#][IPCDCManager] notifyMLDisConnected")
        # A status that arrives while no phone is connected is kept: the
        # entertainment connection started meanwhile lets keys through at
        # once after the next connection.
        headunit_e2e.request("POST", AUDIO, CONNECTIONS + "96", {"status": "started"})
        time.sleep(0.3)
        head.connect(0)
        head.hmi(300)
        record_mark = len(head.record())
        head.send(id=3, code=14, state=0)
        head.wait_call("deviceKeyEvent", [0, 1], record_mark)
    finally:
        head.close()
        sim.stop()


def menu(args):
    # Whatever the ro segment held before, the service starts with the menu's
    # defaults; without rw segment and eMMC file the rw defaults are written.
    def garbage(head):
        check(head.menu("ro", "0=7", "2=1", "3=4", "8=9") == ["ro", "7", "0", "1", "4", "0", "0", "0", "0", "9"],
              "garbage written")
    head = Head(args, before_start=garbage)
    try:
        check(head.menu("ro") == ["ro", "1", "0", "0", "19", "0", "0", "0", "0", "0"], "ro defaults")
        check(head.menu("rw") == ["rw", "1", "0"], "rw defaults")
        emmc = FS_ROOT + "/data/sharedmemory/shm_mirror_link_rw"
        with open(emmc, "rb") as f:
            check(f.read() == bytes.fromhex("05000000" "0100000000"), "eMMC copy of the rw defaults")
        # Certificate type 1 from the menu: the conformance-test trust root.
        head.menu("rw", "cert=1")
        head.wait_log("[ML#][YOM] mlYomRw datas = 1, 1")
        head.connect(0)
        head.hmi(300)
        mark = len(head.record())
        head.send(id=304)
        with open(os.path.join(SOURCE, "mirrorlink", "src", "MirrorLinkService", "data", "cts_trust_root.b64")) as f:
            root = f.read().strip()
        head.wait_call("setClientCertificate", [root], mark)
        # A restart with /dev/shm emptied: the rw values come back from eMMC.
        status, _ = head.stop()
        check(status == 0, "stopped: %r" % status)
        for name in os.listdir("/dev/shm"):
            os.unlink(os.path.join("/dev/shm", name))
        head.start_service()
        head.wait_log("[ML#][YOM] mlYomRw datas = 1, 1")
        check(head.menu("rw") == ["rw", "1", "1"], "rw restored")
        check(head.menu("ro") == ["ro", "1", "0", "0", "19", "0", "0", "0", "0", "0"], "ro defaults again")
    finally:
        head.close()


def stop_during_start(args):
    """SIGTERM while start-up still waits for the absent audio management
    (real time: its retries last about 14 s): the service stops at once,
    with status 0, whenever the signal comes."""
    os.makedirs(WORK, exist_ok=True)
    # The bound is 2 s. A sanitizer slows every step several times and adds
    # its own work at exit (the leak check of every heap block, seconds on a
    # busy machine): there the stop is held to 5 s and the exit to 20 s.
    with open(args.mirrorlink_service, "rb") as f:
        program = f.read()
    sanitized = b"__asan_init" in program or b"__tsan_init" in program
    stop_bound, exit_bound = (5, 20) if sanitized else (2, 2)
    broker = subprocess.Popen([args.kipc_broker], stderr=open(WORK + "/broker.log", "w"))
    try:
        wait_until(lambda: os.path.exists("/tmp/kipc/broker.sock"), "the broker's socket",
                   seconds=headunit_e2e.STARTUP_SECONDS)
        env = dict(os.environ, ZUNDER_LOG_LEVEL="64", MIRRORLINK_TIME_SCALE="1", HEADUNIT_FS_ROOT=FS_ROOT)
        log_path = WORK + "/service.log"
        start_line = "[ML#][Main][PERF] MirrorLink - Start"
        last_line = re.compile(r"^(\d\d):(\d\d):(\d\d\.\d+) .*MirrorLink Application Terminate", re.M)
        for delay in (1, 3, 6):
            starts = open(log_path, errors="replace").read().count(start_line) if os.path.exists(log_path) else 0
            service = subprocess.Popen([args.mirrorlink_service], env=env, stderr=open(log_path, "a"))
            try:
                # Counted from the service's first line: a loaded machine (or
                # a sanitizer) may take a while to reach main, and a signal
                # before main meets no program at all.
                wait_until(lambda: open(log_path, errors="replace").read().count(start_line) > starts,
                           "the service's first line")
                time.sleep(delay)
                with open(log_path, errors="replace") as f:
                    check("[ML#][Main] MirrorLink ready" not in f.read(), "start-up still runs after %d s" % delay)
                signalled = datetime.datetime.now()
                service.send_signal(signal.SIGTERM)
                started = time.monotonic()
                try:
                    status = service.wait(timeout=exit_bound)
                except subprocess.TimeoutExpired:
                    raise Failure("SIGTERM %d s after start: no exit within %d s" % (delay, exit_bound))
                took = time.monotonic() - started
                check(status == 0, "SIGTERM %d s after start: status %d" % (delay, status))
                ends = last_line.findall(open(log_path, errors="replace").read())
                check(len(ends) == [1, 3, 6].index(delay) + 1, "SIGTERM %d s after start: no last line" % delay)
                hours, minutes, seconds = ends[-1]
                stopped = (int(hours) * 3600 + int(minutes) * 60 + float(seconds)) - \
                    (signalled.hour * 3600 + signalled.minute * 60 + signalled.second + signalled.microsecond / 1e6)
                check(stopped < stop_bound,
                      "SIGTERM %d s after start: the service's last line after %.2f s" % (delay, stopped))
                print("SIGTERM %d s after start: last line after %.2f s, exit 0 after %.2f s" % (delay, stopped, took))
            finally:
                if service.poll() is None:
                    service.kill()
                    service.wait()
            # The next service may read the id once the broker saw this one leave.
            left = "reader of 0x1000000 (pid %d) left" % service.pid
            wait_until(lambda: left in open(WORK + "/broker.log").read(), "the broker saw the service leave")
    finally:
        broker.kill()
        broker.wait()


SCENARIOS = {"connect": connect, "launch": launch, "touch": touch, "notifications": notifications,
             "profile": profile, "locks": locks, "bad_input": bad_input, "menu": menu, "dcm_road": dcm_road,
             "dcm_links": dcm_links, "audio": audio,
             "stop_during_start": stop_during_start}

if __name__ == "__main__":
    sys.exit(headunit_e2e.scenario_main(SCENARIOS, WORK, programs=(("mirrorlink-service", True),
                                                                  ("kipc-broker", True),
                                                                  ("yom-menu", True),
                                                                  ("headunit-sim", False))))
