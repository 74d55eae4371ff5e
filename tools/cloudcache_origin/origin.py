#!/usr/bin/python3
"""A remote origin of tracks for the track cache's tests and tries.

Serves the files of a folder on 127.0.0.1 with GET and HEAD, single byte
ranges ("Range: bytes=a-b", "bytes=a-", "bytes=-n"), and logs every request
with its headers as one JSON line (on standard output, or --log FILE).
Fault profiles per path make it misbehave:

    --fault /t1.mp3=slow:65536      send at most 65536 bytes per second
    --fault /t1.mp3=slow-once:65536 the same for the first GET only
    --fault /t1.mp3=cut:300000      close the connection after 300000 body bytes
    --fault /t1.mp3=status:503      answer 503 with no body
    --fault /t1.mp3=wrong-length    claim 1000 bytes more than it sends
    --fault /t1.mp3=silent          accept the request and never answer

With --log-closes a body the client stops reading is logged as well, as
{"event": "closed", "path": ..., "sent": <body bytes sent>, "time": ...}.
The first line on standard output is "listening on <port>" (useful with
--port 0). Standard library only.
"""

import argparse
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


class OriginHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloudcache-origin/1"

    def log_message(self, fmt, *args):  # the JSON line replaces it
        pass

    def log_request_line(self, status, extra=None):
        entry = {
            "time": round(time.time(), 3),
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "status": status,
        }
        if extra:
            entry.update(extra)
        with LOG_LOCK:
            self.server.log.write(json.dumps(entry) + "\n")
            self.server.log.flush()

    def do_HEAD(self):
        self.serve(send_body=False)

    def do_GET(self):
        self.serve(send_body=True)

    def fault(self):
        return self.server.faults.get(self.path.split("?", 1)[0], "")

    def serve(self, send_body):
        fault = self.fault()
        if fault == "silent":
            self.log_request_line(0, {"fault": fault})
            time.sleep(3600)
            return
        if fault.startswith("status:"):
            code = int(fault.split(":", 1)[1])
            self.log_request_line(code, {"fault": fault})
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = self.path.split("?", 1)[0].lstrip("/")
        path = os.path.realpath(os.path.join(self.server.root, name))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            self.log_request_line(404)
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        first, last, status = 0, size - 1, 200
        header = self.headers.get("Range")
        if header:
            match = re.fullmatch(r"bytes=(\d*)-(\d*)", header.strip())
            if not match or (match.group(1) == "" and match.group(2) == ""):
                self.log_request_line(416)
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if match.group(1) == "":
                first = max(0, size - int(match.group(2)))
            else:
                first = int(match.group(1))
                if match.group(2) != "":
                    last = min(int(match.group(2)), size - 1)
            if first >= size or first > last:
                self.log_request_line(416)
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        length = last - first + 1
        claimed = length + 1000 if fault == "wrong-length" else length
        self.log_request_line(status, {"fault": fault} if fault else None)
        self.send_response(status)
        self.send_header("Content-Type", self.server.content_type(name))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(claimed))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()
        if not send_body:
            return
        limit = length
        if fault.startswith("cut:"):
            limit = min(length, int(fault.split(":", 1)[1]))
        rate = int(fault.split(":", 1)[1]) if fault.startswith("slow:") else 0
        if fault.startswith("slow-once:"):
            with LOG_LOCK:
                first_get = self.path not in self.server.slowed
                self.server.slowed.add(self.path)
            rate = int(fault.split(":", 1)[1]) if first_get else 0
        with open(path, "rb") as f:
            f.seek(first)
            sent = 0
            while sent < limit:
                chunk = f.read(min(65536 if not rate else max(1, rate // 10), limit - sent))
                if not chunk:
                    break
                try:
                    self.wfile.write(chunk)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    if self.server.log_closes:
                        with LOG_LOCK:
                            self.server.log.write(json.dumps({"time": round(time.time(), 3), "event": "closed",
                                                              "path": self.path, "sent": sent}) + "\n")
                            self.server.log.flush()
                    return
                sent += len(chunk)
                if rate:
                    time.sleep(len(chunk) / rate)
        if limit < length or fault == "wrong-length":
            self.close_connection = True


class Origin(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, root, faults, log, log_closes=False):
        super().__init__(("127.0.0.1", port), OriginHandler)
        self.log_closes = log_closes
        self.slowed = set()
        self.root = os.path.realpath(root)
        self.faults = faults
        self.log = log

    @staticmethod
    def content_type(name):
        if name.endswith(".mp3"):
            return "audio/mpeg"
        if name.endswith(".m4a"):
            return "audio/mp4"
        return "application/octet-stream"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="folder whose files are served")
    parser.add_argument("--port", type=int, default=8100, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--fault", action="append", default=[], metavar="PATH=PROFILE",
                        help="slow:<bytes/s>, slow-once:<bytes/s>, cut:<bytes>, status:<code>, wrong-length or silent")
    parser.add_argument("--log", help="file for the JSON request lines (default: standard output)")
    parser.add_argument("--log-closes", action="store_true",
                        help="log a body the client stops reading as an event line")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the process that started it ends (tests that may crash)")
    args = parser.parse_args()
    faults = {}
    for spec in args.fault:
        path, _, profile = spec.partition("=")
        if not path.startswith("/") or not re.fullmatch(r"slow:\d+|slow-once:\d+|cut:\d+|status:\d{3}|wrong-length|silent", profile):
            parser.error("bad --fault %r" % spec)
        faults[path] = profile
    log = open(args.log, "a") if args.log else sys.stdout
    server = Origin(args.port, args.root, faults, log, args.log_closes)
    print("listening on %d" % server.server_address[1], flush=True)
    if args.exit_with_parent:
        parent = os.getppid()

        def watch_parent():
            while os.getppid() == parent:
                time.sleep(0.5)
            os._exit(0)

        threading.Thread(target=watch_parent, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
