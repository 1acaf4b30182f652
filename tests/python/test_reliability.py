"""Faults and misuse: whatever a device sends and whatever a program does, the
process must not crash, corrupt memory, leak or hang past the reply timeouts.

Devices are played on pseudo-terminals (conftest.FakeDevice). Unplugging is
closing the master end while the module waits; floods come from a child
process that writes into the master, so that they go on while a call holds
the interpreter lock.
"""
import gc
import os
import select
import signal
import subprocess
import sys
import termios
import threading
import time
import warnings
import weakref

import pytest

import TrevuHardwareAPI as api
from conftest import floats_le

# A silent wait ends between 5 and 6 s after it starts (whole-second clock);
# the bounds leave room for a busy machine.
ONE_TIMEOUT = 8.0
TWO_TIMEOUTS = 15.0

STATE_REPLY = b"\x2B" + floats_le(0.1, 0.2, 0.3, 0.4, 0.5, 0.6)
JOINT_REPLY_AT_ZERO = b"\x1B" + floats_le(0.0, 0.0, 0.0, 0.0, 0.0, 0.0)


def status_message(user_data=(7, 9), device_id=0x1234):
    return (b"\xDA" + device_id.to_bytes(2, "little") + bytes([0, 5])
            + floats_le(1.0, 0.0, 0.0, 0.0) + bytes([len(user_data)]) + bytes(user_data))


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


def discard_unread(device):
    """Throws away whatever is queued towards the module and not yet read."""
    port = os.open(device.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        termios.tcflush(port, termios.TCIFLUSH)
    finally:
        os.close(port)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def under_address_sanitizer():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


class Recorder(api.Handle):
    """A handle subclass that records its status messages."""

    def __init__(self, stream):
        api.Handle.__init__(self, stream)
        self.messages = []

    def OnReceiveHandleStatusMessage(self, *args):
        self.messages.append(args)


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


@pytest.fixture
def flood(device):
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


# --- Unplugged devices ------------------------------------------------------

def unplug_after(device, seconds):
    """Closes the device end (the cable is pulled) from a timer thread."""

    def unplug():
        master, device.master = device.master, -1  # the fixture must not close a reused number
        os.close(master)

    timer = threading.Timer(seconds, unplug)
    timer.start()
    return timer


@pytest.mark.slow
def test_arm_unplugged_in_the_middle_of_a_reply_returns_zeros_and_its_stream_stays_failed(
        device, stream, capfd, elapsed):
    arm = api.Morvex3(stream)
    device.reply(STATE_REPLY[:6])  # the code and part of the payload, then the cable goes
    unplug_after(device, 0.5)
    with elapsed() as t:
        result = arm.end_effector_force([1.0, 2.0, 3.0])
    assert result == ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0])
    assert t.seconds < ONE_TIMEOUT
    assert "Library/src/Device:87> timeout waiting for header code" in capfd.readouterr().err

    # The stream is failed for good: the next request is refused at once and logged.
    with elapsed() as t:
        arm.SendAngle([1.0, 2.0, 3.0])
    assert t.seconds < 1.0
    assert capfd.readouterr().err.startswith(
        "[err] Library/src/SerialStream:53> unable to write '13' bytes to stream: [")


@pytest.mark.slow
def test_handle_unplugged_while_waiting_for_a_reply_returns_minus_one_and_its_stream_stays_failed(
        device, stream, capfd, elapsed):
    handle = Recorder(stream)
    handle.RequestStatus()
    unplug_after(device, 0.5)
    with elapsed() as t:
        assert handle.Receive() == -1
    assert t.seconds < ONE_TIMEOUT
    assert handle.messages == []
    assert "Library/src/Device:58> timeout waiting for header code" in capfd.readouterr().err

    with elapsed() as t:
        handle.RequestStatus()
    assert t.seconds < 1.0
    assert capfd.readouterr().err.startswith(
        "[err] Library/src/SerialStream:53> unable to write '1' bytes to stream: [")


# --- Devices that talk too much, or too late ------------------------------------

