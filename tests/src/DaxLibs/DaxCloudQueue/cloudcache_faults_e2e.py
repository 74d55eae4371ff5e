#!/usr/bin/python3
"""Faults against the track cache from outside, each with its expected
outcome: cloudcache_host (the plug-in as the engine loads it) under an
8 MiB quota, the origin of tools/cloudcache_origin and fake track providers
as processes, curl, sqlite3 and tools/upnp_client looking on. After every
case the database passes sqlite3's "PRAGMA integrity_check". Prints the
table, one line per case: name, expected, seen.

usage: cloudcache_faults_e2e.py <cloudcache_host>
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloudcache_host_e2e as host_e2e  # noqa: E402
from headunit_e2e import scaled  # noqa: E402

e2e = host_e2e.e2e
UPNP_CLIENT = host_e2e.UPNP_CLIENT

# Each character means something in a query, a path, a file name or XML.
SPECIAL_UIDS = ["a&b=c", "p%20q", "x+y", "h#1", "q?r", "t<&6", "s;t/u", "sp ace", "..", "e\"'>"]
MB = 1000000


class Faults(host_e2e.Scenario):
    def base(self):
        return "http://" + self.url[len("cloudcache://"):].split("/DeviceDesc.xml")[0]

    def call(self, *args):
        result = subprocess.run([sys.executable, UPNP_CLIENT, "call", self.url] + list(args), capture_output=True,
                                text=True, timeout=scaled(60))
        return result.stdout

    def upsert(self, uid, name):
        out = self.call("UpsertTrack", "AdapterID=e2e", "CacheUID=" + uid,
                        "RemoteURL=http://127.0.0.1:%d/%s.mp3" % (self.origin_port, name), "CacheInfo=online,600",
                        "ServiceID=svc", "UserID=alice")
        for line in out.splitlines():
            if line.startswith("CacheUrl "):
                return line[len("CacheUrl "):].strip()
        return out.strip()

    def get(self, url, extra=()):
        """(status, body) of a GET through curl."""
        body = os.path.join(self.work, "body")
        out = subprocess.run(["curl", "-s", "-o", body, "-w", "%{http_code}",
                              "--max-time", "%g" % scaled(30)] + list(extra) +
                             [url], capture_output=True, text=True, timeout=scaled(60)).stdout
        with open(body, "rb") as f:
            return out, f.read()

    def integrity(self):
        result = subprocess.run(["sqlite3", os.path.join(self.cache, "velmora_cloudcache.db"), "PRAGMA integrity_check"],
                                capture_output=True, text=True, timeout=scaled(30))
        return result.stdout.strip()

    def track_folders(self):
        return sorted(n for n in os.listdir(os.path.join(self.cache, "tracks")) if not n.startswith("."))


def case_special_uids(s):
    seen = []
    for uid in SPECIAL_UIDS:
        url = s.upsert(uid, "u")
        status, body = s.get(url) if url.startswith("http") else (url, b"")
        seen.append("%s:%s" % (uid, "ok" if status == "200" and body == s.files["u"] else status))
    rows = s.cached_uids_raw()
    missing = [u for u in SPECIAL_UIDS if u not in rows]
    return "all 200, listed" if all(x.endswith(":ok") for x in seen) and not missing else "%s missing %s" % (
        seen, missing)


def case_prefetched_special_uids(s):
    uids = ["n&m=o", "w<&x", "y+z%25", "q?#r"]
    path = os.path.join(s.work, "special.playlist")
    with open(path, "w") as f:
        f.write("k1 k1 http://127.0.0.1:%d/k1.mp3 online,600 1\n" % s.origin_port)
        for i, uid in enumerate(uids):
            f.write("p%d %s http://127.0.0.1:%d/u.mp3 online,600 1\n" % (i, uid, s.origin_port))
    radio = s.start_provider(path, "special", len(uids))
    radio.command("at k1")

    def cached():
        seen = {}
        for r in radio.requests():
            v = r.get("values", {})
            if r.get("action") == "OnTrackEvent" and v.get("Code") == "3":
                seen[v.get("TrackID")] = v.get("CacheUID")
        return seen if len(seen) >= len(uids) else None

    seen = e2e.wait_until(cached, "the provider hearing every special uid cached")
    rows = s.cached_uids_raw()
    radio.quit()
    expected = {"p%d" % i: uid for i, uid in enumerate(uids)}
    return "each heard cached, listed" if seen == expected and all(u in rows for u in uids) else \
        "heard %s, rows %s" % (seen, rows)


def case_made_up_uids(s):
    before = s.track_folders()
    remote = "remoteurl=http%%3A%%2F%%2F127.0.0.1%%3A%d%%2Fu.mp3" % s.origin_port
    statuses = [s.get(s.base() + "/cache?" + remote + "&cacheuid=orphan%d&clientid=peer" % i)[0] for i in range(4)]
    proxy_status, proxy_body = s.get(s.base() + "/cache?" + remote + "&cacheuid=orphan9&clientid=peer&type=proxy")
    after = s.track_folders()
    return "404 x4, proxy 200, no folder" if statuses == ["404"] * 4 and proxy_status == "200" and \
        proxy_body == s.files["u"] and after == before else "%s %s %s" % (statuses, proxy_status, set(after) - set(before))


def case_unusable_uids(s):
    answers = []
    for uid in ("", "x" * 5000):
        out = s.upsert(uid, "u")
        answers.append(out.split()[1] if out.startswith("UPnPError") else out[:40])
    return "402 402" if answers == ["402", "402"] else " ".join(answers)


def case_idle_connections(s):
    port = int(s.base().split(":")[2].split("/")[0])
    silent = []
    for _ in range(64):
        c = socket.create_connection(("127.0.0.1", port), timeout=scaled(10))
        silent.append(c)
    started = time.monotonic()
    out = s.call("GetTrack", "AdapterID=e2e", "CacheUID=nothing")
    took = time.monotonic() - started
    for c in silent:
        c.close()
    # The client tool's own start counts in: the answer itself is a few ms.
    return "701 within 1 s" if "UPnPError 701" in out and took < 1.0 else "%s after %.1f s" % (out.strip(), took)


def case_larger_than_quota(s):
    for t in ("k1", "k2", "k3"):
        status, _ = s.get(s.upsert(t, t))
        e2e.check(status == "200", "%s cached first: %s" % (t, status))
    gets = s.origin_requests()
    status, body = s.get(s.upsert("big", "big"))
    kept = [t for t in ("k1", "k2", "k3") if t in s.cached_uids_raw()]
    for t in kept:
        e2e.check(s.get(s.cache_url(t))[1] == s.files[t], t + " reads back")
    data = os.path.join(s.cache, "tracks", "big", "r_master.data")
    stored = os.path.getsize(data) if os.path.exists(data) else 0
    return "507, no byte, k1-k3 kept" if status == "507" and not body and stored == 0 and len(kept) == 3 else \
        "%s, %d bytes stored, kept %s, origin asked %d" % (status, stored, kept, s.origin_requests() - gets)


def case_prefetch_larger_than_quota(s):
    radio = s.start_provider(s.playlist("big", ["k1", "big2"]), "big", 1)
    radio.command("at k1")

    def failure_event():
        for r in radio.requests():
            v = r.get("values", {})
            if r.get("action") == "OnTrackEvent" and v.get("TrackID") == "big2" and v.get("Code") == "4":
                return v
        return None

    event = e2e.wait_until(failure_event, "the provider's failure event for big2")
    kept = [t for t in ("k1", "k2", "k3") if t in s.cached_uids_raw()]
    radio.quit()
    return "event 4 error 67, k1-k3 kept" if event.get("Error") == "67" and len(kept) == 3 else \
        "event %s, kept %s" % (event, kept)


def case_pause_slow_download(s):
    radio = s.start_provider(s.playlist("slow", ["k1", "slow"]), "slow", 1)
    radio.command("at k1")
    e2e.wait_until(lambda: host_e2e.stored_bytes(s, "slow") > 0, "slow's first bytes stored")
    s.host_command("pause 1", "pause ok")
    paused_at = time.time()
    closed = e2e.wait_until(lambda: host_e2e.origin_closes(s, "slow"), "the origin's transfer closed")[0]
    held = host_e2e.stored_bytes(s, "slow")
    gets = s.origin_gets("slow")
    s.read_back("k1")
    flat = host_e2e.stored_bytes(s, "slow") == held and s.origin_gets("slow") == gets
    s.host_command("pause 0", "pause ok")
    radio.command("at k1")
    e2e.wait_until(lambda: "slow" in radio.cached_events(), "slow cached after pause 0")
    s.read_back("slow")
    radio.quit()
    took = closed - paused_at
    return "closed < 1 s, flat, resumed whole" if took < 1.0 and flat else "closed after %.2f s, flat %s" % (took, flat)


def case_provider_vanishes(s):
    radio = s.start_provider(s.playlist("gone", ["k1", "drip"]), "gone", 1)
    radio.command("at k1")
    e2e.wait_until(lambda: host_e2e.stored_bytes(s, "drip") > 0, "drip's download under way")
    radio.process.send_signal(signal.SIGKILL)
    radio.process.wait()
    # The download goes on to its end; the event to the dead provider fails
    # quietly, and the server answers meanwhile.
    e2e.wait_until(lambda: host_e2e.stored_bytes(s, "drip") == len(s.files["drip"]), "drip stored whole")
    out = s.call("GetTrack", "AdapterID=e2e", "CacheUID=drip")
    s.read_back("drip")
    return "download ends whole, server answers" if "CacheUrl " in out else out.strip()


def case_restart(s):
    s.quit_host()
    gets = s.origin_requests()
    s.start_host(8)
    served = [uid for uid in SPECIAL_UIDS if s.get(s.cache_url(uid) or "http://127.0.0.1:9/")[1] == s.files["u"]]
    return "every uid served, origin not asked" if served == SPECIAL_UIDS and s.origin_requests() == gets else \
        "served %s, origin asked %d" % (served, s.origin_requests() - gets)


CASES = [
    ("uids with & = % + # ? < space ; / .. quotes", "all 200, listed", case_special_uids),
    ("prefetch of uids with & = < + % ? #", "each heard cached, listed", case_prefetched_special_uids),
    ("made-up uids by plain GET", "404 x4, proxy 200, no folder", case_made_up_uids),
    ("empty and 5000-character uid", "402 402", case_unusable_uids),
    ("64 idle connections, then GetTrack", "701 within 1 s", case_idle_connections),
    ("20 MB GET under 8 MiB", "507, no byte, k1-k3 kept", case_larger_than_quota),
    ("20 MB prefetch under 8 MiB", "event 4 error 67, k1-k3 kept", case_prefetch_larger_than_quota),
    ("pause during a slow download", "closed < 1 s, flat, resumed whole", case_pause_slow_download),
    ("provider killed mid-download", "download ends whole, server answers", case_provider_vanishes),
    ("restart", "every uid served, origin not asked", case_restart),
]


def cached_uids_raw(self):
    result = subprocess.run(["sqlite3", "-json", os.path.join(self.cache, "velmora_cloudcache.db"),
                             "SELECT uid FROM tracks"], capture_output=True, text=True, timeout=scaled(30))
    e2e.check(result.returncode == 0, "sqlite3: " + result.stderr)
    return [row["uid"] for row in json.loads(result.stdout or "[]")]


Faults.cached_uids_raw = cached_uids_raw


def main():
    host_program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="cloudcache_faults_e2e_")
    s = Faults(host_program, work)
    failures = 0
    try:
        s.make_tracks({"u": 20000, "k1": MB, "k2": MB, "k3": MB, "big": 20 * MB, "big2": 20 * MB, "slow": 2 * MB,
                       "drip": 600000})
        s.start_origin(["/slow.mp3=slow-once:65536", "/drip.mp3=slow:400000"], ["--log-closes"])
        s.start_host(8)
        print("%-46s %-38s %-38s %s" % ("case", "expected", "seen", "integrity_check"))
        for name, expected, case in CASES:
            seen = case(s)
            integrity = s.integrity()
            ok = seen == expected and integrity == "ok"
            failures += 0 if ok else 1
            print("%-46s %-38s %-38s %s%s" % (name, expected, seen, integrity, "" if ok else "   <-- FAILED"),
                  flush=True)
        s.quit_host()
        print("PASS" if not failures else "FAIL: %d cases" % failures)
        return 1 if failures else 0
    except e2e.Failure as failure:
        print("FAIL: %s" % failure)
        for p in s.processes:
            if p.poll() is None:
                p.kill()
        if hasattr(s, "host_log"):
            print("\n".join(s.host_log.copy()[-60:]))
        return 1
    finally:
        s.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
