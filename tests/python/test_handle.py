"""The handle's wire protocol: requests, the receive dispatch, the status report."""
import gc
import struct
import threading
import warnings

import pytest

import TrevuHardwareAPI as api
from helpers import RecordingHandle, as_f32, status_message


NO_REPLY = {
    "device_id": 0,
    "quaternion": 0.0,
    "error_flag": 2,
    "hall_effect_sensor_level": 0,
    "buttons": 0,
    "battery_level": 0.0,
}
UNDECODABLE = dict(NO_REPLY, error_flag=1)


def info(payload=(1, 0xAA, 0x34, 0x12, 5, 6)):
    return bytes([0xD0, *payload])


def error_response(device_id=0x1234, error_code=5):
    return bytes([0xDF]) + struct.pack("<HB", device_id, error_code)


def report(**decoded_bytes):
    """A status report: code DA, then 18 unstuffed bytes and one trailing byte.

    Keyword arguments set decoded bytes by offset, e.g. report(d3=0xE5).
    """
    decoded = bytearray(range(0x20, 0x20 + 18))
    for key, value in decoded_bytes.items():
        decoded[int(key[1:])] = value
    assert 0xC0 not in decoded and 0xDB not in decoded, "these need stuffing"
    return bytes([0xDA]) + bytes(decoded) + b"\x00"


def raw_report(first_19):
    assert len(first_19) == 19
    return bytes([0xDA]) + bytes(first_19)


@pytest.fixture
def recorder(device, stream):
    return RecordingHandle(stream)


# --- requests ---------------------------------------------------------------


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda h: h.SendDeviceWakeup(), "0A"),
        (lambda h: h.RequestStatus(), "DA"),
        (lambda h: h.SendHandleState(device_id=0x1234, data_length=0), "DB 34 12 00"),
        (lambda h: h.SendHandleState(0x0102, 3, [7, 8, 9]), "DB 02 01 03 07 08 09"),
        (lambda h: h.SendHandleState(), "DB 00 00 00"),
        (lambda h: h.SendHandleState(0xFFFF, 2, (0, 255, 99)), "DB FF FF 02 00 FF"),
    ],
    ids=["wakeup", "status-request", "state-no-data", "state-with-data", "state-defaults",
         "state-sends-only-data_length-entries"],
)
def test_request_bytes(device, handle, call, expected):
    call(handle)
    assert device.written() == bytes.fromhex(expected)


def test_handle_state_with_255_bytes_of_user_data_is_one_259_byte_request(device, handle):
    user_data = [i % 256 for i in range(7, 7 + 255)]
    handle.SendHandleState(0xBEEF, 255, user_data)
    assert device.written() == bytes([0xDB, 0xEF, 0xBE, 255, *user_data])


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(device_id=65536),
        dict(device_id=-1),
        dict(device_id=1.0),
        dict(data_length=256),
        dict(data_length=-1),
        dict(data_length=1, user_data=[256]),
        dict(data_length=1, user_data=[-1]),
        dict(data_length=0, user_data=[1, 300]),
        dict(data_length=2, user_data="ab"),
    ],
)
def test_handle_state_argument_out_of_range_is_a_type_error_and_sends_nothing(
        device, handle, kwargs):
    with pytest.raises(TypeError):
        handle.SendHandleState(**kwargs)
    assert device.written(wait=0.1) == b""


@pytest.mark.parametrize(
    "kwargs",
    [dict(data_length=2), dict(data_length=2, user_data=None), dict(data_length=3, user_data=[1, 2])],
    ids=["no-user-data", "user-data-None", "fewer-entries-than-data_length"],
)
def test_handle_state_with_too_little_user_data_is_a_value_error_and_sends_nothing(
        device, handle, kwargs):
    with pytest.raises(ValueError):
        handle.SendHandleState(device_id=1, **kwargs)
    assert device.written(wait=0.1) == b""


def test_handle_without_a_stream_is_refused():
    with pytest.raises(TypeError):
        api.Handle(None)


def test_handle_keeps_its_stream_alive(device):
    handle = api.Handle(device.open_stream())
    gc.collect()
    handle.RequestStatus()
    assert device.written() == b"\xDA"


# --- Receive ------------------------------------------------------------------


def test_receive_handle_info_reads_six_bytes_and_takes_device_id_from_bytes_2_and_3(
        device, recorder):
    device.reply(info((1, 0xAA, 0x34, 0x12, 5, 6)))
    assert recorder.Receive() == 6
    assert recorder.calls == [("info", (1, 0x1234, 0x12, 5, 6))]
    assert device.waiting() == 0


@pytest.mark.parametrize("length, expected", [(0, 21), (2, 23), (255, 276)])
def test_receive_status_message_reads_its_user_data(device, recorder, length, expected):
    user_data = bytes((3 * i + 1) % 256 for i in range(length))
    quaternion = (0.5, -0.25, 1.0, -2.0)
    device.reply(status_message(0xA1B2, quaternion, error_flag=4, hall=17, user_data=user_data))
    assert recorder.Receive() == expected
    assert recorder.calls == [
        ("status", (0xA1B2, list(quaternion), 4, 17, length, list(user_data)))
    ]
    assert device.waiting() == 0


