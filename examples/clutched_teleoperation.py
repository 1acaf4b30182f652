#!/usr/bin/env python3
"""Clutched teleoperation: a handle button engages the coupling between two arms.

The first arm leads (a guide spring takes it round a small circle, standing in
for the operator's hand; --no-guide leaves it to your hand); the second
follows through effects.Coupling, a spring towards the leader's position, as
in teleoperation.py. Here the coupling is clutched to handle button 0
(`button = 0`): a HandleReader reads the handle on a thread of its own and
the follower's ServoLoop (handle=reader) takes its buttons every cycle, so the
follower is pulled after the leader only while the button is held, switched
between two cycles without Python. Released, the follower stays where it is
while the leader goes on; held again, the coupling pulls it back to the
leader's offset from where both started.

Only the loop that reads the handle sees its buttons, so the clutch is on the
follower's coupling: the leader feels nothing of the follower.

Each press and release is printed as it comes (the reader's on_button); the
summary shows how far the follower moved and how far apart the arms were while
the clutch was held and while it was released.

    trevu-simulator --device arm &                       # twice: each prints its port
    trevu-simulator --device handle --status-report &    # buttons need the status report
    python examples/clutched_teleoperation.py --port /dev/pts/3 --port /dev/pts/4 \\
        --handle-port /dev/pts/5
    python examples/clutched_teleoperation.py --simulate   # presses button 0 itself

With --simulate the example starts the two arms and a handle (--control) and
holds button 0 through the middle third of the run. Without ports, the first
two arms and the first handle that find_devices() finds are used.
"""
import argparse
import math
import select
import subprocess
import sys
import time

import TrevuHardwareAPI as api
from teleoperation import (Side, add_coupling_options, check_coupling_options, distance, find_two_arms,
                           simulator_program, start_simulators, stop_simulators)

CLUTCH_BUTTON = 0


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_coupling_options(parser, seconds=6.0)
    parser.add_argument("--handle-port", help="serial port of the handle (default: discover it)")
    parser.add_argument("--simulate", action="store_true",
                        help="start two simulated arms and a simulated handle whose button 0 "
                             "is held through the middle third of the run")
    args = parser.parse_args(argv)
    check_coupling_options(parser, args)
    if args.simulate and (args.port or args.handle_port):
        parser.error("--simulate and --port/--handle-port exclude each other")
    return args


