#!/usr/bin/python3
"""docs/guides/track-cache.md's "The track cache as a UPnP device", as a new user types it:
cloudcache_try --serve with the example options file on the fixed port
49300 (so: in a private network namespace), the origin of part one on port
8100, curl and xmllint for the description, tools/upnp_client for an action
and the events, curl for a range of the cache URL and a raw envelope for an
unknown track.

usage: cloudcache_try_serve_e2e.py <cloudcache_try>
"""

import os
import subprocess
import sys
import tempfile
import threading

SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
import headunit_e2e as e2e  # noqa: E402

UPNP_CLIENT = os.path.join(SOURCE, "tools", "upnp_client", "upnp_client.py")
ORIGIN = os.path.join(SOURCE, "tools", "cloudcache_origin", "origin.py")
OPTIONS = os.path.join(SOURCE, "tools", "cloudcache_try", "cloudcache.options")
GET_TRACK = """<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
 <s:Body><u:GetTrack xmlns:u="urn:schemas-example-com:service:CloudCacheService:2"><CacheUID>nothing</CacheUID></u:GetTrack></s:Body>
</s:Envelope>
"""


class Lines:
    """The lines a process prints, read on a thread of their own."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def copy(self):
        with self.lock:
            return list(self.lines)

    def value(self, prefix):
        for line in self.copy():
            if line.startswith(prefix):
                return line[len(prefix):]
        return None


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=e2e.scaled(60), **kwargs)


def main():
    try_program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="cloudcache_serve_")
    origin_root, cache = os.path.join(work, "origin"), os.path.join(work, "cache")
    os.mkdir(origin_root)
    track = os.urandom(300000)
    with open(os.path.join(origin_root, "t1.mp3"), "wb") as f:
        f.write(track)
    processes = []
    try:
        origin = subprocess.Popen([sys.executable, ORIGIN, "--root", origin_root, "--port", "8100"],
                                  stdout=subprocess.PIPE, text=True)
        processes.append(origin)
        origin_out = Lines(origin.stdout)
        e2e.wait_until(lambda: origin_out.value("listening on "), "the origin",
                       seconds=e2e.STARTUP_SECONDS)
        server = subprocess.Popen([try_program, "--serve", "--folder", cache, "--quota", "64", "-o", OPTIONS],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(server)
        out = Lines(server.stdout)
        url = e2e.wait_until(lambda: out.value("server "), "the server URL")
        base = e2e.wait_until(lambda: out.value("http "), "the HTTP base")
        e2e.check(url.startswith("cloudcache://127.0.0.1:49300/") and "/DeviceDesc.xml?velmora_udn=uuid:" in url, url)
        e2e.check(base.startswith("http://127.0.0.1:49300/"), base)

        description = run(["curl", "-s", "-f", base + "/DeviceDesc.xml"]).stdout
        formatted = run(["xmllint", "--format", "-"], input=description)
        e2e.check(formatted.returncode == 0, "xmllint reads the description")
        e2e.check(b"<deviceType>urn:schemas-example-com:device:CloudCacheServer:1</deviceType>" in formatted.stdout,
                  formatted.stdout.decode())

        listener = subprocess.Popen([sys.executable, UPNP_CLIENT, "listen", url, "--seconds", "60"],
                                    stdout=subprocess.PIPE, text=True)
        processes.append(listener)
        heard = Lines(listener.stdout)
        e2e.wait_until(lambda: "SEQ 0 UpdateID 1" in heard.copy(), "the first event message")

        upsert = run([sys.executable, UPNP_CLIENT, "call", url, "UpsertTrack", "AdapterID=me", "CacheUID=t1",
                      "RemoteURL=http://127.0.0.1:8100/t1.mp3", "CacheInfo=online,60", "ServiceID=svc",
                      "UserID=alice"], text=True).stdout
        e2e.check(upsert.startswith("CacheUrl " + base + "/cache?"), upsert)
        cache_url = upsert[len("CacheUrl "):].strip()
        part = run(["curl", "-s", "-f", "-r", "0-65535", cache_url]).stdout
        e2e.check(part == track[:65536], "the first 65536 bytes through the cache URL")
        e2e.wait_until(lambda: any("Name=ResourceState" in line and "CacheUID=t1" in line for line in heard.copy()),
                       "a ResourceState event")
        e2e.check(any(line.startswith("SEQ 1 UpdateID 2") for line in heard.copy()), "\n".join(heard.copy()))

        fault = run(["curl", "-s", "-i", "-H", 'SOAPACTION: "urn:schemas-example-com:service:CloudCacheService:2#GetTrack"',
                     "-H", 'Content-Type: text/xml; charset="utf-8"', "--data-binary", "@-", base + "/ctl/CloudCache"],
                    input=GET_TRACK.encode()).stdout.decode()
        e2e.check(fault.startswith("HTTP/1.1 500 "), fault)
        e2e.check("<errorCode>701</errorCode>" in fault, fault)

        server.stdin.write("quit\n")
        server.stdin.flush()
        e2e.check(server.wait(timeout=e2e.scaled(e2e.WAIT_SECONDS)) == 0, "cloudcache_try ends on quit")
        print("PASS")
        return 0
    except e2e.Failure as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        for p in processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
