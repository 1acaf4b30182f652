"""The installed trevu-simulator, driven through the module as a program would.

Each test starts the simulator (an arm or a handle on a fresh pty), reads the
port path from its first line of output, talks to it, and stops it with
SIGTERM, expecting a clean exit. Wire-level checks (SLIP framing, fault
injection) read the port's raw bytes instead of going through the module.
"""
import math
import os
import re
import select
import struct
import signal
import subprocess
import sys
import time
import uuid

import pytest

import TrevuHardwareAPI as api
from helpers import RecordingHandle, wait_until
from private_dev import run_detection, unavailable_reason

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIMULATOR = os.path.join(os.path.dirname(sys.executable), "trevu-simulator")
DEMO = os.path.join(ROOT, "examples", "haptic_demo.py")

ARM_ID, ARM_MODEL, ARM_HARDWARE, ARM_FIRMWARE = 0x0301, 4, 2, 7
HANDLE_ID, HANDLE_MODEL = 0x0542, 5
UNKNOWN_REQUEST, INCOMPLETE_REQUEST, WRONG_DEVICE = 1, 2, 3
HOME_DEG = [0.0, 15.0, -90.0]
UPPER_LIMIT_DEG = [50.0, 45.0, -70.0]


class Simulator:
    def __init__(self, args, stderr_path):
        if not os.path.exists(SIMULATOR):
            pytest.fail("trevu-simulator is not installed next to %s (run ./dev setup)"
                        % sys.executable)
        self._stderr = open(stderr_path, "wb")
        self.stderr_path = stderr_path
        # --control takes commands on stdin (command()); otherwise stdin is closed.
        stdin = subprocess.PIPE if "--control" in args else subprocess.DEVNULL
        self.process = subprocess.Popen([SIMULATOR] + list(args), stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=self._stderr)
        if not select.select([self.process.stdout], [], [], 10)[0]:
            self.stop()
            pytest.fail("trevu-simulator printed no port path within 10 s")
        self.path = self.process.stdout.readline().decode().strip()
        if not self.path:
            self.stop()
            pytest.fail("trevu-simulator failed: %s" % self.trace())

    def command(self, line):
        """One --control command; its answer ("ok" once later replies carry it)."""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        if not select.select([self.process.stdout], [], [], 10)[0]:
            pytest.fail("trevu-simulator did not answer %r within 10 s" % line)
        return self.process.stdout.readline().decode().strip()

    def stop(self, signum=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(signum)
        try:
            returncode = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            returncode = self.process.wait()
        self.process.stdout.close()
        if self.process.stdin:
            self.process.stdin.close()
        self._stderr.close()
        return returncode

    def trace(self):
        with open(self.stderr_path, "rb") as stderr:
            return stderr.read().decode(errors="replace")


@pytest.fixture
def simulator(tmp_path):
    """Starts simulators: simulator("--device", "handle", ...). All stop after the test."""
    started = []

    def start(*args):
        started.append(Simulator(args, str(tmp_path / ("simulator-%d.log" % len(started)))))
        return started[-1]

    yield start
    for running in started:
        if running.process.poll() is None:
            assert running.stop() == 0, running.trace()


@pytest.fixture
def arm(simulator):
    port = simulator()
    stream = api.SerialStream(port.path)  # the arm keeps it alive
    arm = api.Morvex3(stream)
    assert arm.device_wakeup()[1] == ARM_MODEL
    yield arm


def open_handle(port):
    return RecordingHandle(api.SerialStream(port.path))


class RawPort:
    """The port opened directly, for the bytes exactly as they come."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def write(self, data):
        os.write(self.fd, bytes(data))

    def read(self, count, timeout=5.0):
        """Up to `count` bytes: stops early only when nothing comes for `timeout` s."""
        data = b""
        while len(data) < count and select.select([self.fd], [], [], timeout)[0]:
            data += os.read(self.fd, count - len(data))
        return data

    def read_some(self, timeout=5.0):
        """Whatever has arrived, once something has (b"" after `timeout` s)."""
        if not select.select([self.fd], [], [], timeout)[0]:
            return b""
        return os.read(self.fd, 65536)

    def close(self):
        os.close(self.fd)


@pytest.fixture
def raw():
    ports = []

    def open_raw(path):
        ports.append(RawPort(path))
        return ports[-1]

    yield open_raw
    for port in ports:
        port.close()


def settle(exchange, done, seconds=3.0):
    """Repeats `exchange()` every 2 ms until done(result) or the time is up."""
    deadline = time.monotonic() + seconds
    while True:
        result = exchange()
        if done(result) or time.monotonic() > deadline:
            return result
        time.sleep(0.002)


def zero_offsets(arm):
    """Clears the process-wide angle offsets (other tests may have set them)."""
    angles, velocities = arm.joint_torques([0.0, 0.0, 0.0])
    assert max(abs(v) for v in velocities) < 1e-3, "the arm must be at rest"
    arm.adjust_angles(angles)


def distance(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


# ---------------------------------------------------------------- the arm


def test_arm_identity_is_model_4_with_fixed_identifier_and_firmware(arm):
    device_id, model, hardware, firmware, identifier = arm.device_wakeup()
    assert (device_id, model, hardware, firmware) == (ARM_ID, ARM_MODEL, ARM_HARDWARE,
                                                     ARM_FIRMWARE)
    info = arm.device_wakeup_dict()
    device_id_ext = arm.get_device_id()
    firmware_version = arm.get_firmware_version()
    assert any(identifier)
    assert info["device_id_ext"] == device_id_ext == uuid.UUID(bytes=bytes(identifier))
    assert firmware_version.bytes == b"sim-fw-01.07.002"
    # Fixed: the same answers every time.
    assert arm.get_device_id() == device_id_ext
    assert arm.get_firmware_version() == firmware_version


def test_arm_starts_at_rest_in_its_home_pose(arm):
    angles, velocities = arm.joint_torques([0.0, 0.0, 0.0])
    assert angles == pytest.approx(HOME_DEG, abs=1e-4)
    assert velocities == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("target_deg", [HOME_DEG, [20.0, 30.0, -110.0], [-35.0, -5.0, -80.0]])
def test_onboard_and_host_positions_agree(arm, target_deg):
    settle(lambda: arm.joint_angles(target_deg),
           lambda state: distance(state[0], target_deg) < 1e-3 and max(map(abs, state[1])) < 1e-3)
    zero_offsets(arm)
    onboard, onboard_velocity = arm.get_end_effector_position(True)
    host, host_velocity = arm.get_end_effector_position(False)
    assert host == pytest.approx(onboard, abs=1e-4)
    assert host_velocity == [0.0, 0.0, 0.0]
    assert max(map(abs, onboard_velocity)) < 1e-4


def test_a_force_moves_the_arm_and_the_velocity_matches_the_motion(arm):
    start, _ = arm.end_effector_force([0.0, 0.0, 0.0])
    travelled = moved = 0.0
    counted = 0
    for push in range(20):
        if push > 0:  # back to the start, at rest
            settle(lambda: arm.end_effector_position(start),
                   lambda state: distance(state[0], start) < 2e-4 and max(map(abs, state[1])) < 1e-3)
        # (host time mid-exchange, position, velocity, the exchange's length)
        samples = []
        # Until the arm has come 3 cm down (about 0.12 s of its motion; it
        # meets its joint limits at about 5 cm), however long a busy machine takes.
        begin = time.monotonic()
        while (not samples or samples[-1][1][2] > start[2] - 0.03) and time.monotonic() - begin < 10.0:
            sent = time.monotonic()
            position, velocity = arm.end_effector_force([0.0, 0.0, -1.0])
            replied = time.monotonic()
            samples.append(((sent + replied) / 2, position, velocity, replied - sent))
            time.sleep(0.001)
        if push == 0:
            # Pushed down from rest, it goes down.
            assert samples[-1][1][2] < start[2] - 0.002
            assert all(velocity[2] <= 1e-6 for _, _, velocity, _ in samples)
        # The reported velocity, integrated over the host's clock, accounts
        # for the displacement. Only steps between two prompt replies count
        # (the simulator read its clock during each exchange, so the host
        # places it within a few ms), and only short ones: a stall of either
        # process longer than the simulator's catch-up limit (0.05 s, a busy
        # machine) advances its arm by that limit only.
        for (t0, p0, v0, w0), (t1, p1, v1, w1) in zip(samples, samples[1:]):
            if w0 < 0.005 and w1 < 0.005 and t1 - t0 < 0.02:
                travelled += (t1 - t0) * (v0[2] + v1[2]) / 2
                moved += p1[2] - p0[2]
                counted += 1
        if counted >= 30:
            break
    assert counted >= 30
    assert travelled == pytest.approx(moved, rel=0.3)


def test_a_position_request_drives_the_end_effector_there(arm):
    home, _ = arm.end_effector_force([0.0, 0.0, 0.0])
    target = [home[0] + 0.02, home[1] - 0.01, home[2] + 0.015]
    position, velocity = settle(lambda: arm.end_effector_position(target),
                                lambda state: distance(state[0], target) < 2e-4)
    assert distance(position, target) < 2e-4


def test_joint_angle_requests_drive_the_joints_there(arm):
    target = [10.0, 20.0, -100.0]
    angles, _ = settle(lambda: arm.joint_angles(target),
                       lambda state: distance(state[0], target) < 0.05)
    assert angles == pytest.approx(target, abs=0.05)


def test_joint_torques_turn_the_joints_and_the_limits_hold(arm):
    angles, _ = arm.joint_torques([0.0, 0.0, 0.0])
    time.sleep(0.02)
    moved, velocities = arm.joint_torques([0.0, 0.05, 0.0])
    time.sleep(0.02)
    moved, velocities = arm.joint_torques([0.0, 0.05, 0.0])
    assert moved[1] > angles[1] and velocities[1] > 0.0
    assert moved[0] == pytest.approx(angles[0], abs=1e-3)
    # Full torque for a while: joint 2 runs into its upper limit and stops there.
    angles, velocities = settle(lambda: arm.joint_torques([0.0, 1.0, 0.0]),
                                lambda state: state[0][1] >= UPPER_LIMIT_DEG[1] - 1e-3)
    assert angles[1] == pytest.approx(UPPER_LIMIT_DEG[1], abs=1e-3)
    assert velocities[1] == 0.0


def test_diagnostics_are_plausible(arm):
    assert arm.get_power_status() is True
    assert 20.0 < arm.get_temperature() < 60.0
    orientation = arm.get_device_orientation()
    assert math.sqrt(sum(q * q for q in orientation)) == pytest.approx(1.0, abs=1e-6)
    assert arm.get_motor_currents() == [0.0, 0.0, 0.0]  # motors off after wakeup


def test_motor_currents_follow_the_joint_torques(arm):
    torques = [0.2, -0.1, 0.05]
    arm.joint_torques(torques)
    currents = arm.get_motor_currents()
    ratios = [current / torque for current, torque in zip(currents, torques)]
    assert ratios[0] > 0
    assert ratios == pytest.approx([ratios[0]] * 3, rel=1e-5)


def test_nan_commands_switch_the_motors_off(simulator, raw):
    # The module refuses NaN, so the request goes to the port as raw bytes.
    port = raw(simulator().path)
    port.write(b"\x2A" + struct.pack("<3f", float("nan"), 0.0, 0.0))
    reply = port.read(25)
    assert reply[:1] == b"\x2B"
    assert all(math.isfinite(v) for v in struct.unpack("<6f", reply[1:]))
    port.write(b"\xAB")
    assert port.read(13) == b"\xAB" + bytes(12)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("send, receive", [
    (lambda arm: arm.SendForce([0.0, 0.0, 0.0]), lambda arm: arm.ReceiveState([9.0] * 3, [9.0] * 3)),
    (lambda arm: arm.SendPosition(arm.end_effector_force([0.0] * 3)[0]),
     lambda arm: arm.ReceiveState([9.0] * 3, [9.0] * 3)),
    (lambda arm: arm.SendJointTorques([0.0, 0.0, 0.0]),
     lambda arm: arm.ReceiveJointState([9.0] * 3, [9.0] * 3)),
    (lambda arm: arm.SendAngle(HOME_DEG), lambda arm: arm.ReceiveJointState([9.0] * 3, [9.0] * 3)),
    (lambda arm: arm.RequestCurrent(), lambda arm: (arm.ReceiveCurrent([9.0] * 3),)),
], ids=["force", "position", "joint-torques", "angle", "current"])
def test_legacy_send_and_receive_pairs_are_answered(arm, send, receive):
    send(arm)
    for values in receive(arm):
        assert 9.0 not in values  # replaced by the reply: an answer arrived


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_legacy_wakeup_pair_gives_the_identity(arm):
    arm.SendDeviceWakeup()
    device_id, model, hardware, firmware, identifier = arm.ReceiveDeviceInfo()
    assert (device_id, model, hardware, firmware) == (ARM_ID, ARM_MODEL, ARM_HARDWARE,
                                                     ARM_FIRMWARE)
    assert identifier.bytes() == arm.device_wakeup()[4]


def test_arm_skips_unknown_requests_and_answers_the_next(simulator, raw):
    port = raw(simulator().path)
    port.write([0x99, 0x0D, 0x77, 0x0A])  # unknown, unknown extended query, wakeup
    reply = port.read(22)
    assert reply[:4] == bytes([0x0B, 0x01, 0x03, ARM_MODEL])
    assert port.read(1, timeout=0.2) == b""


# ---------------------------------------------------------------- the handle


def test_handle_answers_a_wakeup_with_its_info(simulator):
    handle = open_handle(simulator("--device", "handle"))
    handle.SendDeviceWakeup()
    assert handle.Receive() == 6
    assert handle.calls == [("info", (12, HANDLE_ID, HANDLE_MODEL, 1, 3))]


@pytest.mark.parametrize("user_data", [[], [7, 9], list(range(255))], ids=["none", "two", "255"])
def test_status_message_echoes_the_last_state_requests_user_data(simulator, user_data):
    handle = open_handle(simulator("--device", "handle"))
    handle.SendHandleState(HANDLE_ID, 3, [1, 2, 3])
    handle.SendHandleState(0, len(user_data), user_data)  # 0 addresses any handle
    handle.RequestStatus()
    assert handle.Receive() == 21 + len(user_data)
    (kind, (device_id, quaternion, error_flag, hall, length, data)), = handle.calls
    assert (kind, device_id, error_flag, length, data) == (
        "status", HANDLE_ID, 0, len(user_data), user_data)
    assert math.sqrt(sum(q * q for q in quaternion)) == pytest.approx(1.0, abs=1e-6)
    assert 0 <= hall <= 31


def test_status_orientation_turns_slowly(simulator):
    handle = open_handle(simulator("--device", "handle"))
    quaternions = []
    for _ in range(2):
        handle.RequestStatus()
        handle.Receive()
        quaternions.append(handle.messages[-1][1])
        time.sleep(0.3)
    w0, x0, y0, z0 = quaternions[0]
    w1, x1, y1, z1 = quaternions[1]
    turned = 2 * math.degrees(math.acos(min(1.0, abs(w0 * w1 + x0 * x1 + y0 * y1 + z0 * z1))))
    assert 0.0 < turned < 20.0


def test_error_responses_for_unknown_foreign_and_incomplete_requests(simulator, raw):
    port = simulator("--device", "handle")
    stream = api.SerialStream(port.path)
    handle = RecordingHandle(stream)
    # An arm's request on the same stream is a request the handle does not know.
    api.Morvex3(stream).RequestCurrent()
    assert handle.Receive() == 3
    handle.SendHandleState(0x1234, 0)
    assert handle.Receive() == 3
    raw(port.path).write([0xDB, 0x42, 0x05, 5, 1])  # 5 bytes announced, 1 sent
    assert handle.Receive() == 3  # after the device gave up waiting for the rest
    assert handle.calls == [("error", (HANDLE_ID, UNKNOWN_REQUEST)),
                            ("error", (HANDLE_ID, WRONG_DEVICE)),
                            ("error", (HANDLE_ID, INCOMPLETE_REQUEST))]


def slip_decode(frame):
    out, escaped = bytearray(), False
    for byte in frame:
        if escaped:
            out.append({0xDC: 0xC0, 0xDD: 0xDB}[byte])
            escaped = False
        elif byte == 0xDB:
            escaped = True
        else:
            out.append(byte)
    return bytes(out)


def test_status_reports_are_slip_framed_and_escape_end_and_esc(simulator, raw):
    port = raw(simulator("--device", "handle", "--status-report").path)
    frames, pending = [], b""
    for _ in range(6):
        port.write(b"\xda" * 50)
        while pending.count(b"\xc0") < 50:  # END closes each frame
            more = port.read_some()
            if not more:
                break
            pending += more
        *complete, pending = pending.split(b"\xc0")
        frames += complete
    assert len(frames) == 300 and pending == b""
    for number, frame in enumerate(frames):
        assert frame[0] == 0xDA
        decoded = slip_decode(frame[1:])  # KeyError: an ESC not followed by ESC_END/ESC_ESC
        assert len(decoded) == 18
        assert decoded[17] == number % 256  # the frame counter
        assert decoded[4] == HANDLE_ID & 0xFF
    # The counter passed through both special values, each sent escaped.
    assert frames[0xC0].endswith(b"\xdb\xdc")
    assert frames[0xDB].endswith(b"\xdb\xdd")


def test_get_strovane_status_decodes_the_reports(simulator):
    handle = open_handle(simulator("--device", "handle", "--status-report"))
    statuses = []
    for _ in range(300):  # the frame counter passes through 0xC0 and 0xDB
        handle.RequestStatus()
        statuses.append(handle.GetStrovaneStatus())
    # Every report decodes, also those whose fields needed escaping.
    assert [s["error_flag"] for s in statuses] == [0] * len(statuses)
    for status in statuses:
        assert status["device_id"] == HANDLE_ID & 0xFF
        assert 0 <= status["hall_effect_sensor_level"] <= 31
        assert 0 <= status["buttons"] <= 7
        assert 3.3 <= status["battery_level"] <= 3.91
        assert math.cos(math.radians(15.0)) - 1e-3 <= status["quaternion"] <= 1.0


def test_garbage_before_status_reports_is_skipped(simulator):
    handle = open_handle(simulator("--device", "handle", "--status-report", "--fault", "garbage"))
    for _ in range(5):
        handle.RequestStatus()
        status = handle.GetStrovaneStatus()
        assert status["error_flag"] == 0 and status["device_id"] == HANDLE_ID & 0xFF


def test_wrong_code_on_every_second_reply_reaches_no_callback(simulator):
    handle = open_handle(simulator("--device", "handle", "--fault", "wrong-code",
                                   "--fault-every", "2"))
    handle.SendHandleState(0, 0)
    handle.RequestStatus()
    assert handle.Receive() == 21
    handle.SendDeviceWakeup()
    assert handle.Receive() == -1  # 0xEE: not a handle reply
    assert [call[0] for call in handle.calls] == ["status"]


# ---------------------------------------------------------------- faults on the wire


WAKEUP_REPLY_SIZE = 22


@pytest.mark.parametrize("fault, check", [
    ("silence", lambda reply, second, elapsed: second == b""),
    ("wrong-code", lambda reply, second, elapsed: second == b"\xee" + reply[1:]),
    ("short", lambda reply, second, elapsed: second == reply[:1 + 10]),
    ("garbage", lambda reply, second, elapsed: (
        second.endswith(reply) and 1 <= len(second) - len(reply) <= 8)),
    ("delay:300", lambda reply, second, elapsed: second == reply and elapsed >= 0.3),
])
def test_faults_hit_every_nth_reply(simulator, raw, fault, check):
    port = raw(simulator("--fault", fault, "--fault-every", "2").path)
    port.write([0x0A])
    reply = port.read(WAKEUP_REPLY_SIZE)
    assert reply[:4] == bytes([0x0B, 0x01, 0x03, ARM_MODEL])
    begin = time.monotonic()
    port.write([0x0A])
    second = port.read(64, timeout=0.4)
    assert check(reply, second, time.monotonic() - begin), second.hex()
    port.write([0x0A])  # the third is sound again
    assert port.read(WAKEUP_REPLY_SIZE) == reply


@pytest.mark.slow
def test_a_silent_arm_gives_zeros_without_raising(simulator):
    port = simulator("--fault", "silence")
    arm = api.Morvex3(api.SerialStream(port.path))
    assert arm.device_wakeup()[:4] == (0, 0, 0, 0)


# ---------------------------------------------------------------- the program


def test_trace_shows_each_message_in_hex_with_its_meaning(simulator):
    port = simulator("--trace")
    stream = api.SerialStream(port.path)
    arm = api.Morvex3(stream)
    arm.device_wakeup()
    arm.get_temperature()
    assert port.stop() == 0
    trace = port.trace()
    assert "host> 0A  wakeup" in trace
    assert "<sim  0B 01 03 04 02 07 5F 3A" in trace
    assert "host> AA  temperature query" in trace
    assert "<sim  AA 00 00 F8 41  temperature 31 C" in trace


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_link_is_placed_and_removed_on_a_stop_signal(simulator, tmp_path, signum):
    link = tmp_path / "ttyACM0"
    port = simulator("--link", str(link))
    assert os.readlink(str(link)) == port.path
    assert port.stop(signum) == 0
    assert not os.path.lexists(str(link))


def test_link_never_replaces_a_file(simulator, tmp_path):
    occupied = tmp_path / "ttyACM0"
    occupied.write_text("not a link")
    process = subprocess.run([SIMULATOR, "--link", str(occupied)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
    assert process.returncode == 1
    assert b"not a symbolic link" in process.stderr
    assert occupied.read_text() == "not a link"


@pytest.mark.parametrize("args", [
    ["--device", "glove"], ["--fault", "bogus"], ["--fault", "delay:soon"], ["--fault-every", "0"],
    ["--link"], ["--colour"], ["--identifier", "0123"], ["--identifier", "x" * 32],
    ["--device", "handle", "--identifier", "0123456789abcdef0123456789abcdef"],
])
def test_bad_options_exit_2_with_usage(args):
    process = subprocess.run([SIMULATOR] + args, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
    assert process.returncode == 2
    assert process.stdout == b""
    assert b"usage: trevu-simulator" in process.stderr


# (An arm probe on the handle would cost a full reply timeout, so the handle
# is only looked for as a handle.)
@pytest.mark.parametrize("device, expected", [
    ("arm", {"detect_morvex3s": True, "detect_handles": False}),
    ("handle", {"detect_handles": True}),
])
def test_discovery_finds_the_simulator_behind_a_link(simulator, device, expected):
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    port = simulator("--device", device)
    out = run_detection({"ttyACM0": port.path}, list(expected), timeout=120)
    for function, listed in expected.items():
        assert out[function]["result"] == ([port.path] if listed else []), function


@pytest.mark.parametrize("options", [[], ["--busy-thread"]], ids=["alone", "busy_thread"])
def test_haptic_demo_runs_against_the_simulator_and_writes_its_plot(simulator, tmp_path, options):
    port = simulator()
    plot = tmp_path / "demo.png"
    demo = subprocess.run(
        [sys.executable, DEMO, "--port", port.path, "--seconds", "1", "--plot", str(plot)] + options,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, timeout=120)
    assert demo.returncode == 0, demo.stdout + demo.stderr
    assert "model 4" in demo.stdout and "summary" in demo.stdout
    assert "on the floor" in demo.stdout or "in contact" in demo.stdout
    # The servo loop ran and its summary comes from stats() and recording().
    assert re.search(r"cycles\s+[1-9]\d* in .* of the set 1000 Hz", demo.stdout), demo.stdout
    assert re.search(r"cycle period\s+p50 \d+\.\d us", demo.stdout), demo.stdout
    assert ("busy thread" in demo.stdout) == bool(options)
    assert "[err]" not in demo.stderr, demo.stderr
    with open(str(plot), "rb") as png:
        assert png.read(8) == b"\x89PNG\r\n\x1a\n"


def test_haptic_demo_says_why_the_servo_loop_stopped(simulator, tmp_path):
    # The identity takes a few replies; the 100th, a cycle of the loop, is wrong.
    port = simulator("--fault", "wrong-code", "--fault-every", "100")
    demo = subprocess.run(
        [sys.executable, DEMO, "--port", port.path, "--seconds", "30", "--plot",
         str(tmp_path / "demo.png")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, timeout=120)
    assert demo.returncode == 1, demo.stdout + demo.stderr
    assert "the servo loop stopped: wrong reply code 0xEE" in demo.stderr, demo.stderr
    assert "summary" in demo.stdout


def test_identifier_and_replug(simulator, tmp_path):
    link = tmp_path / "ttyACM0"
    port = simulator("--identifier", "01234567-89ab-cdef-0123-456789abcdef", "--link", str(link))
    stream = api.SerialStream(port.path)  # held across the replug, as a program would
    arm = api.Morvex3(stream)
    expected = uuid.UUID("01234567-89ab-cdef-0123-456789abcdef")
    assert arm.device_wakeup_dict()["device_id_ext"] == expected
    assert arm.get_device_id() == expected

    old_path = port.path
    port.process.send_signal(signal.SIGUSR1)
    ready = select.select([port.process.stdout], [], [], 10)[0]
    new_path = port.process.stdout.readline().decode().strip() if ready else ""
    assert new_path.startswith("/dev/") and new_path != old_path
    assert not os.path.exists(old_path)
    assert os.readlink(str(link)) == new_path
    # A freshly plugged arm with the same identity on the new port.
    assert api.Morvex3(api.SerialStream(new_path)).get_device_id() == expected
    del arm, stream


@pytest.mark.parametrize("form", ["--status-report", "message"])
def test_handle_takes_its_orientation_and_buttons_from_control_commands(simulator, form):
    simulated = simulator("--device", "handle", "--control", *([form] if form.startswith("--") else []))
    assert simulated.command("quaternion 0 0 1 0") == "ok"
    assert simulated.command("buttons 0") == "ok"
    report = form == "--status-report"
    with api.HandleReader(api.SerialStream(simulated.path), reply_timeout=2.0) as reader:
        assert wait_until(lambda: reader.state() is not None)
        assert reader.state()["quaternion"] == pytest.approx([0, 0, 1, 0], abs=1e-4)
        assert reader.mode == ("report" if report else "message")
        before = time.monotonic()
        assert simulated.command("buttons 5") == "ok"
        answer, applied = simulated.command("time").split()  # when the press took effect
        assert answer == "ok" and before <= float(applied) <= time.monotonic()
        if report:
            assert wait_until(lambda: reader.state()["buttons"] == 5)
            assert [(e.button, e.pressed) for e in reader.events()] == [(0, True), (2, True)]
        assert simulated.command("quaternion 0.5 0.5 0.5 0.5") == "ok"
        assert wait_until(lambda: reader.state()["quaternion"] == pytest.approx([0.5] * 4, abs=1e-4))


@pytest.mark.parametrize("line, answer", [
    ("buttons 8", "error: buttons takes 0 to 7"),
    ("quaternion 1 0 0", "error: quaternion takes four numbers W X Y Z"),
    ("hall 32", "error: hall takes 0 to 31"),
    ("battery 5", "error: battery takes 3.0 to 4.275 volts"),
    ("jump", "error: unknown command 'jump' (buttons, quaternion, hall, battery, auto, time)"),
    ("auto", "ok"),
])
def test_handle_control_answers_each_command(simulator, line, answer):
    assert simulator("--device", "handle", "--control").command(line) == answer


def test_arm_is_moved_and_pushed_by_control_commands(simulator):
    simulated = simulator("--device", "arm", "--control")
    arm = api.Morvex3(api.SerialStream(simulated.path))
    assert arm.device_wakeup()[1] == ARM_MODEL
    target = [-0.12, 0.03, 0.03]
    assert simulated.command("move %g %g %g" % tuple(target)) == "ok"
    # Placed there at rest: the next answer carries it.
    position, velocity = arm.end_effector_force([0.0, 0.0, 0.0])
    assert position == pytest.approx(target, abs=1e-5) and velocity == [0.0, 0.0, 0.0]
    before = time.monotonic()
    assert simulated.command("push 1 0 0") == "ok"
    answer, applied = simulated.command("time").split()
    assert answer == "ok" and before <= float(applied) <= time.monotonic()
    # A hand's push moves the arm along it, whatever the host commands (zero).
    assert wait_until(lambda: arm.end_effector_force([0.0, 0.0, 0.0])[0][0] > target[0] + 0.005, timeout=30)
    assert simulated.command("push 0 0 0") == "ok"


@pytest.mark.parametrize("line, answer", [
    ("move 1 1 1", "error: the arm cannot reach that point"),
    ("move 0 0", "error: move takes three numbers X Y Z (m)"),
    ("push 1 nan 0", "error: push takes three numbers FX FY FZ (N)"),
    ("time now", "error: time takes nothing"),
    ("buttons 1", "error: unknown command 'buttons' (push, move, time)"),
    ("push 0 0 0", "ok"),
])
def test_arm_control_answers_each_command(simulator, line, answer):
    assert simulator("--device", "arm", "--control").command(line) == answer