def flooded_calls(arm, handle, recorder):
    """Every receiving call, each with a check of its result's shape."""

    def floats(values, count):
        return len(values) == count and all(isinstance(value, float) for value in values)

    def pair(result):
        return floats(result[0], 3) and floats(result[1], 3)

    return [
        (arm.device_wakeup, lambda r: len(r) == 5 and len(r[4]) == 16),
        (arm.device_wakeup_dict, lambda r: len(r) == 5),
        (arm.get_device_id, lambda r: len(r.hex) == 32),
        (arm.get_firmware_version, lambda r: len(r.hex) == 32),
        (arm.get_motor_currents, lambda r: floats(r, 3)),
        (arm.get_device_orientation, lambda r: floats(r, 4)),
        (arm.get_power_status, lambda r: isinstance(r, bool)),
        (arm.get_temperature, lambda r: isinstance(r, float)),
        (lambda: arm.end_effector_force([1.0, 2.0, 3.0]), pair),
        (lambda: arm.end_effector_position([1.0, 2.0, 3.0]), pair),
        (lambda: arm.joint_torques([1.0, 2.0, 3.0]), pair),
        (lambda: arm.joint_angles([1.0, 2.0, 3.0]), pair),
        (lambda: arm.get_end_effector_position(True), pair),
        (lambda: arm.get_end_effector_position(False), pair),
        (lambda: arm.adjust_angles([0.0, 0.0, 0.0]), lambda r: r is None),
        (arm.ReceiveDeviceInfo, lambda r: len(r) == 5),
        (lambda: arm.ReceiveState([9.0] * 3, [8.0] * 3), pair),
        (lambda: arm.ReceiveJointState([9.0] * 3, [8.0] * 3), pair),
        (lambda: arm.ReceiveCurrent([9.0] * 3), lambda r: floats(r, 3)),
        (handle.Receive, lambda r: r == -1 or 3 <= r <= 21 + 255),
        (recorder.Receive, lambda r: r == -1 or 3 <= r <= 21 + 255),
        (handle.GetStrovaneStatus, lambda r: len(r) == 6 and 0 <= r["buttons"] <= 7),
    ]


def test_a_device_flooding_garbage_gets_bounded_reads_and_no_hang(
        device, stream, flood, elapsed, quiet_warnings):
    arm, handle, recorder = api.Morvex3(stream), api.Handle(stream), Recorder(stream)
    running = flood(os.urandom(4096))
    for _ in range(3):
        for call, shape_is_right in flooded_calls(arm, handle, recorder):
            # The pty stops passing bytes on while more than 128 wait unread,
            # so a drain (1024 bytes) that starts with fewer waiting would only
            # end by its timeout: let each call find a full buffer.
            discard_unread(device)
            with elapsed() as t:
                result = call()
            assert t.seconds < TWO_TIMEOUTS, call
            assert shape_is_right(result), (call, result)
            drain(device.master)
    running.stop()
    # Garbage angles went into the host model's offsets: calibrate them back to zero.
    discard_unread(device)
    device.reply(JOINT_REPLY_AT_ZERO)
    arm.adjust_angles([0.0, 0.0, 0.0])


@pytest.mark.slow
def test_status_report_gives_up_on_a_handle_that_talks_but_never_sends_one(
        device, stream, flood):
    handle = api.Handle(stream)
    running = flood(bytes([0x55, 0xD0, 0x00, 0xC0]))  # never 0xDA
    result = []
    call = threading.Thread(target=lambda: result.append(handle.GetStrovaneStatus()))
    call.start()
    call.join(TWO_TIMEOUTS)
    gave_up = not call.is_alive()
    running.stop()  # lets a call that did not give up end too
    call.join()
    assert gave_up, "GetStrovaneStatus kept skipping for as long as the handle talked"
    assert result[0] == {"device_id": 0, "quaternion": 0.0, "error_flag": 2,
                      "hall_effect_sensor_level": 0, "buttons": 0, "battery_level": 0.0}


@pytest.mark.slow
def test_a_reply_that_comes_after_the_timeout_is_read_by_the_next_receive(
        device, stream, elapsed):
    handle = Recorder(stream)
    handle.RequestStatus()
    with elapsed() as t:
        assert handle.Receive() == -1
    assert t.seconds < ONE_TIMEOUT
    # The handle answers the request only now; the next call meets that answer.
    device.reply_after(0.3, status_message([1, 2, 3]))
    assert handle.Receive() == 24
    assert handle.messages == [(0x1234, [1.0, 0.0, 0.0, 0.0], 0, 5, 3, [1, 2, 3])]
    assert device.written() == b"\xDA"


