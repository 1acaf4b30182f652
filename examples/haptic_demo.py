#!/usr/bin/env python3
"""Haptic demo: press the arm onto a virtual floor and feel it push back.

Finds the arm with find_devices() (or takes --port), wakes it and prints
its identity, then renders a scene on the module's native servo loop
(ServoLoop) for a few seconds. The loop runs on a thread of its own at a fixed
rate (1000 Hz), at real-time priority where the process may have it, and no
Python code can hold it up. Each cycle it sends one end-effector force and
computes the next from the position and velocity that came back, as the sum of
these effects:

- the floor, effects.Plane 10 mm under the start position: a one-sided
  spring-damper that pushes and never pulls;
- a soft spring, effects.Spring, that holds the arm near its start;
- a gentle push towards the floor, effects.ConstantForce, that swells and
  fades every two seconds. Python sets it 100 times a second from the loop's
  callback; the loop never waits for that.

With a handle (--handle-port, or found beside the arm when the arm is
discovered), a HandleReader reads it on a thread of its own and the loop takes
its orientation and buttons every cycle (ServoLoop(..., handle=reader)): the
status line and the summary show them, and the push is clutched to handle
button 0 (its `button`): it acts only while that button is held. Without a
handle the scene is as above.

The main thread feeds the loop's watchdog (if the program hangs, the forces
fade out) and prints a status line from state() and stats(): the rate, the
exchange latency and the position. At the end come a summary from stats() and
recording() and a plot: the height against the floor, the cycle period and the
exchange latency. With --busy-thread a pure-Python thread spins beside the loop
all the while; the rate holds (the same scene as a plain Python loop,
examples/python_loop.py --busy-thread, falls to a fraction of it).

Without hardware, `./dev demo` runs this against a simulated arm and handle
(trevu-simulator); the simulated handle's buttons count through 0 to 7 once a
second, so the push comes and goes with button 0. On a real arm the forces
stay small (--max-force), but hold the end effector as you would for any
haptic program. Needs numpy and matplotlib.
"""
import argparse
import contextlib
import math
import os
import sys
import time

import numpy

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from arm_demo import BusyThread, find_port, pick_arm, print_identity

DEFAULT_PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output",
                            "haptic_demo.png")
CALLBACK_HZ = 100.0  # how often Python sets the push
CLUTCH_BUTTON = 0    # the handle button that the push is clutched to
WATCHDOG = 0.5       # s without feed() before the forces fade out


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", help="serial port of the arm (default: discover it)")
    parser.add_argument("--handle-port",
                        help="serial port of a handle (default: a handle that discovery finds "
                             "beside the arm; none when --port is given)")
    parser.add_argument("--no-handle", action="store_true",
                        help="no handle, even when one is attached")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of the run (default 5)")
    parser.add_argument("--rate", type=float, default=1000.0,
                        help="servo loop rate in Hz, 1 to 20000 (default 1000)")
    parser.add_argument("--stiffness", type=float, default=800.0,
                        help="floor stiffness in N/m (default 800)")
    parser.add_argument("--damping", type=float, default=3.0,
                        help="floor damping in N s/m (default 3)")
    parser.add_argument("--depth", type=float, default=0.01,
                        help="floor distance below the start position in m (default 0.01)")
    parser.add_argument("--push", type=float, default=1.5,
                        help="peak push towards the floor in N (default 1.5)")
    parser.add_argument("--reply-timeout", type=float, default=0.1,
                        help="seconds a cycle waits for the arm's reply before the loop stops "
                             "(default 0.1; more on a loaded machine or with a simulated arm "
                             "beside other work)")
    parser.add_argument("--max-force", type=float, default=4.0,
                        help="limit on the force sent in N (default 4)")
    parser.add_argument("--busy-thread", action="store_true",
                        help="run a busy pure-Python thread beside the loop")
    parser.add_argument("--plot", default=DEFAULT_PLOT, help="PNG to write (default %(default)s)")
    args = parser.parse_args(argv)
    if args.seconds <= 0:
        parser.error("--seconds must be positive")
    if not 1.0 <= args.rate <= 20000.0:
        parser.error("--rate must lie between 1 and 20000")
    if args.max_force <= 0:
        parser.error("--max-force must be positive")
    if args.handle_port and args.no_handle:
        parser.error("--handle-port and --no-handle exclude each other")
    for name in ("stiffness", "damping", "push"):
        if getattr(args, name) < 0:
            parser.error("--%s must not be negative" % name)
    return args


