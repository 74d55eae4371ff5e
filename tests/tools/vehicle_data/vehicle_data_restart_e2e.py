"""Neighbours that restart under a subscribed probe: someipd_posix stopped
and started again (the probe's runtime connects again and subscribes
anew), then vehicle_sim stopped and started again (the daemon notices the
restart by its SD session ids and subscribes anew). Records flow again
within 3 s each time, and the probe ends with 0 on SIGINT."""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support", "python"))
sys.path.insert(0, os.path.dirname(__file__))
import headunit_e2e  # noqa: E402
from headunit_e2e import check  # noqa: E402
from vehicle_road import read_line, road_arguments, run, start_road, start_vehicle, stop_road  # noqa: E402

WORK = os.environ.get("VEHICLE_DATA_E2E_WORK", "/tmp/vehicle_data_restart_e2e")


def drain(stream):
    """Reads away what a stream holds now."""
    while read_line(stream, 0.2):
        pass


def next_record_within(stream, seconds):
    """Seconds until the next positions record, or None when none came."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        line = read_line(stream, max(0.05, seconds - (time.monotonic() - start)))
        if line and json.loads(line).get("field") == "positions":
            return time.monotonic() - start
    return None


def main():
    args = road_arguments()
    processes = []
    try:
        vehicle, _ = start_road(processes, args.someipd, args.vehicle_sim, None, WORK, capture=False)
        daemon = processes[0]
        probe = subprocess.Popen([args.probe, "gnss", "positions"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        check(next_record_within(probe.stdout, headunit_e2e.WAIT_SECONDS) is not None, "no positions at first")

        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
        processes.remove(daemon)
        time.sleep(1)
        drain(probe.stdout)
        daemon = subprocess.Popen([args.someipd], stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(WORK, "someipd.log"), "a"), text=True)
        processes.insert(0, daemon)
        check(read_line(daemon.stdout).startswith("someipd_posix ready"), "someipd_posix did not start again")
        took = next_record_within(probe.stdout, 3)
        check(took is not None, "no positions within 3 s of the daemon's restart")
        print("records again %.2f s after the daemon's restart" % took)

        vehicle.send_signal(signal.SIGINT)
        vehicle.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
        processes.remove(vehicle)
        drain(probe.stdout)
        start_vehicle(processes, args.vehicle_sim, None, WORK)
        took = next_record_within(probe.stdout, 3)
        check(took is not None, "no positions within 3 s of the vehicle's restart")
        print("records again %.2f s after the vehicle's restart" % took)

        probe.send_signal(signal.SIGINT)
        probe.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
        check(probe.returncode == 0, "probe ended with %s: %s" % (probe.returncode, probe.stderr.read()[-2000:]))
    finally:
        stop_road(processes)
    print("vehicle_data_restart_e2e: all checks passed")


if __name__ == "__main__":
    run(main)
