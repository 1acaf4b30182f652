"""A stream's life as a program sees it: close() and with-blocks, the failed
state and its fast failures, Ctrl-C during a wait, and the log bridge."""
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

import TrevuHardwareAPI as api
from helpers import floats_le

ONE_TIMEOUT = 5.0
STATE_REPLY = b"\x2B" + floats_le(0.1, 0.2, 0.3, 0.4, 0.5, 0.6)
ZEROS = ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0])
MISSING_PORT = "/nonexistent/ttyACM0"

# How each class is built on a stream.
CLASSES = {
    "SerialStream": lambda stream: stream,
    "Morvex3": api.Morvex3,
    "Handle": api.Handle,
}


def unplug(device):
    """Closes the device end: the cable is pulled."""
    master, device.master = device.master, -1  # the fixture must not close a reused number
    os.close(master)


@pytest.fixture
def log_records():
    """Records handed to a log handler; the default is back afterwards."""
    records = []
    api.set_log_handler(records.append)
    yield records
    api.set_log_handler(None)


# --- close(), with-blocks, state and repr ----------------------------------------

@pytest.mark.parametrize("kind", CLASSES)
def test_repr_names_the_class_the_port_and_the_state(device, kind, capfd):
    stream = device.open_stream()
    target = CLASSES[kind](stream)
    assert repr(target) == "<TrevuHardwareAPI.%s port=%r open>" % (kind, device.path)
    assert (target.port, target.closed, target.failed) == (device.path, False, False)
    unplug(device)
    api.Morvex3(stream).RequestCurrent()  # the write fails: the port is gone
    assert (target.closed, target.failed) == (False, True)
    assert repr(target).endswith(" failed>")
    stream.close()
    assert repr(target).endswith(" closed>")


@pytest.mark.parametrize("kind", CLASSES)
def test_with_block_closes_the_stream_and_later_calls_fail_at_once(device, kind, capfd, elapsed):
    target = CLASSES[kind](device.open_stream())
    if kind == "Morvex3":
        device.reply(STATE_REPLY)  # for the zero force sent on leaving
    with target as entered:
        assert entered is target and not target.closed
    assert (target.closed, target.failed) == (True, True)
    assert repr(target).endswith(" closed>")
    written = device.written()
    assert written == (b"\x2A" + bytes(12) if kind == "Morvex3" else b"")

    target.close()  # again: nothing happens
    capfd.readouterr()
    stream_arm = api.Morvex3(target) if kind == "SerialStream" else target
    with elapsed() as t:
        if kind == "Handle":
            assert stream_arm.Receive() == -1
        else:
            assert stream_arm.end_effector_force([1.0, 2.0, 3.0]) == ZEROS
    assert t.seconds < ONE_TIMEOUT / 2
    assert "timeout waiting for header code" in capfd.readouterr().err
    assert device.written(wait=0.1) == b""


def test_an_arm_closes_only_a_stream_nobody_else_holds(device):
    stream = device.open_stream()
    device.reply(STATE_REPLY)
    with api.Morvex3(stream):
        pass
    assert not stream.closed  # the program still holds it

    arm = api.Morvex3(api.SerialStream(device.path))
    device.reply(STATE_REPLY)
    arm.close()
    assert arm.closed


def test_a_port_that_did_not_open_is_closed_and_failed():
    stream = api.SerialStream(MISSING_PORT)
    assert (stream.port, stream.closed, stream.failed) == (MISSING_PORT, True, True)
    assert api.SerialStream(None).port is None


# --- Fast failure -------------------------------------------------------------------

@pytest.mark.parametrize("call, failure", [
    (lambda arm, handle: arm.end_effector_force([1.0, 2.0, 3.0]), ZEROS),
    (lambda arm, handle: arm.device_wakeup(), (0, 0, 0, 0, [0] * 16)),
    (lambda arm, handle: str(arm.get_device_id()), "00000000-0000-0000-0000-000000000000"),
    (lambda arm, handle: handle.Receive(), -1),  # waits without writing first
], ids=["end_effector_force", "device_wakeup", "get_device_id", "Receive"])
def test_after_an_unplug_calls_fail_well_under_one_reply_timeout(
        device, stream, call, failure, capfd, elapsed):
    arm, handle = api.Morvex3(stream), api.Handle(stream)
    unplug(device)
    for _ in range(2):  # the first call finds the port gone, the second a failed stream
        with elapsed() as t:
            assert call(arm, handle) == failure
        assert t.seconds < ONE_TIMEOUT / 2
    assert stream.failed
    assert re.search(r"^\[err\] Library/src/Device:58> timeout waiting for header code: \[\d+\] ",
                     capfd.readouterr().err, re.M)


