"""media_host end to end: librodan_peer loaded the way the web engine loads
it, against headunit_sim's audio management as a process, media that
Debian's ffmpeg made served by a local HTTP server, a local logging proxy
and a TLS server; what the host's listeners and callables see, what the
audio management receives, the ILM scene and the WAV dump.

Runs inside tools/testing/in_namespace.sh (own network and /tmp), one
scenario per test:
    media_host_e2e.py --media-host <exe> --headunit-sim <exe> <scenario>"""

import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
import headunit_e2e  # noqa: E402
from headunit_e2e import (AUDIO_MGMT_CONNECTION, AUDIO_MGMT_PORT, AUDIO_MGMT_SOURCE,  # noqa: E402
                          Failure, MediaHost, ProxyHandler, RangeHandler, Server, Simulator,
                          check, duration_ms, has_video, serve, serve_tls,
                          tls_through_proxy_env, video_size)

BUILD = os.environ["HEADUNIT_BUILD_DIR"]
MEDIA = os.path.join(BUILD, "tests", "platform", "daxsdk", "media")
WORK = "/tmp/media_host_e2e"
HTTP_PORT, HTTPS_PORT, PROXY_PORT = 8000, 8443, 3128
# A listener or host call that the peer makes on a timer comes within this
# much of its due time on a loaded machine.
LATE_MS = 1500


def url(name, host="127.0.0.1"):
    return "http://%s:%d/%s" % (host, HTTP_PORT, name)


def media(name):
    return os.path.join(MEDIA, name)


def start(args):
    """headunit_sim and the media server; answers the sim."""
    RangeHandler.folder = MEDIA
    serve(Server(("127.0.0.1", HTTP_PORT), RangeHandler))
    return Simulator(args.headunit_sim, os.path.join(WORK, "requests.jsonl"),
                     os.path.join(WORK, "headunit_sim.log"))


def host(args, *options, env=None, log_name="media_host.log", wait_ready=True):
    return MediaHost(args.media_host, list(options), WORK, log_name, env, wait_ready=wait_ready)


def curl_post(path, body):
    """A POST to the audio management with Debian's curl, as a user would."""
    done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                           "-H", "Content-Type: application/json", "-d", json.dumps(body),
                           "http://localhost:%d%s" % (AUDIO_MGMT_PORT, path)],
                          capture_output=True, text=True, timeout=headunit_e2e.scaled(20))
    check(done.stdout == "200", "curl POST %s %r answered %r" % (path, body, done.stdout))


def posted(sim, path, field, value):
    """How many POSTs to `path` carried `field` = `value`."""
    count = 0
    for entry in sim.received(AUDIO_MGMT_PORT, "POST", path, exact=True):
        try:
            body = json.loads(entry["body"])
        except ValueError:
            continue
        count += body.get(field) == value
    return count


def wait_posted(sim, path, field, value, at_least):
    headunit_e2e.wait_until(lambda: posted(sim, path, field, value) >= at_least,
                            "%s %s=%s posted %d times" % (path, field, value, at_least))


def wav_ms(folder):
    """The duration of the one WAV dump in `folder`."""
    dumps = [name for name in os.listdir(folder) if name.endswith(".wav")]
    check(len(dumps) == 1, "one WAV dump: %r" % dumps)
    return duration_ms(os.path.join(folder, dumps[0]))


def playing(media_host, element, position_ms=300):
    """Waits until `element` has played `position_ms`."""
    headunit_e2e.wait_until(lambda: media_host.ask(element)["getCurrentPosition"] >= position_ms,
                            "element %d at %d ms" % (element, position_ms))


# --- scenarios -----------------------------------------------------------------

