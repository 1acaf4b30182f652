"""The arm's legacy split commands: sends, receives and their warnings."""
import warnings

import pytest

import TrevuHardwareAPI as api
from helpers import as_f32, floats_le

WAKEUP_REPLY = b"\x0b\x34\x12\x04\x02\x07" + bytes(range(16))
FORCE_123 = floats_le(1.0, 2.0, 3.0)
STATE_VALUES = (1.0, 2.0, 3.0, 4.0, 5.0, 6.0)

# (call, reply queued before it, bytes it writes, warning text or None)
LEGACY_CALLS = {
    "SendDeviceWakeup": (
        lambda arm: arm.SendDeviceWakeup(),
        b"",
        b"\x0a",
        "SendDeviceWakeup is deprecated, use device_wakeup instead",
    ),
    "ReceiveDeviceInfo": (lambda arm: arm.ReceiveDeviceInfo(), WAKEUP_REPLY, b"", None),
    "SendForce-list": (
        lambda arm: arm.SendForce([1.0, 2.0, 3.0]),
        b"",
        b"\x2a" + FORCE_123,
        "SendForce is deprecated, use end_effector_force instead",
    ),
    "SendForce-numbers": (
        lambda arm: arm.SendForce(1.0, 2.0, 3.0),
        b"",
        b"\x2a" + FORCE_123,
        "SendForce is deprecated, use end_effector_force instead",
    ),
    "ReceiveState": (
        lambda arm: arm.ReceiveState(),
        b"\x2b" + floats_le(*STATE_VALUES),
        b"",
        "ReceiveState is deprecated, use end_effector instead",
    ),
    "ReceiveJointState": (
        lambda arm: arm.ReceiveJointState(),
        b"\x1b" + floats_le(*STATE_VALUES),
        b"",
        "ReceiveJointState is deprecated, use joint_torques instead",
    ),
    "SendJointTorques": (
        lambda arm: arm.SendJointTorques([1.0, 2.0, 3.0]),
        b"",
        b"\x1a" + FORCE_123,
        "SendJointTorques is deprecated, use joint_torques instead",
    ),
    "SendAngle": (lambda arm: arm.SendAngle([1.0, 2.0, 3.0]), b"", b"\x1c" + FORCE_123, None),
    "RequestCurrent": (lambda arm: arm.RequestCurrent(), b"", b"\xab", None),
    "ReceiveCurrent": (
        lambda arm: arm.ReceiveCurrent(), b"\xab" + floats_le(1.0, 2.0, 3.0), b"", None
    ),
    "SendPosition": (
        lambda arm: arm.SendPosition([1.0, 2.0, 3.0]),
        b"",
        b"\x2c" + FORCE_123,
        "SendPosition is deprecated, use end_effector_position instead",
    ),
}


@pytest.mark.parametrize("case", list(LEGACY_CALLS))
def test_legacy_call_warns_as_listed_before_any_io(device, arm, case):
    call, reply, sent, warning = LEGACY_CALLS[case]
    device.reply(reply)
    shown = []

    def show(message, category, filename, lineno, file=None, line=None):
        # What had crossed the port when the warning was issued.
        shown.append((category, str(message), filename, device.written(wait=0), device.waiting()))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        call(arm)
    expected = [] if warning is None else [(DeprecationWarning, warning, __file__, b"", len(reply))]
    assert shown == expected
    assert device.written() == sent
    assert device.waiting() == 0


def test_send_force_without_arguments_sends_three_zeros(device, arm):
    with pytest.warns(DeprecationWarning, match="SendForce is deprecated"):
        arm.SendForce()
    assert device.written() == b"\x2a" + bytes(12)


@pytest.mark.parametrize(
    "args, kwargs, values",
    [
        ((1, 2), {}, (1.0, 2.0, 0.0)),
        ((), {"ForceZ": 3}, (0.0, 0.0, 3.0)),
        ((-1.5,), {}, (-1.5, 0.0, 0.0)),
    ],
)
def test_send_force_numbers_default_to_zero(device, arm, args, kwargs, values):
    with pytest.warns(DeprecationWarning):
        arm.SendForce(*args, **kwargs)
    assert device.written() == b"\x2a" + floats_le(*values)


