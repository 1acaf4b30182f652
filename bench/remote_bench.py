#!/usr/bin/env python3
"""The remote teleoperation benchmark: what the Zenoh bridge adds, and how a
coupling behaves over a delaying, lossy network.

Run from the top of the tree with the venv's Python (eclipse-zenoh installed):

    .venv/bin/python bench/remote_bench.py            # both parts
    .venv/bin/python bench/remote_bench.py --quick    # a short try

Part 1, transport: samples written into one link's outgoing slot at 1000 Hz
cross two bridge processes on loopback into another link's incoming slot;
the one-way latency is the incoming slot's receive_time less the sample's
time (one machine, one monotonic clock). The yardstick is the same 76-byte
sample sent over a plain UDP socket on loopback from a thread of one process
to a thread of another, timed the same way. It prints the median and p99 of
both and their ratio. The bridge reads the outgoing slot at --bridge-rate, so
half a period of polling is part of its figure.

Part 2, coupling: two simulated arms (trevu-simulator), each with a
ServoLoop and a RemoteCoupling, two bridges on loopback whose delay lines
make the round trip 0, 50, 100 or 200 ms with 0 or 10 % loss, with and
without the passivity layer. The leader is led round a circle by a guide
spring; the follower also presses into a wall (effects.Plane) a little way
along its path. Printed per configuration: the follower's tracking error
(rms, mm) and the force oscillation at the wall (the standard deviation of
the follower's force along the wall's normal while in contact, N), and the
energy the passivity layer dissipated.
"""
import argparse
import math
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import zenoh_bridge  # noqa: E402

BRIDGE = os.path.join(ROOT, "tools", "zenoh_bridge.py")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_bridge(link, key, peer_key, endpoint_args, seconds, extra=()):
    process = subprocess.Popen([sys.executable, BRIDGE, "--link", link, "--key", key, "--peer-key",
                                peer_key, "--seconds", str(seconds)] + list(endpoint_args)
                               + list(extra), stdout=subprocess.PIPE, universal_newlines=True)
    process.stdout.readline()
    return process


def stop(process):
    if process.poll() is None:
        process.terminate()
    process.wait(timeout=15)
    if process.stdout:
        process.stdout.close()


