#!/usr/bin/env python3
"""Teleoperation: two arms, each feeling a spring towards the other's position.

Two servo loops (ServoLoop) run side by side, one per arm, each on its own
native thread at 1000 Hz. Every loop holds a coupling (effects.Coupling): a
spring towards the other arm's position, measured from where each arm
started. Each loop's thread reads the other loop's latest cycle itself, every
cycle, without locks and without Python: the spring's anchor is at most one
cycle of the other loop old. Move one arm and the other follows; hold one,
and the other feels it.

A guide spring leads the first arm round a small circle, standing in for the
operator's hand (--no-guide leaves it to your hand). At the end: each loop's
rate and latency, and how closely the second arm tracked the first.

    trevu-simulator --device arm &      # start two: each prints its port
    trevu-simulator --device arm &
    python examples/teleoperation.py --port /dev/pts/3 --port /dev/pts/4
    python examples/teleoperation.py --simulate      # starts the two simulators itself

Without --port (or --simulate) the first two arms that find_devices() finds
are used.
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import time
from typing import Optional

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from arm_demo import ARM_MODEL_NUMBER

GUIDE_STIFFNESS = 200.0  # N/m
GUIDE_PERIOD = 2.0       # s per round of the circle


def add_coupling_options(parser, seconds):
    """The options of a run of two coupled arms, shared with the clutched
    example: the ports, its length and the loops' settings."""
    parser.add_argument("--port", action="append", default=[],
                        help="serial port of an arm; give it twice, the leading (guided) arm's "
                             "first (default: discover two arms)")
    parser.add_argument("--seconds", type=float, default=seconds,
                        help="length of the run (default %g)" % seconds)
    parser.add_argument("--rate", type=float, default=1000.0,
                        help="servo loop rate in Hz (default 1000)")
    parser.add_argument("--stiffness", type=float, default=150.0,
                        help="coupling stiffness in N/m (default 150)")
    parser.add_argument("--damping", type=float, default=1.5,
                        help="damping of each arm in N s/m (default 1.5)")
    parser.add_argument("--radius", type=float, default=0.01,
                        help="radius of the guide's circle in m (default 0.01)")
    parser.add_argument("--no-guide", action="store_true",
                        help="no guide spring on the leading arm: move it by hand")
    parser.add_argument("--reply-timeout", type=float, default=0.1,
                        help="seconds a cycle waits for the arm's reply before the loop stops "
                             "(default 0.1; more on a loaded machine or with a simulated arm "
                             "beside other work)")
    parser.add_argument("--max-force", type=float, default=3.0,
                        help="limit on each arm's force in N (default 3)")


def check_coupling_options(parser, args):
    if args.port and len(args.port) != 2:
        parser.error("give --port twice, once for each arm")
    if args.seconds <= 0:
        parser.error("--seconds must be positive")
    if not 1.0 <= args.rate <= 20000.0:
        parser.error("--rate must lie between 1 and 20000")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_coupling_options(parser, seconds=5.0)
    parser.add_argument("--simulate", action="store_true",
                        help="start two simulated arms (trevu-simulator) and couple those")
    args = parser.parse_args(argv)
    check_coupling_options(parser, args)
    if args.port and args.simulate:
        parser.error("--port and --simulate exclude each other")
    return args