# --- Ctrl-C -----------------------------------------------------------------------------

INTERRUPTED_CHILD = """
import signal, sys
import TrevuHardwareAPI as api
# Feels Ctrl-C even when the suite runs in the background (SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
arm = api.Morvex3(api.SerialStream(sys.argv[1]))
try:
    arm.end_effector_force([1.0, 2.0, 3.0])  # the device stays silent
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(arm.end_effector_force([0.0, 0.0, 0.0]), arm.failed, flush=True)
"""


def test_ctrl_c_ends_a_silent_wait_and_the_stream_stays_usable(device):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, device.path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The child is in its wait once its request has arrived.
        request = b""
        deadline = time.monotonic() + 30
        while len(request) < 13 and time.monotonic() < deadline:
            request += device.written(wait=0.1)
        assert request == b"\x2A" + floats_le(1.0, 2.0, 3.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert select.select([child.stdout], [], [], 30)[0], "the child did not answer"
        assert child.stdout.readline() == "interrupted\n"
        waited = time.monotonic() - sent
        device.send(STATE_REPLY)  # the child's next call is already waiting for it
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert waited < ONE_TIMEOUT / 2  # 0.05-0.1 s when the machine is idle
    assert out.startswith("([0.1") and out.rstrip().endswith("False")
    assert err == ""  # an interrupted wait is not a timeout


# --- The log bridge -----------------------------------------------------------------

def line_53(error):
    return "[err] Library/src/SerialStream:53> unable to write '1' bytes to stream: [%d] %s" % (
        error, os.strerror(error))


def test_records_carry_the_line_fields_and_replace_stderr(log_records, capfd):
    api.Morvex3(api.SerialStream(MISSING_PORT)).RequestCurrent()
    assert capfd.readouterr().err == ""
    [record] = log_records
    fields = {"message": "unable to write '1' bytes to stream", "source": "Library/src/SerialStream",
              "line": 53, "port": MISSING_PORT, "errno": record.errno}
    assert {key: record[key] for key in record.keys()} == fields
    assert {key: getattr(record, key) for key in fields} == fields
    assert isinstance(record.errno, int)
    assert str(record) == line_53(record.errno)
    with pytest.raises(KeyError):
        record["text"]


@pytest.mark.parametrize("keep_stderr", [True, False])
def test_stderr_copy_is_kept_on_request_and_none_restores_the_default(keep_stderr, capfd):
    records = []
    api.set_log_handler(records.append, keep_stderr=keep_stderr)
    try:
        api.Morvex3(api.SerialStream(MISSING_PORT)).RequestCurrent()
    finally:
        api.set_log_handler(None)
    [record] = records
    assert capfd.readouterr().err == (line_53(record.errno) + "\n" if keep_stderr else "")
    api.Morvex3(api.SerialStream(MISSING_PORT)).RequestCurrent()
    err = capfd.readouterr().err  # the default again
    assert err.startswith(line_53(0).partition(": [")[0] + ": [") and err.count("\n") == 1
    assert len(records) == 1


def test_a_handler_that_raises_is_reported_as_unraisable_and_the_call_goes_on(monkeypatch):
    def broken(record):
        raise RuntimeError("handler failed")

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    api.set_log_handler(broken)
    try:
        assert api.Morvex3(api.SerialStream(MISSING_PORT)).device_wakeup() == (0, 0, 0, 0, [0] * 16)
    finally:
        api.set_log_handler(None)
    assert [str(report.exc_value) for report in reported] == ["handler failed"] * 3


def test_records_of_a_background_thread_reach_the_handler(log_records):
    import threading

    worker = threading.Thread(
        target=lambda: api.Morvex3(api.SerialStream(MISSING_PORT)).RequestCurrent())
    worker.start()
    worker.join()
    deadline = time.monotonic() + 10
    while not log_records and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [record.line for record in log_records] == [53]
