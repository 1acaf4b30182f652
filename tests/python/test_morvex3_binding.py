"""The Python class Morvex3 as a whole: its methods and their documentation,
its hold on the stream, and which calls let other Python threads run."""
import gc
import os
import subprocess
import sys
import threading
import time
import warnings

import pytest

import TrevuHardwareAPI as api
from helpers import floats_le

LIST3 = "List[float] = [0.0, 0.0, 0.0]"

# Every method in registration order: (name, parameters, result, docstring).
METHODS = [
    ("__init__", ", arg0: TrevuHardwareAPI.SerialStream", "None", None),
    ("device_wakeup", "", "tuple", "Wakeup the device and return the device info as a tuple."),
    ("device_wakeup_dict", "", "dict", "Wakeup the device and return the device info as a dict."),
    ("get_firmware_version", "", "object", "Receive the firmware version of the device."),
    ("get_device_id", "", "object", "Receive the UUID of the device."),
    ("get_motor_currents", "", "Annotated[List[float], FixedSize(3)]",
     "Receive the motor currents of the device."),
    ("get_device_orientation", "", "Annotated[List[float], FixedSize(4)]",
     "Receive the orientation of the base of the device."),
    ("get_power_status", "", "bool", "Receive the power status of the device."),
    ("get_temperature", "", "float", "Receive the temperature of the device."),
    ("end_effector_force", ", force request vector: " + LIST3, "tuple",
     "Send forces to the device and receive device states"),
    ("get_end_effector_position", ", onboard: bool = True", "tuple",
     "Get the end-effector position and velocity"),
    ("adjust_angles", ", angles: " + LIST3, "None", "Adjust the angles of the device"),
    ("joint_torques", ", joint torque request vector: " + LIST3, "tuple",
     "Send joint torques to the device and receive the joint states"),
    ("end_effector_position", ", position request vector: " + LIST3, "tuple",
     "Send end-effector position and receive device states"),
    ("joint_angles", ", joint angle request vector: " + LIST3, "tuple",
     "Send joint angles to the device and receive the joint states"),
    ("SendDeviceWakeup", "", "None", "[DEPRECATED] Send a device wakeup command"),
    ("ReceiveDeviceInfo", "", "tuple", None),  # its long text has a test of its own
    ("SendForce", ", force: " + LIST3, "None", "[Deprecated] Send force to the device"),
    ("SendForce", ", ForceX: float = 0, ForceY: float = 0, ForceZ: float = 0", "None",
     "[Deprecated] Send force to the device"),
    ("ReceiveState", ", position: %s, velocity: %s" % (LIST3, LIST3), "tuple",
     "[Deprecated] receive state and return position and velocity"),
    ("ReceiveJointState", ", joint_position: %s, joint_velocity: %s" % (LIST3, LIST3), "tuple",
     "[Deprecated] receive joint state and return position and velocity in the joint "
     "reference frame"),
    ("SendJointTorques", ", joint_torque: " + LIST3, "None", "[Deprecated] send joint torque"),
    ("SendAngle", ", angle: " + LIST3, "None", "Send angles to the device"),
    ("RequestCurrent", "", "None", "request current"),
    ("ReceiveCurrent", ", current: " + LIST3, "List[float]", "receive current and return current"),
    ("SendPosition", ", position: " + LIST3, "None", "[Deprecated] Send Position to the device"),
]


def test_class_docstring():
    assert api.Morvex3.__doc__ == "Morvex3 Device Class"


def test_methods_are_registered_in_order():
    names = [name for name in vars(api.Morvex3) if name == "__init__" or not name.startswith("_")]
    expected = []
    for name, *_ in METHODS:
        if name not in expected:
            expected.append(name)
    # Additions after the documented methods.
    expected += ["port", "closed", "failed", "close", "max_force", "angle_offsets",
                 "adjust_own_angles"]
    assert names == expected


def overloads(name):
    """(signature line, docstring) of each overload of a method."""
    doc = getattr(api.Morvex3, name).__doc__
    if "\nOverloaded function.\n" in doc:
        parts = doc.split("\nOverloaded function.\n\n", 1)[1].split("\n\n")
        # "1. sig", "doc", "2. sig", "doc", ...
        return [
            (parts[i].split(". ", 1)[1], parts[i + 1].strip("\n")) for i in range(0, len(parts), 2)
        ]
    signature, _, text = doc.partition("\n")
    return [(signature, text.strip("\n") or None)]


@pytest.mark.parametrize("name", sorted({name for name, *_ in METHODS}))
def test_method_signatures_and_docstrings(name):
    expected = [
        ("%s(self: TrevuHardwareAPI.Morvex3%s) -> %s" % (name, parameters, result), doc)
        for method, parameters, result, doc in METHODS
        if method == name
    ]
    got = overloads(name)
    if name == "ReceiveDeviceInfo":
        got = [(signature, None) for signature, _ in got]
    assert got == expected


