#!/usr/bin/env python3
"""Calibrate the host-side position of the arm with adjust_angles().

get_end_effector_position(False) computes the end-effector position on this
computer from the joint angles the arm measures. adjust_angles(pose) tells it
that the arm stands, right now, in the pose whose joint angles are `pose`
(degrees); afterwards the computed position is corrected by the difference.

Put the arm in its reference pose first, then run:

    python examples/calibration.py --port /dev/ttyACM0 --pose 0 0 0
"""
import argparse
import sys

import TrevuHardwareAPI as api
from ports import find_arm


def show(label, vector, unit):
    print("%-28s %s" % (label, "  ".join("%9.4f" % value for value in vector)), unit)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="serial port of the arm (default: search /dev)")
    parser.add_argument("--pose", type=float, nargs=3, default=[0.0, 0.0, 0.0],
                        metavar=("J1", "J2", "J3"),
                        help="joint angles of the reference pose in degrees (default 0 0 0)")
    args = parser.parse_args(argv)

    port = find_arm(args.port)
    stream = api.SerialStream(port)
    arm = api.Morvex3(stream)

    # adjust_angles() reports nothing: a silent arm leaves the calibration as
    # it was. So make sure the arm answers before calibrating.
    if arm.device_wakeup()[1] != 4:
        sys.exit("%s: no arm answered the wakeup; nothing calibrated" % port)

    # joint_torques() with zero torque only reads the joint state.
    angles, _ = arm.joint_torques([0.0, 0.0, 0.0])
    show("measured joint angles", angles, "deg")
    show("reference pose", args.pose, "deg")

    onboard, _ = arm.get_end_effector_position(True)     # the arm's own figure
    before, _ = arm.get_end_effector_position(False)     # computed here
    show("position from the arm", onboard, "m")
    show("computed, before", before, "m")

    # The offsets are stored for the whole process: every Morvex3 object uses
    # them until the next adjust_angles() call.
    arm.adjust_angles(args.pose)

    after, _ = arm.get_end_effector_position(False)
    show("computed, after", after, "m")
    print("calibrated: the current pose now reads as joint angles %s deg"
          % " ".join("%g" % value for value in args.pose))
    return 0


if __name__ == "__main__":
    sys.exit(main())
