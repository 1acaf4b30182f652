#!/usr/bin/env python3
"""Tool pose: the arm's position and the handle's orientation, live.

A HandleReader reads the handle on a native thread of its own; a ServoLoop
drives the arm and takes the handle's latest reading at every cycle, so that
each cycle's state holds both: where the tool is (the arm) and how it is
turned (the handle's quaternion, w x y z). A spring holds the arm where it
started, but only while handle button 0 is held (a clutch); every button
change is printed as it comes.

    trevu-simulator --device arm &                          # prints its port
    trevu-simulator --device handle --status-report &       # prints its port
    python examples/tool_pose.py --port /dev/pts/3 --handle-port /dev/pts/4
    python examples/tool_pose.py --simulate                 # starts both itself

Without ports (or --simulate), the first arm and handle that find_devices()
finds are used.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects

HOLD_STIFFNESS = 100.0  # N/m, the spring that button 0 engages


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", help="serial port of the arm (default: discover)")
    parser.add_argument("--handle-port", help="serial port of the handle (default: discover)")
    parser.add_argument("--simulate", action="store_true",
                        help="start a simulated arm and handle (trevu-simulator) and use those")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of the run (default 5)")
    parser.add_argument("--print-rate", type=float, default=5.0,
                        help="status lines a second (default 5)")
    parser.add_argument("--mode", choices=("auto", "message", "report"), default="auto",
                        help="the handle's answer form (default: found out)")
    args = parser.parse_args(argv)
    if args.simulate and (args.port or args.handle_port):
        parser.error("--simulate and --port/--handle-port exclude each other")
    if args.seconds <= 0 or args.print_rate <= 0:
        parser.error("--seconds and --print-rate must be positive")
    return args


def start_simulator(*options):
    program = shutil.which("trevu-simulator", path=os.pathsep.join(
        [os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    if program is None:
        sys.exit("trevu-simulator not found: run ./dev setup, or activate the venv")
    process = subprocess.Popen([program, *options], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               universal_newlines=True)
    port = process.stdout.readline().strip() if process.stdout else ""
    if not port.startswith("/dev/"):
        process.terminate()
        sys.exit("trevu-simulator did not start")
    return process, port


def discover(kind):
    found = api.find_devices(kinds=(kind,))
    if not found:
        sys.exit("no %s found: pass its port, or try --simulate" % kind)
    return found[0].port


def on_button(event):
    print("  button %d %s at %.3f s" % (event.button, "pressed" if event.pressed else "released",
                                        event.time))


def run(arm_port, handle_port, args):
    arm = api.Morvex3(api.SerialStream(arm_port))
    arm.device_wakeup()
    home, _ = arm.get_end_effector_position(True)
    reader = api.HandleReader(api.SerialStream(handle_port), mode=args.mode, on_button=on_button)
    loop = api.ServoLoop(arm, max_force=3.0, record_seconds=0.0, handle=reader)
    hold = loop.add(effects.Spring(home, HOLD_STIFFNESS, damping=1.0))
    hold.button = 0  # the spring acts only while button 0 is held
    lines = 0
    with reader, loop:
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            time.sleep(1.0 / args.print_rate)
            state = loop.state()
            if "quaternion" not in state:
                continue
            position = " ".join("%7.1f" % (value * 1e3) for value in state["position"])
            quaternion = " ".join("%7.4f" % value for value in state["quaternion"])
            buttons = "-" if state["buttons"] is None else "%d" % state["buttons"]
            print("arm %s mm  handle w x y z %s  buttons %s" % (position, quaternion, buttons))
            lines += 1
        stats = reader.stats()
    print("handle: %d readings (%.0f a second), %d rejected, form %s; %d status lines"
          % (stats["readings"], stats["rate_hz"], stats["rejected"], reader.mode, lines))


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    simulators = []
    try:
        if args.simulate:
            arm_sim, arm_port = start_simulator("--device", "arm")
            handle_sim, handle_port = start_simulator("--device", "handle", "--status-report")
            simulators = [arm_sim, handle_sim]
            print("simulated arm on %s, handle on %s" % (arm_port, handle_port))
        else:
            arm_port = args.port or discover("arm")
            handle_port = args.handle_port or discover("handle")
        run(arm_port, handle_port, args)
    finally:
        for process in simulators:
            process.terminate()
            process.wait(timeout=10)
            if process.stdout:
                process.stdout.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
