#!/usr/bin/env python3
"""Vehicle-data benchmark: latency from the vehicle's send of a positions
notification to the probe's receive handler (its printed line), the lines
printed at each positions rate (the road keeps the newest sample of a field,
so at high rates it prints fewer lines than were sent, by design), the CPU
time someipd_posix and the probe spend per notification sent, and the
resident memory of someipd_posix and the probe; beside the same measures for
a plain UDP send and receive between two processes (udp_line_receiver),
interleaved with the road's in one run. Run inside private namespaces:

    tools/testing/in_namespace.sh /usr/bin/python3 tools/benchmarks/vehicle_data/run_benchmark.py build

The script plays the vehicle itself with vehicle_sim's classes, so that it
knows each notification's send time."""

import os
import select
import socket
import statistics
import subprocess
import sys
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "tools", "vehicle_sim"))
sys.path.insert(0, os.path.join(BUILD, "src-gen", "RuvuzEdoduVeraziredor", "someip-posix", "generated"))
import vehicle_encoder  # noqa: E402
import vehicle_sim  # noqa: E402

vehicle_sim.ENCODER = vehicle_encoder
SAMPLES = 2000
RATES = (100, 1000, 2000, 5000, 10000, 20000)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ns(pid):
    """CPU time of every thread of a process so far (ns, from schedstat)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as stat:
                total += int(stat.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100.0))]


class Reader:
    """Lines of a process's stdout with their arrival time."""

    def __init__(self, process):
        self.process = process
        self.buffer = b""

    def lines(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return []
        now = time.perf_counter()
        self.buffer += os.read(self.process.stdout.fileno(), 1 << 20)
        *complete, self.buffer = self.buffer.split(b"\n")
        return [(now, line) for line in complete if line]


def one_latency(send, reader, pump):
    """Microseconds from a send to the line it makes, or None after 1 s."""
    start = time.perf_counter()
    send()
    while True:
        pump()
        got = reader.lines(0.05)
        if got:
            return (got[0][0] - start) * 1e6
        if time.perf_counter() - start > 1.0:
            return None


def one_rate(rate, send, reader, pump):
    """Lines that one second's worth of sends at `rate` made."""
    period = 1.0 / rate
    received = 0
    next_send = time.perf_counter()
    for _ in range(rate):
        while time.perf_counter() < next_send:
            pass
        send()
        next_send += period
        received += len(reader.lines(0))
        pump()
    deadline = time.perf_counter() + 1.0
    while time.perf_counter() < deadline:
        pump()
        received += len(reader.lines(0.05))
    return received


def measure(roads, pump):
    """Both roads side by side: each latency sample of one followed by one of
    the other, each rate block of one followed by the other's, so that both
    meet the same load of the machine."""
    latencies = {name: [] for name, _, _ in roads}
    for _ in range(SAMPLES):
        for name, send, reader in roads:
            latency = one_latency(send, reader, pump)
            if latency is not None:
                latencies[name].append(latency)
    rates = {name: {} for name, _, _ in roads}
    for rate in RATES:
        for name, send, reader in roads:
            rates[name][rate] = one_rate(rate, send, reader, pump)
    return latencies, rates


def report(name, latencies, rates, memory, cpu):
    print("%s: latency p50 %.1f us, p99 %.1f us (%d samples)" % (name, percentile(latencies, 50),
                                                               percentile(latencies, 99), len(latencies)))
    sent = len(latencies) + sum(rates.keys())
    print("%s: CPU per notification sent %s" % (name, ", ".join("%s %.2f us" % (who, ns / 1000.0 / sent)
                                                                 for who, ns in cpu)))
    every = max([r for r, n in rates.items() if n >= r] or [0])
    print("%s: lines per second's worth sent %s; highest rate with a line per send %d/s" % (name, rates, every))
    for who, kb in memory:
        print("%s: %s resident memory %d kB" % (name, who, kb))


def main():
    # Plain UDP between two processes.
    receiver = subprocess.Popen([os.path.join(BUILD, "tools/benchmarks/vehicle_data/udp_line_receiver"), "127.0.0.1",
                                 "40000"], stdout=subprocess.PIPE)
    receiver.stdout.readline()
    plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    payload = vehicle_encoder.encode_field("gnss", "positions", vehicle_sim.driving_car("gnss.positions", 0, 10))
    message = vehicle_sim.someip_header(0x601C, 0xC010, 0, 1, 3, 2, len(payload)) + payload

    # The whole road: vehicle -> someipd_posix -> libtelvo-someip -> probe.
    daemon = subprocess.Popen([os.path.join(BUILD, "platform/ara/someipd/someipd_posix")], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    daemon.stdout.readline()
    vehicle = vehicle_sim.Vehicle({"samples": {}}, "127.0.0.1")
    vehicle.offer_all()
    probe = subprocess.Popen([os.path.join(BUILD, "tools/vehicle_data_probe/vehicle_data_probe"), "gnss", "positions"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    next_offer = [time.monotonic()]

    def pump():
        # Answers the daemon's subscriptions and renews the offers before
        # their TTL runs out, as the vehicle would.
        while select.select([vehicle.sd_socket], [], [], 0)[0]:
            datagram, source = vehicle.sd_socket.recvfrom(65536)
            vehicle.handle_sd(datagram, source)
        if time.monotonic() >= next_offer[0]:
            vehicle.offer_all()
            next_offer[0] = time.monotonic() + vehicle_sim.OFFER_INTERVAL

    deadline = time.monotonic() + 10
    while ("gnss", 1, 0xC010) not in vehicle.subscribers and time.monotonic() < deadline:
        pump()
        vehicle.offer_all()
        time.sleep(0.05)
    time.sleep(0.3)
    reader = Reader(probe)
    reader.lines(0.2)
    roads = [("plain UDP", lambda: plain.sendto(message, ("127.0.0.1", 40000)), Reader(receiver)),
             ("someipd_posix + probe", lambda: vehicle.notify("gnss", 1, "positions", payload), reader)]
    processes = [("receiver", receiver.pid), ("someipd_posix", daemon.pid), ("vehicle_data_probe", probe.pid)]
    cpu_before = {who: cpu_ns(pid) for who, pid in processes}
    latencies, rates = measure(roads, pump)
    cpu = {who: cpu_ns(pid) - cpu_before[who] for who, pid in processes}
    report("plain UDP", latencies["plain UDP"], rates["plain UDP"], [("receiver", rss_kb(receiver.pid))],
           [("receiver", cpu["receiver"])])
    report("someipd_posix + probe", latencies["someipd_posix + probe"], rates["someipd_posix + probe"],
           [("someipd_posix", rss_kb(daemon.pid)), ("vehicle_data_probe", rss_kb(probe.pid))],
           [("someipd_posix", cpu["someipd_posix"]), ("vehicle_data_probe", cpu["vehicle_data_probe"])])
    p99 = percentile(latencies["someipd_posix + probe"], 99) / percentile(latencies["plain UDP"], 99)
    p50 = percentile(latencies["someipd_posix + probe"], 50) / percentile(latencies["plain UDP"], 50)
    print("latency p50 ratio road / plain UDP: %.2f" % p50)
    print("latency p99 ratio road / plain UDP: %.2f" % p99)
    receiver.kill()
    probe.terminate()
    daemon.terminate()


if __name__ == "__main__":
    main()
