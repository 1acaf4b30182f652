"""Device detection against simulated devices in a private /dev.

The detection functions always scan /dev. To show them ports of our choosing
without touching the machine's /dev, a child Python process runs them in a
mount namespace of its own (``unshare -m``, needs root) in which a temporary
directory is bind-mounted over /dev. That directory holds ``pts`` (a bind of
the real /dev/pts, so pty paths still resolve), ``null``, and symbolic links
such as ttyACM0 -> /dev/pts/N to ptys whose master ends this process serves
as devices (``ServedPort``).

    arm = ServedPort(reply=b"\\x0b" + identity)
    out = run_detection({"ttyACM0": arm.path}, ["detect_morvex3s"])
    out["detect_morvex3s"]["result"]     # ["/dev/pts/N"]

Self-contained: only the standard library and the installed module.
"""
import fcntl
import functools
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

WAKEUP = 0x0A

DETECTION_FUNCTIONS = (
    "detect_morvex3s",
    "detect_handles",
    "detect_wired_handles",
    "detect_wireless_handles",
)

# The start of every child: argv[1] is the directory to put over /dev. It makes
# the child's mounts private and binds that directory, with pts and null, over
# /dev.
_MOUNT_PRIVATE_DEV = r"""
import os, subprocess, sys

dev = sys.argv[1]

def mount(*args):
    subprocess.run(["mount", *args], check=True, stdin=subprocess.DEVNULL)

mount("--make-rprivate", "/")
mount("--bind", "/dev/pts", os.path.join(dev, "pts"))
mount("--bind", "/dev/null", os.path.join(dev, "null"))
mount("--rbind", dev, "/dev")
"""

# argv[2] is a JSON list of detection functions to call in turn.
_DETECT = _MOUNT_PRIVATE_DEV + r"""
import json, time
print("NAMESPACE-READY", flush=True)

import TrevuHardwareAPI as api

out = {"listing": os.listdir("/dev")}
for name in json.loads(sys.argv[2]):
    start = time.monotonic()
    try:
        out[name] = {"result": getattr(api, name)()}
    except Exception as error:
        out[name] = {"error": type(error).__name__, "message": str(error)}
    out[name]["seconds"] = time.monotonic() - start
print("RESULT:" + json.dumps(out), flush=True)
"""

# argv[2:] is a script and its arguments, run as `python script args` would.
_RUN_SCRIPT = _MOUNT_PRIVATE_DEV + r"""
import runpy
script = sys.argv[2]
sys.argv = sys.argv[2:]
sys.path.insert(0, os.path.dirname(script))
runpy.run_path(script, run_name="__main__")
"""


class ServedPort:
    """A pty whose master end plays a device.

    Every wakeup byte (0x0A) the module sends is answered with ``reply``,
    ``delay`` seconds later; an empty reply makes a silent device. Everything
    the module wrote is kept (see ``received``), and ``wakeup_times`` holds
    the ``time.monotonic()`` of each wakeup's arrival.
    """

    def __init__(self, reply=b"", delay=0.0):
        self.master, self._slave = os.openpty()
        # Raw from the start: no echo of replies, no translation of bytes.
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self.reply = bytes(reply)
        self.delay = delay
        self._received = bytearray()
        self.wakeup_times = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            arrived = time.monotonic()
            with self._lock:
                self._received += data
                self.wakeup_times += [arrived] * data.count(WAKEUP)
            for _ in range(data.count(WAKEUP)):
                if self.reply and not self._stop.wait(self.delay):
                    os.write(self.master, self.reply)

    def received(self, settle=0.2):
        """The bytes the module wrote, once nothing new came for `settle` s."""
        last = None
        while True:
            with self._lock:
                current = bytes(self._received)
            if current == last:
                return current
            last = current
            time.sleep(settle)

    def waiting(self):
        """Bytes sent towards the module that it has not read."""
        count = fcntl.ioctl(self._slave, termios.FIONREAD, struct.pack("i", 0))
        return struct.unpack("i", count)[0]

    def close(self):
        self._stop.set()
        self._thread.join()
        for fd in (self.master, self._slave):
            os.close(fd)


def _run_child(links, code, arguments, timeout):
    """Runs `code` in a child whose /dev holds only `links` (name -> target)."""
    root = tempfile.mkdtemp(prefix="private-dev-")
    try:
        dev = os.path.join(root, "dev")
        os.makedirs(os.path.join(dev, "pts"))
        open(os.path.join(dev, "null"), "w").close()
        for name, target in links.items():
            os.symlink(target, os.path.join(dev, name))
        return subprocess.run(
            ["unshare", "-m", sys.executable, "-c", code, dev, *arguments],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=timeout, universal_newlines=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


@functools.lru_cache(maxsize=None)
def unavailable_reason():
    """Why a private /dev cannot be made here, or None when it can."""
    if os.geteuid() != 0:
        return "a private /dev needs root (unshare -m and bind mounts)"
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "unshare or mount is not installed"
    try:
        child = _run_child({}, _DETECT, ["[]"], timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "cannot start a child in a mount namespace: %s" % error
    if "NAMESPACE-READY" not in child.stdout:
        return "mount namespaces or bind mounts are not permitted here: %s" % (
            child.stderr.strip().splitlines() or ["no message"])[-1]
    return None


def run_detection(links, functions=DETECTION_FUNCTIONS, timeout=300):
    """Calls the detection `functions` in a child whose /dev holds only `links`.

    `links` maps names in /dev to link targets (for example a ServedPort's
    path). Returns a dict with "listing" (the child's os.listdir("/dev"), in
    the order the directory delivers it) and, per function, either "result"
    (the list it returned) or "error" and "message" (an exception's type
    name and text), with "seconds" the call took. The child's stderr, where
    the library logs, is under "stderr".
    """
    child = _run_child(links, _DETECT, [json.dumps(list(functions))], timeout)
    for line in child.stdout.splitlines():
        if line.startswith("RESULT:"):
            out = json.loads(line[len("RESULT:"):])
            out["stderr"] = child.stderr
            return out
    raise RuntimeError("detection child failed (exit %d):\n%s\n%s"
                       % (child.returncode, child.stdout, child.stderr))


def run_script(links, script, *arguments, timeout=120):
    """Runs a Python script in a child whose /dev holds only `links`; the
    CompletedProcess, with stdout and stderr as text."""
    return _run_child(links, _RUN_SCRIPT, [str(script), *arguments], timeout)