def test_receive_error_response(device, recorder):
    device.reply(bytes.fromhex("DF 34 12 05"))
    assert recorder.Receive() == 3
    assert recorder.calls == [("error", (0x1234, 5))]


def test_receive_unknown_code_reads_only_that_byte(device, recorder):
    device.reply(bytes([0x55]) + info())
    assert recorder.Receive() == -1
    assert recorder.calls == []
    assert device.waiting() == 7
    assert recorder.Receive() == 6
    assert [kind for kind, _ in recorder.calls] == ["info"]


def test_receive_reads_one_message_per_call(device, recorder):
    device.reply(error_response() + error_response(0x0001, 9))
    assert recorder.Receive() == 3
    assert device.waiting() == 4
    assert recorder.Receive() == 3
    assert recorder.calls == [("error", (0x1234, 5)), ("error", (1, 9))]


def test_plain_handle_reads_all_three_replies_silently(device, handle):
    device.reply(info() + status_message(user_data=b"\x07\x09") + error_response())
    assert [handle.Receive() for _ in range(3)] == [6, 23, 3]
    assert device.waiting() == 0


def test_receive_with_one_argument_warns_and_receives(device, recorder):
    device.reply(error_response() + info())
    for expected in (3, 6):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert recorder.Receive(7) == expected
        assert [(w.category, str(w.message), w.filename) for w in caught] == [
            (DeprecationWarning, "Receive with one argument is deprecated", __file__)
        ]
    assert [kind for kind, _ in recorder.calls] == ["error", "info"]


@pytest.mark.parametrize("obsolete", [256, -1])
def test_receive_obsolete_argument_out_of_range_is_a_type_error(device, handle, obsolete):
    device.reply(info())
    with pytest.raises(TypeError):
        handle.Receive(obsolete)
    assert device.waiting() == 7


def test_receive_lets_other_threads_run_while_it_waits(device, recorder):
    """The reply is sent by this thread while Receive waits on another one."""
    results = []
    worker = threading.Thread(target=lambda: results.append(recorder.Receive()))
    worker.start()
    try:
        threading.Event().wait(0.3)  # Receive is polling by now
        device.send(status_message(user_data=b"\x05"))
    finally:
        worker.join(15)
    assert results == [22]
    assert recorder.calls == [("status", (0x0102, [1.0, 0.0, 0.0, 0.0], 0, 0, 1, [5]))]


@pytest.mark.slow
def test_receive_from_a_silent_handle_times_out_once(device, recorder, capfd, elapsed):
    with elapsed() as t:
        assert recorder.Receive() == -1
    assert recorder.calls == []
    assert 4.5 < t.seconds < 9
    err = capfd.readouterr().err
    assert err.count("[err] Library/src/Device:58> timeout waiting for header code") == 1
    assert err.count("\n") == 1
    assert recorder.GetStrovaneStatus() == NO_REPLY


@pytest.mark.slow
def test_receive_of_a_short_payload_calls_no_hook(device, recorder, elapsed):
    device.reply(bytes([0xD0, 1, 2, 3]))
    with elapsed() as t:
        assert recorder.Receive() == 0
    assert recorder.calls == []
    assert t.seconds < 9


# --- GetStrovaneStatus ----------------------------------------------------------


def test_status_report_fields(device, handle):
    device.reply(report(d2=3, d3=0xE5, d4=0x9A, d8=0x00, d9=0x40, d16=100))
    status = handle.GetStrovaneStatus()
    assert list(status) == ["device_id", "quaternion", "error_flag", "hall_effect_sensor_level",
                            "buttons", "battery_level"]
    assert status == {
        "device_id": 0x9A,
        "quaternion": 0.5,
        "error_flag": 3,
        "hall_effect_sensor_level": 5,
        "buttons": 7,
        "battery_level": as_f32(3.5),
    }
    assert [type(v) for v in status.values()] == [int, float, int, int, int, float]
    assert device.waiting() == 0


@pytest.mark.parametrize(
    "byte3, level, buttons",
    [(0xE5, 5, 7), (0x1F, 31, 0), (0x20, 0, 1), (0x00, 0, 0)],
)
def test_status_report_splits_byte_3_into_level_and_buttons(device, handle, byte3, level, buttons):
    device.reply(report(d3=byte3))
    status = handle.GetStrovaneStatus()
    assert (status["hall_effect_sensor_level"], status["buttons"]) == (level, buttons)


@pytest.mark.parametrize("raw, level", [(0, 3.0), (255, as_f32(4.275)), (1, as_f32(3.005))])
def test_status_report_battery_level(device, handle, raw, level):
    device.reply(report(d16=raw))
    assert handle.GetStrovaneStatus()["battery_level"] == level


