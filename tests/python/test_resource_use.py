"""Resources over many opens and exchanges: no descriptor leaks, flat memory."""
import gc
import os

import pytest

import TrevuHardwareAPI as api
from helpers import STATE_REPLY, RecordingHandle, drain, status_message


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def under_address_sanitizer():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def test_opening_and_closing_streams_a_thousand_times_leaks_no_descriptor(device):
    gc.collect()
    before = open_descriptors()
    for _ in range(1000):
        stream = api.SerialStream(device.path)
        arm, handle = api.Morvex3(stream), RecordingHandle(stream)
        handle.RequestStatus()
        del arm, handle, stream
        api.SerialStream("/nonexistent/ttyACM0")  # a failed open holds nothing either
    gc.collect()
    assert open_descriptors() == before
    assert drain(device.master, expected=1000) == 1000


def test_a_hundred_thousand_exchanges_keep_memory_flat(device, stream):
    arm, handle = api.Morvex3(stream), RecordingHandle(stream)
    batch = 150  # replies queued at once: well inside the pty's buffer
    arm_replies = STATE_REPLY * batch
    handle_replies = status_message(user_data=[1, 2, 3, 4]) * batch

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
            handle.calls.clear()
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
