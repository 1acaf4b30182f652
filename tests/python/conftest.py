"""Shared fixtures: a device played on the master side of a pseudo-terminal.

The module opens the slave path exactly as it would open /dev/ttyACM0; the
test writes the device's replies into the master and reads back what the
module wrote. Replies are queued before the call under test, which then finds
them waiting, so most tests need no thread.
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

    def reply(self, data):
        """Queue bytes for the module to read."""
        os.write(self.master, bytes(data))

    def arrive(self, data, timeout=2.0):
        """Queue bytes and wait until the port can read them all: bytes written
        into the master reach the slave a moment later."""
        self.reply(data)
        deadline = time.monotonic() + timeout
        while self.waiting() < len(data) and time.monotonic() < deadline:
            time.sleep(0.001)

    def reply_after(self, seconds, data):
        """Send bytes from a timer thread after a delay."""
        timer = threading.Timer(seconds, self.reply, args=(bytes(data),))
        timer.start()
        self._timers.append(timer)

    def written(self, wait=0.05):
        """Everything the module has written so far (waits up to `wait` for the first byte)."""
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
            timeout = 0.01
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
