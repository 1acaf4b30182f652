"""Shared fixtures: a device played on the master side of a pseudo-terminal.

The module opens the slave path exactly as it would open /dev/ttyACM0; the
test writes the device's replies into the master and reads back what the
module wrote. Replies are queued before the call under test and have reached the port
when it starts, so most tests need no thread.
"""
import os
import select
import threading
import time

import pytest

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


@pytest.fixture
def device():
    fake = FakeDevice()
    yield fake
    fake.close()


@pytest.fixture
def stream(device):
    return device.open_stream()


@pytest.fixture
def arm(device, stream):
    return api.Morvex3(stream)


@pytest.fixture
def handle(device, stream):
    return api.Handle(stream)


def floats_le(*values):
    """Little-endian single-precision bytes, as the devices send them."""
    import struct

    return struct.pack("<%df" % len(values), *values)


def as_f32(value):
    """A Python float rounded to single precision, for exact comparisons."""
    import struct

    return struct.unpack("<f", struct.pack("<f", value))[0]


@pytest.fixture
def elapsed():
    """Measures a call: `with elapsed() as t: ...` then t.seconds."""

    class Timer:
        def __enter__(self):
            self._start = time.monotonic()
            return self

        def __exit__(self, *exc):
            self.seconds = time.monotonic() - self._start

    return Timer
