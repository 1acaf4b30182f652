"""The arm's diagnostics: one-byte requests whose replies repeat the code."""
import re

import pytest

import TrevuHardwareAPI as api
from helpers import as_f32, floats_le

DRAIN_LINE = re.compile(
    r"\[err\] Library/src/Device:87> timeout waiting for header code: \[-?\d+\] [^\n]*\n"
)


@pytest.mark.parametrize(
    "method, reply, expected",
    [
        ("get_temperature", bytes.fromhex("AA 00002842"), 42.0),
        ("get_motor_currents", bytes.fromhex("AB 0000C03F 000080BE 00000040"), [1.5, -0.25, 2.0]),
        (
            "get_device_orientation",
            b"\x0c" + floats_le(0.1, -0.2, 0.3, 0.9),
            [as_f32(0.1), as_f32(-0.2), as_f32(0.3), as_f32(0.9)],
        ),
        ("get_power_status", b"\xac\x02", True),
        ("get_power_status", b"\xac\x00", False),
    ],
    ids=["temperature", "currents", "orientation", "power-0x02", "power-0x00"],
)
def test_diagnostic_sends_its_code_and_decodes_the_reply(device, arm, method, reply, expected):
    device.reply(reply)
    result = getattr(arm, method)()
    assert result == expected
    assert type(result) is type(expected)
    assert device.written() == reply[:1]


@pytest.mark.parametrize(
    "method, signature",
    [
        ("get_motor_currents", "-> Annotated[List[float], FixedSize(3)]"),
        ("get_device_orientation", "-> Annotated[List[float], FixedSize(4)]"),
        ("get_power_status", "-> bool"),
        ("get_temperature", "-> float"),
    ],
)
def test_diagnostic_docstring_renders_its_signature(method, signature):
    first_line = getattr(api.Morvex3, method).__doc__.splitlines()[0]
    assert first_line == "%s(self: TrevuHardwareAPI.Morvex3) %s" % (method, signature)


@pytest.mark.slow
def test_short_payload_gives_zeros_without_a_drain(device, arm, capfd, elapsed):
    device.reply(b"\xab" + floats_le(1.0, 2.0))
    with elapsed() as call:
        assert arm.get_motor_currents() == [0.0, 0.0, 0.0]
    # One timeout only (the payload wait); the 8 bytes stay in the port.
    assert call.seconds < 8.5
    assert device.waiting() == 8
    assert DRAIN_LINE.fullmatch(capfd.readouterr().err)


@pytest.mark.slow
def test_wakeup_reply_to_get_temperature_is_drained_and_gives_zero(device, arm, capfd):
    device.reply(b"\x0b" + bytes(21))
    assert arm.get_temperature() == 0.0
    # The drain asked for 1024 bytes, timed out and read none of the 21.
    assert device.waiting() == 21
    assert DRAIN_LINE.fullmatch(capfd.readouterr().err)
