"""What the Python tests share besides fixtures (those are in conftest.py):
the pty-backed fake device, the byte builders of device replies, and the
recording handle. Tests import from here: `from helpers import FakeDevice`.
"""
import os
import select
import struct
import subprocess
import sys
import threading
import time

import TrevuHardwareAPI as api


class FakeDevice:
    """The device end of a pty pair."""

    def __init__(self):
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)
        self._timers = []

    def open_stream(self):
        """A SerialStream on the slave; it sets the port raw, so reply after it."""
        return api.SerialStream(self.path)

    def send(self, data):
        """Write bytes into the master without waiting: for a device that
        answers while the module is already reading on another thread."""
        os.write(self.master, bytes(data))

    def reply(self, data, timeout=5.0):
        """Queue bytes for the module to read, and wait until the port holds
        them: bytes written into the master reach the slave a moment later,
        so a call made (or a count taken) right after would race them. Only
        for bytes nothing reads meanwhile; see send()."""
        before = self.waiting()
        self.send(data)
        wanted = before + len(data)
        deadline = time.monotonic() + timeout
        while self.waiting() < wanted:
            if time.monotonic() > deadline:
                raise AssertionError("%d bytes queued towards the module never arrived"
                                     % len(data))
            time.sleep(0.001)

    def reply_after(self, seconds, data):
        """Send bytes from a timer thread after a delay."""
        timer = threading.Timer(seconds, self.send, args=(bytes(data),))
        timer.start()
        self._timers.append(timer)

    def written(self, wait=2.0, settle=0.05):
        """Everything the module has written so far: waits up to `wait` for
        the first byte (bytes the module wrote reach the master a moment
        later), then reads on until nothing more comes for `settle` seconds.
        A check that nothing was written passes a short `wait`."""
        chunks = []
        timeout = wait
        while select.select([self.master], [], [], timeout)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # EIO once the slave side is gone
                break
            if not chunk:
                break
            chunks.append(chunk)
            timeout = settle
        return b"".join(chunks)

    def waiting(self):
        """Bytes queued towards the module and not yet read by it."""
        import fcntl
        import termios
        import struct

        count = fcntl.ioctl(self._slave, termios.FIONREAD, struct.pack("i", 0))
        return struct.unpack("i", count)[0]

    def discard_unread(self):
        """Throw away whatever is queued towards the module and not yet read."""
        import termios

        termios.tcflush(self._slave, termios.TCIFLUSH)

    def close(self):
        for timer in self._timers:
            timer.cancel()
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass


def floats_le(*values):
    """Little-endian single-precision bytes, as the devices send them."""
    return struct.pack("<%df" % len(values), *values)


