"""Shared fixtures: a device played on the master side of a pseudo-terminal.

The module opens the slave path exactly as it would open /dev/ttyACM0; the
test writes the device's replies into the master and reads back what the
module wrote (helpers.FakeDevice). Replies are queued before the call under
test and have reached the port when it starts, so most tests need no thread.
What tests share besides fixtures lives in helpers.py.
"""
import time
import warnings

import pytest

import TrevuHardwareAPI as api
from helpers import PATIENT, ArmPlayer, FakeDevice, Flood, SimulatorProcess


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


@pytest.fixture
def player(device):
    """The arm played in the background: every request answered with its reply."""
    arm_player = ArmPlayer(device)
    yield arm_player
    arm_player.stop()


@pytest.fixture
def loop(arm, player):
    """A servo loop on the played arm (not started), stopped after the test."""
    servo = api.ServoLoop(arm, rate_hz=500.0, max_force=100.0, reply_timeout=PATIENT)
    yield servo
    servo.stop()


@pytest.fixture
def flood(device):
    """Starts Flood writers into the device end; stops them after the test."""
    started = []

    def start(pattern):
        started.append(Flood(device, pattern))
        return started[-1]

    yield start
    for running in started:
        running.stop()


@pytest.fixture
def quiet_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        yield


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


@pytest.fixture
def simulated(tmp_path):
    """Starts trevu-simulator processes: simulated("--device", "handle", ...).
    All stop after the test."""
    started = []

    def start(*args):
        started.append(SimulatorProcess(args, str(tmp_path / ("simulator-%d.log" % len(started)))))
        return started[-1]

    yield start
    for running in started:
        running.stop()
