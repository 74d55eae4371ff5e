#!/usr/bin/python3
"""The media peer's audio-management client (audio_mgmt_try) against the
simulated audio management (headunit_sim), both with their defaults: port
49253 and the default element paths (then the client with its source in
another list, which the simulator serves on that port too). What the client does is checked where a
neighbour sees it: in the simulator's request log and in the client's lines.
Run by CTest in private namespaces (tools/testing/in_namespace.sh)."""

import json
import os
import queue
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "support", "python"))
import headunit_e2e as e2e  # noqa: E402
from headunit_e2e import check, wait_until  # noqa: E402

TRY, SIM = sys.argv[1], sys.argv[2]
WORK = "/tmp/audio_mgmt_try_e2e"
PORT = e2e.AUDIO_MGMT_PORT
SOURCE, CONNECTION, USER_MUTE = e2e.AUDIO_MGMT_SOURCE, e2e.AUDIO_MGMT_CONNECTION, e2e.AUDIO_MGMT_USER_MUTE


class Client:
    """audio_mgmt_try with its output lines collected as they come."""

    def __init__(self, **settings):
        env = {k: v for k, v in os.environ.items() if not k.startswith("AUDIO_MGMT_")}
        env.update(settings)
        self.process = subprocess.Popen([TRY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(os.path.join(WORK, "audio_mgmt_try.log"), "w"),
                                        text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def next_line(self, what):
        try:
            line = self.lines.get(timeout=e2e.scaled(e2e.WAIT_SECONDS))
        except queue.Empty:
            raise e2e.Failure("no line from audio_mgmt_try: " + what)
        self.seen.append(line)
        return line

    def until(self, wanted, what):
        """The lines up to and including the first one equal to `wanted`."""
        got = []
        while True:
            line = self.next_line(what)
            got.append(line)
            if line == wanted:
                return got

    def callables(self, lines):
        return [(l["callable"], l["value"]) for l in lines if "callable" in l]

    def status(self):
        self.send("status")
        while True:
            line = self.next_line("status")
            if "audioStatus" in line:
                return line
            check("callable" not in line, "unexpected callable call: %r" % line)

    def pending(self):
        """The lines that came without being asked for."""
        got = []
        while not self.lines.empty():
            got.append(self.lines.get())
        return got


def body(word_key, word, pid):
    return '{"%s": "%s", "postIdentifier":"zolb%d"}' % (word_key, word, pid)


def posts(sim, since):
    return [(r["uri"], r["body"], r.get("contentType"), r["status"])
            for r in sim.requests()[since:] if r["method"] == "POST"]


def untagged(events):
    """The events without their tag, leaving out audio_mgmt_try's own probe
    of the source list (it waits for the first data with it)."""
    return [e.split("#")[0] for e in events if "?$fields=id" not in e]


def probes(sim):
    """audio_mgmt_try's own subscriptions, without their tag."""
    return [e.split("#")[0] for e in sim.subscriptions(PORT) if "?$fields=id" in e]


def config_with_the_source_elsewhere():
    """headunit_sim's default configuration with a list AudioInformation/
    entertainmentSources holding a source "peer" on the audio management's
    port as well."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "sim_services",
                           "headunit_sim.json")) as f:
        config = json.load(f)
    server = [s for s in config["servers"] if s["port"] == PORT][0]
    server["services"].append({"name": "AudioInformation", "resources": [
        {"name": "entertainmentSources", "elements": [{"id": "peer", "playStatus": "idle", "audioStatus": "muted"}]}]})
    return json.dumps(config)


def scenario():
    os.makedirs(WORK, exist_ok=True)
    sim = e2e.Simulator(SIM, WORK + "/requests.jsonl", stderr_path=WORK + "/headunit_sim.log")
    client = Client()
    try:
        run(sim, client)
        # With the source elsewhere, the tool's subscription follows it. The
        # simulator then serves that list on the port too: otherwise the
        # probe's first data never comes and every run sits out the tool's
        # 10 s bound before its first line.
        sim.stop()
        sim = e2e.Simulator(SIM, WORK + "/requests-elsewhere.jsonl", stderr_path=WORK + "/headunit_sim-elsewhere.log",
                            config=config_with_the_source_elsewhere())
        before = len(probes(sim))
        client = Client(AUDIO_MGMT_SOURCES_URL="/AudioInformation/entertainmentSources/peer")
        check(client.next_line("init") == {"init": 0}, "init: %r" % client.seen)
        check(probes(sim)[before:] == ["/AudioInformation/entertainmentSources?$fields=id"],
              "the tool's subscription with the source elsewhere: %r" % sim.subscriptions(PORT))
        client.send("quit")
        check(client.process.wait(timeout=e2e.scaled(e2e.WAIT_SECONDS)) == 0, "audio_mgmt_try did not end")
    finally:
        if client.process.poll() is None:
            client.process.kill()
        sim.stop()


def run(sim, client):
    pid = client.process.pid
    check(client.next_line("init") == {"init": 0}, "init: %r" % client.seen)
    check(untagged(sim.subscriptions(PORT)) == [SOURCE, CONNECTION, USER_MUTE],
          "subscriptions: %r" % sim.subscriptions(PORT))
    check(probes(sim) == ["/api/v1/audiomanagement/sources?$fields=id"],
          "the tool's own subscription: %r" % sim.subscriptions(PORT))

    # Granted: idle/muted and stopped ask for the connection; the audio
    # management makes the source ready to fade; the client plays.
    start = len(sim.requests())
    client.send("activate")
    client.until({"activate": "done"}, "activate")
    granted = client.until({"callable": "response", "value": True}, "the grant")
    wait_until(lambda: client.status()["audioStatus"] == 3, "the source faded in")
    check(posts(sim, start) == [
        (CONNECTION, body("status", "started", pid), "application/json", 200),
        (SOURCE, body("playStatus", "playing", pid), "application/json", 200)],
        "posts of the grant: %r" % posts(sim, start))
    check(client.callables(granted) == [("response", True)], "callables: %r" % granted)
    state = client.status()
    check(state["playStatus"] == 2 and state["connectionStatus"] == 1, "status: %r" % state)
    check(client.callables(client.pending()) == [], "nothing more after the fade-in")

    # The audio management pauses the browser.
    start = len(sim.requests())
    e2e.request("POST", PORT, CONNECTION, {"status": "paused"})
    paused = client.until({"callable": "action", "value": "paused"}, "the pause")
    check(client.callables(paused) == [("action", "paused")], "pause: %r" % paused)
    wait_until(lambda: client.status()["pausedByAudioMGMT"], "the pause flag")
    wait_until(lambda: e2e.data(PORT, SOURCE)["audioStatus"] == "muted", "the source muted")
    check([p[:2] for p in posts(sim, start)] == [(CONNECTION, '{"status": "paused"}'),
                                                 (SOURCE, body("playStatus", "idle", pid))],
          "posts of the pause: %r" % posts(sim, start))

    # ... and lets it go on.
    start = len(sim.requests())
    e2e.request("POST", PORT, SOURCE, {"audioStatus": "readyToFade", "playStatus": "idle"})
    resumed = client.until({"callable": "action", "value": "js_started"}, "the resumption")
    check(client.callables(resumed) == [("action", "js_started")], "resumption: %r" % resumed)
    wait_until(lambda: client.status()["audioStatus"] == 3, "faded in again")
    check([p[:2] for p in posts(sim, start)][1:] == [(SOURCE, body("playStatus", "playing", pid))],
          "posts of the resumption: %r" % posts(sim, start))
    check(not client.status()["pausedByAudioMGMT"], "the pause is over")

    # The audio management stops the browser.
    e2e.request("POST", PORT, CONNECTION, {"status": "stopped"})
    stopped = client.until({"callable": "action", "value": "stoped"}, "the stop")
    check(client.callables(stopped) == [("action", "stoped")], "stop: %r" % stopped)
    wait_until(lambda: e2e.data(PORT, SOURCE)["audioStatus"] == "muted", "the source muted")
    wait_until(lambda: client.status()["audioStatus"] == 1, "the client saw it muted")

    # Refused: the connection post answered 503; the source stays as it was.
    client.send("deactivate")
    client.until({"post-source": 0}, "deactivate")
    wait_until(lambda: client.status()["audioStatus"] == 1, "muted")
    # The publication of the deactivation's idle state may reach the client
    # only once the activation has opened its gate; muted and idle, it then
    # asks for the connection as well. Both askings are refused.
    sim.order_failure(PORT, "POST", CONNECTION, status=503, count=2)
    before = e2e.data(PORT, SOURCE)
    start = len(sim.requests())
    client.send("activate")
    refused = client.until({"activate": "done"}, "activate with the refusal")
    refused_posts = [r for r in sim.requests()[start:] if r["method"] == "POST"]
    # The second asking may come after the activation's answer: its refusal
    # then follows that line.
    while len(client.callables(refused)) < len(refused_posts):
        refused += client.until({"callable": "response", "value": False}, "the second refusal")
    sim.clear_failures(PORT)
    check(client.callables(refused) == [("response", False)] * len(refused_posts), "refusal: %r" % refused)
    check([(r["uri"], r["body"], r["status"], r.get("injected")) for r in refused_posts] in
          ([(CONNECTION, body("status", "started", pid), 503, "answer")] * n for n in (1, 2)),
          "posts of the refusal: %r" % refused_posts)
    after = e2e.data(PORT, SOURCE)
    check((after["playStatus"], after["audioStatus"]) == (before["playStatus"], before["audioStatus"])
          == ("idle", "muted"), "the source changed: %r -> %r" % (before, after))

    client.send("quit")
    check(client.process.wait(timeout=e2e.scaled(e2e.WAIT_SECONDS)) == 0, "audio_mgmt_try did not end cleanly")
    check(untagged(sim.subscriptions(PORT, "UNSUBSCRIBE")) == [SOURCE, CONNECTION, USER_MUTE],
          "unsubscriptions: %r" % sim.subscriptions(PORT, "UNSUBSCRIBE"))


if __name__ == "__main__":
    try:
        scenario()
    except e2e.Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        e2e.print_log_tails(WORK, 30000)
        sys.exit(1)
    print("audio_mgmt_try_e2e: passed")