@pytest.mark.parametrize("case", ["SendForce-list", "ReceiveState"])
def test_warning_turned_error_is_raised_after_the_command_ran(device, arm, case):
    call, reply, sent, warning = LEGACY_CALLS[case]
    device.reply(reply)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match=warning):
            call(arm)
    assert device.written() == sent
    assert device.waiting() == 0


@pytest.mark.parametrize(
    "method, reply_code", [("ReceiveState", 0x2B), ("ReceiveJointState", 0x1B)]
)
def test_receive_state_fills_copies_and_leaves_the_callers_lists_alone(
    device, arm, method, reply_code
):
    first, second = [9.0] * 4, [8.0] * 5
    device.reply(bytes([reply_code]) + floats_le(*STATE_VALUES))
    with pytest.warns(DeprecationWarning):
        got_first, got_second = getattr(arm, method)(first, second)
    assert (got_first, got_second) == ([1.0, 2.0, 3.0, 9.0], [4.0, 5.0, 6.0, 8.0, 8.0])
    assert (first, second) == ([9.0] * 4, [8.0] * 5)
    assert got_first is not first and got_second is not second


def test_receive_current_replaces_only_the_first_three(device, arm):
    current = [0.0, 0.0, 0.0, 7.0]
    device.reply(bytes.fromhex("AB 0000C03F 000080BE 00000040"))
    assert arm.ReceiveCurrent(current) == [1.5, -0.25, 2.0, 7.0]
    assert current == [0.0, 0.0, 0.0, 7.0]


# A wrong reply code followed by the 1024 bytes the drain then reads: a failed
# receive that costs no timeout.
WRONG_REPLY = b"\x00" + bytes(1024)
# Values that single precision would change, and an int that must stay one.
GIVEN = [0.1, 7, 1e300, 0.3, 5]
GIVEN_TOO = [2, 0.7, -1e-300, 11, 0.9]
RECEIVED = [as_f32(0.5), as_f32(1.5), as_f32(2.5)]
RECEIVED_TOO = [as_f32(3.5), as_f32(4.5), as_f32(5.5)]
STATE_REPLY_VALUES = floats_le(0.5, 1.5, 2.5, 3.5, 4.5, 5.5)

# (method, reply, expected result): every value the device did not send is the
# caller's own, the same object (an int stays an int, nothing is rounded).
GIVEN_BACK = {
    "ReceiveState-received": (
        "ReceiveState", b"\x2b" + STATE_REPLY_VALUES,
        (RECEIVED + GIVEN[3:], RECEIVED_TOO + GIVEN_TOO[3:]),
    ),
    "ReceiveState-failed": ("ReceiveState", WRONG_REPLY, (GIVEN, GIVEN_TOO)),
    "ReceiveJointState-received": (
        "ReceiveJointState", b"\x1b" + STATE_REPLY_VALUES,
        (RECEIVED + GIVEN[3:], RECEIVED_TOO + GIVEN_TOO[3:]),
    ),
    "ReceiveJointState-failed": ("ReceiveJointState", WRONG_REPLY, (GIVEN, GIVEN_TOO)),
    "ReceiveCurrent-received": (
        "ReceiveCurrent", b"\xab" + floats_le(0.5, 1.5, 2.5), RECEIVED + GIVEN[3:]
    ),
    "ReceiveCurrent-failed": ("ReceiveCurrent", WRONG_REPLY, GIVEN),
}


