"""Devices that fail: unplugged in the middle of a reply, flooding garbage,
talking without ever answering, answering too late. Whatever a device sends,
calls return their failure values within their reply timeouts and the
process does not crash or hang.

Unplugging is closing the master end while the module waits; floods come from
a child process that writes into the master (helpers.Flood), so that they go
on while a call holds the interpreter lock.
"""
import os
import threading

import pytest

import TrevuHardwareAPI as api
from helpers import STATE_REPLY, RecordingHandle, drain, floats_le, status_message

# A silent wait ends between 5 and 6 s after it starts (whole-second clock);
# the bounds leave room for a busy machine.
ONE_TIMEOUT = 8.0
TWO_TIMEOUTS = 15.0

JOINT_REPLY_AT_ZERO = b"\x1B" + floats_le(0.0, 0.0, 0.0, 0.0, 0.0, 0.0)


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
    handle = RecordingHandle(stream)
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
    arm, handle, recorder = api.Morvex3(stream), api.Handle(stream), RecordingHandle(stream)
    running = flood(os.urandom(4096))
    for _ in range(3):
        for call, shape_is_right in flooded_calls(arm, handle, recorder):
            # The pty stops passing bytes on while more than 128 wait unread,
            # so a drain (1024 bytes) that starts with fewer waiting would only
            # end by its timeout: let each call find a full buffer.
            device.discard_unread()
            with elapsed() as t:
                result = call()
            assert t.seconds < TWO_TIMEOUTS, call
            assert shape_is_right(result), (call, result)
            drain(device.master)
    running.stop()
    # Garbage angles went into the host model's offsets: calibrate them back to zero.
    device.discard_unread()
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
    handle = RecordingHandle(stream)
    handle.RequestStatus()
    with elapsed() as t:
        assert handle.Receive() == -1
    assert t.seconds < ONE_TIMEOUT
    # The handle answers the request only now; the next call meets that answer.
    device.reply_after(0.3, status_message(device_id=0x1234, hall=5, user_data=[1, 2, 3]))
    assert handle.Receive() == 24
    assert handle.messages == [(0x1234, [1.0, 0.0, 0.0, 0.0], 0, 5, 3, [1, 2, 3])]
    assert device.written() == b"\xDA"
