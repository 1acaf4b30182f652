"""The arm's identity: the wakeup record and the two extended queries."""
import re
import uuid

import pytest

ZERO_UUID = uuid.UUID(int=0)
IDENTIFIER = bytes(range(16))
# device id 0x1234, model 4, hardware 2, firmware 7, then the identifier.
WAKEUP_REPLY = b"\x0b\x34\x12\x04\x02\x07" + IDENTIFIER

DRAIN_LINE = re.compile(
    r"\[err\] Library/src/Device:87> timeout waiting for header code: \[-?\d+\] [^\n]*\n"
)


def test_device_wakeup_sends_0A_and_decodes_the_record(device, arm):
    device.reply(WAKEUP_REPLY)
    assert arm.device_wakeup() == (4660, 4, 2, 7, list(range(16)))
    assert device.written() == b"\x0a"


def test_device_wakeup_dict_keeps_key_order_and_gives_a_uuid(device, arm):
    device.reply(WAKEUP_REPLY)
    info = arm.device_wakeup_dict()
    assert list(info) == [
        "device_id", "device_model_number", "hardware_version", "firmware_version", "device_id_ext"
    ]
    assert [info[key] for key in list(info)[:4]] == [4660, 4, 2, 7]
    assert type(info["device_id_ext"]) is uuid.UUID
    assert info["device_id_ext"] == uuid.UUID("00010203-0405-0607-0809-0a0b0c0d0e0f")
    assert device.written() == b"\x0a"


def test_identifier_byte_ff_is_unsigned_in_both_forms(device, arm):
    identifier = b"\xff" + bytes(14) + b"\x80"
    device.reply(b"\x0b\xff\xff\xff\xff\xff" + identifier)
    assert arm.device_wakeup() == (65535, 255, 255, 255, [255] + [0] * 14 + [128])
    device.reply(b"\x0b\xff\xff\xff\xff\xff" + identifier)
    assert arm.device_wakeup_dict()["device_id_ext"].hex == "ff" + "00" * 14 + "80"


@pytest.mark.parametrize(
    "method, sub_code",
    [("get_device_id", 0xD1), ("get_firmware_version", 0xD2)],
)
def test_extended_query_returns_the_16_bytes_as_a_uuid(device, arm, method, sub_code):
    device.reply(bytes([0x0D, sub_code, 16]) + IDENTIFIER)
    value = getattr(arm, method)()
    assert type(value) is uuid.UUID
    assert value.bytes == IDENTIFIER
    assert device.written() == bytes([0x0D, sub_code])


def test_extended_query_with_length_byte_15_gives_zero_uuid_and_reads_no_further(device, arm):
    # A byte queued after the reply shows that nothing more was read.
    device.reply(bytes([0x0D, 0xD1, 0x0F]) + IDENTIFIER + b"\x99")
    assert arm.get_device_id() == ZERO_UUID
    assert device.waiting() == 1


@pytest.mark.slow
@pytest.mark.parametrize(
    "method, codes",
    [
        # The firmware version's sub-code answers the identifier query.
        ("get_device_id", b"\x0d\xd2"),
        # A first code 0 fails like a timeout but without the timeout line,
        # and the second code is read all the same.
        ("get_firmware_version", b"\x00\xd2"),
    ],
    ids=["wrong-sub-code", "code-0-first"],
)
def test_extended_query_with_a_wrong_code_reads_both_codes_then_drains(
    device, arm, capfd, method, codes
):
    device.reply(codes + b"\x10" + IDENTIFIER)
    assert getattr(arm, method)() == ZERO_UUID
    # Both codes were taken; the drain read none of the 17 payload bytes.
    assert device.waiting() == 17
    assert DRAIN_LINE.fullmatch(capfd.readouterr().err)
