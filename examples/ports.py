"""Which port an example talks to: the one given with --port, or the first that
detection finds (detection sends a wakeup to every candidate port)."""
import sys

import TrevuHardwareAPI as api


def find_arm(port):
    """The port given, or the first arm that detection finds."""
    return port or _first(api.detect_morvex3s(), "arm")


def find_handle(port):
    """The port given, or the first handle that detection finds."""
    return port or _first(api.detect_handles(), "handle")


def _first(ports, device):
    if not ports:
        sys.exit("no %s found: pass --port PATH (see docs/TROUBLESHOOTING.md)" % device)
    return ports[0]