# --- Resources over many opens and exchanges ---------------------------------------

def test_opening_and_closing_streams_a_thousand_times_leaks_no_descriptor(device):
    gc.collect()
    before = open_descriptors()
    for _ in range(1000):
        stream = api.SerialStream(device.path)
        arm, handle = api.Morvex3(stream), Recorder(stream)
        handle.RequestStatus()
        del arm, handle, stream
        api.SerialStream("/nonexistent/ttyACM0")  # a failed open holds nothing either
    gc.collect()
    assert open_descriptors() == before
    assert drain(device.master, expected=1000) == 1000


def test_a_hundred_thousand_exchanges_keep_memory_flat(device, stream):
    arm, handle = api.Morvex3(stream), Recorder(stream)
    batch = 150  # replies queued at once: well inside the pty's buffer
    arm_replies = STATE_REPLY * batch
    handle_replies = status_message([1, 2, 3, 4]) * batch

    def exchanges(rounds):
        for _ in range(rounds):
            device.reply(arm_replies)
            for _ in range(batch):
                position, _ = arm.end_effector_force([1.0, 2.0, 3.0])
            assert drain(device.master, expected=13 * batch) == 13 * batch
            device.reply(handle_replies)
            for _ in range(batch):
                handle.Receive()
            assert len(handle.messages) == batch
            del handle.messages[:]
        return position

    exchanges(20)  # warm up: allocator pools, interned objects
    gc.collect()
    before = resident_bytes()
    position = exchanges(100000 // (2 * batch))
    gc.collect()
    growth = resident_bytes() - before
    assert position == pytest.approx([0.1, 0.2, 0.3])
    if not under_address_sanitizer():  # its quarantine holds freed memory on purpose
        assert growth < 1024 * 1024, "resident memory grew by %d bytes" % growth


# --- Misuse from Python ----------------------------------------------------

def test_devices_keep_a_dropped_stream_open_until_the_last_of_them_goes(device):
    gc.collect()
    before = open_descriptors()
    stream = device.open_stream()
    watch = weakref.ref(stream)
    arm, handle = api.Morvex3(stream), Recorder(stream)
    del stream
    gc.collect()
    assert watch() is not None and open_descriptors() == before + 1

    device.reply(STATE_REPLY + status_message())
    assert arm.end_effector_force([1.0, 2.0, 3.0])[0] == pytest.approx([0.1, 0.2, 0.3])
    assert handle.Receive() == 23
    del arm
    gc.collect()
    assert watch() is not None and open_descriptors() == before + 1
    del handle
    gc.collect()
    assert watch() is None and open_descriptors() == before


def test_two_threads_on_one_arm_get_possibly_wrong_data_but_no_crash(device, stream, flood):
    arm = api.Morvex3(stream)
    flood(STATE_REPLY + b"\x1B" + floats_le(1, 2, 3, 4, 5, 6))
    results, failures = [], []

    def run(exchange):
        try:
            for _ in range(300):
                results.append(exchange([1.0, 2.0, 3.0]))
        except BaseException as error:  # reported below, on the main thread
            failures.append(error)

    # Interleaved reads make wrong codes, and so drains of 1024 bytes; the pty
    # passes no more bytes on while over 128 wait, so such a drain would end
    # only by its timeout. Emptying the port now and then keeps the test short.
    done = threading.Event()

    def keep_flowing():
        while not done.wait(0.01):
            discard_unread(device)

    threads = [threading.Thread(target=run, args=(exchange,))
               for exchange in (arm.end_effector_force, arm.joint_torques)]
    flusher = threading.Thread(target=keep_flowing)
    for thread in threads + [flusher]:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    done.set()
    flusher.join()
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert len(results) == 600
    for first, second in results:
        assert len(first) == len(second) == 3


def test_a_callback_that_raises_leaves_the_handle_usable(device, stream):
    class Flaky(api.Handle):
        def __init__(self, stream):
            api.Handle.__init__(self, stream)
            self.calls = 0

        def OnReceiveHandleStatusMessage(self, device_id, *rest):
            self.calls += 1
            if device_id % 2:
                raise ValueError("odd device %d" % device_id)

    handle = Flaky(stream)
    for device_id in range(200):
        device.reply(status_message(device_id=device_id))
        if device_id % 2:
            with pytest.raises(ValueError, match="odd device %d" % device_id):
                handle.Receive()
        else:
            assert handle.Receive() == 23
    assert handle.calls == 200
    assert device.waiting() == 0


def test_callback_arguments_kept_by_the_program_stay_valid(device, stream):
    handle = Recorder(stream)
    device.reply(status_message([1, 2, 3]) + status_message(list(range(255))))
    assert handle.Receive() == 24
    first = handle.messages[0]
    assert handle.Receive() == 21 + 255
    gc.collect()
    # The lists of the first call are the program's own, untouched by the second.
    assert first[1] == [1.0, 0.0, 0.0, 0.0] and first[5] == [1, 2, 3]
    assert handle.messages[1][5] == list(range(255))
    first[5].append(4)
    assert handle.messages[0][5] == [1, 2, 3, 4]


def test_a_callback_may_call_back_into_its_own_handle(device, stream):
    class Nested(api.Handle):
        def __init__(self, stream):
            api.Handle.__init__(self, stream)
            self.seen = []

        def OnReceiveHandleInfo(self, *args):
            self.seen.append(("info",) + args)
            self.seen.append(("inner receive", self.Receive()))

        def OnReceiveHandleStatusMessage(self, device_id, *rest):
            self.seen.append(("status", device_id))
            if device_id == 1:
                self.RequestStatus()
                self.seen.append(("report", self.GetStrovaneStatus()["battery_level"]))
            elif device_id == 2:
                # Called from inside this very override, the hook counts as a call
                # of the base method (the binding's rule for super() calls), which
                # has no implementation: the nested message is refused, not lost.
                try:
                    self.Receive()
                except RuntimeError as error:
                    self.seen.append(("nested status refused", str(error)))

    report = bytearray(18)
    report[16] = 200  # battery 3.0 + 200 * 0.005
    handle = Nested(stream)
    device.reply(b"\xD0\x00\x00\x07\x00\x01\x02" + status_message(device_id=1)
                  + b"\xDA" + bytes(report) + b"\x00"
                  + status_message(device_id=2) + status_message(device_id=3))
    assert handle.Receive() == 6
    assert handle.Receive() == 23
    assert handle.seen == [
        ("info", 0, 7, 0, 1, 2), ("status", 1), ("report", pytest.approx(4.0)),
        ("inner receive", 23), ("status", 2),
        ("nested status refused",
         'Tried to call pure virtual function "API::Devices::Handle::OnReceiveHandleStatusMessage"'),
    ]
    assert device.written() == b"\xDA"
    assert device.waiting() == 0


# Sends SIGINT to the test process, then the device's reply: from a child
# process, since a call that holds the interpreter lock stops every thread of
# the test process. Prints the moment of the interrupt (CLOCK_MONOTONIC).
INTERRUPTER = """
import os, signal, sys, time
pid, port, interrupt_at, reply_at = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
start = time.monotonic()
time.sleep(interrupt_at)
print(time.monotonic(), flush=True)
os.kill(pid, signal.SIGINT)
time.sleep(max(0.0, start + reply_at - time.monotonic()))
os.write(port, bytes.fromhex(sys.argv[5]))
"""


@pytest.mark.parametrize("method, args, reply, expected", [
    ("end_effector_force", ([1.0, 2.0, 3.0],), STATE_REPLY,
     lambda result: result[1] == pytest.approx([0.4, 0.5, 0.6])),  # releases the interpreter lock
    ("get_temperature", (), b"\xAA" + floats_le(42.0),
     lambda result: result == 42.0),                               # holds it
], ids=["lock released", "lock held"])
def test_keyboard_interrupt_ends_a_wait_and_the_stream_stays_usable(
        device, arm, method, args, reply, expected, capfd):
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTER, str(os.getpid()), str(device.master), "0.5", "3.0",
         reply.hex()], pass_fds=(device.master,), stdout=subprocess.PIPE,
        stdin=subprocess.DEVNULL)
    try:
        getattr(arm, method)(*args)
        interrupter.wait(timeout=30)
        time.sleep(0.5)  # an interrupt still pending is raised here at the latest
        pytest.fail("no KeyboardInterrupt")
    except KeyboardInterrupt:
        caught = time.monotonic()
    finally:
        signal.signal(signal.SIGINT, previous)
        interrupter.wait(timeout=30)
    sent = float(interrupter.stdout.read())
    interrupter.stdout.close()
    # Raised long before the reply came (0.05-0.1 s after the signal on an idle machine).
    assert caught - sent < 2.0
    assert "timeout" not in capfd.readouterr().err
    # The late reply is waiting now; the next call reads it from the same stream.
    assert not arm.failed
    assert expected(getattr(arm, method)(*args))
    assert device.waiting() == 0


