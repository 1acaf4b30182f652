"""Safe arguments for the arm: finite values only, an optional force limit,
and host-position offsets of one arm's own."""
import math
import warnings

import pytest

import TrevuHardwareAPI as api
from helpers import FakeDevice, as_f32, floats_le
from test_morvex3_control import joint_state_reply, reference_position, zero_offsets  # noqa: F401

STATE_REPLY = b"\x2B" + bytes(24)

# Every call that sends (or calibrates with) three values: (name, call).
VECTOR_CALLS = [
    ("end_effector_force", lambda arm, v: arm.end_effector_force(v)),
    ("end_effector_position", lambda arm, v: arm.end_effector_position(v)),
    ("joint_torques", lambda arm, v: arm.joint_torques(v)),
    ("joint_angles", lambda arm, v: arm.joint_angles(v)),
    ("adjust_angles", lambda arm, v: arm.adjust_angles(v)),
    ("adjust_own_angles", lambda arm, v: arm.adjust_own_angles(v)),
    ("SendForce", lambda arm, v: arm.SendForce(v)),
    ("SendForce(x, y, z)", lambda arm, v: arm.SendForce(*v)),
    ("SendPosition", lambda arm, v: arm.SendPosition(v)),
    ("SendJointTorques", lambda arm, v: arm.SendJointTorques(v)),
    ("SendAngle", lambda arm, v: arm.SendAngle(v)),
]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf, 1e300])
@pytest.mark.parametrize("call", [call for _, call in VECTOR_CALLS],
                         ids=[name for name, _ in VECTOR_CALLS])
def test_a_value_that_is_not_finite_raises_before_any_byte(device, arm, call, bad):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError, match="must hold finite values, got .* at index 1"):
            call(arm, [1.0, bad, 3.0])
    assert device.written(wait=0.1) == b""


def sent_force(device, arm, force):
    device.reply(STATE_REPLY)
    arm.end_effector_force(force)
    request = device.written()
    assert request[:1] == b"\x2A"
    return request[1:]


def test_max_force_scales_a_larger_force_down_to_it(device, arm):
    assert arm.max_force is None
    assert sent_force(device, arm, [30.0, 40.0, 0.0]) == floats_le(30.0, 40.0, 0.0)
    arm.max_force = 5.0
    assert arm.max_force == 5.0
    assert sent_force(device, arm, [30.0, 40.0, 0.0]) == floats_le(3.0, 4.0, 0.0)
    assert sent_force(device, arm, [3.0, 0.0, -4.0]) == floats_le(3.0, 0.0, -4.0)  # at the limit
    with pytest.warns(DeprecationWarning):
        arm.SendForce(0.0, 0.0, -10.0)
    assert device.written() == b"\x2A" + floats_le(0.0, 0.0, -5.0)
    arm.max_force = None
    assert sent_force(device, arm, [30.0, 40.0, 0.0]) == floats_le(30.0, 40.0, 0.0)


@pytest.mark.parametrize("limit", [0.0, -1.0, math.nan, math.inf])
def test_max_force_must_be_positive_and_finite(arm, limit):
    with pytest.raises(ValueError, match="max_force must be a positive finite number or None"):
        arm.max_force = limit
    assert arm.max_force is None


def test_max_force_belongs_to_one_arm(device, stream):
    first, second = api.Morvex3(stream), api.Morvex3(stream)
    first.max_force = 1.0
    assert second.max_force is None


@pytest.fixture
def second_device():
    fake = FakeDevice()
    yield fake
    fake.close()


def host_position(device, arm, joints):
    device.reply(joint_state_reply(*joints))
    return arm.get_end_effector_position(False)[0]


def assert_near(position, expected):
    assert position == pytest.approx(expected, abs=2e-5)


def test_own_offsets_move_one_arm_only_and_shared_ones_leave_it(
        device, second_device, zero_offsets):  # noqa: F811
    pose = (10.0, 20.0, 30.0)
    first = api.Morvex3(device.open_stream())
    second = api.Morvex3(second_device.open_stream())
    assert first.angle_offsets is None

    device.reply(joint_state_reply(*pose))
    first.adjust_own_angles([0.0, 0.0, 0.0])
    assert device.written() == b"\x1a" + bytes(12)
    pi = 3.141592
    assert first.angle_offsets == [as_f32(as_f32(10 * pi) / 180), -as_f32(as_f32(20 * pi) / 180),
                                   -as_f32(as_f32(30 * pi) / 180)]
    assert_near(host_position(device, first, pose), reference_position(0.0, 0.0, 0.0))
    assert_near(host_position(second_device, second, pose), reference_position(*pose))

    # The shared calibration moves the second arm, not the first.
    second_device.reply(joint_state_reply(*pose))
    second.adjust_angles([0.0, 0.0, 0.0])
    assert_near(host_position(second_device, second, pose), reference_position(0.0, 0.0, 0.0))
    assert_near(host_position(device, first, (0.0, 0.0, 0.0)),
                reference_position(-10.0, -20.0, -30.0))

    # Offsets can be given directly, and None returns the arm to the shared ones.
    first.angle_offsets = (0.0, 0.0, 0.0)
    assert_near(host_position(device, first, pose), reference_position(*pose))
    first.angle_offsets = None
    assert_near(host_position(device, first, pose), reference_position(0.0, 0.0, 0.0))
