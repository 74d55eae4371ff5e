#!/usr/bin/python3
"""Prefetching with every party a process: cloudcache_host (the plug-in as
the engine loads it), the origin of tools/cloudcache_origin and one or two
fake track providers, with sqlite3, curl and tools/upnp_client looking on
from outside. One scenario per run:

    prefetch   limit 3 from t1: t2, t3, t4 fetched in order, each once and
               announced, nothing beyond; each reads back as the origin's
               file; after a restart the same tracks are listed and served
               with no origin request; with the host's test clock moved past
               t2's lifetime the purge removes t2 and keeps the others
    pause      pause 1 during a download ends it (the time is printed) and
               nothing is fetched until pause 0; Reset "incomplete" removes
               only the unfinished track; after resuming it is fetched whole
    pause_ends_transfer
               pause 1 during a slow download closes the origin's transfer
               within 1 s (the time is printed) and nothing more is stored
               until pause 0; resumed, the rest comes by a range request
    quota      under a quota of a few tracks the tracks a provider holds
               stay while older tracks no one holds are evicted

usage: cloudcache_host_e2e.py <cloudcache_host> <scenario>
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ["HEADUNIT_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support", "python"))
import headunit_e2e as e2e  # noqa: E402

UPNP_CLIENT = os.path.join(SOURCE, "tools", "upnp_client", "upnp_client.py")
ORIGIN = os.path.join(SOURCE, "tools", "cloudcache_origin", "origin.py")
PROVIDER = os.path.join(SOURCE, "tools", "fake_track_provider", "fake_track_provider.py")


class Lines:
    """The lines a process prints, read on a thread of their own, each with
    the monotonic time it arrived."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def copy(self):
        with self.lock:
            return [line for _, line in self.lines]

    def value(self, prefix):
        for line in self.copy():
            if line.startswith(prefix):
                return line[len(prefix):]
        return None

    def count(self, text):
        return sum(1 for line in self.copy() if text in line)

    def first_time(self, text, nth=1):
        """When the nth line holding text arrived, or None."""
        with self.lock:
            seen = 0
            for at, line in self.lines:
                if text in line:
                    seen += 1
                    if seen == nth:
                        return at
        return None