def as_f32(value):
    """A Python float rounded to single precision, for exact comparisons."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


# The arm's state reply (0x2B): position 0.1, 0.2, 0.3, velocity 0.4, 0.5, 0.6.
STATE_REPLY = b"\x2B" + floats_le(0.1, 0.2, 0.3, 0.4, 0.5, 0.6)


def status_message(device_id=0x0102, quaternion=(1.0, 0.0, 0.0, 0.0), error_flag=0, hall=0,
                   user_data=b""):
    """A handle status message (0xDA): 21 bytes, then the user data."""
    return (bytes([0xDA]) + struct.pack("<HBB4fB", device_id, error_flag, hall, *quaternion,
                                        len(user_data)) + bytes(user_data))


class RecordingHandle(api.Handle):
    """A handle that records every callback: calls holds (kind, arguments) with
    kind "info", "status" or "error", in the order Receive made them."""

    def __init__(self, stream):
        api.Handle.__init__(self, stream)
        self.calls = []

    @property
    def messages(self):
        """The arguments of the status messages received so far."""
        return [args for kind, args in self.calls if kind == "status"]

    def OnReceiveHandleInfo(self, *args):
        self.calls.append(("info", args))

    def OnReceiveHandleStatusMessage(self, *args):
        self.calls.append(("status", args))

    def OnReceiveHandleErrorResponse(self, *args):
        self.calls.append(("error", args))


def drain(fd, expected=0, timeout=2.0):
    """Reads and drops what the module has written: all that is there, waiting
    up to `timeout` for at least `expected` bytes (the pty passes bytes on a
    moment after they are written). Returns the count."""
    total = 0
    deadline = time.monotonic() + timeout
    while True:
        wait = max(0.0, deadline - time.monotonic()) if total < expected else 0.0
        if not select.select([fd], [], [], wait)[0]:
            return total
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return total
        if not chunk:
            return total
        total += len(chunk)


class Flood:
    """A child process that writes `pattern` into the device end without end."""

    def __init__(self, device, pattern):
        code = ("import os, sys\n"
                "pattern = bytes.fromhex(sys.argv[1])\n"
                "block = pattern * (4096 // len(pattern) + 1)\n"
                "while True:\n"
                "    os.write(1, block)\n")
        self.process = subprocess.Popen([sys.executable, "-c", code, pattern.hex()],
                                        stdout=device.master, stdin=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def stop(self):
        # SIGKILL: the writer has nothing to clean up (and a sanitized run
        # checks a process for leaks only when it exits by itself).
        self.process.kill()
        self.process.wait()


# The reply timeout of loops that the ArmPlayer answers. The player is a
# Python thread, which a loaded machine can hold off for longer than the
# loop's default 0.1 s; tests of the timeout itself set their own.
PATIENT = 2.0


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


class ArmPlayer:
    """Plays the arm on the master side of a FakeDevice, on a thread of its own:
    answers every 0x2A request with 0x2B and the position and velocity it is
    told to report, and keeps every force it was sent."""

    def __init__(self, device):
        self.device = device
        self.position = (0.0, 0.0, 0.0)
        self.velocity = (0.0, 0.0, 0.0)
        self.silent = False
        self.reply_code = 0x2B
        # Report the number of requests served so far as position x, so that
        # a test can tell how old the state a cycle saw is.
        self.count_in_x = False
        # Bytes to send instead of the next replies, one entry per request
        # (b"" sends nothing); normal replies follow once it is empty.
        self.instead = []
        self.requests = []  # (code, (fx, fy, fz)) in arrival order
        self.check = None
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        pending = b""
        while not self._stop:
            try:
                if not select.select([self.device.master], [], [], 0.02)[0]:
                    continue
                pending += os.read(self.device.master, 4096)
            except OSError:
                return
            while len(pending) >= 13:
                request, pending = pending[:13], pending[13:]
                force = struct.unpack("<3f", request[1:])
                if self.check:
                    self.check(force)
                self.requests.append((request[0], force))
                if self.instead:
                    os.write(self.device.master, self.instead.pop(0))
                elif not self.silent:
                    os.write(self.device.master, self.reply())

    def reply(self, code=None):
        """One state reply, as the player would send it now."""
        position = self.position
        if self.count_in_x:
            position = (float(len(self.requests)),) + tuple(position[1:])
        return bytes([self.reply_code if code is None else code]) + struct.pack(
            "<6f", *position, *self.velocity)

    def forces(self):
        return [force for _, force in list(self.requests)]

    def wait_for(self, count, timeout=10.0):
        assert wait_until(lambda: len(self.requests) >= count, timeout), (
            "only %d requests" % len(self.requests))

    def hang_up(self):
        """The device goes away: its side of the port closes."""
        self._stop = True
        self._thread.join()
        os.close(self.device.master)
        self.device.master = -1  # so that closing the device later closes nothing else

    def stop(self):
        self._stop = True
        self._thread.join()


def status_report(buttons=0, quaternion=(1.0, 0.0, 0.0, 0.0), hall=0, battery_raw=100, device_id=0x42,
                  error_flag=0, counter=0):
    """A framed status report (0xDA): its 18 bytes SLIP-stuffed, then END.
    The quaternion goes as four signed Q15 components, w first."""
    def q15(value):
        return max(-32768, min(32767, round(value * 32768)))

    decoded = bytes([1, 18, error_flag, (buttons << 5) | (hall & 0x1F), device_id, 0, 0, 0])
    decoded += struct.pack("<4h", *(q15(v) for v in quaternion)) + bytes([battery_raw, counter])
    stuffed = decoded.replace(b"\xDB", b"\xDB\xDD").replace(b"\xC0", b"\xDB\xDC")
    return b"\xDA" + stuffed + b"\xC0"


class HandlePlayer:
    """Plays the handle on the master side of a FakeDevice, on a thread of its
    own: answers every status request (0xDA) with a status report (report=True)
    or a status message, carrying the buttons and quaternion it is told."""

    def __init__(self, device, report=True):
        self.device = device
        self.report = report
        self.buttons = 0
        self.quaternion = (1.0, 0.0, 0.0, 0.0)
        self.silent = False
        self.requests = 0
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                if not select.select([self.device.master], [], [], 0.02)[0]:
                    continue
                received = os.read(self.device.master, 4096)
            except OSError:
                return
            for byte in received:
                if byte != 0xDA:
                    continue
                self.requests += 1
                if self.silent:
                    continue
                if self.report:
                    answer = status_report(self.buttons, self.quaternion)
                else:
                    answer = status_message(0x0542, self.quaternion)
                os.write(self.device.master, answer)

    def stop(self):
        self._stop = True
        self._thread.join()


class SimulatorProcess:
    """The installed trevu-simulator on a pty of its own: `path` is its port,
    trace() what it wrote to stderr (with --trace, every message)."""

    def __init__(self, args, stderr_path):
        import shutil

        executable = shutil.which("trevu-simulator", path=os.pathsep.join(
            [os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
        assert executable, "trevu-simulator is not installed (run ./dev setup)"
        self.stderr_path = stderr_path
        self._stderr = open(stderr_path, "wb")
        # --control takes commands on stdin (command()); otherwise stdin is closed.
        stdin = subprocess.PIPE if "--control" in args else subprocess.DEVNULL
        self.process = subprocess.Popen([executable] + list(args), stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=self._stderr)
        ready = select.select([self.process.stdout], [], [], 10)[0]
        self.path = self.process.stdout.readline().decode().strip() if ready else ""
        if not self.path:
            self.stop()
            raise AssertionError("trevu-simulator printed no port: %s" % self.trace())

    def command(self, line):
        """One --control command; its answer ("ok" once later replies carry it)."""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        if not select.select([self.process.stdout], [], [], 30)[0]:
            raise AssertionError("trevu-simulator did not answer %r within 30 s" % line)
        return self.process.stdout.readline().decode().strip()

    def trace(self):
        with open(self.stderr_path, "rb") as stderr:
            return stderr.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        if self.process.stdin:
            self.process.stdin.close()
        self._stderr.close()
