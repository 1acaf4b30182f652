"""What the arm demos share: finding the arm, printing who it is, and a busy
thread to run beside a loop."""
import os
import sys
import threading

import TrevuHardwareAPI as api

ARM_MODEL_NUMBER = 4


def find_port(args):
    """The port given with --port, or the first arm that find_devices() finds."""
    if args.port:
        return args.port
    print("looking for an arm (find_devices) ...", flush=True)
    return pick_arm([found.port for found in api.find_devices(kinds=("arm",))])


def pick_arm(ports):
    """The first of the arms' ports that discovery found, or None (and why)."""
    if not ports:
        print("no arm found. Attach one, or start the simulator and point the demo at it:\n"
              "    trevu-simulator &          # prints the port, e.g. /dev/pts/3\n"
              "    python examples/%s --port /dev/pts/3" % os.path.basename(sys.argv[0]),
              file=sys.stderr)
        return None
    if len(ports) > 1:
        print("arms found on %s; using the first" % ", ".join(ports))
    return ports[0]


def print_identity(arm, port):
    info = arm.device_wakeup_dict()
    if info["device_model_number"] != ARM_MODEL_NUMBER:
        print("no arm answered on %s (model number %d)" % (port, info["device_model_number"]),
              file=sys.stderr)
        return False
    print("arm on %s" % port)
    print("  device id %d, model %d, hardware %d, firmware %d" % (
        info["device_id"], info["device_model_number"], info["hardware_version"],
        info["firmware_version"]))
    print("  identifier        %s" % arm.get_device_id())
    print("  firmware version  %s" % arm.get_firmware_version())
    print("  power %s, temperature %.1f C, base orientation %s" % (
        "on" if arm.get_power_status() else "off", arm.get_temperature(),
        ", ".join("%.3f" % q for q in arm.get_device_orientation())))
    return True


class BusyThread:
    """A pure-Python thread that never sleeps: what a GUI, a logger or a live plot
    can amount to. It holds the interpreter lock for its switch interval (5 ms)
    each time it gets it."""

    def __init__(self):
        self.rounds = 0
        self._stop = False
        self._thread = threading.Thread(target=self._spin, name="busy", daemon=True)
        self._thread.start()

    def _spin(self):
        while not self._stop:
            self.rounds += 1

    def stop(self):
        self._stop = True
        self._thread.join()
