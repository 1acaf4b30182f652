#!/usr/bin/env python3
"""Find the arms and handles attached to this computer and show who they are.

    python examples/find_devices.py                      # search /dev
    python examples/find_devices.py --port /dev/ttyACM0  # ask one port (an arm)
    python examples/find_devices.py --port /dev/rfcomm0 --device handle

Exits with 1 when no device answers.
"""
import argparse
import sys

import TrevuHardwareAPI as api


def describe_arm(port):
    """Wake the arm on `port` and print its identity; False if none answered."""
    stream = api.SerialStream(port)  # opens the port; never raises
    arm = api.Morvex3(stream)
    info = arm.device_wakeup_dict()  # 0x0A out, 0x0B + 21 bytes back
    if info["device_model_number"] != 4:  # all zeros when nothing answered
        print("%s: no arm answered" % port)
        return False
    print("%s: Morvex3 arm, id %d, hardware %d, firmware %d, serial %s" % (
        port, info["device_id"], info["hardware_version"], info["firmware_version"],
        info["device_id_ext"]))
    return True


class IdentifyingHandle(api.Handle):
    """Remembers the handle info that Receive() hands to the callback."""

    info = None

    def OnReceiveHandleInfo(self, tool_data_remaining, device_id, model, hardware, firmware):
        self.info = (device_id, model, hardware, firmware)

    # Every Handle subclass must override this one (Receive raises otherwise).
    def OnReceiveHandleStatusMessage(self, device_id, *rest):
        self.info = self.info or (device_id, None, None, None)


def describe_handle(port):
    """Wake the handle on `port` and print its info; False if none answered."""
    stream = api.SerialStream(port)
    handle = IdentifyingHandle(stream)
    handle.SendDeviceWakeup()  # 0x0A out; the answer is read by Receive()
    handle.Receive()           # -1 after 5 s of silence
    if handle.info is None:
        print("%s: no handle answered" % port)
        return False
    device_id, model, hardware, firmware = handle.info
    print("%s: handle, id %d, model %s, hardware %s, firmware %s"
          % (port, device_id, model, hardware, firmware))
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="ask only this port instead of searching /dev")
    parser.add_argument("--device", choices=("arm", "handle"), default="arm",
                        help="what to expect on --port (default: arm)")
    args = parser.parse_args(argv)

    if args.port:
        found = describe_arm(args.port) if args.device == "arm" else describe_handle(args.port)
        return 0 if found else 1

    # Every candidate port is asked at once (a wakeup to each, 3 s at most in
    # all): ttyACM ports for an arm, ttyUSB and rfcomm ports for a handle.
    found = api.find_devices()
    arms = [device.port for device in found if device.kind == "arm"]
    handles = [device.port for device in found if device.kind == "handle"]
    print("arms:", arms or "none")
    for port in arms:
        describe_arm(port)
    print("handles:", handles or "none")
    for port in handles:
        describe_handle(port)

    if not arms and not handles:
        print("no device found: is it plugged in, and may you open /dev/ttyACM*? "
              "(see docs/TROUBLESHOOTING.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
