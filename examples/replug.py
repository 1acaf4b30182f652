#!/usr/bin/env python3
"""A control loop that survives an unplug and replug of its arm.

    python examples/replug.py                       # the first arm found
    python examples/replug.py --identifier UUID     # that arm, wherever it is

The program remembers the arm's identifier (get_device_id). When the arm's
port disappears, or an exchange fails, it asks find_devices() for the arm with
that identifier until it is back, on whatever port it now has, and carries on.

Try it with the simulator (SIGUSR1 unplugs and replugs it, on a new port):

    mkdir -p /tmp/desk
    trevu-simulator --link /tmp/desk/ttyACM0 &
    python examples/replug.py --dev /tmp/desk --seconds 20 &
    kill -USR1 %1
"""
import argparse
import os
import sys
import time

import TrevuHardwareAPI as api

FAILED = ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0])  # what an exchange returns when it fails


def find_arm(identifier, dev, wait):
    """The arm with `identifier` (any arm when None), or None after `wait` s."""
    deadline = time.monotonic() + wait
    while True:
        found = api.find_devices(kinds=("arm",), timeout=1.0, identifier=identifier, dev_root=dev)
        if found:
            return found[0]
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.2)


def connect(device):
    """A woken arm on the device's port, with the stream it needs kept beside it."""
    stream = api.SerialStream(device.port)
    arm = api.Morvex3(stream)
    arm.device_wakeup()
    return stream, arm


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--identifier", help="the arm to use (default: the first found)")
    parser.add_argument("--dev", default="/dev", help="where to look for ports (default: /dev)")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to run")
    parser.add_argument("--wait", type=float, default=30.0,
                        help="how long to wait for a lost arm to come back")
    args = parser.parse_args(argv)

    device = find_arm(args.identifier, args.dev, wait=0)
    if device is None:
        sys.exit("no arm found (see docs/TROUBLESHOOTING.md)")
    identifier = device.identifier
    stream, arm = connect(device)
    print("found arm %s on %s" % (identifier, device.port), flush=True)

    cycles = replugs = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        # An unplugged port vanishes at once; a failed exchange costs a reply
        # timeout first. Both mean: find the arm again.
        if os.path.exists(device.port) and arm.end_effector_force([0.0, 0.0, 0.0]) != FAILED:
            cycles += 1
            time.sleep(0.01)
            continue
        print("lost arm %s on %s; looking for it" % (identifier, device.port), flush=True)
        del arm, stream  # closes the old port
        device = find_arm(identifier, args.dev, args.wait)
        if device is None:
            sys.exit("arm %s did not come back within %g s" % (identifier, args.wait))
        replugs += 1
        stream, arm = connect(device)
        print("arm %s back on %s" % (identifier, device.port), flush=True)
    print("%d cycles, %d replug(s)" % (cycles, replugs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
