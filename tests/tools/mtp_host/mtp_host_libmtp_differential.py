#!/usr/bin/env python3
"""mtp_host with libDaxMTP and libmtp's tools (Debian's mtp-tools, through
libfake_usb.so) against one fake MTP device process with the player tree:
mtp-files, mtp-folders and mtp-playlists list the same ids, names, sizes,
parents, storages and playlist tracks as `mtp_host ls -R`, and mtp-getfile's
bytes equal those of `get` for every file."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
from headunit_e2e import scaled  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..", "..")
FAKE = os.path.join(SOURCE, "tools", "fake_mtp_device", "fake_mtp_device.py")
TREE = os.path.join(SOURCE, "tests", "src", "DaxMTP", "data", "player.json")
ROOT_HANDLE = 0xFFFFFFFF


def url_number(url, key):
    m = re.search(r"[?&]%s=(\d+)" % key, url)
    return int(m.group(1)) if m else None


def host_view(host_binary, plugin, usb, work):
    """ls -R of the device, then every file read with get: objects by id
    (name, type word, size, parent, storage), playlist tracks, bytes."""
    first = subprocess.run([host_binary, "--plugin", plugin, "--usb-dir", usb], input="ls -R mtp://1-2\nquit\n",
                           capture_output=True, text=True, timeout=scaled(120))
    objects, playlists, storages, container = {}, {}, {}, None
    for line in first.stdout.splitlines():
        m = re.match(r"^ls (\S+): (\d+)$", line)
        if m:
            if m.group(2) != "0":
                raise AssertionError("mtp_host could not list %s: %s" % (m.group(1), line))
            container = m.group(1)
            continue
        m = re.match(r"^  ([1-9]\d*) (.+) (file|folder|playlist|zombie) (-?\d+) (-?\d+) (\S+)$", line)
        if not m or container is None:
            continue
        name, word, size, url = m.group(2), m.group(3), int(m.group(4)), m.group(6)
        if container == "mtp://1-2":
            storages[url_number(url, "mtp_storid")] = name
            continue
        handle = url_number(url, "mtp_objid")
        if container.startswith("mtpplaylist://"):
            playlists.setdefault(url_number(container, "mtp_objid"), []).append(handle)
            continue
        parent = url_number(container, "mtp_objid")
        objects[handle] = (name, word, size, 0 if parent == ROOT_HANDLE else parent, url_number(url, "mtp_storid"),
                           url)
    if "ls -R mtp://1-2: done" not in first.stdout or not objects:
        raise AssertionError("mtp_host ls -R did not finish: %s %s" % (first.stdout[-2000:], first.stderr[-2000:]))
    script = "".join("get %s %s/host%d\n" % (objects[h][5], work, h) for h in read_sample(objects)) + "quit\n"
    second = subprocess.run([host_binary, "--plugin", plugin, "--usb-dir", usb], input=script, capture_output=True,
                            text=True, timeout=scaled(120))
    got = re.findall(r"^get \S+: (\d+), (\d+) bytes", second.stdout, re.M)
    if len(got) != len(read_sample(objects)) or any(e != "0" for e, _ in got):
        raise AssertionError("mtp_host get: %s" % second.stdout[-2000:])
    return objects, playlists, storages


def read_sample(objects):
    """The files read both ways: every one outside the 100-track album and
    its first three (each mtp-getfile connects anew)."""
    files = sorted(h for h, o in objects.items() if o[1] == "file")
    album = [h for h in files if objects[h][0].startswith("track")]
    return [h for h in files if h not in album[3:]]


def run_tool(args, env):
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=scaled(120))
    if r.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (args[0], r.returncode, (r.stdout + r.stderr)[-2000:]))
    return r.stdout


def libmtp_view(env):
    files = {int(i): (n, int(s), int(p), int(st, 16)) for i, n, s, p, st in re.findall(
        r"File ID: (\d+)\n\s+Filename: (.*)\n\s+File size (\d+) .*\n\s+Parent ID: (\d+)\n\s+Storage ID: 0x([0-9A-Fa-f]+)",
        run_tool(["mtp-files"], env))}
    folders, storage, stack = {}, None, []
    for line in run_tool(["mtp-folders"], env).splitlines():
        m = re.match(r"^Storage: (.*)$", line)
        if m:
            storage, stack = m.group(1), []
            continue
        m = re.match(r"^(\d+)\t( *)(.*)$", line)
        if m and storage is not None:
            depth = len(m.group(2)) // 2
            del stack[depth:]
            folders[int(m.group(1))] = (m.group(3), stack[-1] if stack else 0, storage)
            stack.append(int(m.group(1)))
    playlists = {}
    for block in run_tool(["mtp-playlists"], env).split("Playlist ID: ")[1:]:
        pid = int(block.split("\n", 1)[0])
        playlists[pid] = [int(t) for t in re.findall(r"^\s+(\d+): ", block, re.M)]
    return files, folders, playlists


def main(host_binary, plugin, shim):
    work = tempfile.mkdtemp(prefix="mtp_host_libmtp_")
    usb = os.path.join(work, "usb")
    fake = subprocess.Popen([sys.executable, FAKE, "--usb-dir", usb, "--port", "1-2", "--tree", TREE],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    failures = []
    try:
        for _ in range(3000):
            if os.path.exists(os.path.join(usb, "1-2")) or fake.poll() is not None:
                break
            time.sleep(0.01)
        objects, host_playlists, storages = host_view(host_binary, plugin, usb, work)
        env = dict(os.environ, FAKE_USB_DIR=usb, LD_PRELOAD=shim)
        files, folders, playlists = libmtp_view(env)

        host_files = {h: (o[0], o[2], o[3], o[4]) for h, o in objects.items() if o[1] == "file"}
        lib_files = {h: f for h, f in files.items() if h not in playlists}
        if host_files != lib_files:
            failures.append("files differ:\n  mtp_host %s\n  mtp-files %s" % (
                sorted(set(host_files.items()) ^ set(lib_files.items()))[:10], len(lib_files)))
        host_folders = {h: (o[0], o[3], storages.get(o[4])) for h, o in objects.items() if o[1] == "folder"}
        lib_folders = folders
        if host_folders != lib_folders:
            failures.append("folders differ: mtp_host %s, mtp-folders %s" % (host_folders, lib_folders))
        for h, o in objects.items():
            if o[1] == "playlist":
                name, _, parent, storage = files.get(h, (None, 0, None, None))
                if (name, parent, storage) != (o[0], o[3], o[4]):
                    failures.append("playlist %d: mtp_host %s, mtp-files %s" % (h, o[:5], files.get(h)))
        host_lists = {h: host_playlists.get(h, []) for h, o in objects.items() if o[1] == "playlist"}
        if host_lists != playlists or not playlists:
            failures.append("playlist tracks differ: mtp_host %s, mtp-playlists %s" % (host_lists, playlists))
        for h in read_sample(objects):
            out = os.path.join(work, "lib%d" % h)
            run_tool(["mtp-getfile", str(h), out], env)
            with open(out, "rb") as a, open(os.path.join(work, "host%d" % h), "rb") as b:
                if a.read() != b.read():
                    failures.append("object %d (%s): mtp-getfile and get differ" % (h, host_files[h][0]))
        print("compared %d files (%d read), %d folders, %d playlists" % (
            len(host_files), len(read_sample(objects)), len(host_folders), len(playlists)))
    finally:
        try:
            fake.stdin.write("quit\n")
            fake.stdin.close()
            fake.wait(timeout=scaled(20))
        except Exception:
            fake.kill()
            fake.wait()
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
