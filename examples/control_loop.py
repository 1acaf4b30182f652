#!/usr/bin/env python3
"""A haptic control loop: a virtual spring draws the arm around a small circle.

Every cycle sends one force with end_effector_force() and gets the position
and velocity of the end effector back in the same exchange; the next force is
computed from them. The spring's anchor circles the start position in the
horizontal plane; hold the arm lightly and feel it being led.

    python examples/control_loop.py --port /dev/ttyACM0 --seconds 5
"""
import argparse
import math
import sys
import time

import TrevuHardwareAPI as api
from ports import find_arm


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="serial port of the arm (default: search /dev)")
    parser.add_argument("--seconds", type=float, default=2.0, help="how long to run (default 2)")
    parser.add_argument("--rate", type=float, default=500.0, help="loop rate in Hz (default 500)")
    parser.add_argument("--stiffness", type=float, default=200.0, help="spring in N/m (default 200)")
    parser.add_argument("--damping", type=float, default=2.0, help="damping in N s/m (default 2)")
    parser.add_argument("--max-force", type=float, default=3.0, help="force limit in N (default 3)")
    parser.add_argument("--radius", type=float, default=0.01, help="circle radius in m (default 0.01)")
    args = parser.parse_args(argv)

    port = find_arm(args.port)
    stream = api.SerialStream(port)  # keep it alive as long as the arm is used
    arm = api.Morvex3(stream)
    if arm.device_wakeup()[1] != 4:  # (device_id, model, ...): zeros when silent
        sys.exit("%s: no arm answered the wakeup" % port)

    # The first exchange, with zero force, tells where the circle is centred.
    centre, _ = arm.end_effector_force([0.0, 0.0, 0.0])
    print("centre at x %.4f  y %.4f  z %.4f m" % tuple(centre))

    period = 1.0 / args.rate
    start = time.perf_counter()
    next_cycle = start
    next_report = start
    cycles = 0
    worst_error = 0.0
    position, velocity = centre, [0.0, 0.0, 0.0]
    while time.perf_counter() - start < args.seconds:
        # The anchor goes round once a second, in the x-y plane.
        angle = 2 * math.pi * (time.perf_counter() - start)
        anchor = [centre[0] + args.radius * math.cos(angle) - args.radius,
                  centre[1] + args.radius * math.sin(angle), centre[2]]
        # Spring towards the anchor, damped by the velocity, limited in size.
        force = [-args.stiffness * (p - a) - args.damping * v
                 for p, a, v in zip(position, anchor, velocity)]
        size = math.sqrt(sum(f * f for f in force))
        if size > args.max_force:
            force = [f * args.max_force / size for f in force]

        # One exchange: 13 bytes out (0x2A + 3 floats), 25 back (0x2B + 6 floats).
        # Other Python threads run while it waits for the arm.
        position, velocity = arm.end_effector_force(force)
        cycles += 1
        if position == [0.0, 0.0, 0.0] and velocity == [0.0, 0.0, 0.0]:
            # Failures do not raise: the reply is zeros and stderr says why.
            sys.exit("the arm stopped answering after %d cycles" % cycles)

        error = math.sqrt(sum((p - a) ** 2 for p, a in zip(position, anchor)))
        worst_error = max(worst_error, error)
        now = time.perf_counter()
        if now >= next_report:
            print("t %5.2f s  x %8.4f  y %8.4f  z %8.4f m  lag %6.2f mm  force %5.2f N"
                  % (now - start, position[0], position[1], position[2], error * 1000, size))
            next_report += 0.25

        # Keep the rate: sleep until the next cycle is due.
        next_cycle += period
        time.sleep(max(0.0, next_cycle - time.perf_counter()))

    elapsed = time.perf_counter() - start
    print("control loop: %d cycles in %.2f s (%.0f Hz), largest lag %.2f mm"
          % (cycles, elapsed, cycles / elapsed, worst_error * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main())