# Every argument error is raised before a byte is written or read.
BAD_ARM_CALLS = [
    ("end_effector_force", ([1.0, 2.0],), ValueError),
    ("end_effector_force", ("abc",), TypeError),
    ("end_effector_force", ([1.0, None, 3.0],), TypeError),
    ("end_effector_force", (None,), TypeError),
    ("end_effector_position", ([],), ValueError),
    ("joint_torques", ([1.0],), ValueError),
    ("joint_angles", (3.0,), TypeError),
    ("get_end_effector_position", ("yes",), TypeError),
    ("adjust_angles", ([0.0, 0.0],), ValueError),
    ("device_wakeup", (1,), TypeError),
    ("get_device_id", (1,), TypeError),
    ("get_temperature", (1,), TypeError),
    ("SendForce", ([1.0],), ValueError),
    ("SendForce", (1.0, 2.0, "z"), TypeError),
    ("SendForce", (1.0, 2.0, 3.0, 4.0), TypeError),
    ("SendPosition", ([1.0, 2.0],), ValueError),
    ("SendJointTorques", ("abc",), TypeError),
    ("SendAngle", ([1.0, 2.0],), ValueError),
    ("RequestCurrent", (1,), TypeError),
    ("ReceiveState", ([1.0, 2.0], [1.0, 2.0, 3.0]), ValueError),
    ("ReceiveJointState", ([1.0, 2.0, 3.0], [1.0]), ValueError),
    ("ReceiveCurrent", ([1.0, 2.0],), ValueError),
    ("ReceiveDeviceInfo", (1,), TypeError),
]

