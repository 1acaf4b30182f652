#!/usr/bin/env python3
"""The haptic demo's floor, run as a plain Python loop with end_effector_force().

Finds the arm with find_devices() (or takes --port), wakes it and prints
its identity, then runs a haptic control loop in Python for a few seconds.
Every cycle sends one end_effector_force() and gets the position and velocity
back; the force is a virtual floor (a spring and damper below a plane under
the start position), a soft spring that holds the arm near its start, and a
gentle push towards the floor that swells and fades every two seconds. A
status line shows the loop rate, the latency of the exchange and the
position; at the end come a summary and, with --plot, a plot (the height
against the floor, and the latency histogram).

This is the plain API at work, and its limit: the loop shares the interpreter
with every other Python thread. With --busy-thread a pure-Python thread spins
beside it, and the rate falls to a fraction of the set one. The haptic demo
(haptic_demo.py) renders the same scene on the module's native servo loop,
which keeps its rate.

    trevu-simulator --device arm &          # prints the port, e.g. /dev/pts/3
    python examples/python_loop.py --port /dev/pts/3 --busy-thread --plot loop.png
"""
import argparse
import math
import os
import sys
import time

import TrevuHardwareAPI as api
from arm_demo import BusyThread, find_port, print_identity



def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", help="serial port of the arm (default: discover it)")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of the run (default 5)")
    parser.add_argument("--rate", type=float, default=1000.0,
                        help="loop rate in Hz; 0 runs as fast as the arm answers (default 1000)")
    parser.add_argument("--stiffness", type=float, default=800.0,
                        help="floor stiffness in N/m (default 800)")
    parser.add_argument("--damping", type=float, default=3.0,
                        help="floor damping in N s/m (default 3)")
    parser.add_argument("--depth", type=float, default=0.01,
                        help="floor distance below the start position in m (default 0.01)")
    parser.add_argument("--push", type=float, default=1.5,
                        help="peak push towards the floor in N (default 1.5)")
    parser.add_argument("--max-force", type=float, default=4.0,
                        help="limit on the force sent in N (default 4)")
    parser.add_argument("--busy-thread", action="store_true",
                        help="run a busy pure-Python thread beside the loop")
    parser.add_argument("--plot", help="PNG to write (default: no plot)")
    args = parser.parse_args(argv)
    if args.seconds <= 0:
        parser.error("--seconds must be positive")
    if args.rate < 0:
        parser.error("--rate must not be negative")
    return args


class Scene:
    """The virtual world: a floor, a soft centring spring and the push."""

    CENTRING_STIFFNESS = 30.0  # N/m
    CENTRING_DAMPING = 1.0     # N s/m
    PUSH_PERIOD = 2.0          # s

    def __init__(self, home, args):
        self.home = home
        self.floor = home[2] - args.depth
        self.stiffness = args.stiffness
        self.damping = args.damping
        self.push = args.push
        self.max_force = args.max_force

    def force(self, t, position, velocity):
        """The force to send, with its two z parts: (force, push, floor reaction)."""
        force = [self.CENTRING_STIFFNESS * (h - p) - self.CENTRING_DAMPING * v
                 for h, p, v in zip(self.home, position, velocity)]
        # The push swells from nothing to its peak and back every period.
        push = -self.push * 0.5 * (1.0 - math.cos(2.0 * math.pi * t / self.PUSH_PERIOD))
        reaction = 0.0
        penetration = self.floor - position[2]
        if penetration > 0.0:
            # A floor pushes, it never pulls: the damper may only soften it.
            reaction = max(0.0, self.stiffness * penetration - self.damping * velocity[2])
        force[2] += push + reaction
        norm = math.sqrt(sum(f * f for f in force))
        if norm > self.max_force:
            force = [f * self.max_force / norm for f in force]
        return force, push, reaction


class Recording:
    def __init__(self):
        self.times = []
        self.positions = []
        self.pushes = []     # z, N
        self.reactions = []  # the floor's, z, N
        self.latencies = []  # seconds per end_effector_force exchange
        self.motor_currents = None  # read at the end, before letting go


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, int(round(fraction * (len(sorted_values) - 1))))
    return sorted_values[index]


def status_line(t, rate, latencies, position, in_contact):
    recent = sorted(latencies)
    return ("%5.2f s  %6.0f Hz  latency p50 %6.1f us  p99 %7.1f us  "
            "position (%6.1f, %6.1f, %6.1f) mm  %s" % (
                t, rate, percentile(recent, 0.5) * 1e6, percentile(recent, 0.99) * 1e6,
                position[0] * 1e3, position[1] * 1e3, position[2] * 1e3,
                "on the floor" if in_contact else "free        "))