class Scene:
    """The virtual world as servo-loop effects: a floor, a soft centring spring and
    the push, which the loop's callback sets."""

    CENTRING_STIFFNESS = 30.0  # N/m
    CENTRING_DAMPING = 1.0     # N s/m
    PUSH_PERIOD = 2.0          # s

    def __init__(self, home, args, clutch=False):
        self.home = home
        self.floor_z = home[2] - args.depth
        self.stiffness = args.stiffness
        self.damping = args.damping
        self.peak_push = args.push
        self.floor = effects.Plane([home[0], home[1], self.floor_z], [0.0, 0.0, 1.0],
                                   args.stiffness, damping=args.damping)
        self.centring = effects.Spring(home, self.CENTRING_STIFFNESS,
                                       damping=self.CENTRING_DAMPING)
        self.push = effects.ConstantForce([0.0, 0.0, 0.0])
        self.clutch = clutch
        if clutch:
            self.push.button = CLUTCH_BUTTON  # acts only while the button is held
        self.pushes = []  # (loop time in s, push in N), as set

    def add_to(self, loop):
        for effect in (self.floor, self.centring, self.push):
            loop.add(effect)

    def on_state(self, state):
        """The loop's callback, on a Python thread: the push swells from nothing to
        its peak and back every period."""
        t = state["time"]
        push = -self.peak_push * 0.5 * (1.0 - math.cos(2.0 * math.pi * t / self.PUSH_PERIOD))
        self.push.force = [0.0, 0.0, push]  # reaches the loop whole before its next cycle
        self.pushes.append((t, push))

    def reaction(self, z, vz):
        """The floor's force along z at these heights and velocities, as the Plane
        computes it: a spring-damper below the floor that never pulls."""
        penetration = self.floor_z - z
        return numpy.where(penetration > 0.0,
                           numpy.maximum(0.0, self.stiffness * penetration - self.damping * vz),
                           0.0)


def status_line(state, rate, stats, in_contact):
    position = state["position"]
    line = ("%5.2f s  %6.0f Hz  latency p50 %6.1f us  p99 %7.1f us  "
            "position (%6.1f, %6.1f, %6.1f) mm  %s" % (
                state["time"], rate, stats["latency_p50_us"], stats["latency_p99_us"],
                position[0] * 1e3, position[1] * 1e3, position[2] * 1e3,
                "on the floor" if in_contact else "free        "))
    if "quaternion" in state:  # the loop reads a handle
        line += "  handle (%s)  buttons %s" % (
            " ".join("%+.3f" % value for value in state["quaternion"]),
            "-" if state["buttons"] is None else "%d" % state["buttons"])
    return line


def run(loop, scene, args, reader=None):
    """Feeds the watchdog and shows the status until the time is up, Ctrl-C or the
    loop stops on its own. The loop itself runs on its own thread meanwhile, and
    the handle's reader (if any) on one of its own."""
    live = sys.stdout.isatty()
    refresh = 0.25 if live else 1.0
    start = time.monotonic()
    next_status = start + refresh
    last_cycle, last_time = 0, 0.0
    try:
        with reader or contextlib.nullcontext(), loop:
            while loop.running:
                now = time.monotonic()
                if now - start >= args.seconds:
                    break
                loop.feed()
                if now >= next_status:
                    state, stats = loop.state(), loop.stats()
                    elapsed = state["time"] - last_time
                    rate = (state["cycle"] - last_cycle) / elapsed if elapsed > 0 else 0.0
                    last_cycle, last_time = state["cycle"], state["time"]
                    line = status_line(state, rate, stats, state["position"][2] < scene.floor_z)
                    print("\r" + line if live else line, end="" if live else "\n", flush=True)
                    next_status = now + refresh
                time.sleep(min(0.05, max(0.0, start + args.seconds - now)))
        # Leaving the block stopped the loop with one exchange of zero force.
    except api.ServoLoopError:
        pass  # the loop stopped on its own; main() reports loop.error
    except RuntimeError:
        if reader is None or reader.error is None:
            raise
        # the reader stopped on its own; main() reports reader.error
    except KeyboardInterrupt:
        print("\ninterrupted")  # the with block has let go of the arm all the same
    if live:
        print()


