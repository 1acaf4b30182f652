"""The arm's control exchanges and the host-side kinematic model."""
import math
import re

import pytest

import TrevuHardwareAPI as api
from helpers import FakeDevice, as_f32, floats_le

ZERO_REQUEST = bytes(12)

# (method, request code, reply code, its parameter's name)
CONTROL_EXCHANGES = [
    ("end_effector_force", 0x2A, 0x2B, "force request vector"),
    ("end_effector_position", 0x2C, 0x2B, "position request vector"),
    ("joint_torques", 0x1A, 0x1B, "joint torque request vector"),
    ("joint_angles", 0x1C, 0x1B, "joint angle request vector"),
]


def f32_list(*values):
    return [as_f32(value) for value in values]


def joint_state_reply(j1, j2, j3, velocities=(0.0, 0.0, 0.0)):
    return b"\x1b" + floats_le(j1, j2, j3, *velocities)


# --- An independent model in plain double precision ---------------------------

PI = 3.141592
L0 = L1 = 0.14
L2 = L3 = 0.165
E = -0.052 + 0.0765
H0 = 0.18645
QX, QY, QZ, QW = 0.0, 0.7071, 0.0, 0.7071


def reference_position(j1, j2, j3):
    """End-effector position for joint angles in degrees, with zero offsets."""
    t1 = (j1 + 90) * PI / 180
    t2 = (-j2 - 180) * PI / 180
    t3 = (-j3 - 180) * PI / 180
    x = L0 * math.cos(t2) - L1 * math.cos(t3)
    y = L0 * math.sin(t2) - L1 * math.sin(t3)
    r = math.hypot(x, y)
    if r < 1e-6:
        psi = t2
    else:
        psi = math.atan2(y, x) + PI - math.acos((r * r + L2 * L2 - L3 * L3) / (2 * r * L2))
    h = L0 * math.sin(t2) + L2 * math.sin(psi)
    v = L0 * math.cos(t2) + L2 * math.cos(psi)
    p = (-(v + H0), E * math.sin(t1) - h * math.cos(t1), E * math.cos(t1) + h * math.sin(t1))
    rotation = (
        (1 - 2 * (QY * QY + QZ * QZ), 2 * (QX * QY - QZ * QW), 2 * (QX * QZ + QY * QW)),
        (2 * (QX * QY + QZ * QW), 1 - 2 * (QX * QX + QZ * QZ), 2 * (QY * QZ - QX * QW)),
        (2 * (QX * QZ - QY * QW), 2 * (QY * QZ + QX * QW), 1 - 2 * (QX * QX + QY * QY)),
    )
    return [sum(m * c for m, c in zip(row, p)) for row in rotation]


# --- The process-wide offsets ---------------------------------------------------


def set_offsets_to_zero():
    """adjust_angles with the device at (0, 0, 0) and the wanted angles 0."""
    fake = FakeDevice()
    try:
        arm = api.Morvex3(fake.open_stream())
        fake.reply(joint_state_reply(0.0, 0.0, 0.0))
        arm.adjust_angles([0.0, 0.0, 0.0])
        del arm
    finally:
        fake.close()


@pytest.fixture
def zero_offsets():
    set_offsets_to_zero()
    yield
    set_offsets_to_zero()


def host_position(device, arm, joints):
    device.reply(joint_state_reply(*joints, velocities=(4.0, 5.0, 6.0)))
    position, velocity = arm.get_end_effector_position(False)
    assert velocity == [0.0, 0.0, 0.0]
    assert device.written() == b"\x1a" + ZERO_REQUEST
    return position


# --- Exchanges --------------------------------------------------------------------


def test_end_effector_force_writes_13_bytes_and_decodes_the_state(device, arm):
    device.reply(b"\x2b" + floats_le(0.1, 0.2, 0.3, 0.4, 0.5, 0.6))
    result = arm.end_effector_force([1.0, 2.0, 3.0])
    assert device.written() == bytes.fromhex("2A 0000803F 00000040 00004040")
    assert result == (f32_list(0.1, 0.2, 0.3), f32_list(0.4, 0.5, 0.6))


@pytest.mark.parametrize("method, request_code, reply_code, _", CONTROL_EXCHANGES)
def test_control_exchange_sends_its_code_and_accepts_its_reply_code(
    device, arm, method, request_code, reply_code, _
):
    device.reply(bytes([reply_code]) + floats_le(1.5, -2.5, 3.25, 10.0, -20.0, 0.125))
    result = getattr(arm, method)([0.5, -1.0, 2.0])
    assert device.written() == bytes([request_code]) + floats_le(0.5, -1.0, 2.0)
    assert result == ([1.5, -2.5, 3.25], [10.0, -20.0, 0.125])


@pytest.mark.parametrize(
    "argument",
    [[1.0, 2.0, 3.0, 4.0], (1.0, 2.0, 3.0), range(1, 4)],
    ids=["list4", "tuple", "range"],
)
def test_control_exchange_takes_any_sequence_and_sends_its_first_three(device, arm, argument):
    device.reply(b"\x2b" + bytes(24))
    arm.end_effector_force(argument)
    assert device.written() == b"\x2a" + floats_le(1.0, 2.0, 3.0)


