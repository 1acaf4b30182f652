#!/usr/bin/env python3
"""Read the arm's identity and health: currents, base orientation, power, temperature.

    python examples/diagnostics.py --port /dev/ttyACM0 --repeat 3 --interval 1
"""
import argparse
import sys
import time

import TrevuHardwareAPI as api
from ports import find_arm


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="serial port of the arm (default: search /dev)")
    parser.add_argument("--repeat", type=int, default=1, help="readings to take (default 1)")
    parser.add_argument("--interval", type=float, default=1.0,
                        help="seconds between readings (default 1)")
    args = parser.parse_args(argv)

    port = find_arm(args.port)
    stream = api.SerialStream(port)
    arm = api.Morvex3(stream)

    # Diagnostics cannot tell a silent arm from a reading of zero, so wake it first.
    info = arm.device_wakeup_dict()
    if info["device_model_number"] != 4:
        sys.exit("%s: no arm answered the wakeup" % port)
    print("arm on %s: id %d, hardware %d, firmware %d"
          % (port, info["device_id"], info["hardware_version"], info["firmware_version"]))
    # Both come back as uuid.UUID; the firmware version is 16 bytes, not a number.
    print("device id:        %s" % arm.get_device_id())
    print("firmware version: %s" % arm.get_firmware_version())

    # These four calls hold the interpreter lock while they wait (up to 12 s
    # each for a silent arm): call them from the thread that owns the arm.
    for reading in range(args.repeat):
        if reading:
            time.sleep(args.interval)
        currents = arm.get_motor_currents()            # 3 floats
        orientation = arm.get_device_orientation()     # 4 floats, as the arm sends them
        powered = arm.get_power_status()               # bool
        temperature = arm.get_temperature()            # float
        print("reading %d: motor currents %s  orientation %s  power %s  temperature %.1f"
              % (reading + 1, " ".join("%.3f" % c for c in currents),
                 " ".join("%.4f" % q for q in orientation), "on" if powered else "off",
                 temperature))
    return 0


if __name__ == "__main__":
    sys.exit(main())
