#!/usr/bin/python3
"""A track provider for trying and testing the track cache's prefetching
(Debian's python3, standard library only).

It serves the provider's SOAP service on loopback: RequestNextTrack and
OnTrackEvent of the service type below, with the namespace written as the
cache writes it ("urn:" in front of the service type, so it begins with
"urn:" twice) in both the SOAPACTION header and the body; a request that
names anything else is answered 500. Answers come from a playlist file, one
track a line (blank lines and lines starting with "#" are skipped):

    <track id> <cache uid> <origin URL> <cache-info> <scanned count>

RequestNextTrack for a track answers the line after it (500 at the end of
the playlist, or for a track not in it) with NextTrackURL in the hidden
player's form

    cloudtrack://play?cacheuid=U&remoteurl=R&cacheinfo=C&service=S&user=N&playerparams=P

(each value percent-escaped).

    fake_track_provider.py --cache <cache URL> --id radio --port 49710 \\
        --playlist example.playlist --limit 3 [--log requests.jsonl]

registers itself with the cache server named by --cache (its
"cloudcache://" or "http://" description URL) with RegisterTrackProvider,
and takes commands on standard input (or once each from --at):

    at <track id>        UpdateTrackProvider with that track (and its uid)
    fault <profile>      how RequestNextTrack is answered from now on
    eventfault <profile> the same for OnTrackEvent
    unregister           UnRegisterTrackProvider
    quit

Fault profiles: none, delay:<seconds> (answer that much later), status500,
missing:<value name> (a reply without it), garbage, doctype, huge (a 5 MiB
body), silent (never answers; the connection stays open until the client
goes). Every request is appended to --log as one JSON line with its
headers in arrival order, its values and the raw body; the program prints
"RequestNextTrack <track> -> <next>" and "OnTrackEvent <track> code <code>"
as it answers, and "listening <port>" first.
"""

import argparse
import http.client
import json
import os
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

SERVICE_TYPE = "urn:schemas-example-com:service:DaxCloudCacheTrackQueue:1"
WIRE_NAMESPACE = "urn:" + SERVICE_TYPE
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
CACHE_SERVICE = "CloudCacheService"
DEVICE_NS = "{urn:schemas-upnp-org:device-1-0}"
MAX_REQUEST = 1 << 20


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def read_playlist(path):
    tracks = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) != 5:
                raise SystemExit("playlist line needs 5 fields: " + line)
            track_id, uid, url, info, scanned = fields
            tracks.append({"id": track_id, "uid": uid, "url": url, "info": info, "scanned": int(scanned)})
    return tracks


def player_url(track, service, user, params):
    query = urllib.parse.urlencode([("cacheuid", track["uid"]), ("remoteurl", track["url"]),
                                    ("cacheinfo", track["info"]), ("service", service), ("user", user),
                                    ("playerparams", params)], quote_via=urllib.parse.quote)
    return "cloudtrack://play?" + query


class Provider:
    def __init__(self, args):
        self.args = args
        self.tracks = read_playlist(args.playlist) if args.playlist else []
        self.fault = args.fault
        self.event_fault = args.event_fault
        self.lock = threading.Lock()
        self.log = open(args.log, "a", encoding="utf-8") if args.log else None
        self.stopping = threading.Event()

    def record(self, entry):
        with self.lock:
            if self.log:
                self.log.write(json.dumps(entry) + "\n")
                self.log.flush()

    def say(self, text):
        with self.lock:
            try:
                print(text, flush=True)
            except OSError:
                pass  # nobody reads the output any more

    def next_after(self, track_id):
        for i, track in enumerate(self.tracks):
            if track["id"] == track_id:
                return self.tracks[i + 1] if i + 1 < len(self.tracks) else None
        return None

    def uid_of(self, track_id):
        for track in self.tracks:
            if track["id"] == track_id:
                return track["uid"]
        return track_id


def envelope(action, values):
    inner = "".join("<%s>%s</%s>" % (k, xml_escape(v), k) for k, v in values)
    return ('<?xml version="1.0" encoding="utf-8"?>\r\n<s:Envelope xmlns:s="%s" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>\r\n'
            % (SOAP_ENV, action, WIRE_NAMESPACE, inner, action)).encode()