def scenario_play(args):
    """--play of an MP4 with video under IVI with the audio management."""
    sim = start(args)
    dumps = os.path.join(WORK, "dumps")
    os.makedirs(dumps)
    scene = os.path.join(WORK, "scene.json")
    clip = media("clip.mp4")
    try:
        player = host(args, "--audio-mgmt", "--ivi", "--display=7:100,50,1280,720",
                      "--play", url("clip.mp4"), "--rect=10,20,640,360",
                      env={"VELMORA_OPTION_FILE_DUMP_FOLDER": dumps, "ILM_SCENE_FILE": scene})
        check(player.finish() == 0, "--play ends 0 at the end of the medium")
        probe = player.wait_for(lambda line: "probe" in line, "the probe")
        check(probe == dict(probe, ok=True, duration=duration_ms(clip), width=0, height=0),
              "probe: %r" % probe)
        requested = player.host_call("on_audio_requested", group=1)
        player.host_call("get_display_id", group=1, display=7)
        prepared = player.event(1, "onPrepared", requested["#"])
        width, height = video_size(clip)
        player.event(1, "onVideoSizeChanged", prepared["#"], width=width, height=height)
        player.wait_for(lambda line: line.get("event") == "onBufferingUpdate"
                        and 0 < line["percent"] <= 100, "onBufferingUpdate")
        complete = player.event(1, "onPlaybackComplete", prepared["#"])
        played = complete["t"] - prepared["t"]
        check(duration_ms(clip) * 0.95 <= played <= duration_ms(clip) + LATE_MS,
              "complete %d ms after onPrepared, medium %d ms" % (played, duration_ms(clip)))
        inactivate = player.host_call("on_audio_inactivate", complete["#"], group=1)
        waited = inactivate["t"] - complete["t"]
        check(480 <= waited <= 500 + LATE_MS, "on_audio_inactivate %d ms after the end" % waited)
        check(not player.find(lambda line: line.get("event") == "onError"), "no onError")

        check(posted(sim, AUDIO_MGMT_CONNECTION, "status", "started") == 1, "connection started")
        check(posted(sim, AUDIO_MGMT_SOURCE, "playStatus", "playing") >= 1, "source playing")
        check(posted(sim, AUDIO_MGMT_SOURCE, "playStatus", "idle") == 1,
              "source idle after the inactivation")
        sources = [json.loads(entry["body"])["playStatus"]
                   for entry in sim.received(AUDIO_MGMT_PORT, "POST", AUDIO_MGMT_SOURCE, exact=True)]
        check(sources[-1] == "idle", "idle last: %r" % sources)

        with open(scene) as f:
            surfaces = {s["id"]: s for s in json.load(f)["surfaces"]}
        check(surfaces[102]["destination"] == {"x": 110, "y": -30, "width": 640, "height": 360},
              "video under the browser's surface at 100,50: %r" % surfaces)
        check(surfaces[7]["destination"] == {"x": 100, "y": 50, "width": 1280, "height": 720},
              "the browser's surface: %r" % surfaces)
        check(abs(wav_ms(dumps) - duration_ms(clip)) <= 60, "the WAV dump is as long as the medium")
    finally:
        sim.stop()


def settled_position(player, element, timeout=5.0):
    """The element's position once two reads 200 ms apart agree; a check
    failure if it is still moving after the timeout (times the factor)."""
    deadline = time.monotonic() + headunit_e2e.scaled(timeout)
    last = player.ask(element)["getCurrentPosition"]
    while True:
        time.sleep(0.2)
        now = player.ask(element)["getCurrentPosition"]
        if now == last:
            return now
        check(time.monotonic() < deadline, "still playing at %d ms after the pause" % now)
        last = now