def run_loop(arm, scene, args):
    recording = Recording()
    live = sys.stdout.isatty()
    refresh = 0.25 if live else 1.0
    period = 1.0 / args.rate if args.rate > 0 else 0.0
    force = [0.0, 0.0, 0.0]
    start = time.perf_counter()
    next_status = start + refresh
    status_count = 0
    status_latencies = []
    deadline = start
    now = start
    try:
        while now - start < args.seconds:
            before = time.perf_counter()
            position, velocity = arm.end_effector_force(force)
            after = time.perf_counter()
            t = after - start
            force, push, reaction = scene.force(t, position, velocity)

            recording.times.append(t)
            recording.positions.append(position)
            recording.pushes.append(push)
            recording.reactions.append(reaction)
            recording.latencies.append(after - before)
            status_latencies.append(after - before)
            status_count += 1

            now = time.perf_counter()
            if now >= next_status:
                rate = status_count / (now - next_status + refresh)
                line = status_line(t, rate, status_latencies, position,
                                   position[2] < scene.floor)
                print("\r" + line if live else line, end="" if live else "\n", flush=True)
                next_status = now + refresh
                status_count = 0
                status_latencies = []
            if period:
                deadline += period
                if deadline > now:
                    time.sleep(deadline - now)
                else:
                    deadline = now  # running late: do not try to catch up in a burst
                now = time.perf_counter()
    except KeyboardInterrupt:
        print("\ninterrupted")
    finally:
        recording.motor_currents = arm.get_motor_currents()
        arm.end_effector_force([0.0, 0.0, 0.0])  # let go
    if live:
        print()
    return recording


def summarise(recording, scene, arm):
    count = len(recording.latencies)
    if count == 0:
        print("no cycles ran")
        return
    duration = recording.times[-1] if recording.times[-1] > 0 else float("nan")
    latencies = sorted(recording.latencies)
    depths = [scene.floor - p[2] for p in recording.positions]
    contact = [d > 0 for d in depths]
    contact_time = sum(t1 - t0 for t0, t1, inside in
                       zip(recording.times, recording.times[1:], contact) if inside)
    final = recording.positions[-1]
    print("summary")
    print("  cycles            %d in %.2f s (%.0f Hz)" % (count, duration, count / duration))
    print("  latency           p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us" % tuple(
        percentile(latencies, f) * 1e6 for f in (0.5, 0.9, 0.99, 1.0)))
    print("  floor             %.1f mm, %.1f%% of the time in contact, deepest %.2f mm, "
          "strongest reaction %.2f N" % (scene.floor * 1e3, 100.0 * contact_time / duration,
                                         max(0.0, max(depths)) * 1e3, max(recording.reactions)))
    print("  final position    (%.1f, %.1f, %.1f) mm" % tuple(v * 1e3 for v in final))
    print("  motor currents    %s A at the end, temperature %.1f C" % (
        ", ".join("%.3f" % c for c in recording.motor_currents), arm.get_temperature()))


def plot(recording, scene, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    times = recording.times
    heights = [p[2] * 1e3 for p in recording.positions]
    floor = scene.floor * 1e3

    figure, (trajectory, histogram) = plt.subplots(2, 1, figsize=(9, 7.5))
    trajectory.plot(times, heights, color="tab:blue", linewidth=1.2, label="end-effector height")
    trajectory.axhline(floor, color="black", linewidth=1.5, label="virtual floor")
    low = min(min(heights), floor) - 2.0
    trajectory.axhspan(low, floor, color="0.85", zorder=0)
    trajectory.set_ylim(low, max(max(heights), floor) + 2.0)
    trajectory.set_xlabel("time (s)")
    trajectory.set_ylabel("height z (mm)")
    trajectory.set_title("Pressing onto a virtual floor (stiffness %.0f N/m)" % scene.stiffness)
    force_axis = trajectory.twinx()
    force_axis.plot(times, recording.pushes, color="tab:orange", linewidth=1.0,
                    label="push (z)")
    force_axis.plot(times, recording.reactions, color="tab:red", linewidth=0.8, alpha=0.8,
                    label="floor reaction (z)")
    force_axis.set_ylabel("force (N)")
    lines = trajectory.get_lines() + force_axis.get_lines()
    trajectory.legend(lines, [line.get_label() for line in lines], loc="upper right",
                      fontsize="small")

    microseconds = [latency * 1e6 for latency in recording.latencies]
    ordered = sorted(microseconds)
    low, high = max(ordered[0], 1.0), max(ordered[-1], 2.0)
    bins = [low * (high / low) ** (i / 60.0) for i in range(61)]
    histogram.hist(microseconds, bins=bins, color="tab:green")
    histogram.set_xscale("log")
    histogram.set_yscale("log")
    for fraction, style in ((0.5, "--"), (0.99, ":")):
        value = percentile(ordered, fraction)
        histogram.axvline(value, color="black", linestyle=style,
                          label="p%d %.1f us" % (round(fraction * 100), value))
    histogram.set_xlabel("exchange latency (us)")
    histogram.set_ylabel("cycles")
    histogram.set_title("end_effector_force round trip, %d cycles" % len(microseconds))
    histogram.legend(fontsize="small")

    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    print("plot written to %s" % path)


def main(argv=None):
    args = parse_args(argv)
    port = find_port(args)
    if port is None:
        return 1
    stream = api.SerialStream(port)
    arm = api.Morvex3(stream)
    if not print_identity(arm, port):
        return 1

    home, _ = arm.get_end_effector_position(True)
    scene = Scene(home, args)
    print("start position (%.1f, %.1f, %.1f) mm, floor %.1f mm below; running for %g s" % (
        home[0] * 1e3, home[1] * 1e3, home[2] * 1e3, args.depth * 1e3, args.seconds))
    busy = BusyThread() if args.busy_thread else None
    try:
        recording = run_loop(arm, scene, args)
    finally:
        if busy:
            busy.stop()
    summarise(recording, scene, arm)
    if busy:
        print("  busy thread       %.1f million rounds of its pure-Python loop beside the loop"
              % (busy.rounds / 1e6))
    if recording.latencies and args.plot:
        plot(recording, scene, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