class Handler(socketserver.StreamRequestHandler):
    """One HTTP/1.1 request per connection, read byte for byte so that the
    log shows the headers exactly as they came."""

    def handle(self):
        provider = self.server.provider
        start = self.rfile.readline(8192)
        if not start:
            return
        headers = []
        while True:
            line = self.rfile.readline(8192)
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").rstrip("\r\n").partition(":")
            headers.append([name, value.strip()])
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value) if value.isdigit() else 0
        body = self.rfile.read(min(length, MAX_REQUEST)) if length else b""
        entry = {"time": time.time(), "request_line": start.decode("latin-1").rstrip("\r\n"),
                 "headers": headers, "body": body.decode("utf-8", "replace")}
        soapaction = next((v for n, v in headers if n.lower() == "soapaction"), "")
        action, values, namespace = None, {}, None
        try:
            root = ET.fromstring(body)
            body_element = root.find("{%s}Body" % SOAP_ENV)
            element = list(body_element)[0]
            namespace, _, action = element.tag[1:].partition("}")
            for child in element:
                values[child.tag] = child.text or ""
        except (ET.ParseError, IndexError, TypeError, AttributeError):
            action = None
        entry.update({"action": action, "values": values, "namespace": namespace})
        provider.record(entry)
        if (action not in ("RequestNextTrack", "OnTrackEvent") or namespace != WIRE_NAMESPACE
                or soapaction != '"%s#%s"' % (WIRE_NAMESPACE, action)):
            self.answer(500, b"wrong namespace or action")
            return
        if action == "RequestNextTrack":
            self.next_track(provider, values)
        else:
            self.track_event(provider, values)

    def answer(self, status, body, fault=None):
        if fault and fault.startswith("delay:"):
            if self.server.provider.stopping.wait(float(fault[6:])):
                return
        elif fault == "silent":
            # Holds the connection until the client closes it.
            while not self.server.provider.stopping.is_set():
                try:
                    self.connection.settimeout(0.2)
                    if self.connection.recv(1024) == b"":
                        return
                except socket.timeout:
                    continue
                except OSError:
                    return
            return
        elif fault == "status500":
            status, body = 500, b"provider failure"
        elif fault == "garbage":
            status, body = 200, b"\x00\xffthis is no XML<<<"
        elif fault == "doctype":
            status, body = 200, (b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x "boom">]>'
                                 + body[body.find(b"<s:Envelope"):])
        elif fault == "huge":
            status, body = 200, body + b" " * (5 * 1024 * 1024)
        reason = {200: "OK", 500: "Internal Server Error"}.get(status, "Status")
        head = ("HTTP/1.1 %d %s\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: %d\r\n"
                "CONNECTION: close\r\n\r\n" % (status, reason, len(body))).encode()
        try:
            self.wfile.write(head + body)
        except OSError:
            pass  # the client gave up (cancelled or timed out)

    def next_track(self, provider, values):
        track_id = values.get("TrackID", "")
        following = provider.next_after(track_id)
        if following is None:
            provider.say("RequestNextTrack %s -> none" % track_id)
            self.answer(500, b"no next track", provider.fault)
            return
        reply = [("ScannedCount", str(following["scanned"])), ("NextTrackID", following["id"]),
                 ("NextTrackCacheUID", following["uid"]),
                 ("NextTrackURL", player_url(following, provider.args.service, provider.args.user,
                                             provider.args.player_params)),
                 ("NextTrackCacheInfo", following["info"])]
        fault = provider.fault
        if fault and fault.startswith("missing:"):
            reply = [(k, v) for k, v in reply if k != fault[8:]]
        provider.say("RequestNextTrack %s -> %s" % (track_id, following["id"]))
        self.answer(200, envelope("RequestNextTrackResponse", reply), fault)

    def track_event(self, provider, values):
        provider.say("OnTrackEvent %s code %s" % (values.get("TrackID", ""), values.get("Code", "")))
        self.answer(200, envelope("EventResponse", []), provider.event_fault)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def description_url(cache_url):
    if cache_url.startswith("cloudcache://"):
        cache_url = "http://" + cache_url[len("cloudcache://"):]
    return cache_url