class Scenario:
    def __init__(self, host_program, work):
        self.host_program = host_program
        self.work = work
        self.origin_root = os.path.join(work, "origin")
        self.cache = os.path.join(work, "cache")
        os.mkdir(self.origin_root)
        os.mkdir(self.cache)
        self.processes = []
        self.files = {}

    def make_tracks(self, sizes):
        for name, size in sizes.items():
            data = os.urandom(size)
            with open(os.path.join(self.origin_root, name + ".mp3"), "wb") as f:
                f.write(data)
            self.files[name] = data

    def start_origin(self, faults=(), extra=()):
        command = [sys.executable, ORIGIN, "--root", self.origin_root, "--port", "0", "--exit-with-parent"] + list(extra)
        for fault in faults:
            command += ["--fault", fault]
        origin = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.processes.append(origin)
        self.origin_out = Lines(origin.stdout)
        self.origin_port = int(e2e.wait_until(lambda: self.origin_out.value("listening on "), "the origin",
                                                  seconds=e2e.STARTUP_SECONDS))

    def origin_gets(self, name):
        n = 0
        for line in self.origin_out.copy():
            if line.startswith("{"):
                entry = json.loads(line)
                if entry.get("method") == "GET" and entry["path"].split("?")[0] == "/" + name + ".mp3":
                    n += 1
        return n

    def origin_requests(self):
        return sum(1 for line in self.origin_out.copy() if line.startswith("{"))

    def playlist(self, name, tracks, lifetimes=None):
        """A playlist file of tracks (names) on the origin; lifetimes in minutes."""
        lifetimes = lifetimes or {}
        path = os.path.join(self.work, name + ".playlist")
        with open(path, "w") as f:
            for track in tracks:
                f.write("%s %s http://127.0.0.1:%d/%s.mp3 online,%d 1\n" %
                        (track, track, self.origin_port, track, lifetimes.get(track, 600)))
        return path

    def start_host(self, quota, extra=()):
        host = subprocess.Popen([self.host_program, "--folder", self.cache, "--quota", str(quota), "--log", "1"] +
                                list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        self.processes.append(host)
        self.host = host
        self.host_out = Lines(host.stdout)
        self.host_log = Lines(host.stderr)
        self.url = e2e.wait_until(lambda: self.host_out.value("url "), "the server URL")
        e2e.check(self.url.startswith("cloudcache://127.0.0.1:"), self.url)

    def host_command(self, line, answer):
        """Types line into cloudcache_host and waits for the answer line starting with answer."""
        before = len(self.host_out.copy())
        self.host.stdin.write(line + "\n")
        self.host.stdin.flush()
        return e2e.wait_until(lambda: next((l for l in self.host_out.copy()[before:] if l.startswith(answer)), None),
                              "cloudcache_host's answer to " + line)

    def quit_host(self):
        self.host.stdin.write("quit\n")
        self.host.stdin.flush()
        e2e.check(self.host.wait(timeout=e2e.scaled(e2e.WAIT_SECONDS)) == 0, "cloudcache_host ends on quit")

    def start_provider(self, playlist, provider_id, limit):
        log = os.path.join(self.work, provider_id + ".jsonl")
        provider = subprocess.Popen([sys.executable, PROVIDER, "--cache", self.url, "--id", provider_id, "--playlist",
                                     playlist, "--limit", str(limit), "--log", log, "--exit-with-parent"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.processes.append(provider)
        out = Lines(provider.stdout)
        e2e.wait_until(lambda: "RegisterTrackProvider status 200" in out.copy(), "the provider's registration")
        return Provider(provider, out, log)

    def cached_uids(self):
        result = subprocess.run(["sqlite3", os.path.join(self.cache, "velmora_cloudcache.db"),
                                 "SELECT uid FROM tracks ORDER BY uid"], capture_output=True, text=True,
                                timeout=e2e.scaled(30))
        e2e.check(result.returncode == 0, "sqlite3: " + result.stderr)
        return result.stdout.split()

    def cache_url(self, track):
        """GetTrack's CacheUrl of a cached track (CacheOnly), or None."""
        result = subprocess.run([sys.executable, UPNP_CLIENT, "call", self.url, "GetTrack", "AdapterID=e2e",
                                 "CacheOnly=1", "CacheUID=" + track], capture_output=True, text=True,
                                timeout=e2e.scaled(60))
        for line in result.stdout.splitlines():
            if line.startswith("CacheUrl "):
                return line[len("CacheUrl "):].strip()
        return None

    def read_back(self, track):
        url = self.cache_url(track)
        e2e.check(url, "GetTrack gives a cache URL for " + track)
        body = subprocess.run(["curl", "-s", "-f", url], capture_output=True, timeout=e2e.scaled(60)).stdout
        e2e.check(body == self.files[track], "%s reads back as the origin's file (%d of %d bytes)" %
                  (track, len(body), len(self.files[track])))

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.kill()
                p.wait()


class Provider:
    def __init__(self, process, out, log):
        self.process, self.out, self.log = process, out, log

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def requests(self):
        return e2e.json_lines(self.log)

    def cached_events(self):
        """Tracks of OnTrackEvent code 3 in arrival order, a repeat in a row
        told once (the storage's completion, then the walk past it)."""
        out = []
        for r in self.requests():
            values = r.get("values", {})
            if r.get("action") == "OnTrackEvent" and values.get("Code") == "3":
                if not out or out[-1] != values.get("TrackID"):
                    out.append(values.get("TrackID"))
        return out

    def asked_after(self):
        return [r["values"].get("TrackID") for r in self.requests() if r.get("action") == "RequestNextTrack"]

    def quit(self):
        self.command("quit")
        self.process.wait(timeout=e2e.scaled(e2e.WAIT_SECONDS))


def prefetch(s):
    s.make_tracks({"t%d" % i: 150000 + 1000 * i for i in range(1, 7)})
    s.start_origin()
    tracks = ["t%d" % i for i in range(1, 7)]
    playlist = s.playlist("radio", tracks, lifetimes={"t2": 1})
    s.start_host(256)
    radio = s.start_provider(playlist, "radio", 3)
    radio.command("at t1")
    e2e.wait_until(lambda: s.host_log.count("has reached cached tracks limit : 3"), "the walk's end at the limit")
    e2e.check(radio.cached_events() == ["t2", "t3", "t4"], "cached in order: %s" % radio.cached_events())
    e2e.check("t4" not in radio.asked_after(), "nothing asked after t4: %s" % radio.asked_after())
    e2e.check([s.origin_gets(t) for t in tracks] == [0, 1, 1, 1, 0, 0],
              "origin GETs %s" % [s.origin_gets(t) for t in tracks])
    e2e.check(s.cached_uids() == ["t2", "t3", "t4"], "tracks %s" % s.cached_uids())
    for t in ("t2", "t3", "t4"):
        s.read_back(t)
    e2e.check([s.origin_gets(t) for t in tracks] == [0, 1, 1, 1, 0, 0], "reading back asked the origin nothing")
    radio.quit()
    s.quit_host()

    # A new process on the same folder lists and serves them without the origin.
    requests = s.origin_requests()
    s.start_host(256, ["--test-clock"])
    e2e.check(s.cached_uids() == ["t2", "t3", "t4"], "after the restart: %s" % s.cached_uids())
    for t in ("t2", "t3", "t4"):
        s.read_back(t)
    e2e.check(s.origin_requests() == requests, "served after the restart with no origin request")

    # t2 lives one minute, the others ten hours: two minutes on, the purge
    # timer (a period of 60 s) removes t2 alone.
    s.host_command("clock 120", "clock ")
    e2e.wait_until(lambda: s.cached_uids() == ["t3", "t4"], "the purge of t2 (%s)" % s.cached_uids())
    e2e.check(s.cache_url("t2") is None, "t2 is gone from the server")
    s.read_back("t3")
    e2e.check(s.origin_requests() == requests, "the purge asked the origin nothing")
    s.quit_host()


def pause(s):
    s.make_tracks({"t1": 150000, "t2": 150000, "t3": 150000, "t4": 200000, "t5": 150000, "t6": 150000})
    # t4 trickles (5 s), so that its download is still running when paused.
    s.start_origin(["/t4.mp3=slow:40000"])
    tracks = ["t%d" % i for i in range(1, 7)]
    s.start_host(256)
    radio = s.start_provider(s.playlist("radio", tracks), "radio", 3)
    radio.command("at t1")
    e2e.wait_until(lambda: s.origin_gets("t4") == 1 and s.host_log.count("Devctl(40) accepted") == 3,
                   "t4's download under way")
    e2e.check(radio.cached_events() == ["t2", "t3"], "t2 and t3 cached first: %s" % radio.cached_events())
    paused_at = time.monotonic()
    s.host_command("pause 1", "pause ok")
    # Control 42 follows every playback attempt: the download has ended.
    ended = e2e.wait_until(lambda: s.host_log.first_time("Devctl(42) accepted", 3), "the end of t4's download")
    print("pause 1 to the end of the download: %.0f ms" % ((ended - paused_at) * 1000))
    e2e.check(ended - paused_at < 10, "the download ends long before t4 could have been fetched whole")
    e2e.check(s.host_log.count("Devctl(24) accepted") >= 1, "the player was cancelled")
    e2e.wait_until(lambda: s.host_log.count("has been previously cached without success"),
                   "the queue finding t4 uncached")

    # Paused: neither a new download nor a new origin request.
    requests = s.origin_requests()
    time.sleep(1.5)
    e2e.check(s.host_log.count("Download(url:") == 3, "no download while paused")
    e2e.check(s.origin_requests() == requests, "no origin request while paused")

    # Reset "incomplete" through the component: t4 goes, t2 and t3 stay.
    e2e.check(s.cached_uids() == ["t2", "t3", "t4"], "before the reset: %s" % s.cached_uids())
    s.host_command("reset svc alice incomplete", "reset ok")
    e2e.check(s.cached_uids() == ["t2", "t3"], "after the reset: %s" % s.cached_uids())
    s.read_back("t2")
    s.read_back("t3")

    # Resumed, the provider's next report has t4 fetched whole.
    s.host_command("pause 0", "pause ok")
    radio.command("at t1")
    e2e.wait_until(lambda: s.host_log.count("has reached cached tracks limit : 3"), "the walk's end at the limit",
                   seconds=30)
    e2e.check(radio.cached_events()[-1] == "t4", "t4 announced: %s" % radio.cached_events())
    s.read_back("t4")
    e2e.check([s.origin_gets(t) for t in tracks] == [0, 1, 1, 2, 0, 0],
              "origin GETs %s" % [s.origin_gets(t) for t in tracks])
    radio.quit()
    s.quit_host()


def stored_bytes(s, track):
    path = os.path.join(s.cache, "tracks", track, "r_master.data")
    return os.path.getsize(path) if os.path.exists(path) else 0


def origin_closes(s, name):
    """When the origin saw its client stop reading name's body, in order."""
    times = []
    for line in s.origin_out.copy():
        if line.startswith("{"):
            entry = json.loads(line)
            if entry.get("event") == "closed" and entry["path"].split("?")[0] == "/" + name + ".mp3":
                times.append(entry["time"])
    return times


def pause_ends_transfer(s):
    s.make_tracks({"t1": 150000, "t2": 150000, "t3": 2000000})
    # t3's first GET trickles (about 30 s whole), so that it is under way
    # when paused; the resumed one comes at full speed.
    s.start_origin(["/t3.mp3=slow-once:65536"], ["--log-closes"])
    s.start_host(256)
    radio = s.start_provider(s.playlist("radio", ["t1", "t2", "t3"]), "radio", 2)
    radio.command("at t1")
    e2e.wait_until(lambda: stored_bytes(s, "t3") > 0, "t3's first bytes stored")
    s.host_command("pause 1", "pause ok")
    paused_at = time.time()
    closed = e2e.wait_until(lambda: origin_closes(s, "t3"), "the origin's transfer of t3 closed")[0]
    print("pause 1 to the origin's closed transfer: %.0f ms" % ((closed - paused_at) * 1000))
    e2e.check(closed - paused_at < 1.0, "the origin's transfer ends within 1 s of the pause")
    held = stored_bytes(s, "t3")
    gets = s.origin_gets("t3")
    # Paused, the provider's report starts nothing: no download, no fetch.
    radio.command("at t1")
    e2e.wait_until(lambda: any(r.get("action") == "RequestNextTrack" for r in radio.requests()[-2:]) or
                   s.host_log.count("has been previously cached without success"), "the queue's answer")
    s.read_back("t2")
    e2e.check(stored_bytes(s, "t3") == held, "nothing stored while paused (%d, then %d)" % (held, stored_bytes(s, "t3")))
    e2e.check(s.origin_gets("t3") == gets, "no origin request while paused")
    e2e.check(held < len(s.files["t3"]), "t3 was cut short: %d bytes" % held)

    # Resumed, the rest of t3 comes with a range request from where it stopped.
    s.host_command("pause 0", "pause ok")
    radio.command("at t1")
    e2e.wait_until(lambda: "t3" in radio.cached_events(), "t3 announced cached", seconds=60)
    ranges = []
    for line in s.origin_out.copy():
        if line.startswith("{"):
            entry = json.loads(line)
            if entry.get("method") == "GET" and entry["path"] == "/t3.mp3":
                ranges.append(entry["headers"].get("Range", ""))
    e2e.check(len(ranges) >= 2 and ranges[-1].startswith("bytes=") and not ranges[-1].startswith("bytes=0-"),
              "the resumed fetch asks for the rest: %s" % ranges)
    s.read_back("t3")
    radio.quit()
    s.quit_host()


def quota(s):
    # 650 kB tracks under 3 MiB: four fit, five do not.
    size = 650000
    s.make_tracks(dict([("t%d" % i, size) for i in range(1, 7)] + [("u%d" % i, size) for i in range(1, 5)]))
    s.start_origin()
    s.start_host(3)
    # u2 and u3 come first; once their provider is gone no one holds them.
    other = s.start_provider(s.playlist("other", ["u1", "u2", "u3", "u4"]), "other", 2)
    other.command("at u1")
    e2e.wait_until(lambda: s.host_log.count("has reached cached tracks limit : 2"), "u2 and u3 cached")
    e2e.check(s.cached_uids() == ["u2", "u3"], "tracks %s" % s.cached_uids())
    other.command("unregister")
    e2e.wait_until(lambda: s.host_log.count("Removing provider (providerid: other)"), "the removal of other")
    # Access times are in seconds: t2 and the rest come later than u3.
    time.sleep(1.2)
    radio = s.start_provider(s.playlist("radio", ["t%d" % i for i in range(1, 7)]), "radio", 4)
    radio.command("at t1")
    e2e.wait_until(lambda: s.host_log.count("has reached cached tracks limit : 4"), "t2 to t5 cached", seconds=30)
    e2e.check(radio.cached_events() == ["t2", "t3", "t4", "t5"], "cached %s" % radio.cached_events())
    e2e.check(s.cached_uids() == ["t2", "t3", "t4", "t5"], "tracks %s" % s.cached_uids())
    for t in ("t2", "t3", "t4", "t5"):
        s.read_back(t)
    radio.quit()
    s.quit_host()


SCENARIOS = {"prefetch": prefetch, "pause": pause, "pause_ends_transfer": pause_ends_transfer, "quota": quota}


def main():
    host_program, name = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="cloudcache_host_e2e_")
    s = Scenario(host_program, work)
    try:
        SCENARIOS[name](s)
        print("PASS")
        return 0
    except e2e.Failure as failure:
        print("FAIL: %s" % failure)
        for p in s.processes:
            if p.poll() is None:
                p.kill()
        time.sleep(0.2)
        if hasattr(s, "host_log"):
            print("\n".join(s.host_log.copy()[-80:]))
        return 1
    finally:
        s.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