def percentiles(values, fractions):
    if len(values) == 0:
        return [float("nan")] * len(fractions)
    return [float(v) for v in numpy.percentile(values, [100.0 * f for f in fractions])]


def summarise_handle(recording, reader):
    """The handle's part of the summary: its readings, its last orientation and how
    long the push's button was held."""
    stats = reader.stats()
    print("  handle            %d readings (%.0f a second), form %s, %d button change%s" % (
        stats["readings"], stats["rate_hz"], reader.mode, stats["events"],
        "" if stats["events"] == 1 else "s"))
    quaternions = numpy.asarray(recording["quaternion"])
    print("  orientation       w x y z (%s) at the end" % " ".join(
        "%+.3f" % float(value) for value in quaternions[-1]))
    if reader.mode == "message":
        print("  clutch            the handle's status messages carry no buttons: the push "
              "stayed off")
        return
    held = (numpy.asarray(recording["buttons"]) >> CLUTCH_BUTTON) & 1 == 1
    print("  clutch            button %d held in %.0f%% of the recorded cycles: the push acted "
          "then only" % (CLUTCH_BUTTON, 100.0 * float(numpy.mean(held))))


def summarise(loop, scene, recording, arm, busy, reader=None):
    stats = loop.stats()
    times = numpy.asarray(recording["time"])  # views, no copies
    positions = numpy.asarray(recording["position"])
    velocities = numpy.asarray(recording["velocity"])
    forces = numpy.asarray(recording["force"])
    if stats["cycles"] == 0 or len(times) == 0:
        print("no cycles ran")
        return
    duration = stats["cycles"] / stats["rate_hz"] if stats["rate_hz"] > 0 else float("nan")
    periods = numpy.diff(times) * 1e6
    depths = scene.floor_z - positions[:, 2]
    contact = depths > 0
    contact_time = float(numpy.sum(numpy.diff(times)[contact[:-1]])) if len(times) > 1 else 0.0
    span = times[-1] - times[0] if len(times) > 1 else float("nan")
    reactions = scene.reaction(positions[:, 2], velocities[:, 2])
    print("summary")
    print("  cycles            %d in %.2f s (%.0f Hz of the set %.0f Hz), %d overrunning" % (
        stats["cycles"], duration, stats["rate_hz"], loop.rate_hz, stats["overruns"]))
    print("  priority          %s%s" % ("real-time (SCHED_FIFO)" if stats["realtime"] else
                                        "normal (no real-time priority here)",
                                        ", CPUs kept out of deep idle" if stats["cpu_latency_held"] else ""))
    print("  latency           p50 %.1f us, p99 %.1f us, max %.1f us" % (
        stats["latency_p50_us"], stats["latency_p99_us"], stats["latency_max_us"]))
    print("  cycle period      p50 %.1f us, p99 %.1f us, max %.1f us over the %d recorded cycles"
          % (tuple(percentiles(periods, (0.5, 0.99, 1.0))) + (len(times),)))
    print("  floor             %.1f mm, %.1f%% of the time in contact, deepest %.2f mm, "
          "strongest reaction %.2f N" % (scene.floor_z * 1e3, 100.0 * contact_time / span,
                                         max(0.0, float(depths.max())) * 1e3,
                                         float(reactions.max())))
    print("  forces sent       largest %.2f N (limit %.1f N), %d non-finite sent as zero" % (
        float(numpy.linalg.norm(forces, axis=1).max()), loop.max_force, stats["nonfinite"]))
    print("  final position    (%.1f, %.1f, %.1f) mm" % tuple(float(v) * 1e3 for v in positions[-1]))
    if "quaternion" in recording:
        summarise_handle(recording, reader)
    if busy:
        print("  busy thread       %.1f million rounds of its pure-Python loop beside the loop"
              % (busy.rounds / 1e6))
    if not loop.error:  # after a device failure the port may still hold a broken reply
        print("  temperature       %.1f C after the run" % arm.get_temperature())