def call_cache(args, action, values):
    url = description_url(args.cache)
    with urllib.request.urlopen(url, timeout=10) as response:
        root = ET.fromstring(response.read())
    for service in root.iter(DEVICE_NS + "service"):
        service_type = service.findtext(DEVICE_NS + "serviceType", "")
        if CACHE_SERVICE in service_type:
            control = urllib.parse.urljoin(url, service.findtext(DEVICE_NS + "controlURL", ""))
            break
    else:
        raise SystemExit("no cache service in " + url)
    parts = urllib.parse.urlsplit(control)
    connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=30)
    inner = "".join("<%s>%s</%s>" % (k, xml_escape(v), k) for k, v in values)
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="%s" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%s xmlns:u="%s">%s</u:%s>'
            '</s:Body></s:Envelope>' % (SOAP_ENV, action, service_type, inner, action)).encode()
    connection.request("POST", parts.path + ("?" + parts.query if parts.query else ""), body=body,
                       headers={"Content-Type": 'text/xml; charset="utf-8"',
                                "SOAPACTION": '"%s#%s"' % (service_type, action)})
    response = connection.getresponse()
    response.read()
    connection.close()
    return response.status


def run_command(args, provider, line):
    words = line.split()
    if not words:
        return True
    if words[0] == "quit":
        return False
    if words[0] == "at" and len(words) == 2:
        info = "online,60,%d" % args.limit if args.limit >= 0 else "online,60"
        status = call_cache(args, "UpdateTrackProvider", [("ProviderID", args.id), ("TrackID", words[1]),
                                                          ("CacheUID", provider.uid_of(words[1])),
                                                          ("CacheInfo", info)])
        provider.say("UpdateTrackProvider %s status %d" % (words[1], status))
    elif words[0] == "fault" and len(words) == 2:
        provider.fault = None if words[1] == "none" else words[1]
        provider.say("fault " + words[1])
    elif words[0] == "eventfault" and len(words) == 2:
        provider.event_fault = None if words[1] == "none" else words[1]
        provider.say("eventfault " + words[1])
    elif words[0] == "unregister":
        status = call_cache(args, "UnRegisterTrackProvider", [("ProviderID", args.id)])
        provider.say("UnRegisterTrackProvider status %d" % status)
    else:
        provider.say("unknown command: " + line.strip())
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cache", help="the cache server's description URL (cloudcache:// or http://)")
    parser.add_argument("--id", default="radio", help="the provider id")
    parser.add_argument("--port", type=int, default=0, help="the SOAP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--playlist", help="the playlist file")
    parser.add_argument("--limit", type=int, default=-1, help="prefetch limit sent with each position (-1: none)")
    parser.add_argument("--service", default="svc")
    parser.add_argument("--user", default="alice")
    parser.add_argument("--player-params", default="")
    parser.add_argument("--log", help="append every request as a JSON line here")
    parser.add_argument("--fault", help="fault profile of RequestNextTrack answers")
    parser.add_argument("--event-fault", help="fault profile of OnTrackEvent answers")
    parser.add_argument("--at", action="append", default=[], help="a position to report at start")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the process that started it ends (tests)")
    args = parser.parse_args()
    if args.exit_with_parent:
        parent = os.getppid()

        def watch_parent():
            while os.getppid() == parent:
                time.sleep(0.2)
            os._exit(0)

        threading.Thread(target=watch_parent, daemon=True).start()

    provider = Provider(args)
    server = Server(("127.0.0.1", args.port), Handler)
    server.provider = provider
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    provider.say("listening %d" % port)
    if args.cache:
        status = call_cache(args, "RegisterTrackProvider",
                            [("CallbackURL", "http://127.0.0.1:%d/trackqueue" % port), ("ProviderID", args.id)])
        provider.say("RegisterTrackProvider status %d" % status)
    for position in args.at:
        run_command(args, provider, "at " + position)
    # SIGTERM ends it like "quit"; at the end of standard input it goes on
    # serving until then, so that a test can start it with no input.
    signal.signal(signal.SIGTERM, lambda *_: provider.stopping.set())
    try:
        for line in sys.stdin:
            if not run_command(args, provider, line):
                provider.stopping.set()
                break
        while not provider.stopping.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    provider.stopping.set()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