@pytest.mark.parametrize(
    "low, high, value",
    [(0x00, 0x80, -1.0), (0x00, 0x40, 0.5), (0xFF, 0x7F, as_f32(32767 / 32768)),
     (0xFF, 0xFF, as_f32(-1 / 32768)), (0x00, 0x00, 0.0)],
)
def test_status_report_quaternion_is_bytes_8_and_9_as_signed_q15(device, handle, low, high, value):
    device.reply(report(d8=low, d9=high, d10=0x7F, d11=0x7F))
    assert handle.GetStrovaneStatus()["quaternion"] == value


@pytest.mark.parametrize("position", [0, 8, 17])
def test_status_report_with_an_end_byte_inside_is_undecodable(device, handle, position):
    raw = bytearray(report()[1:])
    raw[position] = 0xC0
    device.reply(raw_report(raw))
    assert handle.GetStrovaneStatus() == UNDECODABLE
    assert device.waiting() == 0


def stuffed_report(decoded, trailer=b"\xc0"):
    """Code DA, the 18 decoded bytes stuffed, then one trailing byte."""
    body = bytes(decoded).replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    return b"\xda" + body + trailer


@pytest.mark.parametrize("escaped", [[5], [0, 9], [1, 5, 10, 17]], ids=["one", "two", "four"])
def test_status_report_with_escapes_inside_is_read_on_until_it_decodes(device, handle, escaped):
    decoded = bytearray(report(d2=6, d3=0xE5, d16=0)[1:19])
    for offset in escaped:
        decoded[offset] = 0xC0 if offset % 2 else 0xDB
    following = report(d4=0x55)
    device.reply(stuffed_report(decoded) + following)
    status = handle.GetStrovaneStatus()
    assert (status["error_flag"], status["hall_effect_sensor_level"], status["buttons"],
            status["battery_level"]) == (6, 5, 7, 3.0)
    # The report's stuffed bytes and its END were consumed, nothing more.
    assert device.waiting() == len(following)
    assert handle.GetStrovaneStatus()["device_id"] == 0x55


@pytest.mark.parametrize("trailer", [b"\xc0", b""], ids=["end", "none"])
def test_receive_after_a_report_with_escapes_reads_the_next_message(device, recorder, trailer):
    decoded = bytearray(report()[1:19])
    decoded[5] = 0xC0
    device.reply(stuffed_report(decoded, trailer) + status_message(user_data=b"\x07"))
    assert recorder.GetStrovaneStatus()["device_id"] == 0x24
    assert recorder.Receive() == 22
    assert [args[-1] for args in recorder.messages] == [[7]]


def test_status_report_with_an_invalid_escape_inside_is_undecodable(device, handle):
    raw = bytearray(report()[1:])
    raw[5:7] = bytes.fromhex("DB 41")
    device.reply(raw_report(raw))
    assert handle.GetStrovaneStatus() == UNDECODABLE


@pytest.mark.parametrize("second", [0xDC, 0xDD])
def test_status_report_escape_pair_at_bytes_17_and_18_decodes(device, handle, second):
    raw = bytearray(report(d2=6, d3=0xE5, d16=0)[1:])
    raw[17:19] = bytes([0xDB, second])
    device.reply(raw_report(raw))
    status = handle.GetStrovaneStatus()
    assert (status["error_flag"], status["hall_effect_sensor_level"], status["buttons"],
            status["battery_level"]) == (6, 5, 7, 3.0)


def test_status_report_lone_escape_at_byte_17_is_undecodable(device, handle):
    raw = bytearray(report()[1:])
    raw[17:19] = bytes([0xDB, 0x41])
    device.reply(raw_report(raw))
    assert handle.GetStrovaneStatus() == UNDECODABLE


def test_status_report_ignores_byte_18_outside_an_escape_pair(device, handle):
    raw = bytearray(report(d4=0x44)[1:])
    raw[18] = 0xC0
    device.reply(raw_report(raw))
    assert handle.GetStrovaneStatus()["device_id"] == 0x44


@pytest.mark.parametrize("leading", ["11 22", "11 00 22", "D0 DF"])
def test_status_report_skips_bytes_before_its_code(device, handle, leading):
    device.reply(bytes.fromhex(leading) + report(d2=9, d4=0x33))
    status = handle.GetStrovaneStatus()
    assert (status["device_id"], status["error_flag"]) == (0x33, 9)
    assert device.waiting() == 0


def test_status_report_lets_other_threads_run_while_it_waits(device, handle):
    results = []
    worker = threading.Thread(target=lambda: results.append(handle.GetStrovaneStatus()))
    worker.start()
    try:
        threading.Event().wait(0.3)
        device.send(report(d4=0x21))
    finally:
        worker.join(15)
    assert results[0]["device_id"] == 0x21


@pytest.mark.slow
def test_status_report_skip_stops_when_the_handle_falls_silent(device, handle, elapsed):
    device.reply(bytes.fromhex("11 22"))
    with elapsed() as t:
        assert handle.GetStrovaneStatus() == NO_REPLY
    assert t.seconds < 9
    assert device.waiting() == 0
