"""Misuse from Python: a dropped stream, two threads on one arm, Ctrl-C in a
wait, wrong arguments, devices without a stream. None of it may crash the
process, corrupt a stream or move a byte it should not."""
import gc
import os
import signal
import subprocess
import sys
import threading
import time
import weakref

import pytest

import TrevuHardwareAPI as api
from helpers import STATE_REPLY, RecordingHandle, floats_le, status_message


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_devices_keep_a_dropped_stream_open_until_the_last_of_them_goes(device):
    gc.collect()
    before = open_descriptors()
    stream = device.open_stream()
    watch = weakref.ref(stream)
    arm, handle = api.Morvex3(stream), RecordingHandle(stream)
    del stream
    gc.collect()
    assert watch() is not None and open_descriptors() == before + 1

    device.reply(STATE_REPLY + status_message(user_data=(7, 9)))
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
            device.discard_unread()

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
    (RecordingHandle,) + case for case in BAD_HANDLE_CALLS],
    ids=lambda value: value.__name__ if isinstance(value, type) else None)
def test_argument_errors_are_raised_before_any_byte_moves(device, stream, device_class, method,
                                                          args, error, quiet_warnings):
    target = device_class(stream)
    pending = STATE_REPLY + status_message(user_data=(7, 9))
    device.reply(pending)
    with pytest.raises(error):
        getattr(target, method)(*args)
    assert device.written(wait=0.1) == b""
    assert device.waiting() == len(pending)


@pytest.mark.parametrize("make", [
    lambda: api.Morvex3(None),
    lambda: api.Handle(None),
    lambda: RecordingHandle(None),
    lambda: api.Morvex3("/dev/ttyACM0"),
    lambda: api.Handle(3),
    lambda: api.SerialStream(3),
], ids=["Morvex3(None)", "Handle(None)", "subclass(None)", "Morvex3(path)", "Handle(3)",
        "SerialStream(3)"])
def test_devices_without_a_stream_are_refused(make):
    with pytest.raises(TypeError):
        make()
