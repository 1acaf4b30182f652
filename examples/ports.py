"""Which port an example talks to: the one given with --port, or the first that
find_devices() finds (it sends a wakeup to every candidate port at once)."""
import sys

import TrevuHardwareAPI as api


def find_arm(port):
    """The port given, or the first arm that find_devices() finds."""
    return port or _first(api.find_devices(kinds=("arm",)), "arm")


def find_handle(port):
    """The port given, or the first handle that find_devices() finds."""
    return port or _first(api.find_devices(kinds=("handle",)), "handle")


def _first(found, device):
    if not found:
        sys.exit("no %s found: pass --port PATH (see docs/TROUBLESHOOTING.md)" % device)
    return found[0].port