def scenario_paused(args):
    """Paused and resumed by the audio management with curl; a grant after
    --grant-delay."""
    sim = start(args)
    dumps = os.path.join(WORK, "dumps")
    os.makedirs(dumps)
    tone = media("tone.mp3")
    player = host(args, "--audio-mgmt", "--grant-delay=300",
                  env={"VELMORA_OPTION_FILE_DUMP_FOLDER": dumps})
    try:
        player.send("create 1", "source 1 " + url("tone.mp3"), "prepare 1")
        requested = player.host_call("on_audio_requested", group=1)
        granted = player.wait_for(lambda line: line.get("answer") == "ResponseActivateAudio",
                                  "the grant")
        check(granted["t"] - requested["t"] >= 290, "granted after --grant-delay: %r" % granted)
        prepared = player.event(1, "onPrepared")
        playing(player, 1, 600)

        mark = player.lines[-1]["#"]
        idle_before = posted(sim, AUDIO_MGMT_SOURCE, "playStatus", "idle")
        curl_post(AUDIO_MGMT_CONNECTION, {"status": "paused"})
        paused = player.host_call("on_javascript_audio_requested", mark, group=1, type=5)
        wait_posted(sim, AUDIO_MGMT_SOURCE, "playStatus", "idle", idle_before + 1)
        # The idle post may reach the simulated service before the engine's
        # thread has stopped the output (slow under the sanitizers): the
        # position counts from where it stands still.
        position = settled_position(player, 1)
        check(not player.ask(1)["isPlaying"], "a paused element is not playing")
        # The pause lasts a second, which must not be played.
        time.sleep(1.0)
        check(player.ask(1)["getCurrentPosition"] == position, "paused at %d ms" % position)

        mark = player.lines[-1]["#"]
        playing_before = posted(sim, AUDIO_MGMT_SOURCE, "playStatus", "playing")
        curl_post(AUDIO_MGMT_SOURCE, {"audioStatus": "readyToFade", "playStatus": "idle"})
        resumed = player.host_call("on_javascript_audio_requested", mark, group=1, type=4)
        wait_posted(sim, AUDIO_MGMT_SOURCE, "playStatus", "playing", playing_before + 1)
        complete = player.event(1, "onPlaybackComplete", resumed["#"])
        pause_ms = resumed["t"] - paused["t"]
        played = complete["t"] - prepared["t"] - pause_ms
        check(duration_ms(tone) * 0.9 <= played <= duration_ms(tone) + LATE_MS,
              "complete later by the pause: %d ms played, pause %d ms" % (played, pause_ms))
        check(player.finish() == 0, "quit ends 0")
        check(abs(wav_ms(dumps) - duration_ms(tone)) <= 60, "the WAV dump is as long as the medium")
    finally:
        player.kill()
        sim.stop()


def scenario_refused(args):
    """Stopped by the audio management; refused by the host; a 503 to the
    connection post."""
    sim = start(args)
    try:
        player = host(args, "--audio-mgmt", log_name="stopped.log")
        player.send("create 1", "source 1 " + url("tone.wav"), "prepare 1")
        player.event(1, "onPrepared")
        playing(player, 1)
        mark = player.lines[-1]["#"]
        curl_post(AUDIO_MGMT_CONNECTION, {"status": "stopped"})
        player.host_call("on_javascript_audio_requested", mark, group=1, type=1)
        player.event(1, "onPlaybackStateChanged", mark)
        check(player.finish() == 0, "quit ends 0")

        for name, options in (("reject", ["--grant=reject"]), ("503", [])):
            if name == "503":
                sim.order_failure(AUDIO_MGMT_PORT, "POST", AUDIO_MGMT_CONNECTION, status=503)
            player = host(args, "--audio-mgmt", "--play", url("tone.wav"), *options,
                          log_name=name + ".log")
            check(player.finish() == 1, "%s: --play ends 1 after onError" % name)
            error = player.event(1, "onError", what=1)
            player.event(1, "onPlaybackStateChanged", error["#"])
            check(not player.find(lambda line: line.get("event") == "onPrepared"),
                  "%s: nothing opened" % name)
            check("failed to play (onError)" in player.log(), "%s: says why" % name)
            if name == "503":
                check("AudioMGMT Connection error" in player.log(), "the connection error logged")
            else:
                player.wait_for(lambda line: line.get("answer") == "ResponseAudioRejected",
                                "the refusal")
    finally:
        sim.stop()


