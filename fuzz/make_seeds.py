"""Writes the seed corpora under fuzz/corpus/<target>/ from the devices' examples.

Each device-target seed is: a behaviour byte, an operation-count byte, the
operation selectors, then the bytes the device sends (layout in FuzzStream.h).
Run it again after changing a seed here; the files are checked in.

    .venv/bin/python fuzz/make_seeds.py
"""
import shutil
import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"

# Behaviour bytes (FuzzStream.h): chunk size in the low nibble, 0x10 the port
# unplugs once its bytes are read, 0x20 writes fail, top two bits the timeout.
AT_ONCE = 0x00
TRICKLE_4_BYTES_TIMEOUT_5S = 0xC4
UNPLUGGED = 0x10
WRITES_FAIL = 0x20

# Arm operation selectors (morvex3_fuzz.cpp, kOperations).
(WAKEUP, DEVICE_ID, FIRMWARE, CURRENTS, ORIENTATION, POWER, TEMPERATURE, FORCE, POSITION,
 TORQUES, ANGLES, ONBOARD_POSITION, HOST_POSITION, ADJUST_ANGLES, RECEIVE_DEVICE_INFO,
 RECEIVE_STATE, RECEIVE_JOINT_STATE, RECEIVE_CURRENT, SEND_WAKEUP, REQUEST_CURRENT, SEND_FORCE,
 SEND_POSITION, SEND_TORQUES, SEND_ANGLE) = range(24)

# Handle operation selectors (handle_fuzz.cpp).
RECEIVE, STROVANE_STATUS, HANDLE_WAKEUP, REQUEST_STATUS, HANDLE_STATE = range(5)

# Probe selectors (probes_fuzz.cpp).
ARM_PROBE, HANDLE_PROBE = 0, 1


def floats(*values):
    return struct.pack("<%df" % len(values), *values)


def script(operations, device_bytes, behaviour=AT_ONCE):
    return bytes([behaviour, len(operations) - 1, *operations]) + bytes(device_bytes)


IDENTITY = bytes([0x34, 0x12, 0x04, 0x02, 0x07]) + bytes(range(16))
WAKEUP_REPLY = b"\x0B" + IDENTITY
STATE_REPLY = b"\x2B" + floats(0.1, 0.2, 0.3, 0.4, 0.5, 0.6)
JOINT_REPLY = b"\x1B" + floats(10.0, 20.0, 30.0, 0.0, 0.0, 0.0)
CURRENTS_REPLY = b"\xAB" + bytes.fromhex("0000C03F 000080BE 00000040")

MORVEX3 = {
    "wakeup": script([WAKEUP], WAKEUP_REPLY),
    "wakeup_ff_identifier": script([WAKEUP], b"\x0B" + IDENTITY[:5] + b"\xFF" * 16),
    "device_id": script([DEVICE_ID], b"\x0D\xD1\x10" + bytes(range(16))),
    "device_id_bad_length": script([DEVICE_ID], b"\x0D\xD1\x0F" + bytes(range(16))),
    "device_id_wrong_subcode": script([DEVICE_ID], b"\x0D\xD2\x10" + bytes(range(16))),
    "firmware_wrong_first_code": script([FIRMWARE], b"\x0B\xD2\x10" + bytes(range(16))),
    "temperature": script([TEMPERATURE], bytes.fromhex("AA00002842")),
    "temperature_gets_wakeup_reply": script([TEMPERATURE], WAKEUP_REPLY),
    "currents": script([CURRENTS], CURRENTS_REPLY),
    "currents_short": script([CURRENTS], CURRENTS_REPLY[:9]),
    "orientation": script([ORIENTATION], b"\x0C" + floats(0.0, 0.7071, 0.0, 0.7071)),
    "power_on": script([POWER], b"\xAC\x02"),
    "power_off": script([POWER], b"\xAC\x00"),
    "force": script([FORCE], STATE_REPLY),
    "position": script([POSITION], STATE_REPLY),
    "joint_torques": script([TORQUES], JOINT_REPLY),
    "joint_angles": script([ANGLES], JOINT_REPLY),
    "onboard_position": script([ONBOARD_POSITION], STATE_REPLY),
    "host_position_at_zero": script([HOST_POSITION], b"\x1B" + floats(0, 0, 0, 0, 0, 0)),
    "adjust_then_host_position": script([ADJUST_ANGLES, HOST_POSITION], JOINT_REPLY * 2),
    "legacy_wakeup": script([SEND_WAKEUP, RECEIVE_DEVICE_INFO], WAKEUP_REPLY),
    "legacy_force": script([SEND_FORCE, RECEIVE_STATE], STATE_REPLY),
    "legacy_position": script([SEND_POSITION, RECEIVE_STATE], STATE_REPLY),
    "legacy_joints": script([SEND_TORQUES, RECEIVE_JOINT_STATE, SEND_ANGLE, RECEIVE_JOINT_STATE],
                            JOINT_REPLY * 2),
    "legacy_current": script([REQUEST_CURRENT, RECEIVE_CURRENT], CURRENTS_REPLY),
    "stale_reply_met_by_next_exchange": script([SEND_WAKEUP, FORCE, FORCE],
                                               WAKEUP_REPLY + STATE_REPLY),
    "reply_trickles_in": script([FORCE, WAKEUP], STATE_REPLY + WAKEUP_REPLY,
                                TRICKLE_4_BYTES_TIMEOUT_5S),
    "unplugged_mid_reply": script([FORCE, FORCE], STATE_REPLY[:10], UNPLUGGED),
    "writes_fail": script([WAKEUP, FORCE], WAKEUP_REPLY + STATE_REPLY, WRITES_FAIL),
    "silent": script([WAKEUP, DEVICE_ID, TEMPERATURE], b""),
}