def plot(loop, scene, recording, path, busy):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    stats = loop.stats()
    times = numpy.asarray(recording["time"])
    positions = numpy.asarray(recording["position"])
    velocities = numpy.asarray(recording["velocity"])
    forces = numpy.asarray(recording["force"])
    heights = positions[:, 2] * 1e3
    floor = scene.floor_z * 1e3

    figure = plt.figure(figsize=(10, 8))
    grid = figure.add_gridspec(2, 2, height_ratios=(1.3, 1.0), width_ratios=(1.6, 1.0))
    trajectory = figure.add_subplot(grid[0, :])
    period_axis = figure.add_subplot(grid[1, 0])
    latency_axis = figure.add_subplot(grid[1, 1])

    trajectory.plot(times, heights, color="tab:blue", linewidth=1.2, label="end-effector height")
    trajectory.axhline(floor, color="black", linewidth=1.5, label="virtual floor")
    low = min(float(heights.min()), floor) - 2.0
    trajectory.axhspan(low, floor, color="0.85", zorder=0)
    trajectory.set_ylim(low, max(float(heights.max()), floor) + 2.0)
    if "buttons" in recording:
        held = (numpy.asarray(recording["buttons"]) >> CLUTCH_BUTTON) & 1 == 1
        if held.any():
            trajectory.fill_between(times, 0.0, 1.0, where=held, step="post", color="tab:orange",
                                    alpha=0.12, linewidth=0.0,
                                    transform=trajectory.get_xaxis_transform(),
                                    label="button %d held: push on" % CLUTCH_BUTTON)
    trajectory.set_xlabel("time (s)")
    trajectory.set_ylabel("height z (mm)")
    trajectory.set_title("Pressing onto a virtual floor on the servo loop (stiffness %.0f N/m, "
                         "%.0f Hz)" % (scene.stiffness, loop.rate_hz))
    force_axis = trajectory.twinx()
    if scene.pushes:
        push_times, pushes = zip(*scene.pushes)
        force_axis.step(push_times, pushes, where="post", color="tab:orange", linewidth=1.0,
                        label="push (z), set from Python")
    force_axis.plot(times, scene.reaction(positions[:, 2], velocities[:, 2]), color="tab:red",
                    linewidth=0.8, alpha=0.8, label="floor reaction (z)")
    force_axis.plot(times, forces[:, 2], color="tab:purple", linewidth=0.6, alpha=0.6,
                    label="force sent (z)")
    force_axis.set_ylabel("force (N)")
    handles, labels = trajectory.get_legend_handles_labels()
    force_handles, force_labels = force_axis.get_legend_handles_labels()
    trajectory.legend(handles + force_handles, labels + force_labels, loc="upper right",
                      fontsize="small")

    # The cycle period from the recording's reply times: the set period, with
    # the jitter of waking up and of the exchange around it.
    periods = numpy.diff(times) * 1e6
    if len(periods):
        low, high = max(float(periods.min()), 1.0), max(float(periods.max()), 2.0)
        bins = numpy.geomspace(low, high * 1.0001, 61).tolist()
        period_axis.hist(periods, bins=bins, color="tab:green")
        period_axis.set_xscale("log")
        period_axis.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        period_axis.set_yscale("log")
        period_axis.axvline(1e6 / loop.rate_hz, color="tab:blue", linewidth=1.0,
                            label="set %.0f us" % (1e6 / loop.rate_hz))
        for fraction, style in ((0.5, "--"), (0.99, ":")):
            value = percentiles(periods, (fraction,))[0]
            period_axis.axvline(value, color="black", linestyle=style,
                                label="p%d %.1f us" % (round(fraction * 100), value))
        period_axis.legend(fontsize="small")
    period_axis.set_xlabel("cycle period (us)")
    period_axis.set_ylabel("cycles")
    period_axis.set_title("cycle period, %d cycles%s" % (
        len(periods), ", beside a busy thread" if busy else ""))

    # The loop keeps the exchange latency as a histogram of its own and hands
    # out its percentiles.
    names = ("p50", "p99", "max")
    values = [stats["latency_p50_us"], stats["latency_p99_us"], stats["latency_max_us"]]
    bars = latency_axis.bar(names, values, color="tab:green")
    latency_axis.bar_label(bars, labels=["%.0f" % value for value in values], fontsize="small")
    latency_axis.set_yscale("log")
    latency_axis.set_ylabel("exchange latency (us)")
    latency_axis.set_title("end_effector_force round trip")

    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    print("plot written to %s" % path)