def simulator_program():
    """The path of trevu-simulator, beside this Python or on PATH."""
    program = shutil.which("trevu-simulator", path=os.pathsep.join(
        [os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    if program is None:
        sys.exit("trevu-simulator not found: run ./dev setup, or activate the venv")
    return program


def start_simulators(count):
    """Starts simulated arms; returns their processes and ports."""
    program = simulator_program()
    processes, ports = [], []
    for _ in range(count):
        process = subprocess.Popen([program, "--device", "arm"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, universal_newlines=True)
        processes.append(process)
        ports.append(process.stdout.readline().strip() if process.stdout else "")
    if not all(port.startswith("/dev/") for port in ports):
        stop_simulators(processes)
        sys.exit("trevu-simulator did not start")
    print("simulated arms on %s" % ", ".join(ports))
    return processes, ports


def stop_simulators(processes):
    for process in processes:
        process.terminate()
        process.wait(timeout=10)
        if process.stdout:
            process.stdout.close()


def find_two_arms():
    found = api.find_devices(kinds=("arm",))
    if len(found) < 2:
        sys.exit("found %d arm(s), need two: pass --port twice, or try --simulate" % len(found))
    return [device.port for device in found[:2]]


class Side:
    """One arm, its servo loop and its damping; the coupling comes with couple()."""

    def __init__(self, number, port, args, handle=None):
        self.number = number
        self.port = port
        self.arm = api.Morvex3(api.SerialStream(port))
        info = self.arm.device_wakeup_dict()
        if info["device_model_number"] != ARM_MODEL_NUMBER:
            sys.exit("%s: no arm answered the wakeup" % port)
        self.home, _ = self.arm.get_end_effector_position(True)
        print("arm %d on %s: %s, start (%.1f, %.1f, %.1f) mm" % (
            number, port, self.arm.get_device_id(), *(v * 1e3 for v in self.home)))
        self.guide: Optional[effects.Spring] = None
        self.radius = args.radius
        # The callback only leads the guide (when there is one): the coupling
        # needs no Python at all. A HandleReader (handle) gives the loop the
        # handle's buttons, for couplings clutched to one of them.
        self.loop = api.ServoLoop(self.arm, rate_hz=args.rate, max_force=args.max_force,
                                  record_seconds=0.0, callback=self.on_state, callback_hz=100.0,
                                  reply_timeout=args.reply_timeout,
                                  **({} if handle is None else {"handle": handle}))
        self.loop.add(effects.Damper(args.damping))

    def couple(self, other, stiffness):
        """A spring towards the other arm, both measured from where they started:
        target = x_other - other's start + this arm's start. Returns the effect."""
        offset = [h - o for h, o in zip(self.home, other.home)]
        return self.loop.add(effects.Coupling(other.loop, stiffness, offset=offset))

    def add_guide(self):
        self.guide = self.loop.add(effects.Spring(self.home, GUIDE_STIFFNESS))

    def offset(self, state):
        """Where the arm is, measured from its start."""
        return [p - h for p, h in zip(state["position"], self.home)]

    def on_state(self, state):
        """The loop's callback (on a Python thread): the guide moves on round its circle."""
        if self.guide is not None:
            angle = 2.0 * math.pi * state["time"] / GUIDE_PERIOD
            self.guide.point = [self.home[0] + self.radius * (math.cos(angle) - 1.0),
                                self.home[1] + self.radius * math.sin(angle), self.home[2]]


def distance(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def run(first, second, seconds):
    """Samples both arms 100 times a second until the time is up; returns the
    tracking errors and how far each arm went from its start (m)."""
    errors, travel = [], [0.0, 0.0]
    try:
        with first.loop, second.loop:
            start = time.monotonic()
            next_status = start + 1.0
            while (first.loop.running and second.loop.running
                   and time.monotonic() - start < seconds):
                time.sleep(0.01)
                states = [first.loop.state(), second.loop.state()]
                if min(state["cycle"] for state in states) == 0:
                    continue
                offsets = [first.offset(states[0]), second.offset(states[1])]
                errors.append(distance(*offsets))
                for i in range(2):
                    travel[i] = max(travel[i], distance(offsets[i], [0.0, 0.0, 0.0]))
                if time.monotonic() >= next_status:
                    next_status += 1.0
                    print("%5.2f s  arm 1 at +(%5.1f, %5.1f, %5.1f) mm  arm 2 at +(%5.1f, %5.1f, "
                          "%5.1f) mm  apart %.2f mm" % ((states[0]["time"],) + tuple(
                              v * 1e3 for v in offsets[0] + offsets[1]) + (errors[-1] * 1e3,)),
                          flush=True)
    except api.ServoLoopError:
        pass  # a loop stopped on its own: main() reports its error
    return errors, travel


def main(argv=None):
    args = parse_args(argv)
    simulators = []
    if args.simulate:
        simulators, ports = start_simulators(2)
    else:
        ports = args.port or find_two_arms()
    try:
        first, second = Side(1, ports[0], args), Side(2, ports[1], args)
        first.couple(second, args.stiffness)
        second.couple(first, args.stiffness)
        if not args.no_guide:
            first.add_guide()
        print("coupling %.0f N/m read every cycle, loops at %.0f Hz, for %g s" % (
            args.stiffness, args.rate, args.seconds))
        try:
            errors, travel = run(first, second, args.seconds)
        except KeyboardInterrupt:
            print("interrupted")  # both with blocks have let go of their arms
            return 1
        failed = False
        print("summary")
        for side in (first, second):
            stats = side.loop.stats()
            print("  arm %d            %d cycles, %.0f Hz of the set %.0f Hz, %d overrunning, "
                  "latency p50 %.0f us, p99 %.0f us, %s" % (
                      side.number, stats["cycles"], stats["rate_hz"], side.loop.rate_hz,
                      stats["overruns"], stats["latency_p50_us"], stats["latency_p99_us"],
                      "real-time" if stats["realtime"] else "normal priority"))
            if side.loop.error:
                print("arm %d: the servo loop stopped: %s" % (side.number, side.loop.error),
                      file=sys.stderr)
                failed = True
        if errors:
            rms = math.sqrt(sum(e * e for e in errors) / len(errors))
            print("  tracking         arms apart by %.2f mm rms, %.2f mm at most, over %d samples"
                  % (rms * 1e3, max(errors) * 1e3, len(errors)))
            print("  travel           arm 1 up to %.1f mm from its start, arm 2 up to %.1f mm" % (
                travel[0] * 1e3, travel[1] * 1e3))
        return 1 if failed else 0
    finally:
        stop_simulators(simulators)


if __name__ == "__main__":
    sys.exit(main())