STATUS_HEADER = struct.pack("<HBB", 0x1234, 0, 5) + floats(1.0, 0.0, 0.0, 0.0)


def status_message(user_data):
    return b"\xDA" + STATUS_HEADER + bytes([len(user_data)]) + bytes(user_data)


def status_report(decoded):
    assert len(decoded) == 18
    return b"\xDA" + bytes(decoded) + b"\x00"


REPORT = bytearray(18)
REPORT[2], REPORT[3], REPORT[4], REPORT[8], REPORT[9], REPORT[16] = 0, 0xE5, 0x42, 0x00, 0x40, 0xFF

HANDLE = {
    "info": script([RECEIVE], b"\xD0\x05\x00\x34\x12\x02\x07"),
    "status_no_user_data": script([RECEIVE], status_message([])),
    "status_two_bytes": script([RECEIVE], status_message([7, 9])),
    "status_255_bytes": script([RECEIVE], status_message(range(255))),
    "error_response": script([RECEIVE], b"\xDF\x34\x12\x05"),
    "unknown_code_then_info": script([RECEIVE, RECEIVE], b"\x55\xD0\x05\x00\x34\x12\x02\x07"),
    "status_short": script([RECEIVE], status_message([1, 2, 3])[:15]),
    "report": script([STROVANE_STATUS], status_report(REPORT)),
    "report_with_end_byte": script([STROVANE_STATUS], b"\xDA" + bytes(5) + b"\xC0" + bytes(13)),
    "report_escape_at_end": script([STROVANE_STATUS], b"\xDA" + bytes(17) + b"\xDB\xDC"),
    "report_after_noise": script([STROVANE_STATUS], b"\x11\x22" + status_report(REPORT)),
    "report_silent": script([STROVANE_STATUS], b""),
    "requests": script([HANDLE_WAKEUP, REQUEST_STATUS, HANDLE_STATE, RECEIVE],
                       status_message([0xAA])),
    "trickle": script([RECEIVE, STROVANE_STATUS], status_message([1, 2]) + status_report(REPORT),
                      TRICKLE_4_BYTES_TIMEOUT_5S),
    "unplugged": script([RECEIVE, RECEIVE], status_message([1, 2])[:10], UNPLUGGED),
}

HANDLE_INFO = b"\xD0\x05\x00\x34\x12\x02\x07"

PROBES = {
    "arm_model_4": script([ARM_PROBE], WAKEUP_REPLY),
    "arm_model_3": script([ARM_PROBE], b"\x0B" + IDENTITY[:2] + b"\x03" + IDENTITY[3:]),
    "arm_short_reply": script([ARM_PROBE], WAKEUP_REPLY[:12]),
    "arm_silent": script([ARM_PROBE], b""),
    "handle_info": script([HANDLE_PROBE], HANDLE_INFO),
    "handle_status": script([HANDLE_PROBE], status_message([7, 9])),
    "handle_error_response": script([HANDLE_PROBE], b"\xDF\x34\x12\x05"),
    "handle_sees_arm_reply": script([HANDLE_PROBE], WAKEUP_REPLY),
}

# Slip seeds (slip_fuzz.cpp): the decoded size wanted (18), then the raw bytes of a report.
SLIP = {
    "report": bytes([18]) + bytes(REPORT) + b"\x00",
    "end_byte_inside": bytes([18]) + bytes(5) + b"\xC0" + bytes(13),
    "escape_pair_at_end": bytes([18]) + bytes(17) + b"\xDB\xDC",
    "escaped_escape": bytes([18]) + b"\xDB\xDD" + bytes(17),
    "lone_escape": bytes([18]) + b"\xDB\x01" + bytes(17),
}

# Wire seeds: raw bytes fed to every decoder (wire_fuzz.cpp).
WIRE = {
    "identity": IDENTITY + bytes(3) + floats(10.0, 20.0, 30.0, 0.0, 0.0, 0.0),
    "report": bytes(REPORT) + bytes(6) + floats(0.0, 0.0, 0.0, 10.0, 20.0, 30.0),
    "extreme_floats": floats(float("nan"), float("inf"), -float("inf"), -0.0, 3.4e38, 1e-45) * 2,
}


def main():
    for target, seeds in (("morvex3", MORVEX3), ("handle", HANDLE), ("probes", PROBES),
                          ("slip", SLIP), ("wire", WIRE)):
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