class SimulatedHandle:
    """A trevu-simulator handle with --control: its buttons are set through stdin."""

    def __init__(self):
        self.process = subprocess.Popen(
            [simulator_program(), "--device", "handle", "--status-report", "--control"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        assert self.process.stdin is not None and self.process.stdout is not None
        self.commands, self.answers = self.process.stdin, self.process.stdout
        self.port = self._line()
        if not self.port.startswith("/dev/"):
            self.stop()
            sys.exit("trevu-simulator did not start")
        self.buttons(0)  # without a command its buttons count through 0 to 7

    def _line(self):
        ready = select.select([self.answers], [], [], 10)[0]
        return self.answers.readline().strip() if ready else ""

    def buttons(self, held):
        """Holds the buttons of the bit set `held`; later answers carry them."""
        self.commands.write("buttons %d\n" % held)
        self.commands.flush()
        answer = self._line()
        if answer != "ok":
            raise RuntimeError("the simulated handle answered %r" % answer)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        for pipe in (self.process.stdin, self.process.stdout):
            if pipe:
                pipe.close()


def find_handle():
    found = api.find_devices(kinds=("handle",))
    if not found:
        sys.exit("no handle found: pass --handle-port, or try --simulate")
    return found[0].port


class Phase:
    """What happened while the clutch was in one state."""

    def __init__(self):
        self.seconds = 0.0
        self.samples = 0
        self.squared_apart = 0.0
        self.path = [0.0, 0.0]  # how far each arm moved along its path (m)

    def line(self, name):
        if self.samples == 0:
            return "  %-15s  never" % name
        return ("  %-15s  %4.1f s: arm 2 moved %5.1f mm (%5.1f mm/s), arm 1 %5.1f mm; arms apart "
                "%5.2f mm rms" % (name, self.seconds, self.path[1] * 1e3,
                                  self.path[1] * 1e3 / max(self.seconds, 1e-9), self.path[0] * 1e3,
                                  math.sqrt(self.squared_apart / self.samples) * 1e3))


def run(leader, follower, reader, handle, args, clock):
    """Samples both arms 100 times a second until the time is up; returns the
    phases (held, released). With a simulated handle, holds button 0 through
    the middle third of the run."""
    held, released = Phase(), Phase()
    cues = [(args.seconds / 3.0, 1 << CLUTCH_BUTTON), (2.0 * args.seconds / 3.0, 0)]
    try:
        clock["start"] = start = time.monotonic()  # before the reader's first reading
        with reader, leader.loop, follower.loop:
            next_status = start + 1.0
            last, last_time = None, start
            while (leader.loop.running and follower.loop.running
                   and time.monotonic() - start < args.seconds):
                time.sleep(0.01)
                now = time.monotonic()
                if handle and cues and now - start >= cues[0][0]:
                    handle.buttons(cues.pop(0)[1])
                states = [leader.loop.state(), follower.loop.state()]
                if min(state["cycle"] for state in states) == 0:
                    continue
                positions = [state["position"] for state in states]
                offsets = [leader.offset(states[0]), follower.offset(states[1])]
                buttons = states[1].get("buttons")  # what the follower's clutch saw
                engaged = buttons is not None and (buttons >> CLUTCH_BUTTON) & 1 == 1
                phase = held if engaged else released
                phase.samples += 1
                phase.squared_apart += distance(*offsets) ** 2
                if last is not None:
                    phase.seconds += now - last_time
                    for i in range(2):
                        phase.path[i] += distance(positions[i], last[i])
                last, last_time = positions, now
                if now >= next_status:
                    next_status += 1.0
                    print("%5.2f s  arm 1 at +(%5.1f, %5.1f, %5.1f) mm  arm 2 at +(%5.1f, %5.1f, "
                          "%5.1f) mm  clutch %s" % ((now - start,) + tuple(
                              v * 1e3 for v in offsets[0] + offsets[1]) + (
                              "held" if engaged else "released",)), flush=True)
    except (api.ServoLoopError, RuntimeError) as error:
        if not isinstance(error, api.ServoLoopError) and reader.error is None:
            raise
        # a loop or the reader stopped on its own: main() reports the error
    return held, released


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    simulators, handle = [], None
    try:
        if args.simulate:
            simulators, ports = start_simulators(2)
            handle = SimulatedHandle()
            handle_port = handle.port
            print("simulated handle on %s" % handle_port)
        else:
            ports = args.port or find_two_arms()
            handle_port = args.handle_port or find_handle()
        clock = {"start": None}

        def on_button(event):
            """On the reader's own Python thread, for every button change."""
            if event.button == CLUTCH_BUTTON and clock["start"] is not None:
                print("%5.2f s  clutch %s (button %d %s)" % (
                    event.time - clock["start"], "engaged" if event.pressed else "released",
                    event.button, "pressed" if event.pressed else "released"), flush=True)

        reader = api.HandleReader(api.SerialStream(handle_port),
                                  reply_timeout=max(0.5, args.reply_timeout), on_button=on_button)
        leader = Side(1, ports[0], args)
        follower = Side(2, ports[1], args, handle=reader)
        follower.couple(leader, args.stiffness).button = CLUTCH_BUTTON
        if not args.no_guide:
            leader.add_guide()
        print("arm 2 follows arm 1 (%.0f N/m) while handle button %d is held, for %g s" % (
            args.stiffness, CLUTCH_BUTTON, args.seconds), flush=True)
        try:
            held, released = run(leader, follower, reader, handle, args, clock)
        except KeyboardInterrupt:
            print("interrupted")  # the with blocks have let go of both arms
            return 1
        failed = False
        print("summary")
        for side in (leader, follower):
            stats = side.loop.stats()
            print("  arm %d            %d cycles, %.0f Hz of the set %.0f Hz, %d overrunning, "
                  "latency p99 %.0f us" % (side.number, stats["cycles"], stats["rate_hz"],
                                           side.loop.rate_hz, stats["overruns"],
                                           stats["latency_p99_us"]))
            if side.loop.error:
                print("arm %d: the servo loop stopped: %s" % (side.number, side.loop.error),
                      file=sys.stderr)
                failed = True
        handle_stats = reader.stats()
        print("  handle           %d readings (%.0f a second), form %s, %d button change%s" % (
            handle_stats["readings"], handle_stats["rate_hz"], reader.mode, handle_stats["events"],
            "" if handle_stats["events"] == 1 else "s"))
        if reader.error:
            print("the handle reader stopped: %s" % reader.error, file=sys.stderr)
            failed = True
        elif reader.mode == "message":
            print("the handle sends status messages, which carry no buttons: the clutch stayed "
                  "released (a handle sending the status report has them)", file=sys.stderr)
        print(held.line("clutch held"))
        print(released.line("clutch released"))
        return 1 if failed else 0
    finally:
        stop_simulators(simulators)
        if handle:
            handle.stop()


if __name__ == "__main__":
    sys.exit(main())
