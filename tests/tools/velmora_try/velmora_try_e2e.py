"""velmora_try end to end: probing and playing the media that Debian's
ffmpeg made, from files, from a local HTTP server that answers Range
requests, from a local TLS server with a self-signed certificate, and
through a local logging HTTP proxy; the WAV dump's length and the ILM scene.

Runs inside tools/testing/in_namespace.sh (own network and /tmp)."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["HEADUNIT_SOURCE_DIR"], "tests", "support", "python"))
from headunit_e2e import (Failure, ProxyHandler, RangeHandler, Server, check,  # noqa: E402
                          duration_ms, has_video, scaled, serve, serve_tls, tls_through_proxy_env)

BUILD = os.environ["HEADUNIT_BUILD_DIR"]
TRY = os.path.join(BUILD, "tools", "velmora_try", "velmora_try")
MEDIA = os.path.join(BUILD, "tests", "platform", "daxsdk", "media")
HTTP_PORT, HTTPS_PORT, PROXY_PORT = 8000, 8443, 3128


# --- velmora_try -------------------------------------------------------------

def run(*args, env=None, timeout=60):
    merged = dict(os.environ, **(env or {}))
    done = subprocess.run([TRY, *args], capture_output=True, text=True, timeout=scaled(timeout), env=merged)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    if not lines:
        print("velmora_try %s printed nothing (exit %d): %s" % (" ".join(args), done.returncode,
                                                             done.stderr[-2000:]), file=sys.stderr)
    return done.returncode, lines


def probe(url, *options, env=None):
    code, lines = run("probe", url, *options, env=env)
    check(len(lines) == 1, "probe prints one line: %r" % lines)
    line = lines[0]
    check(line["url"] == url, "probe names its URL: %r" % line)
    check((code == 0) == (line["result"] == 0), "exit status follows the result: %r" % line)
    return line


def play(url, *options, env=None):
    code, events = run("play", url, *options, env=env)
    check(events, "play printed events")
    check(events[0]["name"] == "VELMORA_EC_OPEN", "OPEN first: %r" % events[0])
    return code, events


def main():
    folder = "/tmp/velmora_try_e2e"
    RangeHandler.folder = MEDIA
    os.makedirs(folder, exist_ok=True)
    files = {name: os.path.join(MEDIA, name)
             for name in ("clip.mp4", "clip.webm", "tone.mp3", "tone.wav")}

    # Files: duration and video as ffprobe sees them.
    for name, path in files.items():
        line = probe(path)
        check(line["result"] == 0, "probe %s: %r" % (name, line))
        check(line["duration_ms"] == duration_ms(path), "duration of %s: %r" % (name, line))
        check(line["has_video"] == has_video(path), "video of %s: %r" % (name, line))
    check(probe("pipe:0")["result"] != 0, "pipe: is refused")

    # HTTP with Range requests.
    serve(Server(("127.0.0.1", HTTP_PORT), RangeHandler))
    for name in ("clip.mp4", "tone.mp3"):
        url = "http://127.0.0.1:%d/%s" % (HTTP_PORT, name)
        line = probe(url)
        check(line["result"] == 0 and line["duration_ms"] == duration_ms(files[name]),
              "probe over HTTP %s: %r" % (name, line))
        check(line["has_video"] == has_video(files[name]), "video over HTTP: %r" % line)

    # HTTPS: verified against the CA file; without it the self-signed
    # certificate is refused.
    cert = serve_tls(HTTPS_PORT, folder)
    https_url = "https://127.0.0.1:%d/clip.mp4" % HTTPS_PORT
    line = probe(https_url, "--ca=" + cert)
    check(line["result"] == 0 and line["duration_ms"] == duration_ms(files["clip.mp4"]),
          "https probe with the CA: %r" % line)
    line = probe(https_url)
    check(line["result"] != 0, "https probe without the CA fails: %r" % line)

    # Played to the end at two rates: FINISHED last, after duration / rate.
    for rate in (1.0, 2.0):
        code, events = play(files["clip.mp4"], "--rate=%g" % rate, "--app-id=3")
        check(code == 0, "play ends 0 at FINISHED (rate %g)" % rate)
        check(events[-1]["name"] == "VELMORA_EC_FINISHED", "FINISHED last: %r" % events[-1])
        cue = next(e for e in events if e["name"] == "VELMORA_EC_CUE")
        took = events[-1]["t_ms"] - cue["t_ms"]
        expected = duration_ms(files["clip.mp4"]) / rate
        check(abs(took - expected) <= expected * 0.1,
              "rate %g: finished after %d ms, expected %d" % (rate, took, expected))
    code, events = play("/tmp/velmora_try_e2e/missing.mp4")
    check(code == 1 and events[0]["words"][0] != 0, "a failed open ends 1: %r" % events)

    # The WAV dump is as long as the media time played, also after a seek.
    dumps = os.path.join(folder, "dumps")
    os.makedirs(dumps, exist_ok=True)
    total = duration_ms(files["tone.mp3"])
    for index, (options, played) in enumerate(((("--rate=2",), total),
                                               (("--rate=2", "--seek=1500"), total - 1500))):
        code, events = play(files["tone.mp3"], "--app-id=%d" % (50 + index), *options,
                            env={"VELMORA_OPTION_FILE_DUMP_FOLDER": dumps})
        check(code == 0, "dumped play ends 0")
        dump = [f for f in os.listdir(dumps) if f.startswith("app%d-" % (50 + index))]
        check(len(dump) == 1, "one dump per opened item: %r" % os.listdir(dumps))
        dumped = duration_ms(os.path.join(dumps, dump[0]))
        check(abs(dumped - played) <= 50, "dump %d ms, played %d ms (%r)" % (dumped, played, options))

    # Through the proxy with --proxy, directly without.
    serve(Server(("127.0.0.1", PROXY_PORT), ProxyHandler))
    proxy = "--proxy=http://127.0.0.1:%d" % PROXY_PORT
    http_url = "http://127.0.0.1:%d/tone.wav" % HTTP_PORT
    RangeHandler.requests.clear()
    check(probe(http_url)["result"] == 0, "direct probe")
    code, _ = play(http_url, "--rate=4")
    check(code == 0, "direct play")
    check(not ProxyHandler.requests, "nothing through the proxy without --proxy")
    check(RangeHandler.requests, "the server saw the direct requests")
    check(probe(http_url, proxy)["result"] == 0, "probe through the proxy")
    check(any("/tone.wav" in r for r in ProxyHandler.requests), "probe went through the proxy")
    ProxyHandler.requests.clear()
    code, _ = play(http_url, "--rate=4", proxy)
    check(code == 0, "play through the proxy")
    check(any("/tone.wav" in r for r in ProxyHandler.requests), "play went through the proxy")
    ProxyHandler.requests.clear()
    check(probe(https_url, proxy, "--ca=" + cert,
                env=tls_through_proxy_env(folder))["result"] == 0,
          "https through the proxy")
    check(any(r.startswith("CONNECT 127.0.0.1:%d" % HTTPS_PORT) for r in ProxyHandler.requests),
          "https tunnelled through the proxy: %r" % ProxyHandler.requests)

    # Video placed under the browser's surface: the parent's top is
    # subtracted.
    scene = os.path.join(folder, "scene.json")
    code, events = play(files["clip.mp4"], "--rate=4", "--ivi-app-id=102",
                        "--parent=3:100,50,800,480", "--bounds=10,20,640,360",
                        env={"ILM_SCENE_FILE": scene})
    check(code == 0, "ivi play ends 0")
    check(any(e["name"] == "VELMORA_EC_VIDEO_STATUS" and e["words"][1:] == [320, 240]
              for e in events), "video status with the size: %r" % events)
    with open(scene) as f:
        surfaces = {s["id"]: s for s in json.load(f)["surfaces"]}
    check(surfaces[102]["destination"] == {"x": 110, "y": -30, "width": 640, "height": 360},
          "video placement: %r" % surfaces)
    check(surfaces[102]["source"] == {"width": 320, "height": 240}, "source size: %r" % surfaces)
    check(surfaces[3]["destination"]["x"] == 100, "the parent stays: %r" % surfaces)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        sys.exit(1)
    print("velmora_try end to end: all checks held")