def find_ports(args):
    """The arm's port and the handle's (None: no handle). Given the arm's port, a
    handle is used only when --handle-port names it; otherwise one find_devices()
    call asks every port at once for the arm and a handle beside it."""
    if args.port or args.no_handle:
        return find_port(args), args.handle_port
    print("looking for an arm and a handle (find_devices) ...", flush=True)
    found = api.find_devices(kinds=("arm", "handle"))
    handles = [device.port for device in found if device.kind == "handle"]
    return (pick_arm([device.port for device in found if device.kind == "arm"]),
            args.handle_port or (handles[0] if handles else None))


def main(argv=None):
    args = parse_args(argv)
    port, handle_port = find_ports(args)
    if port is None:
        return 1
    stream = api.SerialStream(port)
    arm = api.Morvex3(stream)
    if not print_identity(arm, port):
        return 1
    reader = None
    if handle_port:
        # The reader waits a little longer than the arm's loop: a missed reading
        # only lets go of the clutch.
        reader = api.HandleReader(api.SerialStream(handle_port),
                                  reply_timeout=max(0.5, args.reply_timeout))
        print("handle on %s: the push acts while button %d is held" % (handle_port, CLUTCH_BUTTON))

    home, _ = arm.get_end_effector_position(True)
    scene = Scene(home, args, clutch=reader is not None)
    loop = api.ServoLoop(arm, rate_hz=args.rate, max_force=args.max_force, watchdog=WATCHDOG,
                         record_seconds=min(600.0, args.seconds + 1.0),
                         callback=scene.on_state, callback_hz=min(CALLBACK_HZ, args.rate),
                         reply_timeout=args.reply_timeout, handle=reader)
    scene.add_to(loop)
    print("start position (%.1f, %.1f, %.1f) mm, floor %.1f mm below; running the servo loop "
          "at %g Hz for %g s%s" % (home[0] * 1e3, home[1] * 1e3, home[2] * 1e3, args.depth * 1e3,
                                   args.rate, args.seconds,
                                   ", beside a busy Python thread" if args.busy_thread else ""))
    busy = BusyThread() if args.busy_thread else None
    try:
        run(loop, scene, args, reader)
    finally:
        if busy:
            busy.stop()
    if loop.error:
        print("the servo loop stopped: %s" % loop.error, file=sys.stderr)
    if reader is not None and reader.error:
        print("the handle reader stopped: %s" % reader.error, file=sys.stderr)
    recording = loop.recording()  # still there after the loop stopped
    summarise(loop, scene, recording, arm, busy, reader)
    if len(recording["time"]) > 1:
        plot(loop, scene, recording, args.plot, busy is not None)
    return 1 if loop.error or (reader is not None and reader.error) else 0


if __name__ == "__main__":
    sys.exit(main())
