"""mirrorlink_service end to end with peers that misbehave or speak rarely:
a raw WebSocket peer in place of the audio management that sends malformed
messages, and the vehicle's diagnosis data set and Bluetooth connection
state over kernel IPC. Built on mirrorlink_e2e's Head (broker, service and
kipc_peers as processes); runs inside tools/testing/in_namespace.sh."""

import asyncio
import json
import os
import sys
import threading

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mirrorlink_e2e  # noqa: E402
from mirrorlink_e2e import Head, headunit_e2e, with_head, WORK  # noqa: E402
from headunit_e2e import check, wait_until  # noqa: E402

AUDIO_PORT = 49253
ENTERTAINMENT = "646fda12-f747-5a7c-afc1-d917b9710096"
GLOBALS = "111ee2c9-d0b3-5d9d-8768-e1a12706b3fa"


class RawAudioManagement:
    """A bare WebSocket peer on [::1]:49253 where the audio management would
    be: it acknowledges every subscription with plausible data (sources idle
    and muted, connections stopped, the MirrorLink entertainment holding the
    globals) and sends whatever a test hands it on the subscriptions whose
    event contains a text. It serves no REST."""

    def __init__(self):
        self.subscriptions = []  # (connection, event), in order
        self.ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        check(self.ready.wait(headunit_e2e.scaled(headunit_e2e.STARTUP_SECONDS)), "the raw audio management listens")

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(websockets.serve(self._serve, "::1", AUDIO_PORT))
        self.ready.set()
        self.loop.run_forever()

    @staticmethod
    def initial(event):
        path = event.split("?")[0].split("#")[0]
        element = path.rsplit("/", 1)[-1]
        if "/sources/" in path:
            return {"id": element, "uri": path, "playStatus": "idle", "audioStatus": "muted"}
        if "/globals/" in path:
            return {"id": element, "uri": path, "entertainmentConnection": {"id": ENTERTAINMENT}}
        return {"id": element, "uri": path, "status": "stopped"}

    async def _serve(self, connection, _path=None):
        async for text in connection:
            message = json.loads(text)
            event = message.get("event", "")
            if message.get("type") == "subscribe":
                self.subscriptions.append((connection, event))
                await connection.send(json.dumps({"type": "subscribe", "status": "ok", "event": event}))
                await connection.send(json.dumps({"type": "data", "event": event, "data": self.initial(event)}))
            elif message.get("type") == "unsubscribe":
                await connection.send(json.dumps({"type": "unsubscribe", "status": "ok", "event": event}))

    def events(self):
        return [event for _, event in self.subscriptions]

    def send(self, part, message):
        """Sends `message` (a dict, its "event" filled in, or a text as it
        stands) on every subscription whose event contains `part`."""
        async def deliver():
            for connection, event in list(self.subscriptions):
                if part in event:
                    text = message if isinstance(message, str) else json.dumps(dict(message, event=event))
                    await connection.send(text)
        asyncio.run_coroutine_threadsafe(deliver(), self.loop).result(headunit_e2e.WAIT_SECONDS)

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(headunit_e2e.WAIT_SECONDS)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(headunit_e2e.WAIT_SECONDS)


def malformed_audio_messages(args):
    peer = []
    head = Head(args, before_start=lambda _: peer.append(RawAudioManagement()))
    peer = peer[0]
    try:
        # Both clients of the service follow the peer: the two sources and
        # the subscriber's five connections and the globals.
        wait_until(lambda: len(peer.events()) >= 8, "the eight subscriptions")
        head.connect(0)
        head.hmi(300)
        head.wait_call("audioAttach")  # the connection's last audio step
        failed = lambda: head.log().count("callback failed")  # the client library's line
        cases = [  # (subscriptions whose event holds this, message): each lacks what its handler needs
            (ENTERTAINMENT, {"type": "data"}),                                          # no "data"
            (ENTERTAINMENT, {"type": "data", "data": {"status": "started"}}),           # no "id"
            (ENTERTAINMENT, {"type": "data", "data": {"id": ENTERTAINMENT}}),            # no "status"
            (ENTERTAINMENT, {"type": "data", "data": "started"}),                       # not an object
            (GLOBALS, {"type": "data"}),
            (GLOBALS, {"type": "data", "data": {"entertainmentConnection": {}}}),       # no "id"
            ("07944a49-863c-52db-8c01-0995e3b50096", {"type": "data", "data": {"playStatus": "idle"}}),
            ("07944a49-863c-52db-8c01-0995e3b50002", {"type": "data"}),
        ]
        mark = len(head.record())
        for part, message in cases:
            before = failed()
            peer.send(part, message)
            wait_until(lambda: failed() > before, "the library's line for %r" % (message,))
        # Not JSON at all: the library refuses the text itself.
        peer.send(ENTERTAINMENT, "this is not json")
        head.wait_log("message that is no JSON object dropped: this is not json")
        # Nothing of it reached the core; the service goes on: a sound
        # message is handled as ever.
        calls = [c["op"] for c in head.record()[mark:] if c["op"].startswith("audio")]
        check(not calls, "audio calls for malformed messages: %r" % calls)
        mark = len(head.record())
        peer.send(ENTERTAINMENT, {"type": "data", "data": {"id": ENTERTAINMENT, "status": "started"}})
        head.wait_log("[ML#][AudioHoxSrcSubscriber] ENT_AMP_MIRRORLINK_MEDIA started")
        head.wait_call("audioMainCheckStart", [], mark)
        check(head.service.poll() is None, "the service runs")
        status, _ = head.stop()
        check(status == 0, "stopped with %r" % status)
    finally:
        head.close()
        peer.stop()


@with_head
def vehicle_data_set_and_bluetooth(head):
    # The diagnosis data set: byte 22 the speed threshold (65 → 6 stored),
    # byte 23 its hysteresis; one byte short is refused.
    data = bytearray(24)
    data[22], data[23] = 65, 5
    head.send_from("diag", diagId="0x720D", data=data.hex())
    head.wait_log("[ML#][IPCDiag] threshold:65 threshold_hys:5")
    head.send_from("diag", diagId="0x720D", data=data[:23].hex())
    head.wait_log("data set of 23 data bytes refused: it needs 24")
    check(head.log().count("[ML#][IPCDiag] threshold:") == 1, "the short data set changed nothing")
    # The phone's Bluetooth connects (service 1, status 4) and goes (status 0).
    for service_type, device_status in ((1, 4), (1, 0)):
        head.send_from("bt", id=2106, serviceType=service_type, deviceStatus=device_status)
        head.wait_log("[ML#][IPCBT] serviceType = %d, deviceStatus = %d" % (service_type, device_status))
        head.wait_log("[ML#][CoreManager] type = %d, status = %d" % (service_type, device_status))
    head.send_from("bt", id=2106, body="01000000")
    head.wait_log("interfaceId = 2106 refused: body of 4 bytes is shorter than its 8-byte layout")
    check(head.log().count("[ML#][IPCBT] serviceType =") == 2, "the short status changed nothing")
    check(not [m for m in head.quiet(0.2) if m.get("to") not in (None, "hmi")], "nothing sent to the vehicle")


SCENARIOS = {"malformed_audio_messages": malformed_audio_messages,
             "vehicle_data_set_and_bluetooth": vehicle_data_set_and_bluetooth}

if __name__ == "__main__":
    sys.exit(headunit_e2e.scenario_main(SCENARIOS, WORK, programs=(("mirrorlink-service", True),
                                                                  ("kipc-broker", True),
                                                                  ("yom-menu", True),
                                                                  ("headunit-sim", False))))