# --- Construction and lifetime -------------------------------------------------------


@pytest.mark.parametrize("argument", [None, "/dev/ttyACM0", 3])
def test_construction_without_a_stream_is_refused(argument):
    with pytest.raises(TypeError):
        api.Morvex3(argument)


def test_arm_keeps_its_stream_alive_after_the_stream_object_is_dropped(device):
    before = set(os.listdir("/proc/self/fd"))
    stream = device.open_stream()
    arm = api.Morvex3(stream)
    del stream
    gc.collect()
    device.reply(b"\x2b" + floats_le(1.0, 2.0, 3.0, 4.0, 5.0, 6.0))
    assert arm.end_effector_force([0.0, 0.0, 0.0]) == ([1.0, 2.0, 3.0], [4.0, 5.0, 6.0])
    # The port closes once the arm, its last holder, goes.
    del arm
    gc.collect()
    assert set(os.listdir("/proc/self/fd")) <= before


# --- The interpreter lock ------------------------------------------------------------

WAKEUP_REPLY = b"\x0b\x34\x12\x04\x02\x07" + bytes(range(16))
STATE_REPLY = b"\x2b" + floats_le(1.0, 2.0, 3.0, 4.0, 5.0, 6.0)
JOINT_REPLY = b"\x1b" + bytes(24)  # zero angles: adjust_angles leaves zero offsets

# (call, reply, does the call let other threads run while it waits)
LOCK_CASES = {
    "device_wakeup": (lambda arm: arm.device_wakeup(), WAKEUP_REPLY, True),
    "device_wakeup_dict": (lambda arm: arm.device_wakeup_dict(), WAKEUP_REPLY, True),
    "end_effector_force": (lambda arm: arm.end_effector_force(), STATE_REPLY, True),
    "joint_angles": (lambda arm: arm.joint_angles(), JOINT_REPLY, True),
    "get_end_effector_position-onboard": (
        lambda arm: arm.get_end_effector_position(True), STATE_REPLY, True),
    "get_end_effector_position-host": (
        lambda arm: arm.get_end_effector_position(False), JOINT_REPLY, True),
    "ReceiveDeviceInfo": (lambda arm: arm.ReceiveDeviceInfo(), WAKEUP_REPLY, True),
    "ReceiveState": (lambda arm: arm.ReceiveState(), STATE_REPLY, True),
    "ReceiveCurrent": (lambda arm: arm.ReceiveCurrent(), b"\xab" + bytes(12), True),
    "get_device_id": (lambda arm: arm.get_device_id(), b"\x0d\xd1\x10" + bytes(16), False),
    "get_firmware_version": (
        lambda arm: arm.get_firmware_version(), b"\x0d\xd2\x10" + bytes(16), False),
    "get_motor_currents": (lambda arm: arm.get_motor_currents(), b"\xab" + bytes(12), False),
    "get_device_orientation": (
        lambda arm: arm.get_device_orientation(), b"\x0c" + bytes(16), False),
    "get_power_status": (lambda arm: arm.get_power_status(), b"\xac\x01", False),
    "get_temperature": (lambda arm: arm.get_temperature(), b"\xaa" + bytes(4), False),
    "adjust_angles": (lambda arm: arm.adjust_angles(), JOINT_REPLY, False),
}

REPLY_DELAY = 0.5


def reply_from_another_process(device, seconds, data):
    """Sends the reply from a child process: a timer thread of ours would need
    the interpreter lock that the call under test may be holding."""
    script = (
        "import os, sys, time; time.sleep(float(sys.argv[1])); "
        "os.write(int(sys.argv[2]), bytes.fromhex(sys.argv[3]))"
    )
    return subprocess.Popen(
        [sys.executable, "-c", script, str(seconds), str(device.master), data.hex()],
        pass_fds=[device.master],
    )


@pytest.mark.parametrize("case", list(LOCK_CASES))
def test_interpreter_lock_is_released_only_by_the_calls_that_promise_it(device, arm, case):
    call, reply, releases = LOCK_CASES[case]
    stamps = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.002)

    counter = threading.Thread(target=count)
    counter.start()
    child = reply_from_another_process(device, REPLY_DELAY, reply)
    try:
        start = time.monotonic()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            call(arm)
        end = time.monotonic()
    finally:
        stop.set()
        counter.join()
        child.wait()
    assert REPLY_DELAY - 0.1 < end - start < 4, "the call did not wait for the delayed reply"
    # Stamps taken well inside the wait; the edges belong to the call's entry and exit.
    inside = [t for t in stamps if start + 0.15 < t < end - 0.1]
    if releases:
        assert len(inside) >= 10
    else:
        assert len(inside) <= 2
    assert device.waiting() == 0