def transport(args):
    tag = "%d" % os.getpid()
    a, b = "/dev/shm/trevu-remote-bench-a-" + tag, "/dev/shm/trevu-remote-bench-b-" + tag
    sender, receiver = zenoh_bridge.Link(a), zenoh_bridge.Link(b)
    endpoint = "tcp/127.0.0.1:%d" % free_port()
    seconds = args.transport_seconds
    bridges = [start_bridge(a, "bench/a", "bench/b", ["--listen", endpoint, "--rate",
                                                     str(args.bridge_rate)], seconds + 10),
               start_bridge(b, "bench/b", "bench/a", ["--connect", endpoint, "--rate",
                                                     str(args.bridge_rate)], seconds + 10)]
    latencies = []
    try:
        time.sleep(1.0)  # the peers meet
        last = 0
        end = time.monotonic() + seconds
        sequence = 0
        while time.monotonic() < end:
            sequence += 1
            sender.write_outgoing(sequence, time.monotonic(), (0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
            deadline = time.monotonic() + 0.001
            while time.monotonic() < deadline:
                got = receiver.read_incoming()
                if got is not None and got[0] != last:
                    last = got[0]
                    latencies.append(got[4] - got[1])
                time.sleep(0.0001)
    finally:
        for bridge in bridges:
            stop(bridge)
        sender.close()
        receiver.close()
        for path in (a, b):
            os.unlink(path)

    # The yardstick: UDP on loopback between two processes.
    code = ("import socket, sys, time\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('127.0.0.1', 0)); print(s.getsockname()[1], flush=True)\n"
            "out = []\n"
            "s.settimeout(2.0)\n"
            "try:\n"
            "    while True:\n"
            "        data = s.recv(128); now = time.monotonic()\n"
            "        out.append(now - float(data[:24]))\n"
            "except socket.timeout:\n"
            "    pass\n"
            "print(' '.join('%.9f' % v for v in out))\n")
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             universal_newlines=True)
    port = int(child.stdout.readline())
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        udp.sendto(("%24.9f" % time.monotonic()).encode().ljust(76, b"\0"), ("127.0.0.1", port))
        time.sleep(0.001)
    udp.close()
    plain = [float(v) for v in child.stdout.readline().split()]
    child.wait()
    child.stdout.close()
    print("transport (one way, loopback)      median us   p99 us   samples")
    rows = [("Zenoh bridges via RemoteLink", latencies), ("plain UDP between processes", plain)]
    for name, values in rows:
        if values:
            print("  %-32s %9.0f %8.0f %9d" % (name, statistics.median(values) * 1e6,
                                               percentile(values, 0.99) * 1e6, len(values)))
    if latencies and plain:
        print("  ratio (bridge / UDP): median %.1f, p99 %.1f" % (
            statistics.median(latencies) / statistics.median(plain),
            percentile(latencies, 0.99) / percentile(plain, 0.99)))


def coupling_run(args, round_trip, loss, passivity):
    import TrevuHardwareAPI as api
    from TrevuHardwareAPI import effects
    from teleoperation import start_simulators, stop_simulators

    simulators, ports = start_simulators(2)
    tag = "%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
    endpoint = "tcp/127.0.0.1:%d" % free_port()
    impair = ["--delay", str(round_trip / 2.0), "--loss", str(loss), "--seed", "1"]
    sides = []
    bridges = []
    try:
        for index, port in enumerate(ports):
            arm = api.Morvex3(api.SerialStream(port))
            arm.device_wakeup()
            home, _ = arm.get_end_effector_position(True)
            link = api.RemoteLink("bench-%s-%d" % (tag, index))
            loop = api.ServoLoop(arm, rate_hz=1000.0, max_force=3.0, reply_timeout=1.0,
                                 record_seconds=args.coupling_seconds + 1.0, remote=link)
            loop.add(effects.RemoteCoupling(args.stiffness, damping=1.0, passivity=passivity,
                                            max_age=0.5))
            sides.append((arm, home, link, loop))
        keys = ["bench/leader/" + tag, "bench/follower/" + tag]
        bridges.append(start_bridge(sides[0][2].path, keys[0], keys[1], ["--listen", endpoint]
                                    + impair, args.coupling_seconds + 10))
        bridges.append(start_bridge(sides[1][2].path, keys[1], keys[0], ["--connect", endpoint]
                                    + impair, args.coupling_seconds + 10))
        leader, follower = sides[0], sides[1]
        guide = leader[3].add(effects.Spring(leader[1], 200.0))
        wall_z = follower[1][2] + 0.004
        follower[3].add(effects.Plane([0, 0, wall_z], [0, 0, -1], 2000.0))
        with leader[3], follower[3]:
            start = time.monotonic()
            while time.monotonic() - start < args.coupling_seconds:
                t = time.monotonic() - start
                angle = 2.0 * math.pi * t / 2.0
                guide.point = [leader[1][0] + 0.01 * (math.cos(angle) - 1.0),
                               leader[1][1] + 0.01 * math.sin(angle),
                               leader[1][2] + 0.008 * (0.5 - 0.5 * math.cos(angle))]
                time.sleep(0.005)
            stats = [leader[3].stats(), follower[3].stats()]
        import numpy
        lead = numpy.asarray(leader[3].recording()["position"])
        rec = follower[3].recording()
        follow = numpy.asarray(rec["position"])
        force = numpy.asarray(rec["force"])
        count = min(len(lead), len(follow))
        error = numpy.sqrt(numpy.mean(numpy.sum((lead[-count:] - follow[-count:]) ** 2, axis=1)))
        contact = follow[:, 2] > wall_z
        oscillation = float(numpy.std(force[contact, 2])) if contact.sum() > 10 else float("nan")
        return error * 1e3, oscillation, stats[1]["passivity_dissipated"] + stats[0][
            "passivity_dissipated"], leader[3].error or follower[3].error
    finally:
        for bridge in bridges:
            stop(bridge)
        for _, _, link, loop in sides:
            loop.stop()
            link.unlink()
        stop_simulators(simulators)


def coupling(args):
    print("coupling (1 kHz loops, %g N/m)   tracking rms mm   wall force std N   dissipated J" %
          args.stiffness)
    for round_trip in args.round_trips:
        for loss in args.losses:
            for passivity in ("none", "time_domain"):
                error, oscillation, dissipated, failure = coupling_run(args, round_trip, loss,
                                                                       passivity)
                print("  rtt %3.0f ms loss %2.0f %% %-12s %10.2f %18.3f %14.3f%s" % (
                    round_trip * 1e3, loss * 100, passivity, error, oscillation, dissipated,
                    "  (loop failed: %s)" % failure if failure else ""), flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short runs, fewer configurations")
    parser.add_argument("--no-transport", action="store_true")
    parser.add_argument("--no-coupling", action="store_true")
    parser.add_argument("--bridge-rate", type=float, default=1000.0)
    parser.add_argument("--stiffness", type=float, default=300.0)
    args = parser.parse_args(argv)
    args.transport_seconds = 3.0 if args.quick else 20.0
    args.coupling_seconds = 3.0 if args.quick else 8.0
    args.round_trips = [0.0, 0.1] if args.quick else [0.0, 0.05, 0.1, 0.2]
    args.losses = [0.0] if args.quick else [0.0, 0.1]
    if not args.no_transport:
        transport(args)
    if not args.no_coupling:
        coupling(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
