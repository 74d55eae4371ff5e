#!/usr/bin/env python3
"""ml_phone: plays a phone on the MirrorLink core library's control socket.

    ml_phone connect [--apps N] [--name NAME] [--bt 12HEXDIGITS]
        sets the phone's device information and N applications, fires
        mlConnected and, with applications, userApplistUpdated once the
        service has read the (empty) connection state.
    ml_phone disconnect                    fires mlDisconnected
    ml_phone event NAME [ARG...]           fires a listener event; each ARG is
                                           read as JSON (true, 815, null) or
                                           else taken as text
    ml_phone service SERVICE EVENT [ARG...]  a data-service or notification event
    ml_phone notify ID TITLE BODY [ACTION...] adds a notification (actions as
                                           ID=NAME) and fires activeNotiEvent
    ml_phone result OP VALUE               scripts the result of a core call
    ml_phone phone JSON                    sets any part of the phone state
    ml_phone gps start|stop                the phone's GPS data service starts
                                           (serviceStarted) or stops
    ml_phone location start|stop           the same for its location service
    ml_phone media ITEM_FILE               the phone's current media item
                                           (mediaCurrentMedia) from a JSON file:
                                           {"number": 3, "title": "...",
                                            "artist": "...", "album": "...",
                                            "composer": "...", "genre": "...",
                                            "coverArt": "cover.png"}
                                           a missing text is a null text;
                                           "coverArt" names the file of the
                                           cover-art bytes (relative to the item
                                           file), "" a cover-art marker without
                                           bytes; without it no cover art

The socket is ML_CORE_CONTROL (default /tmp/ml_core/control.sock); docs/
mirrorlink-core.md gives the protocol.
"""

import argparse
import base64
import json
import os
import socket
import sys
import time


def control_path():
    return os.environ.get("ML_CORE_CONTROL") or "/tmp/ml_core/control.sock"


class Control:
    def __init__(self, path=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path or control_path())
        self.pending = b""

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while b"\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the core closed the control socket")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        answer = json.loads(line)
        if not answer.get("ok"):
            raise RuntimeError("refused: %s (%s)" % (answer.get("error"), json.dumps(message)))
        return answer

    def close(self):
        self.sock.close()


def make_apps(count):
    """The applications of `ml_phone connect --apps N`: ids 0x1A00.., every
    fifth without a 0x icon, certification flags cycling 0, 0x1, 0x2, 0xA,
    0x5, every third a home-screen application (category 0x10006)."""
    certs = [0x0, 0x1, 0x2, 0xA, 0x5]
    apps = []
    for i in range(count):
        apps.append({
            "id": "0x%X" % (0x1A00 + i),
            "name": "App %d" % (i + 1),
            "icon": ("/icons/0x%X.png" % (0x1A2B + i)) if i % 5 != 4 else "/icons/plain.png",
            "certFlags": certs[i % 5],
            "category": 0x10006 if i % 3 == 0 else 0x30000,
            "resourceStatus": 0,
            "runStatus": i % 3,
        })
    return apps


# The core's control lines are at most 1 MiB; the bytes go in base64.
MAX_COVER_ART = 700 * 1024
ITEM_TEXTS = ("title", "artist", "album", "composer", "genre")


