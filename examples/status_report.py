#!/usr/bin/env python3
"""Read the handle's status report: buttons, hall sensor, battery, orientation.

GetStrovaneStatus() reads one byte-stuffed status report and returns it as a
dict. It sends nothing itself, so this example asks for each report with
RequestStatus() first (a handle that sends reports on its own needs no request).

    python examples/status_report.py --port /dev/rfcomm0 --count 5 --interval 0.2
"""
import argparse
import sys
import time

import TrevuHardwareAPI as api
from ports import find_handle

# error_flag values the library itself sets when no report could be read.
UNDECODABLE, NO_REPORT = 1, 2


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="serial port of the handle (default: search /dev)")
    parser.add_argument("--count", type=int, default=3, help="reports to read (default 3)")
    parser.add_argument("--interval", type=float, default=0.2,
                        help="seconds between reports (default 0.2)")
    args = parser.parse_args(argv)

    port = find_handle(args.port)
    stream = api.SerialStream(port)
    handle = api.Handle(stream)  # no callbacks needed: GetStrovaneStatus calls none

    read = undecodable = 0
    for number in range(args.count):
        if number:
            time.sleep(args.interval)
        handle.RequestStatus()
        status = handle.GetStrovaneStatus()  # waits up to 5 s for the report
        if status["error_flag"] == NO_REPORT:
            print("report %d: none arrived" % (number + 1))
            continue
        if status["error_flag"] == UNDECODABLE:
            # A malformed report (a stray END byte or a broken escape) is
            # dropped; the next one is read anew.
            print("report %d: could not be decoded" % (number + 1))
            undecodable += 1
            continue
        read += 1
        # buttons: bits 0-2 for three buttons; hall level: 0-31; battery in volts.
        pressed = [str(bit + 1) for bit in range(3) if status["buttons"] & (1 << bit)]
        print("report %d: device %d  buttons %-5s  hall %2d  battery %.3f V  quaternion %.4f"
              % (number + 1, status["device_id"], ",".join(pressed) or "-",
                 status["hall_effect_sensor_level"], status["battery_level"],
                 status["quaternion"]))
    print("read %d of %d status reports (%d could not be decoded)"
          % (read, args.count, undecodable))
    return 0 if read else 1


if __name__ == "__main__":
    sys.exit(main())
