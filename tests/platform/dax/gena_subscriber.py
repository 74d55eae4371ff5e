#!/usr/bin/python3
"""A GENA subscriber for the engine's eventing: subscribes to an event URL
with a callback on its own http.server and prints one line per NOTIFY.

    gena_subscriber.py <event URL> [seconds]

Prints "SID <sid> <TIMEOUT header>" once subscribed, then for each NOTIFY
"NOTIFY <SEQ> <SID> <NT> <NTS> <base64 of Content-Type> <base64 of body>",
each line flushed. Exits after the given seconds (default 20) or when
terminated."""

import base64
import http.client
import http.server
import sys
import threading
import time
import urllib.parse

# Lines are written whole under this lock: the main thread's SID line and a
# handler's NOTIFY line must never interleave.
OUTPUT_LOCK = threading.Lock()
# Set once the SID line is out. The initial NOTIFY may arrive before the
# SUBSCRIBE response has been read (UPnP allows it); its line waits, so
# that the SID line always comes first.
SUBSCRIBED = threading.Event()


def say(*fields):
    with OUTPUT_LOCK:
        sys.stdout.write(" ".join(str(f) for f in fields) + "\n")
        sys.stdout.flush()


class NotifyHandler(http.server.BaseHTTPRequestHandler):
    def do_NOTIFY(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
        fields = [self.headers.get(name, "-") for name in ("SEQ", "SID", "NT", "NTS")]
        content_type = base64.b64encode(self.headers.get("Content-Type", "").encode()).decode()
        SUBSCRIBED.wait(30)
        say("NOTIFY", *fields, content_type, base64.b64encode(body).decode())

    def log_message(self, *args):
        pass


def main():
    url = urllib.parse.urlsplit(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotifyHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=5)
    connection.request("SUBSCRIBE", url.path, headers={
        "CALLBACK": "<http://127.0.0.1:%d/notify>" % server.server_address[1],
        "NT": "upnp:event",
        "TIMEOUT": "Second-300",
    })
    response = connection.getresponse()
    response.read()
    if response.status != 200:
        say("REFUSED", response.status)
        return 1
    say("SID", response.getheader("SID"), response.getheader("TIMEOUT"))
    SUBSCRIBED.set()
    time.sleep(seconds)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