def scenario_eviction(args):
    """Seven elements: the seventh evicts the oldest, whose later calls get
    the defaults and leave the seventh playing to its end."""
    sim = start(args)
    player = host(args, "--audio-mgmt")
    try:
        player.send("create 1", "source 1 " + url("tone.wav"), "prepare 1")
        player.event(1, "onPrepared")
        playing(player, 1)
        player.send(*["create %d 2" % n for n in range(2, 7)])
        mark = player.lines[-1]["#"]
        player.send("create 7 3")
        evicted = player.event(1, "onError", mark, what=1)
        player.send("source 7 " + url("tone.mp3"), "prepare 7")
        player.host_call("on_audio_requested", evicted["#"], group=3)
        player.event(7, "onPrepared")
        playing(player, 7)
        player.send("pause 1", "seek 1 0", "release 1")
        defaults = {"isPlaying": False, "hasVideo": False, "hasAudio": False,
                    "getVideoWidth": 1280, "getVideoHeight": 720, "getCurrentPosition": 0,
                    "getDuration": 0, "canPause": False, "canSeekForward": False,
                    "canSeekBackward": False}
        check(player.ask(1) == defaults, "the evicted element gets the defaults")
        check(player.ask(7)["isPlaying"], "element 7 still plays")
        player.event(7, "onPlaybackComplete")
        check(not player.find(lambda line: line.get("element") == 1 and "event" in line,
                              evicted["#"]), "nothing reaches element 1 after its onError")
        check(not player.find(lambda line: line.get("element") in range(2, 7) and "event" in line),
              "nothing reaches elements 2 to 6")
        check("cannot find player, maybe already releaseed" in player.log(), "the miss is logged")
        player.send("delete 1", "delete 7")
        check(player.finish() == 0, "quit ends 0")
    finally:
        player.kill()
        sim.stop()


def scenario_probe(args):
    """Probes against ffprobe; a probe of video under --ivi makes the next
    element a video player, one of audio does not; the capability tables."""
    sim = start(args)
    player = host(args, "--ivi", "--display=9:0,0,800,480")
    try:
        for element, name in enumerate(("clip.mp4", "clip.webm", "tone.mp3", "tone.wav"), 1):
            mark = player.lines[-1]["#"]
            player.send("probe " + url(name))
            answer = player.wait_for(lambda line: line.get("probe") == url(name), name, mark)
            check(answer == dict(answer, ok=True, duration=duration_ms(media(name)),
                                 width=0, height=0), "probe of %s: %r" % (name, answer))
            player.send("create %d" % element)
            player.ask(element)
            asked = player.lines[-1]
            display = player.find(lambda line: line.get("host") == "get_display_id",
                                  answer["#"])
            display = [line for line in display if line["#"] < asked["#"]]
            if has_video(media(name)):
                check([(d["group"], d["display"]) for d in display] == [(1, 9)],
                      "%s: a video player for the display: %r" % (name, display))
            else:
                check(not display, "%s: an audio player: %r" % (name, display))
        mark = player.lines[-1]["#"]
        player.send("probe " + url("missing.mp4"))
        answer = player.wait_for(lambda line: "probe" in line, "probe of a missing file", mark)
        check(answer["ok"] is False and answer["duration"] == 0, "missing: %r" % answer)

        queries = (
            ("source video/mp4 avc1 1280 720 30 0 0",
             {"answer": True, "parser": 3, "audio": False, "video": True}),
            ("source audio/webm opus 0 0 0 0 2",
             {"answer": True, "parser": 0, "audio": True, "video": False}),
            ("source video/webm vp9,opus 3840 2160 60 1999999999 10 pq",
             {"answer": True, "parser": 0, "audio": False, "video": True}),
            ("source audio/mpeg - 0 0 0 0 0",
             {"answer": True, "parser": 5, "audio": False, "video": False}),
            ("source video/mp4 avc1 4097 720 0 0 0",
             {"answer": False, "parser": 5, "audio": False, "video": False}),
            ("source video/mp4 avc1 0 0 61 0 0",
             {"answer": False, "parser": 5, "audio": False, "video": False}),
            ("mime application/x-anything", {"answer": True}),
            ("format audio/ogg vorbis", {"answer": True}),
            ("format audio/mp4 mp4a.40.2,ec-3", {"answer": False}),
            ("format video/mp4 avc1", {"answer": False}),
            ("format audio/wav -", {"answer": True}),
            ("encrypted video/mp4 avc1", {"answer": False}),
        )
        for query, expected in queries:
            mark = player.lines[-1]["#"]
            player.send("query " + query)
            answer = player.wait_for(lambda line: "query" in line or "error" in line, query, mark)
            check(answer == dict(expected, query=query.split()[0], **{"#": answer["#"]}),
                  "query %s: %r" % (query, answer))
        check(player.finish() == 0, "quit ends 0")
    finally:
        player.kill()
        sim.stop()