@pytest.mark.parametrize("case", list(GIVEN_BACK))
def test_legacy_receive_gives_back_the_callers_values_where_the_device_sent_none(
    device, arm, case
):
    method, reply, expected = GIVEN_BACK[case]
    given = (list(GIVEN), list(GIVEN_TOO))
    arguments = given[:1] if method == "ReceiveCurrent" else given
    device.reply(reply)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        result = getattr(arm, method)(*arguments)
    results = (result,) if method == "ReceiveCurrent" else result
    expected = (expected,) if method == "ReceiveCurrent" else expected
    for got, want, argument in zip(results, expected, arguments):
        assert type(got) is list and got is not argument
        assert [(type(value), value) for value in got] == [(type(value), value) for value in want]
    assert list(arguments) == [GIVEN, GIVEN_TOO][: len(arguments)]
    assert device.waiting() == 0


def test_legacy_receive_defaults_stay_zeros_after_a_reply(device, arm):
    device.reply(b"\xab" + floats_le(0.5, 1.5, 2.5))
    assert arm.ReceiveCurrent() == RECEIVED
    device.reply(WRONG_REPLY)
    assert arm.ReceiveCurrent() == [0.0, 0.0, 0.0]


def test_legacy_receive_takes_a_tuple_as_before(device, arm):
    device.reply(b"\xab" + floats_le(0.5, 1.5, 2.5))
    assert arm.ReceiveCurrent((0, 0, 0, 4)) == [0.5, 1.5, 2.5, 4]


def test_split_wakeup_returns_what_device_wakeup_returns_with_a_uuid_object(device, arm):
    device.reply(WAKEUP_REPLY)
    combined = arm.device_wakeup()
    with pytest.warns(DeprecationWarning):
        arm.SendDeviceWakeup()
    device.reply(WAKEUP_REPLY)
    split = arm.ReceiveDeviceInfo()
    assert device.written() == b"\x0a\x0a"
    assert split[:4] == combined[:4] == (4660, 4, 2, 7)
    assert type(split[4]) is api.UUID
    assert split[4].bytes() == combined[4] == list(range(16))


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda arm: arm.SendForce([1.0, 2.0]), "force"),
        (lambda arm: arm.SendPosition([]), "position"),
        (lambda arm: arm.SendJointTorques([1.0]), "joint_torque"),
        (lambda arm: arm.SendAngle([1.0, 2.0]), "angle"),
        (lambda arm: arm.ReceiveState([1.0, 2.0], [1.0, 2.0, 3.0]), "position"),
        (lambda arm: arm.ReceiveState([1.0, 2.0, 3.0], [1.0]), "velocity"),
        (lambda arm: arm.ReceiveJointState([1.0, 2.0, 3.0], []), "joint_velocity"),
        (lambda arm: arm.ReceiveCurrent([1.0, 2.0]), "current"),
    ],
    ids=[
        "SendForce", "SendPosition", "SendJointTorques", "SendAngle",
        "ReceiveState-position", "ReceiveState-velocity", "ReceiveJointState", "ReceiveCurrent",
    ],
)
def test_short_list_raises_before_anything_is_sent_or_received(device, arm, call, name):
    device.reply(b"\x2b" + bytes(24))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=name):
            call(arm)
    assert device.written(wait=0.1) == b""
    assert device.waiting() == 25


def test_receive_device_info_docstring(arm):
    text = (
        "\n            Receive device info and return a tuple with the following fields: \n\n"
        "            device_id (uint16_t)\n            \n"
        "            device_model_num (uint8_t)\n            \n"
        "            hardware_version (uint8_t)\n            \n"
        "            firmware_version (uint8_t)\n            \n"
        "            device_id_ext (UUID)\n            "
    )
    signature = "ReceiveDeviceInfo(self: TrevuHardwareAPI.Morvex3) -> tuple"
    assert api.Morvex3.ReceiveDeviceInfo.__doc__ == signature + "\n\n" + text + "\n"


@pytest.mark.slow
def test_receive_state_on_a_silent_device_returns_the_callers_values(device, arm):
    with pytest.warns(DeprecationWarning):
        result = arm.ReceiveState([9.0, 9.0, 9.0], [8.0, 8.0, 8.0])
    assert result == ([9.0, 9.0, 9.0], [8.0, 8.0, 8.0])