BAD_HANDLE_CALLS = [
    ("SendHandleState", (65536,), TypeError),
    ("SendHandleState", (-1,), TypeError),
    ("SendHandleState", (0, 256), TypeError),
    ("SendHandleState", (0, -1), TypeError),
    ("SendHandleState", (0, 3, [1, 2]), ValueError),
    ("SendHandleState", (0, 1), ValueError),
    ("SendHandleState", (0, 2, [1, 256]), TypeError),
    ("SendHandleState", (0, 1, [1.5]), TypeError),
    ("SendHandleState", (0, 1, "a"), TypeError),
    ("SendDeviceWakeup", (1,), TypeError),
    ("RequestStatus", (1,), TypeError),
    ("Receive", (256,), TypeError),
    ("Receive", (-1,), TypeError),
    ("Receive", ("x",), TypeError),
    ("GetStrovaneStatus", (1,), TypeError),
]


@pytest.mark.parametrize("device_class, method, args, error", [
    (api.Morvex3,) + case for case in BAD_ARM_CALLS] + [
    (Recorder,) + case for case in BAD_HANDLE_CALLS],
    ids=lambda value: value.__name__ if isinstance(value, type) else None)
def test_argument_errors_are_raised_before_any_byte_moves(device, stream, device_class, method,
                                                          args, error, quiet_warnings):
    target = device_class(stream)
    pending = STATE_REPLY + status_message()
    device.reply(pending)
    with pytest.raises(error):
        getattr(target, method)(*args)
    assert device.written(wait=0.1) == b""
    assert device.waiting() == len(pending)


@pytest.mark.parametrize("make", [
    lambda: api.Morvex3(None),
    lambda: api.Handle(None),
    lambda: Recorder(None),
    lambda: api.Morvex3("/dev/ttyACM0"),
    lambda: api.Handle(3),
    lambda: api.SerialStream(3),
], ids=["Morvex3(None)", "Handle(None)", "subclass(None)", "Morvex3(path)", "Handle(3)",
        "SerialStream(3)"])
def test_devices_without_a_stream_are_refused(make):
    with pytest.raises(TypeError):
        make()