class DripHandler(RangeHandler):
    """Announces a whole medium and sends it one byte every 2 s."""

    def do_GET(self):
        body = open(media("tone.wav"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "audio/wav")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for byte in body:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(2)
        except OSError:
            pass


def scenario_drip(args):
    """A probe of a server that trickles its medium ends with an error
    within the open deadline (shortened here) and 2 s, and the engine's
    thread answers the next command; so does a play of it."""
    sim = start(args)
    drip = serve(Server(("127.0.0.1", HTTP_PORT + 1), DripHandler))
    dripping = "http://127.0.0.1:%d/tone.wav" % (HTTP_PORT + 1)
    deadline_ms = 3000
    player = host(args, env={"DAXSDK_OPEN_DEADLINE_MS": str(deadline_ms)})
    try:
        mark = player.lines[-1]["#"]
        began = time.monotonic()
        player.send("probe " + dripping, "probe " + url("tone.wav"))
        answer = player.wait_for(lambda line: line.get("probe") == dripping, "the dripping probe",
                                 mark)
        took_ms = (time.monotonic() - began) * 1000
        check(answer["ok"] is False, "the dripping probe fails: %r" % answer)
        check(took_ms < deadline_ms + 2000, "the dripping probe ended after %d ms" % took_ms)
        answer = player.wait_for(lambda line: line.get("probe") == url("tone.wav"),
                                 "the next probe", mark)
        check(answer["ok"] is True, "the next probe: %r" % answer)
        check(player.finish() == 0, "quit ends 0")
    finally:
        player.kill()
        drip.shutdown()
        sim.stop()


def scenario_proxy(args):
    """--proxy-server carries the probe and the media requests; a host in
    --proxy-bypass-list goes direct; --ignore-certificate-errors drops the
    proxy, its bypass list and the CA file."""
    sim = start(args)
    serve(Server(("127.0.0.1", PROXY_PORT), ProxyHandler))
    cert = serve_tls(HTTPS_PORT, WORK)
    proxy = "--proxy-server=http://127.0.0.1:%d" % PROXY_PORT
    https = "https://127.0.0.1:%d/tone.wav" % HTTPS_PORT

    def through_proxy(name):
        return [r for r in ProxyHandler.requests if r.endswith("/" + name)]

    try:
        # Through the proxy: the probe, then the play.
        player = host(args, proxy, "--proxy-bypass-list=localhost", "--CURLOPT_CAINFO=" + cert,
                      log_name="proxy.log", env=tls_through_proxy_env(WORK))
        player.send("probe " + url("tone.wav"))
        player.wait_for(lambda line: line.get("probe") and line["ok"], "probe through the proxy")
        check(through_proxy("tone.wav"), "the probe went through the proxy")
        del ProxyHandler.requests[:]
        player.send("create 1", "source 1 " + url("tone.wav"), "prepare 1", "rate 1 4")
        player.event(1, "onPlaybackComplete")
        check(through_proxy("tone.wav"), "the media went through the proxy")
        # A host of the bypass list: direct.
        del ProxyHandler.requests[:]
        del RangeHandler.requests[:]
        player.send("probe " + url("tone.mp3", "localhost"))
        player.wait_for(lambda line: line.get("probe", "").endswith("tone.mp3"), "direct probe")
        player.send("create 2", "source 2 " + url("tone.mp3", "localhost"), "prepare 2",
                    "rate 2 4")
        player.event(2, "onPlaybackComplete")
        check(not through_proxy("tone.mp3"), "bypassed: %r" % ProxyHandler.requests)
        check("/tone.mp3" in RangeHandler.requests, "the server saw the direct requests")
        # HTTPS verified against the CA file, through the proxy's tunnel.
        player.send("probe " + https)
        answer = player.wait_for(lambda line: line.get("probe") == https, "https probe")
        check(answer["ok"], "https with the CA file: %r" % answer)
        check(any(r.startswith("CONNECT 127.0.0.1:%d" % HTTPS_PORT)
                  for r in ProxyHandler.requests), "tunnelled: %r" % ProxyHandler.requests)
        check(player.finish() == 0, "quit ends 0")

        # --ignore-certificate-errors: all three settings dropped.
        del ProxyHandler.requests[:]
        player = host(args, "--ignore-certificate-errors", proxy,
                      "--proxy-bypass-list=localhost", "--CURLOPT_CAINFO=" + cert,
                      log_name="ignore.log")
        player.send("probe " + url("tone.wav"), "probe " + https)
        direct = player.wait_for(lambda line: line.get("probe") == url("tone.wav"), "probe")
        check(direct["ok"], "the direct probe: %r" % direct)
        answer = player.wait_for(lambda line: line.get("probe") == https, "https probe")
        check(not answer["ok"], "no CA file any more: the self-signed server is refused")
        check(not ProxyHandler.requests, "no proxy any more: %r" % ProxyHandler.requests)
        check(player.finish() == 0, "quit ends 0")
    finally:
        sim.stop()


def scenario_failures(args):
    """Clear messages and exit statuses: a missing or foreign peer library,
    a medium that cannot be played, a bad command line, bad commands, and a
    host that never answers until told."""
    sim = start(args)
    not_media = os.path.join(WORK, "notes.mp4")
    with open(not_media, "w") as f:
        f.write("not a medium\n" * 100)
    ilm = os.path.join(BUILD, "platform", "ilm", "libilmCommon.so")
    try:
        for options, code, message in (
                (["--peer=/nonexistent/librodan_peer.so"], 3, "cannot load the media peer"),
                (["--peer=" + ilm], 3, "does not export _ZN4peer5media"),
                (["--play", url("missing.mp4")], 4, "cannot be played: the probe"),
                (["--play", not_media], 4, "cannot be played: the probe"),
                (["--grant=sometimes"], 2, "usage: media_host"),
                (["--display=7:1,2,3"], 2, "usage: media_host"),
                (["--linger=-1"], 2, "usage: media_host")):
            player = host(args, *options, log_name="failure.log", wait_ready=False)
            status = player.finish()
            check(status == code, "%r ends %d, not %d" % (options, code, status))
            check(message in player.log(), "%r says %r: %s" % (options, message, player.log()))

        player = host(args, "--audio-mgmt", "--grant=never", "--no-autoplay")
        bad = ("frobnicate 1", "pause 9", "create x", "create 1 -4", "seek 1 10",
               "query source video/mp4", "grant", "surface 1 1 2 3")
        player.send(*bad)
        errors = [player.wait_for(lambda line: line.get("command") == command, command)
                  for command in bad]
        check(all("error" in line for line in errors), "each bad command answered: %r" % errors)
        player.send("create 1", "source 1 " + url("tone.wav"), "prepare 1")
        requested = player.host_call("on_audio_requested", group=1)
        player.ask(1)
        check(not player.find(lambda line: "answer" in line), "--grant=never does not answer")
        player.send("grant 1")
        prepared = player.event(1, "onPrepared", requested["#"])
        check(not player.find(lambda line: line.get("call") == "start", prepared["#"]),
              "--no-autoplay does not start")
        player.send("start 1")
        player.event(1, "onPlaybackComplete", prepared["#"])
        check(player.finish() == 0, "quit ends 0")
    finally:
        sim.stop()


def scenario_silent_audio_mgmt(args):
    """An audio management that takes every connection and never answers:
    the peer's subscriptions fail within the upgrade's bound, so the host
    becomes ready and quits cleanly."""
    silent = socket.socket()
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind(("127.0.0.1", AUDIO_MGMT_PORT))
    silent.listen(64)  # the kernel completes the connections; nobody reads them
    player = None
    try:
        player = host(args, "--audio-mgmt", log_name="silent.log")
        check(player.finish() == 0, "quit ends 0")
    finally:
        if player is not None:
            player.kill()
        silent.close()


def scenario_slow_host_quit(args):
    """The quit comes while a callable of the host runs on the audio
    management's delivery thread (a slow host: --callable-delay), which
    holds the peer's manager: the manager ends there once the callable
    returns, and the peer's library may be closed only after that."""
    sim = start(args)
    player = host(args, "--audio-mgmt", "--callable-delay=1500", log_name="slow-host.log")
    try:
        player.send("create 1", "source 1 " + url("tone.wav"), "prepare 1")
        player.event(1, "onPrepared")
        mark = player.lines[-1]["#"]
        curl_post(AUDIO_MGMT_CONNECTION, {"status": "paused"})
        player.host_call("on_javascript_audio_requested", mark, group=1, type=5)
        status = player.finish()
        check(status == 0, "quit during a callable ends %r: %s" % (status, player.log()[-3000:]))
        check("stays loaded" not in player.log(), "the manager did not end: %s" % player.log()[-2000:])
    finally:
        player.kill()
        sim.stop()


def scenario_quit_race(args):
    """Quits at once while the audio management's answers to a grant are
    still coming: the peer's last reference may then go on the client's
    delivery thread, and the host closes the peer's library right after
    dropping its own. Many hosts at once, over and over, so that the quit
    meets every step of that answer."""
    sim = start(args)
    rounds, at_once = 6, 4
    try:
        for round_number in range(rounds):
            players = [host(args, "--audio-mgmt", log_name="quit-%d-%d.log" % (round_number, i))
                       for i in range(at_once)]
            for player in players:
                player.send("create 1", "source 1 " + url("tone.wav"), "prepare 1")
            for i, player in enumerate(players):
                player.host_call("on_audio_requested", group=1)
                status = player.finish()
                check(status == 0, "round %d host %d: quit ends %r: %s"
                      % (round_number, i, status, player.log()[-3000:]))
    finally:
        sim.stop()


SCENARIOS = {
    "play": scenario_play,
    "paused": scenario_paused,
    "refused": scenario_refused,
    "eviction": scenario_eviction,
    "probe": scenario_probe,
    "drip": scenario_drip,
    "proxy": scenario_proxy,
    "failures": scenario_failures,
    "silent-audio-mgmt": scenario_silent_audio_mgmt,
    "quit-race": scenario_quit_race,
    "slow-host-quit": scenario_slow_host_quit,
}

if __name__ == "__main__":
    sys.exit(headunit_e2e.scenario_main(SCENARIOS, WORK,
                                        programs=(("media-host", True), ("headunit-sim", True))))
