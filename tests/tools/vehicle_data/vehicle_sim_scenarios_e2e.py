"""vehicle_sim's own scenarios as the activities see them: the driving car
(no scenario) gives the positioning activity valid fixes, which it hands to
its callback; tools/vehicle_sim/scenarios/positioning_invalid.json gives it
only fixes whose status says invalid, which it passes on none of."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support", "python"))
sys.path.insert(0, os.path.dirname(__file__))
import headunit_e2e  # noqa: E402
from headunit_e2e import check  # noqa: E402
from vehicle_road import read_line, road_arguments, run, run_probe_lines, start_road, start_vehicle, stop_road  # noqa: E402

WORK = os.environ.get("VEHICLE_DATA_E2E_WORK", "/tmp/vehicle_sim_scenarios_e2e")
INVALID = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "vehicle_sim", "scenarios",
                       "positioning_invalid.json")


def main():
    args = road_arguments()
    processes = []
    try:
        vehicle, _ = start_road(processes, args.someipd, args.vehicle_sim, None, WORK, capture=False)
        lines = run_probe_lines([args.probe, "--activity", "positioning"], 2)
        check(lines and all(l["callback"] == "callbackPositioning" for l in lines), "driving car: %r" % lines)
        check(abs(lines[0]["data"]["latitude"] - 48.137) < 0.01 and abs(lines[0]["data"]["longitude"] - 11.576) < 0.01,
              "driving car's fix: %r" % lines[0])

        vehicle.send_signal(signal.SIGINT)
        vehicle.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
        processes.remove(vehicle)
        start_vehicle(processes, args.vehicle_sim, INVALID, WORK)
        probe = subprocess.Popen([args.probe, "--activity", "positioning"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        errors = ""
        deadline = time.monotonic() + headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS)
        while "vehicle_data_probe: subscribed" not in errors and time.monotonic() < deadline:
            errors += read_line(probe.stderr, 1)
        check("vehicle_data_probe: subscribed" in errors, "the probe did not subscribe: %r" % errors)
        # Three seconds: the invalid fixes come ten times a second.
        printed = read_line(probe.stdout, 3)
        probe.send_signal(signal.SIGINT)
        probe.wait(timeout=headunit_e2e.scaled(headunit_e2e.WAIT_SECONDS))
        check(printed == "", "an invalid fix reached the callback: %r" % printed)
        check(probe.returncode == 0, "probe ended with %s" % probe.returncode)
    finally:
        stop_road(processes)
    print("vehicle_sim_scenarios_e2e: all checks passed")


if __name__ == "__main__":
    run(main)