def media_item(path):
    """The control line's item of an item file (see the module text): texts
    as given, the cover art's bytes in base64 ("" for a marker without
    bytes). Raises ValueError for a file that is not such an item."""
    with open(path, "rb") as item_file:
        try:
            item = json.loads(item_file.read().decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise ValueError("%s is not JSON: %s" % (path, error))
    if not isinstance(item, dict):
        raise ValueError("%s holds no JSON object" % path)
    unknown = set(item) - set(ITEM_TEXTS) - {"number", "coverArt"}
    if unknown:
        raise ValueError("%s: unknown members %s" % (path, ", ".join(sorted(unknown))))
    line = {}
    number = item.get("number", 0)
    if not isinstance(number, int) or isinstance(number, bool) or not -2**31 <= number < 2**31:
        raise ValueError("%s: \"number\" must be a 32-bit integer" % path)
    line["number"] = number
    for key in ITEM_TEXTS:
        value = item.get(key)
        if value is not None and not isinstance(value, str):
            raise ValueError("%s: \"%s\" must be a text or null" % (path, key))
        line[key] = value
    cover = item.get("coverArt")
    if cover is not None:
        if not isinstance(cover, str):
            raise ValueError("%s: \"coverArt\" must name a file" % path)
        data = b""
        if cover:
            with open(os.path.join(os.path.dirname(os.path.abspath(path)), cover), "rb") as art:
                data = art.read(MAX_COVER_ART + 1)
            if len(data) > MAX_COVER_ART:
                raise ValueError("%s: cover art larger than %d bytes" % (path, MAX_COVER_ART))
        line["coverArt"] = base64.b64encode(data).decode("ascii")
    return line


def arg_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def main(argv=None):
    parser = argparse.ArgumentParser(description="Plays a phone on the MirrorLink core stand-in.")
    commands = parser.add_subparsers(dest="command", required=True)
    connect = commands.add_parser("connect")
    connect.add_argument("--apps", type=int, default=0)
    connect.add_argument("--name", default="ML Phone")
    connect.add_argument("--bt", default="0123456789AB")
    connect.add_argument("--delay", type=float, default=0.3,
                         help="seconds between mlConnected and userApplistUpdated")
    commands.add_parser("disconnect")
    event = commands.add_parser("event")
    event.add_argument("name")
    event.add_argument("args", nargs="*")
    service = commands.add_parser("service")
    service.add_argument("service")
    service.add_argument("name")
    service.add_argument("args", nargs="*")
    notify = commands.add_parser("notify")
    notify.add_argument("id")
    notify.add_argument("title")
    notify.add_argument("body")
    notify.add_argument("actions", nargs="*")
    result = commands.add_parser("result")
    result.add_argument("op")
    result.add_argument("value")
    phone = commands.add_parser("phone")
    phone.add_argument("json")
    for data_service in ("gps", "location"):
        command = commands.add_parser(data_service)
        command.add_argument("action", choices=("start", "stop"))
    media = commands.add_parser("media")
    media.add_argument("item_file")
    options = parser.parse_args(argv)

    # The item is read before the phone is touched: a bad file changes nothing.
    item = None
    if options.command == "media":
        try:
            item = media_item(options.item_file)
        except (ValueError, OSError) as error:
            print("ml_phone: %s" % error, file=sys.stderr)
            return 2

    control = Control()
    try:
        if options.command == "connect":
            control.send({"phone": {"friendlyName": options.name, "btAddress": options.bt,
                                    "apps": make_apps(options.apps)}})
            control.send({"event": "mlConnected", "args": []})
            if options.apps > 0:
                time.sleep(options.delay)
                control.send({"event": "userApplistUpdated", "args": []})
        elif options.command == "disconnect":
            control.send({"event": "mlDisconnected", "args": []})
        elif options.command == "event":
            control.send({"event": options.name, "args": [arg_value(a) for a in options.args]})
        elif options.command == "service":
            control.send({"service": options.service, "event": options.name,
                          "args": [arg_value(a) for a in options.args]})
        elif options.command == "notify":
            actions = []
            for action in options.actions:
                action_id, _, name = action.partition("=")
                actions.append({"id": action_id, "name": name, "launch": 0})
            control.send({"phone": {"notifications": [{"id": options.id, "title": options.title,
                                                       "body": options.body, "appId": "0x1A00",
                                                       "actions": actions}]}})
            control.send({"service": "notification", "event": "activeNotiEvent", "args": [options.id]})
        elif options.command == "result":
            control.send({"result": {options.op: arg_value(options.value)}})
        elif options.command == "phone":
            control.send({"phone": json.loads(options.json)})
        elif options.command in ("gps", "location"):
            event = "serviceStarted" if options.action == "start" else "serviceStopped"
            control.send({"service": options.command, "event": event})
        elif options.command == "media":
            control.send({"service": "media", "event": "mediaCurrentMedia", "item": item})
    except (RuntimeError, OSError) as error:
        print("ml_phone: %s" % error, file=sys.stderr)
        return 1
    finally:
        control.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
