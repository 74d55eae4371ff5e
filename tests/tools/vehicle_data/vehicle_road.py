"""The vehicle-data road the end-to-end scripts share: tshark on lo,
someipd_posix and vehicle_sim as processes, the probe's JSON lines, what
tshark saw, and the scripts' arguments and files."""

import argparse
import json
import os
import queue
import signal
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support", "python"))
import headunit_e2e  # noqa: E402
from headunit_e2e import check, wait_until  # noqa: E402

# Ports tshark must decode as SOME/IP (it guesses other protocols for them).
SOMEIP_PORTS = (30490, 30501, 30509, 30510)

# Members the wire carries as 32-bit floats.
FLOAT_MEMBERS = {"yawAngle", "speed2D", "altitudeMeanSeaLevel", "value", "accuracyHorizontal"}


def as_sent(member, value):
    """The value the wire carries: 32-bit floats rounded, booleans as is."""
    if member in FLOAT_MEMBERS:
        return struct.unpack(">f", struct.pack(">f", value))[0]
    return value


# A queue of lines per child stream, filled by its reading thread.
_READERS = {}


def read_line(stream, seconds=headunit_e2e.WAIT_SECONDS):
    """The next line of a child's output, or "" when none comes in time (or
    at its end). A thread per stream reads it, so a wait is always bounded."""
    if stream not in _READERS:
        lines = queue.Queue()

        def pump():
            for line in stream:
                lines.put(line)
            lines.put("")

        threading.Thread(target=pump, daemon=True).start()
        _READERS[stream] = lines
    try:
        return _READERS[stream].get(timeout=headunit_e2e.scaled(seconds))
    except queue.Empty:
        return ""


def run_probe_lines(command, wanted):
    """Runs a probe command until it printed `wanted` JSON lines; SIGINT must end it with 0."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    deadline = time.monotonic() + headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS)
    while len(lines) < wanted and time.monotonic() < deadline:
        line = read_line(process.stdout)
        if not line:
            break
        lines.append(json.loads(line))
    process.send_signal(signal.SIGINT)
    process.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
    errors = process.stderr.read()
    check(process.returncode == 0, "%s ended with %s: %s" % (command, process.returncode, errors))
    return lines


def tshark_fields(capture, display_filter, fields):
    command = ["tshark", "-r", capture, "-Y", display_filter, "-T", "fields", "-E", "separator=;", "-E", "aggregator=|"]
    for port in SOMEIP_PORTS:
        command += ["-d", "udp.port==%d,someip" % port]
    for field in fields:
        command += ["-e", field]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return [line.split(";") for line in output.splitlines() if line.strip()]


def start_vehicle(processes, vehicle_sim, scenario, work):
    """Starts vehicle_sim with `scenario` (None: its driving car), appending
    it to `processes`; answers it."""
    vehicle = subprocess.Popen([vehicle_sim] + (["--scenario", scenario] if scenario else []), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=open(os.path.join(work, "vehicle.log"), "a"), text=True)
    processes.append(vehicle)
    check(read_line(vehicle.stdout).startswith("vehicle_sim ready"), "vehicle_sim did not start")
    return vehicle


def start_road(processes, someipd, vehicle_sim, scenario, work, capture=True):
    """Starts tshark on lo (its capture in `work`; not with `capture` false),
    someipd_posix and vehicle_sim with `scenario`, appending each to
    `processes`; answers the vehicle and the capture file."""
    os.makedirs(work, exist_ok=True)
    capture_file = os.path.join(work, "lo.pcapng") if capture else None
    if capture:
        tshark_log = open(os.path.join(work, "tshark.log"), "w+")
        processes.append(subprocess.Popen(["tshark", "-i", "lo", "-w", capture_file, "-f", "udp"],
                                          stdout=subprocess.DEVNULL, stderr=tshark_log))
        # tshark loads every dissector first: slow on a busy machine.
        wait_until(lambda: "Capturing on" in open(tshark_log.name).read(), "tshark to capture", seconds=90)
    daemon = subprocess.Popen([someipd], stdout=subprocess.PIPE, stderr=open(os.path.join(work, "someipd.log"), "w"),
                              text=True)
    processes.append(daemon)
    check(read_line(daemon.stdout).startswith("someipd_posix ready"), "someipd_posix did not start")
    return start_vehicle(processes, vehicle_sim, scenario, work), capture_file


def stop_road(processes):
    """SIGINT to each process, last started first; killed when it does not end."""
    for process in reversed(processes):
        process.send_signal(signal.SIGINT)
    for process in processes:
        try:
            process.wait(timeout=headunit_e2e.scaled(10))
        except subprocess.TimeoutExpired:
            process.kill()


def road_arguments(*extra):
    """The command line of a script: the road's programs, and `extra` options."""
    parser = argparse.ArgumentParser()
    for option in ("--someipd", "--probe", "--vehicle-sim") + extra:
        parser.add_argument(option, required=True)
    return parser.parse_args()


def write_json(work, name, value):
    """Writes `value` as the JSON file `name` in `work` (made if missing); answers its path."""
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, name)
    with open(path, "w") as out:
        json.dump(value, out)
    return path


def small_buffer_config(work):
    """A probe configuration whose 64-byte receive buffer the vehicle's
    oversized messages overflow; answers its path."""
    return write_json(work, "small_buffer.json", {"receive_buffer_size": 64, "log_level": 2})


def run(main):
    """Runs a script's `main`; a failed check ends the script with 1."""
    try:
        main()
    except headunit_e2e.Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