@pytest.mark.parametrize("length", [0, 1, 2])
@pytest.mark.parametrize(
    "method, name",
    [(method, name) for method, _, _, name in CONTROL_EXCHANGES] + [("adjust_angles", "angles")],
)
def test_short_list_raises_before_any_byte_is_written(device, arm, method, name, length):
    with pytest.raises(ValueError, match=re.escape(name)):
        getattr(arm, method)([1.0] * length)
    assert device.written(wait=0.1) == b""


@pytest.mark.parametrize("argument", [["x", 1.0, 2.0], "123", 5.0, None])
def test_non_numeric_argument_raises_type_error_before_any_byte(device, arm, argument):
    with pytest.raises(TypeError):
        arm.end_effector_force(argument)
    assert device.written(wait=0.1) == b""


def test_parameter_named_with_spaces_is_accepted_through_a_dict(device, arm):
    device.reply(b"\x1b" + bytes(24))
    arm.joint_angles(**{"joint angle request vector": [1.0, 2.0, 3.0]})
    assert device.written() == b"\x1c" + floats_le(1.0, 2.0, 3.0)


def test_get_end_effector_position_onboard_is_a_zero_force_exchange(device, arm):
    device.reply(b"\x2b" + floats_le(1.0, 2.0, 3.0, 4.0, 5.0, 6.0))
    assert arm.get_end_effector_position() == ([1.0, 2.0, 3.0], [4.0, 5.0, 6.0])
    assert device.written() == b"\x2a" + ZERO_REQUEST


# --- Host computation -------------------------------------------------------------


def test_host_computation_at_the_zero_pose(device, arm, zero_offsets):
    position = host_position(device, arm, (0.0, 0.0, 0.0))
    assert position == pytest.approx([0.0, 0.0245, -0.11855], abs=1e-5)


@pytest.mark.parametrize(
    "joints",
    [
        (0.0, 0.0, 0.0),
        (10.0, 20.0, 30.0),
        (-30.0, 15.0, -40.0),
        (45.0, -60.0, 10.0),
        (90.0, 120.0, -75.0),
        (0.0, 10.0, 10.00001),  # a nearly folded chain, just above the threshold
    ],
)
def test_host_computation_matches_a_double_precision_model(device, arm, zero_offsets, joints):
    expected = reference_position(*joints)
    assert host_position(device, arm, joints) == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize(
    "measured, wanted",
    [((10.0, 20.0, 30.0), (0.0, 0.0, 0.0)), ((-5.0, 40.0, 25.0), (15.0, -10.0, 30.0))],
)
def test_adjust_angles_makes_the_measured_pose_read_as_the_given_angles(
    device, arm, zero_offsets, measured, wanted
):
    expected = host_position(device, arm, wanted)
    device.reply(joint_state_reply(*measured))
    assert arm.adjust_angles(list(wanted)) is None
    assert device.written() == b"\x1a" + ZERO_REQUEST
    assert host_position(device, arm, measured) == pytest.approx(expected, abs=1e-6)


def test_offsets_are_shared_and_survive_a_new_construction(device, arm, zero_offsets):
    expected = host_position(device, arm, (0.0, 0.0, 0.0))
    device.reply(joint_state_reply(10.0, 20.0, 30.0))
    arm.adjust_angles([0.0, 0.0, 0.0])
    device.written()
    other = api.Morvex3(device.open_stream())
    assert host_position(device, other, (10.0, 20.0, 30.0)) == pytest.approx(expected, abs=1e-6)


@pytest.mark.slow
def test_without_a_joint_state_the_calibration_stays_and_the_host_position_is_zero(
    device, arm, zero_offsets
):
    device.reply(joint_state_reply(10.0, 20.0, 30.0))
    arm.adjust_angles([0.0, 0.0, 0.0])
    device.written()
    calibrated = host_position(device, arm, (10.0, 20.0, 30.0))

    device.reply(b"\x1b" + bytes(8))  # the joint state is cut short: one timeout
    arm.adjust_angles([45.0, 45.0, 45.0])
    # The eight zero bytes left behind now read as a wrong reply code: a drain.
    assert arm.get_end_effector_position(False) == ([0.0] * 3, [0.0] * 3)

    device.discard_unread()
    device.written()
    assert host_position(device, arm, (10.0, 20.0, 30.0)) == pytest.approx(calibrated, abs=1e-6)


# --- A silent device --------------------------------------------------------------


@pytest.mark.slow
def test_silent_device_gives_zeros_after_two_timeouts_and_logs_lines_58_and_87(
    device, arm, capfd, elapsed
):
    with elapsed() as call:
        result = arm.end_effector_force([1.0, 2.0, 3.0])
    assert result == ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0])
    # Each wait ends between 5 and 6 s after it starts (whole-second clock).
    assert 9.5 < call.seconds < 16
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 2
    for line, number in zip(lines, (58, 87)):
        pattern = r"\[err\] Library/src/Device:%d> timeout waiting for header code: \[-?\d+\] .+"
        assert re.fullmatch(pattern % number, line)
