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
import json
import math
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

from TrevuHardwareAPI import bridge as zenoh_bridge

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# On loopback of this machine: a private network.
BRIDGE = [sys.executable, "-m", "TrevuHardwareAPI.bridge", "--private-network"]
RESULTS = Path(ROOT) / "bench" / "results" / "remote.md"
WALL_STIFFNESS = 1000.0  # N/m
HAND_DAMPING = 3.0  # N·s/m, about a relaxed grip's
SETTLED_N = 0.02  # an oscillation below this counts as quiet at any force


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_bridge(link, key, peer_key, endpoint_args, seconds, extra=()):
    process = subprocess.Popen(BRIDGE + ["--link", link, "--key", key, "--peer-key",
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


# Zenoh with nothing of ours: a publisher process puts a 76-byte sample with
# its time every millisecond, configured as the bridges are; a subscriber
# process takes the arrival time of each.
ZENOH_ALONE = """
import json, struct, sys, time
import zenoh
from TrevuHardwareAPI import bridge as zenoh_bridge
role, endpoint, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
options = ["--link", "unused", "--key", "k", "--peer-key", "k", "--private-network"]
options += ["--listen", endpoint] if role == "pub" else ["--connect", endpoint]
session = zenoh.open(zenoh_bridge.zenoh_config(zenoh, zenoh_bridge.parse_args(options)))
if role == "pub":
    publisher = session.declare_publisher("bench/alone", express=True,
                                          congestion_control=zenoh.CongestionControl.DROP,
                                          priority=zenoh.Priority.REAL_TIME)
    time.sleep(1.5)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        publisher.put(struct.pack("<d", time.monotonic()).ljust(76, b"\\0"))
        time.sleep(0.001)
else:
    latencies = []
    def arrived(sample):
        now = time.monotonic()
        latencies.append(now - struct.unpack_from("<d", sample.payload.to_bytes())[0])
    subscriber = session.declare_subscriber("bench/alone", arrived)
    time.sleep(seconds + 2.5)
    latencies.sort()
    n = len(latencies)
    print(json.dumps({"samples": n, "median_us": latencies[n // 2] * 1e6 if n else float("nan"),
                      "p99_us": latencies[min(n - 1, n * 99 // 100)] * 1e6 if n else float("nan")}))
session.close()
"""


def zenoh_alone(seconds):
    endpoint = "tcp/127.0.0.1:%d" % free_port()
    publisher = subprocess.Popen([sys.executable, "-c", ZENOH_ALONE, "pub", endpoint, str(seconds)])
    time.sleep(0.3)
    subscriber = subprocess.run([sys.executable, "-c", ZENOH_ALONE, "sub", endpoint, str(seconds)],
                                stdout=subprocess.PIPE, universal_newlines=True,
                                timeout=seconds + 30)
    publisher.wait(timeout=30)
    return json.loads(subscriber.stdout.strip().splitlines()[-1])


def transport(args):
    """The one-way latency two bridges add: a ServoLoop publishes its arm's
    state at 1 kHz through a RemoteLink; one bridge puts each state on Zenoh
    as the loop writes it, another receives it on loopback and reports the
    arrival less the state's time. Then plain UDP in C, timed the same way."""
    import TrevuHardwareAPI as api
    from repository import example

    teleoperation = example("teleoperation")
    start_simulators, stop_simulators = teleoperation.start_simulators, teleoperation.stop_simulators

    tag = "bench-transport-%d" % os.getpid()
    sender = api.RemoteLink(tag + "-a")
    receiver = zenoh_bridge.Link(tag + "-b", claim=False)  # watches beside the bridge
    endpoint = "tcp/127.0.0.1:%d" % free_port()
    seconds = args.transport_seconds
    simulators, ports = start_simulators(1)
    arm = api.Morvex3(api.SerialStream(ports[0]))
    try:
        arm.device_wakeup()
        bridges = [start_bridge(sender.path, "bench/a", "bench/b", ["--listen", endpoint],
                                seconds + 20),
                   start_bridge(receiver.path, "bench/b", "bench/a", ["--connect", endpoint,
                                                                      "--latency"], seconds + 20)]
        time.sleep(1.0)  # the peers meet
        loop = api.ServoLoop(arm, rate_hz=1000.0, record_seconds=0.0, remote=sender)
        with loop:
            time.sleep(seconds)
        report = {}
        for bridge in bridges:
            bridge.terminate()
            output, _ = bridge.communicate(timeout=15)
            for line in output.splitlines():
                if line.startswith("latency "):
                    report = json.loads(line[len("latency "):])
    finally:
        arm.close()
        stop_simulators(simulators)
        sender.unlink()
        receiver.close()
        os.unlink(receiver.path)
    alone = zenoh_alone(seconds)
    udp = subprocess.run([os.path.join(args.build, "udp_oneway"), str(seconds)], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
    plain = {"median_us": float(udp[0]), "p99_us": float(udp[1]), "samples": int(udp[2])}
    rows = [("two Zenoh bridges (loop to loop's link)", report),
            ("Zenoh alone: a Python publisher to a Python subscriber", alone),
            ("plain UDP in C between two processes", plain)]
    out = ["## Transport, one way on loopback\n\n%g s at 1 kHz each; the bridges at normal "
           "priority, as the UDP processes.\n\n| path | median µs | p99 µs | samples |\n"
           "|---|---:|---:|---:|\n" % seconds]
    for name, figures in rows:
        out.append("| %s | %.0f | %.0f | %d |\n" % (name, figures.get("median_us", float("nan")),
                                                     figures.get("p99_us", float("nan")),
                                                     figures.get("samples", 0)))
    if report.get("samples"):
        ratio = report["p99_us"] / plain["p99_us"]
        out.append("\np99 ratio (bridges / UDP): %.1f (target ≤ 2); median ratio %.1f.\n" % (
            ratio, report["median_us"] / plain["median_us"]))
    text = "".join(out)
    print(text, flush=True)
    return text


def coupling_run(args, round_trip, loss, passivity):
    """One configuration: free motion, then a push into the follower's wall.
    Returns its figures as a dict."""
    import numpy
    import TrevuHardwareAPI as api
    from TrevuHardwareAPI import effects
    from repository import example

    teleoperation = example("teleoperation")
    start_simulators, stop_simulators = teleoperation.start_simulators, teleoperation.stop_simulators

    simulators, ports = start_simulators(2)
    tag = "%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
    endpoint = "tcp/127.0.0.1:%d" % free_port()
    impair = ["--delay", str(round_trip / 2.0), "--loss", str(loss), "--seed", "1"]
    free_seconds, push_seconds = args.free_seconds, args.push_seconds
    sides = []
    bridges = []
    try:
        for index, port in enumerate(ports):
            arm = api.Morvex3(api.SerialStream(port))
            arm.device_wakeup()
            home, _ = arm.get_end_effector_position(True)
            link = api.RemoteLink("bench-%s-%d" % (tag, index))
            loop = api.ServoLoop(arm, rate_hz=1000.0, max_force=3.0, reply_timeout=1.0,
                                 record_seconds=free_seconds + push_seconds + 2.0, remote=link)
            loop.add(effects.RemoteCoupling(args.stiffness, damping=1.0, passivity=passivity,
                                            max_age=0.5))
            sides.append((arm, home, link, loop))
        keys = ["bench/leader/" + tag, "bench/follower/" + tag]
        bridges.append(start_bridge(sides[0][2].path, keys[0], keys[1], ["--listen", endpoint]
                                    + impair, free_seconds + push_seconds + 20))
        bridges.append(start_bridge(sides[1][2].path, keys[1], keys[0], ["--connect", endpoint]
                                    + impair, free_seconds + push_seconds + 20))
        (_, home, _, leader), (_, follower_home, _, follower) = sides
        # The operator's hand: a spring-damper (200 N/m, HAND_DAMPING) that
        # leads the leader round a 10 mm circle in free space, then, over a
        # second, to 10 mm through the follower's wall (a WALL_STIFFNESS
        # plane 5 mm along +x of the follower's start), where it holds.
        guide = leader.add(effects.Spring(home, 200.0, damping=HAND_DAMPING))
        wall_x = follower_home[0] + 0.005
        follower.add(effects.Plane([wall_x, 0.0, 0.0], [-1.0, 0.0, 0.0], WALL_STIFFNESS))
        with leader, follower:
            start = time.monotonic()
            while time.monotonic() - start < free_seconds:
                angle = 2.0 * math.pi * (time.monotonic() - start) / 2.0
                guide.point = [home[0] + 0.01 * (math.cos(angle) - 1.0),
                               home[1] + 0.01 * math.sin(angle), home[2]]
                time.sleep(0.005)
            push_start = time.monotonic()
            begin, goal = list(guide.point), [home[0] + 0.015, home[1], home[2]]
            while time.monotonic() - push_start < push_seconds:
                ramp = min(1.0, time.monotonic() - push_start)
                guide.point = [a + (b - a) * ramp for a, b in zip(begin, goal)]
                time.sleep(0.005)
            stats = [leader.stats(), follower.stats()]
            failure = leader.error or follower.error
        lead_rec, follow_rec = leader.recording(), follower.recording()
        lead_t = stats[0]["started"] + numpy.asarray(lead_rec["time"])
        lead = numpy.asarray(lead_rec["position"])
        follow_t = stats[1]["started"] + numpy.asarray(follow_rec["time"])
        follow = numpy.asarray(follow_rec["position"])
        # Tracking in free motion: the follower against where the leader was
        # one one-way delay earlier (the newest state it could know of).
        free = (follow_t > start + 1.0) & (follow_t < push_start)
        known = numpy.stack([numpy.interp(follow_t[free] - round_trip / 2.0, lead_t, lead[:, i])
                             for i in range(3)], axis=1)
        tracking = float(numpy.sqrt(numpy.mean(numpy.sum((follow[free] - known) ** 2, axis=1))))
        # The wall's force on the follower, from its penetration.
        wall_force = WALL_STIFFNESS * numpy.clip(follow[:, 0] - wall_x, 0.0, None)
        in_push = follow_t >= push_start
        touching = numpy.nonzero(in_push & (wall_force > 0.0))[0]
        figures = {"tracking_mm": tracking * 1e3, "dissipated": stats[0].get("passivity_dissipated", 0.0)
                   + stats[1].get("passivity_dissipated", 0.0), "failure": failure,
                   "contact": len(touching) > 0}
        if len(touching):
            contact = follow_t[touching[0]]
            late = (follow_t >= contact + 1.0) & (follow_t < contact + 2.0)
            early = (follow_t >= contact) & (follow_t < contact + 1.0)
            figures.update(
                mean_n=float(numpy.mean(wall_force[late])) if late.any() else float("nan"),
                early_std_n=float(numpy.std(wall_force[early])),
                late_std_n=float(numpy.std(wall_force[late])) if late.any() else float("nan"))
        return figures
    finally:
        for bridge in bridges:
            stop(bridge)
        for _, _, link, loop in sides:
            loop.stop()
            link.unlink()
        stop_simulators(simulators)


def settled(figures):
    """Quiet a second after contact: the wall force's oscillation (its
    standard deviation over the following second) under 5 % of its mean
    force, or under SETTLED_N."""
    late, mean = figures.get("late_std_n", float("nan")), figures.get("mean_n", float("nan"))
    return figures["contact"] and not figures["failure"] and (late < SETTLED_N or late < 0.05 * mean)


def coupling(args):
    out = ["## Coupling over a delaying, lossy network\n\n1 kHz loops on simulated arms, "
           "RemoteCoupling %g N/m with 1 N·s/m, two bridges on loopback whose delay lines make the "
           "round trip and drop the share of samples given (each way). A hand (a spring-damper, "
           "200 N/m and %g N·s/m) leads the leader round a 10 mm circle for %g s (tracking: rms "
           "distance of the follower from where the leader was one one-way delay earlier, after the "
           "first second), then, over a second, to 10 mm through a %g N/m wall in front of the "
           "follower, where it holds (%g s in all). Wall force: from the follower's "
           "penetration; its oscillation is the standard deviation over the first second of contact "
           "and over the second after it; settled: the latter under 5 %% of the mean force or under "
           "%g N.\n\n| round trip | loss | passivity | tracking rms (mm) | wall force (N) | "
           "oscillation 0-1 s (N) | oscillation 1-2 s (N) | settled | dissipated (J) |\n"
           "|---:|---:|---|---:|---:|---:|---:|---|---:|\n"
           % (args.stiffness, HAND_DAMPING, args.free_seconds, WALL_STIFFNESS, args.push_seconds,
              SETTLED_N)]
    print(out[0], end="", flush=True)
    ringing = {}
    for round_trip in args.round_trips:
        for loss in args.losses:
            for passivity in ("none", "time_domain"):
                figures = coupling_run(args, round_trip, loss, passivity)
                quiet = settled(figures)
                if not quiet:
                    ringing.setdefault(passivity, []).append((round_trip, loss))
                row = "| %.0f ms | %.0f %% | %s | %.2f | %.2f | %.3f | %.3f | %s | %.3f |%s\n" % (
                    round_trip * 1e3, loss * 100, passivity, figures["tracking_mm"],
                    figures.get("mean_n", float("nan")), figures.get("early_std_n", float("nan")),
                    figures.get("late_std_n", float("nan")), "yes" if quiet else "NO",
                    figures["dissipated"], " loop failed: %s" % figures["failure"]
                    if figures["failure"] else "" if figures["contact"] else " (no contact)")
                out.append(row)
                print(row, end="", flush=True)
    plain = sorted(ringing.get("none", []))
    out.append("\nWithout the passivity layer the contact first rings at %s; with it, %s.\n" % (
        "%.0f ms round trip" % (plain[0][0] * 1e3) if plain else "none of these delays",
        "it settles at every delay and loss" if "time_domain" not in ringing else
        "it rings at %s" % ", ".join("%.0f ms / %.0f %%" % (rt * 1e3, lo * 100)
                                     for rt, lo in ringing["time_domain"])))
    print(out[-1], flush=True)
    if args.onset:
        # Where between no delay and the first one tried the plain coupling
        # begins to ring.
        out.append("\nThe plain coupling (no passivity layer, no loss) at shorter round trips:\n\n"
                   "| round trip | tracking rms (mm) | oscillation 1-2 s (N) | settled |\n"
                   "|---:|---:|---:|---|\n")
        onset = None
        for round_trip in args.onset:
            figures = coupling_run(args, round_trip, 0.0, "none")
            quiet = settled(figures)
            if not quiet and onset is None:
                onset = round_trip
            out.append("| %.0f ms | %.2f | %.3f | %s |\n" % (
                round_trip * 1e3, figures["tracking_mm"], figures.get("late_std_n", float("nan")),
                "yes" if quiet else "NO"))
        out.append("\nIt starts ringing at %s.\n" % (
            "%.0f ms round trip" % (onset * 1e3) if onset is not None else
            "none of these; the first ringing delay is the one in the table above"))
        print("".join(out[-2:]), flush=True)
    return "".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short runs, fewer configurations")
    parser.add_argument("--no-transport", action="store_true")
    parser.add_argument("--no-coupling", action="store_true")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"),
                        help="where udp_oneway was built (./dev bench remote builds it)")
    parser.add_argument("--stiffness", type=float, default=300.0, help="the coupling's, N/m")
    args = parser.parse_args(argv)
    args.transport_seconds = 3.0 if args.quick else 20.0
    args.free_seconds = 2.0 if args.quick else 3.0
    args.push_seconds = 3.5
    args.round_trips = [0.0, 0.1] if args.quick else [0.0, 0.05, 0.1, 0.2]
    args.losses = [0.0] if args.quick else [0.0, 0.1]
    args.onset = [] if args.quick else [0.01, 0.02, 0.03, 0.04]
    parts = ["# Remote teleoperation benchmark\n\n%s; %d CPUs.\n\n" % (
        time.strftime("%Y-%m-%d"), os.cpu_count() or 0)]
    if not args.no_transport:
        parts.append(transport(args) + "\n")
    if not args.no_coupling:
        parts.append(coupling(args))
    if not (args.quick or args.no_transport or args.no_coupling):  # a whole run only
        RESULTS.parent.mkdir(parents=True, exist_ok=True)
        with open(RESULTS, "w") as report:
            report.write("".join(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
