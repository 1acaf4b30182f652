"""ServoLoop and its effects against an arm played on a pseudo-terminal.

The player answers every 0x2A request with 0x2B and the position and velocity
it is told to report, and keeps every force it was sent, so each test can
check the bytes that reached the arm. Waits poll a condition with a deadline.
"""
import gc
import math
import os
import select
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from helpers import PATIENT, ArmPlayer, wait_until


def assert_close(actual, expected, tolerance=1e-4):
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert abs(got - want) <= tolerance * max(1.0, abs(want)), (actual, expected)


# --- The force of each effect -----------------------------------------------

# (effect factory, position, velocity, expected force), worked out by hand.
EFFECT_CASES = {
    "spring": (lambda: effects.Spring([0.1, 0, 0], 100, damping=2), (0, 0.05, 0), (0.1, 0, 0),
               (9.8, -5, 0)),
    "damper": (lambda: effects.Damper(3), (0, 0, 0), (1, -2, 0.5), (-3, 6, -1.5)),
    "viscosity": (lambda: effects.Viscosity([0, 0, 0], 0.1, 4), (0.05, 0, 0), (1, 0, 0), (-4, 0, 0)),
    "viscosity_outside": (lambda: effects.Viscosity([0, 0, 0], 0.1, 4), (0.2, 0, 0), (1, 0, 0),
                          (0, 0, 0)),
    "constant": (lambda: effects.ConstantForce([1, 2, 3]), (0.3, 0.2, 0.1), (0, 0, 0), (1, 2, 3)),
    "plane": (lambda: effects.Plane([0, 0, 0], [0, 0, 1], 1000, damping=10), (0, 0, -0.005),
              (0, 0, -0.1), (0, 0, 6)),
    "plane_never_pulls": (lambda: effects.Plane([0, 0, 0], [0, 0, 1], 1000, damping=10),
                          (0, 0, -0.005), (0, 0, 1), (0, 0, 0)),
    # Normals whose squared length underflows or overflows a double.
    "plane_tiny_normal": (lambda: effects.Plane([0, 0, 0], [0, 0, 1e-170], 1000), (0, 0, -0.01),
                          (0, 0, 0), (0, 0, 10)),
    "plane_huge_normal": (lambda: effects.Plane([0, 0, 0], [0, 0, 1e160], 1000), (0, 0, -0.01),
                          (0, 0, 0), (0, 0, 10)),
    "sphere": (lambda: effects.Sphere([0, 0, 0], 0.1, 100), (0, 0.05, 0), (0, 0, 0), (0, 5, 0)),
    "sphere_inside": (lambda: effects.Sphere([0, 0, 0], 0.1, 100, inside=True), (0, 0.15, 0),
                      (0, 0, 0), (0, -5, 0)),
    "box": (lambda: effects.Box([0, 0, 0], [0.2, 0.2, 0.2], 100), (0.09, 0.02, 0), (0, 0, 0),
            (1, 0, 0)),
    "box_inside": (lambda: effects.Box([0, 0, 0], [0.2, 0.2, 0.2], 100, inside=True),
                   (0.15, -0.12, 0), (0, 0, 0), (-5, 2, 0)),
}


@pytest.mark.parametrize("make, position, velocity, expected", list(EFFECT_CASES.values()),
                         ids=list(EFFECT_CASES))
def test_each_effect_sends_its_force(loop, player, make, position, velocity, expected):
    player.position, player.velocity = position, velocity
    assert loop.add(make()) is not None
    with loop:
        player.wait_for(3)
    forces = player.forces()
    assert forces[0] == (0.0, 0.0, 0.0)  # nothing measured before the first reply
    assert_close(forces[1], expected)
    assert forces[-1] == (0.0, 0.0, 0.0)


def test_effects_and_the_direct_force_add_up_and_changes_reach_the_arm(loop, player):
    player.position = (0.0, 0.0, -0.01)
    floor = loop.add(effects.Plane([0, 0, 0], [0, 0, 1], 100))
    loop.set_force([0.5, 0, 0])
    with loop:
        assert wait_until(lambda: loop.state()["force"] == pytest.approx([0.5, 0, 1.0], abs=1e-5))
        floor.point = [0, 0, 0.01]
        assert wait_until(lambda: loop.state()["force"] == pytest.approx([0.5, 0, 2.0], abs=1e-5))
        loop.remove(floor)
        assert wait_until(lambda: loop.state()["force"] == pytest.approx([0.5, 0, 0], abs=1e-5))
    assert loop.effects == []


# --- Safety envelope ---------------------------------------------------------

def test_forces_beyond_max_force_are_scaled_down(arm, player):
    with api.ServoLoop(arm, rate_hz=500.0, max_force=10.0, reply_timeout=PATIENT) as servo:
        servo.add(effects.ConstantForce([30, 40, 0]))
        assert wait_until(lambda: servo.state()["force"] == pytest.approx([6, 8, 0]))
        servo.max_force = 5.0
        assert wait_until(lambda: servo.state()["force"] == pytest.approx([3, 4, 0]))
    assert all(math.hypot(*force) <= 10.0 + 1e-4 for force in player.forces())


def test_a_non_finite_force_sends_zero_and_is_counted(loop, player):
    # A device reporting NaN turns the spring's force into NaN.
    player.position = (float("nan"), 0.0, 0.0)
    loop.add(effects.Spring([0, 0, 0], 100))
    with loop:
        assert wait_until(lambda: loop.stats()["nonfinite"] >= 3)
    assert all(force == (0.0, 0.0, 0.0) for force in player.forces())


def test_the_watchdog_fades_the_force_until_fed(arm, player):
    with api.ServoLoop(arm, rate_hz=500.0, watchdog=0.05, reply_timeout=PATIENT) as servo:
        assert servo.watchdog == pytest.approx(0.05)
        servo.set_force([1, 0, 0])
        assert wait_until(lambda: servo.state()["force"] == [0.0, 0.0, 0.0])

        def fed_and_back():
            servo.feed()
            return servo.state()["force"] == [1.0, 0.0, 0.0]
        assert wait_until(fed_and_back)
        servo.watchdog = None
    assert servo.watchdog is None


@pytest.mark.parametrize("call", [
    lambda servo: servo.set_force([1, 2]),
    lambda servo: servo.set_force([float("nan"), 0, 0]),
    lambda servo: servo.set_force([0, float("inf"), 0]),
    lambda servo: setattr(servo, "max_force", -1.0),
    lambda servo: setattr(servo, "watchdog", 0.0),
    lambda servo: servo.add(effects.Spring([0, 0], 100)),
    lambda servo: servo.add(effects.Spring([0, 0, 0], float("nan"))),
    lambda servo: servo.add(effects.Plane([0, 0, 0], [0, 0, 0], 100)),
    lambda servo: servo.add(effects.Box([0, 0, 0], [0.1, -0.1, 0.1], 100)),
    lambda servo: setattr(servo.add(effects.Sphere([0, 0, 0], 0.1, 100)), "radius", -0.1),
    lambda servo: setattr(servo.add(effects.Damper(1)), "damping", float("inf")),
    lambda servo: servo.remove(effects.Damper(1)),
], ids=["short", "nan", "inf", "max_force", "watchdog", "short_point", "nan_stiffness",
        "zero_normal", "negative_size", "negative_radius", "inf_damping", "not_added"])
def test_bad_arguments_raise_value_error_before_anything_is_sent(arm, device, call):
    servo = api.ServoLoop(arm, reply_timeout=PATIENT)
    with pytest.raises(ValueError):
        call(servo)
    assert device.written(wait=0.01) == b""


@pytest.mark.parametrize("arguments", [dict(rate_hz=0.0), dict(rate_hz=float("nan")),
                                       dict(max_force=0.0), dict(watchdog=-1.0),
                                       dict(record_seconds=-1.0)])
def test_bad_loop_settings_raise_value_error(arm, arguments):
    with pytest.raises(ValueError):
        api.ServoLoop(arm, **arguments)


@pytest.mark.parametrize("arguments, message", [
    (dict(rate_hz=0.0), "rate_hz must lie between 1 and 20000"),
    (dict(rate_hz=float("nan")), "rate_hz must lie between 1 and 20000"),
    (dict(rate_hz=20001.0), "rate_hz must lie between 1 and 20000"),
    (dict(record_seconds=-1.0), "record_seconds must lie between 0 and 600"),
    (dict(record_seconds=601.0), "record_seconds must lie between 0 and 600"),
])
def test_rate_and_recording_out_of_range_are_named_before_anything_is_sent(arm, device, arguments,
                                                                            message):
    # The callback's default rate (100 Hz) is above a rate of 0: the rate is
    # still the setting reported.
    with pytest.raises(ValueError) as raised:
        api.ServoLoop(arm, callback=lambda state: None, **arguments)
    assert str(raised.value) == message
    assert device.written(wait=0.01) == b""


@pytest.mark.parametrize("callback_hz, message", [
    (0.0, "positive and at most rate_hz"),
    (float("nan"), "positive and at most rate_hz"),
    (501.0, "positive and at most rate_hz"),
    (1e-12, "at least 0.001"),  # its period overflowed the clock's durations
    (0.0009, "at least 0.001"),
])
def test_callback_rates_out_of_range_raise_value_error(arm, callback_hz, message):
    with pytest.raises(ValueError, match=message):
        api.ServoLoop(arm, rate_hz=500.0, callback=lambda state: None, callback_hz=callback_hz, reply_timeout=PATIENT)


def test_the_slowest_callback_rate_waits_its_period(arm, player):
    calls = []
    with api.ServoLoop(arm, rate_hz=500.0, callback=calls.append, callback_hz=0.001, reply_timeout=PATIENT):
        player.wait_for(50)
    assert calls == []  # the first call is due 1000 s after the start


# --- Zero force on every way out -------------------------------------------

def new_loop(arm):
    servo = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT)
    servo.add(effects.ConstantForce([1, 0, 0]))
    return servo


def by_stop(arm, player):
    servo = new_loop(arm)
    servo.start()
    player.wait_for(3)
    servo.stop()


def by_leaving_with(arm, player):
    with new_loop(arm):
        player.wait_for(3)


def by_exception_in_with(arm, player):
    with pytest.raises(KeyError):
        with new_loop(arm):
            player.wait_for(3)
            raise KeyError("boom")


def by_collection(arm, player):
    loops = [new_loop(arm)]
    loops[0].start()
    player.wait_for(3)
    loops.clear()  # the last reference
    gc.collect()


def by_collecting_a_cycle(arm, player):
    """A callback that refers back to its loop (a controller that owns it)."""

    class Controller:
        def __init__(self):
            self.loop = api.ServoLoop(arm, rate_hz=500.0, callback=self.tick, callback_hz=100.0, reply_timeout=PATIENT)
            self.loop.add(effects.ConstantForce([1, 0, 0]))
            self.ticks = 0

        def tick(self, state):
            self.ticks += 1

    controller = Controller()
    controller.loop.start()
    assert wait_until(lambda: controller.ticks >= 2)
    del controller
    # A collection that meets the callback running finds the loop still in
    # use (the callback's thread holds it meanwhile); the next one takes it.
    assert wait_until(lambda: gc.collect() >= 0 and player.forces()[-1] == (0.0, 0.0, 0.0))


@pytest.mark.parametrize("way_out", [by_stop, by_leaving_with, by_exception_in_with,
                                     by_collection, by_collecting_a_cycle],
                         ids=["stop", "with_exit", "with_exception", "collected",
                              "collected_with_its_callback"])
def test_every_way_out_ends_with_a_zero_force(arm, player, way_out):
    way_out(arm, player)
    count = len(player.requests)
    assert player.forces()[-1] == (0.0, 0.0, 0.0)
    assert (1.0, 0.0, 0.0) in player.forces()
    # Nothing follows the zero force, and the arm is free again.
    assert arm.end_effector_force([0, 0, 0])[0] == [0.0, 0.0, 0.0]
    assert player.requests[count:] == [(0x2A, (0.0, 0.0, 0.0))]


CHILD = textwrap.dedent("""
    import signal, sys, threading, time
    # Ctrl-C as a program run from a terminal has it: a test run started in
    # the background inherits SIGINT ignored, and Python then keeps it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import TrevuHardwareAPI as api
    from TrevuHardwareAPI import effects
    stream = api.SerialStream(sys.argv[1])
    arm = api.Morvex3(stream)
    entered = threading.Event()
    def block(state):  # a callback that never returns
        entered.set()
        threading.Event().wait()
    blocked = sys.argv[2] == "exit_with_a_blocked_callback"
    servo = api.ServoLoop(arm, rate_hz=500.0, callback=block if blocked else None, reply_timeout=2.0)
    servo.add(effects.ConstantForce([1, 0, 0]))
    servo.start()
    while servo.state()["cycle"] < 3 or (blocked and not entered.is_set()):
        time.sleep(0.001)
    print("running", flush=True)
    if sys.argv[2] == "interrupt":
        while True:
            time.sleep(0.01)
""")


@pytest.mark.parametrize("how", ["exit", "interrupt", "exit_with_a_blocked_callback"])
def test_interpreter_exit_and_ctrl_c_end_with_a_zero_force(device, player, how):
    child = subprocess.Popen([sys.executable, "-c", CHILD, device.path, how],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "running\n", child.stderr.read()
        if how == "interrupt":
            child.send_signal(signal.SIGINT)
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (1.0, 0.0, 0.0) in player.forces()
    assert player.forces()[-1] == (0.0, 0.0, 0.0)


# --- Device failures and ownership -------------------------------------------

@pytest.mark.parametrize("failure", ["hang_up", "wrong_code"])
def test_a_device_failure_stops_the_loop_with_an_error(arm, player, failure):
    servo = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT)
    servo.start()
    player.wait_for(3)
    if failure == "hang_up":
        player.hang_up()
    else:
        player.reply_code = 0x1B
    start = time.monotonic()
    assert wait_until(lambda: not servo.running)
    # Well under one reply timeout.
    assert time.monotonic() - start < 4.0, (servo.error, len(player.requests))
    assert servo.error
    assert ("0x1B" in servo.error) == (failure == "wrong_code")
    assert repr(servo).endswith(" failed: %s, 0 effects>" % servo.error)
    servo.stop()


@pytest.mark.slow
def test_a_silent_device_stops_the_loop_within_one_reply_timeout(arm, player):
    servo = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT)
    servo.add(effects.ConstantForce([1, 0, 0]))
    servo.start()
    player.wait_for(3)
    player.silent = True
    start = time.monotonic()
    assert wait_until(lambda: not servo.running, timeout=15.0)
    assert time.monotonic() - start < 9.0
    assert "no reply" in servo.error
    # The loop's last request was the zero force that follows the failure.
    assert wait_until(lambda: player.forces()[-1] == (0.0, 0.0, 0.0), timeout=2.0)


@pytest.mark.parametrize("call", [
    lambda arm: arm.end_effector_force([0, 0, 0]),
    lambda arm: arm.device_wakeup(),
    lambda arm: arm.get_temperature(),
    lambda arm: arm.get_device_id(),
    lambda arm: arm.SendForce([0, 0, 0]),
    lambda arm: arm.ReceiveState(),
], ids=["end_effector_force", "device_wakeup", "get_temperature", "get_device_id", "SendForce",
        "ReceiveState"])
def test_calls_on_a_driven_arm_raise_runtime_error(arm, loop, player, call):
    with loop:
        player.wait_for(2)
        with pytest.raises(RuntimeError, match="ServoLoop"):
            call(arm)
        with pytest.raises(RuntimeError):
            api.ServoLoop(arm, reply_timeout=PATIENT).start()
    # Only the loop's own requests reached the arm.
    assert {code for code, _ in player.requests} == {0x2A}


# Every call over another stream on the driven device, through a link to it.
OTHER_STREAM_CALLS = {
    "arm end_effector_force": lambda arm, handle: arm.end_effector_force([1, 0, 0]),
    "arm device_wakeup": lambda arm, handle: arm.device_wakeup(),
    "arm get_temperature": lambda arm, handle: arm.get_temperature(),
    "arm SendForce": lambda arm, handle: arm.SendForce([1, 0, 0]),
    "arm ReceiveState": lambda arm, handle: arm.ReceiveState(),
    "handle SendDeviceWakeup": lambda arm, handle: handle.SendDeviceWakeup(),
    "handle SendHandleState": lambda arm, handle: handle.SendHandleState(1, 1, [7]),
    "handle RequestStatus": lambda arm, handle: handle.RequestStatus(),
    "handle Receive": lambda arm, handle: handle.Receive(),
    "handle GetStrovaneStatus": lambda arm, handle: handle.GetStrovaneStatus(),
}


def test_one_driver_per_device_whatever_stream_or_path_leads_to_it(device, stream, loop, player,
                                                                   tmp_path, quiet_warnings):
    link = tmp_path / "ttyACM0"
    os.symlink(device.path, str(link))
    other = api.SerialStream(str(link))  # opened before the loop started
    other_arm, other_handle = api.Morvex3(other), api.Handle(other)
    with loop:
        player.wait_for(2)
        with pytest.raises(RuntimeError, match="another servo loop drives this arm's port"):
            api.ServoLoop(other_arm, reply_timeout=PATIENT).start()
        for name, call in OTHER_STREAM_CALLS.items():
            with pytest.raises(RuntimeError, match="driven by a running ServoLoop"):
                call(other_arm, other_handle)
                pytest.fail(name + " did not raise")
        for path in (device.path, str(link)):
            with pytest.raises(RuntimeError, match="driven by a running ServoLoop"):
                api.SerialStream(path)
        other_arm.close()  # lets go without a zero force of its own (the handle keeps the stream)
        assert loop.running and loop.error is None
    # Only the loop's own requests reached the arm.
    assert {code for code, _ in player.requests} == {0x2A}

    # Stopped, the device is free: a loop over the other stream takes it, and
    # then the first stream is the one that may close.
    second = api.ServoLoop(other_arm, rate_hz=500.0, reply_timeout=PATIENT)
    with second:
        count = len(player.requests)
        player.wait_for(count + 2)
        with pytest.raises(RuntimeError, match="driven by a running ServoLoop or HandleReader: "
                                               "stop it before closing it"):
            other.close()
        stream.close()
    assert second.error is None


OPEN_ELSEWHERE = "import sys, TrevuHardwareAPI as api; s = api.SerialStream(sys.argv[1]); " \
                 "print(s.failed, s.closed)"


def test_another_process_cannot_open_a_driven_port(device, loop, player):
    def open_elsewhere():
        child = subprocess.run([sys.executable, "-c", OPEN_ELSEWHERE, device.path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, timeout=60)
        # A port that cannot be opened says nothing on stderr.
        assert child.stderr == ""
        return child.stdout.split()

    with loop:
        player.wait_for(2)
        assert open_elsewhere() == ["True", "True"]
        assert loop.running and loop.error is None
    assert open_elsewhere() == ["False", "False"]
    assert {code for code, _ in player.requests} == {0x2A}


# --- Hand-offs under load, state, stats, recording, callback ---------------

def test_every_force_sent_comes_from_one_whole_parameter_set(loop, player):
    torn = []
    player.check = lambda force: (force[1] != 2 * force[0] or force[2] != 3 * force[0]) and \
        torn.append(force)
    loop.max_force = 1e6
    constant = loop.add(effects.ConstantForce([0, 0, 0]))
    busy_done = threading.Event()

    def busy():  # a pure-Python thread that wants the interpreter all the time
        while not busy_done.is_set():
            sum(range(1000))
    busy_thread = threading.Thread(target=busy)
    busy_thread.start()
    try:
        with loop:
            value = 0
            count = len(player.requests)
            # A loop that stopped ends the block with ServoLoopError, not a hang.
            while len(player.requests) < count + 100 and loop.running:
                value = value % 1000 + 1  # small enough never to meet max_force
                constant.force = [value, 2 * value, 3 * value]
    finally:
        busy_done.set()
        busy_thread.join()
    assert torn == []
    assert len({force for force in player.forces()}) > 3


def test_state_stats_and_recording(loop, player, device):
    numpy = pytest.importorskip("numpy")
    player.position = (0.01, 0.02, 0.03)
    loop.set_force([0.5, 0, 0])
    loop.add(effects.Damper(1.0))
    assert loop.state()["cycle"] == 0
    assert repr(loop) == "<ServoLoop %r 500.0 Hz stopped, 1 effect>" % device.path
    with loop:
        player.wait_for(20)
        state = loop.state()
        assert repr(loop) == "<ServoLoop %r 500.0 Hz running, 1 effect>" % device.path
    assert set(state) == {"time", "cycle", "position", "velocity", "force"}
    assert state["position"] == pytest.approx([0.01, 0.02, 0.03])
    stats = loop.stats()
    assert set(stats) == {"cycles", "rate_hz", "overruns", "latency_p50_us", "latency_p99_us",
                          "latency_max_us", "nonfinite", "realtime", "cpu_latency_held", "resyncs",
                          "late_replies", "longest_wait", "started"}
    # The times count from the start, on time.monotonic()'s clock.
    assert 0 < stats["started"] < stats["started"] + state["time"] < time.monotonic()
    # The closing zero force is no cycle, nor is a request whose reply the stop
    # cut short (a stop that lands during an exchange, as on a loaded machine).
    assert len(player.requests) - 2 <= stats["cycles"] <= len(player.requests) - 1
    # A first cycle that a busy machine delays is caught up on the grid, which
    # over 20 cycles can read well above the set rate.
    assert 0 < stats["rate_hz"] < 1000
    assert 0 < stats["latency_p50_us"] <= stats["latency_p99_us"]
    assert isinstance(stats["realtime"], bool)

    recording = loop.recording()
    forces = numpy.asarray(recording["force"])
    assert forces.shape == (stats["cycles"], 3) and forces.dtype == numpy.float32
    assert numpy.asarray(recording["time"]).shape == (stats["cycles"],)
    assert numpy.all(numpy.diff(numpy.asarray(recording["time"])) > 0)
    # The force recorded in a cycle is the one the next request carried.
    assert [tuple(row) for row in forces[:-1]] == player.forces()[1:stats["cycles"]]
    view = memoryview(recording["position"])
    assert view.shape == (stats["cycles"], 3) and view.format == "f"
    assert len(loop.recording(0.01)["time"]) <= 7


def test_recorded_arrays_index_iterate_and_pickle_without_numpy(loop, player):
    import pickle

    player.position = (0.01, 0.02, 0.03)
    loop.set_force([0.5, 0, 0])
    with loop:
        player.wait_for(10)
    recording = loop.recording()
    times, positions = recording["time"], recording["position"]
    rows = len(times)
    assert rows == len(positions) >= 9
    assert isinstance(times[0], float) and 0 <= times[0] < times[-1] == times[rows - 1]
    assert list(times) == [times[i] for i in range(rows)] == times[:]
    assert positions[0] == pytest.approx((0.01, 0.02, 0.03)) and isinstance(positions[0], tuple)
    assert recording["force"][-1] == (0.5, 0.0, 0.0)
    assert positions[1:3] == [positions[1], positions[2]] and positions[::-1][0] == positions[-1]
    for bad, error in [(rows, IndexError), (-rows - 1, IndexError), ("0", TypeError), (1.0, TypeError)]:
        with pytest.raises(error):
            times[bad]
    for array in (times, positions):
        copy = pickle.loads(pickle.dumps(array))
        assert type(copy) is api.ServoLoop.Array and list(copy) == list(array)
        assert memoryview(copy).format == memoryview(array).format
    blank = api.ServoLoop.Array.__new__(api.ServoLoop.Array)
    with pytest.raises(ValueError, match="not the state of an Array"):
        blank.__setstate__((rows + 1, 1, False, b""))


def test_reset_stats_counts_afresh_while_the_loop_runs_on(loop, player):
    player.position = (float("nan"), 0.0, 0.0)
    loop.add(effects.Spring([0, 0, 0], 100))
    with loop:
        assert wait_until(lambda: loop.stats()["nonfinite"] >= 3)
        player.position = (0.01, 0.0, 0.0)
        sent = len(player.requests)
        loop.reset_stats()
        player.wait_for(sent + 6)
    stats = loop.stats()
    assert stats["nonfinite"] == 0
    assert 4 <= stats["cycles"] < len(player.requests) - sent  # the closing zero force is no cycle
    assert loop.state()["cycle"] >= stats["cycles"] + 3
    loop.reset_stats()
    assert loop.stats()["cycles"] == 0 and loop.stats()["latency_max_us"] == 0


CPU_LATENCY = "/dev/cpu_dma_latency"


@pytest.mark.parametrize("hold", [True, False])
def test_the_cpu_latency_request_is_held_while_the_loop_runs(arm, player, hold):
    # Reading the file gives the request in force: the lowest one held.
    def request_in_force():
        with open(CPU_LATENCY, "rb") as file:
            return struct.unpack("i", file.read(4))[0]

    may_hold = os.access(CPU_LATENCY, os.W_OK)
    loop = api.ServoLoop(arm, rate_hz=200, hold_cpu_latency=hold, reply_timeout=PATIENT)
    with loop:
        player.wait_for(5)
        assert loop.stats()["cpu_latency_held"] is (hold and may_hold)
        if hold and may_hold:
            assert request_in_force() == 0



def test_a_callback_runs_on_a_python_thread_and_may_change_effects(arm, player):
    calls = []
    spring = effects.Spring([0, 0, 0], 10)

    def follow(state):
        calls.append(threading.current_thread().name)
        spring.point = [state["cycle"] * 1e-3, 0, 0]

    with api.ServoLoop(arm, rate_hz=500.0, callback=follow, callback_hz=100.0, reply_timeout=PATIENT) as servo:
        servo.add(spring)
        assert wait_until(lambda: len(calls) >= 5 and spring.point[0] > 0)
    assert set(calls) == {"ServoLoop callback"}


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_failing_callback_stops_the_loop(arm, player):
    def fail(state):
        raise ZeroDivisionError("in the callback")

    servo = api.ServoLoop(arm, rate_hz=500.0, callback=fail, reply_timeout=PATIENT)
    servo.start()
    assert wait_until(lambda: not servo.running)
    assert "ZeroDivisionError" in servo.error
    servo.stop()
    assert player.forces()[-1] == (0.0, 0.0, 0.0)


class BlockedCallback:
    """A callback that blocks in its first call until released: on an event
    (a sleep), or on a lock that the thread stopping the loop holds."""

    def __init__(self, on_lock):
        self.on_lock = on_lock
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.entered = threading.Event()
        self.calls = 0
        self.returned = False

    def __call__(self, state):
        self.calls += 1
        self.entered.set()
        if self.on_lock:
            self.lock.acquire(timeout=60)
            self.lock.release()
        else:
            self.release.wait(60)
        self.returned = True

    def unblock(self):
        self.release.set()
        if self.lock.locked():
            self.lock.release()


def callback_threads():
    return [thread for thread in threading.enumerate() if thread.name == "ServoLoop callback"]


@pytest.mark.parametrize("on_lock", [False, True], ids=["sleeping", "on_the_stoppers_lock"])
@pytest.mark.parametrize("leave", ["stop", "with_exit"])
def test_stopping_leaves_a_blocked_callback_behind_after_the_zero_force(arm, player, on_lock, leave):
    callback = BlockedCallback(on_lock)
    servo = api.ServoLoop(arm, rate_hz=500.0, callback=callback, callback_hz=100.0, reply_timeout=PATIENT)
    servo.add(effects.ConstantForce([1, 0, 0]))
    with callback.lock:
        if leave == "stop":
            servo.start()
            assert callback.entered.wait(10)
            servo.stop()
        else:
            with servo:
                assert callback.entered.wait(10)
        # Back while the callback still blocks (its wait lasts 60 s).
        assert not callback.returned
        assert player.forces()[-1] == (0.0, 0.0, 0.0)
        count = len(player.requests)
    callback.unblock()
    # The callback's thread ends once the callback returns, with no call after it.
    assert wait_until(lambda: callback.returned and not callback_threads())
    assert callback.calls == 1
    assert len(player.requests) == count
    assert servo.error is None


# --- ServoLoopError at the end of a with block -----------------------------

@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_with_block_whose_callback_raised_raises_servo_loop_error_from_it(arm, player):
    def fail(state):
        raise ZeroDivisionError("in the callback")

    with pytest.raises(api.ServoLoopError) as raised:
        with api.ServoLoop(arm, rate_hz=500.0, callback=fail, reply_timeout=PATIENT) as servo:
            assert wait_until(lambda: not servo.running)
    assert isinstance(raised.value, RuntimeError)
    assert str(raised.value) == servo.error
    assert "ZeroDivisionError: in the callback" in servo.error
    assert isinstance(raised.value.__cause__, ZeroDivisionError)
    assert str(raised.value.__cause__) == "in the callback"
    assert player.forces()[-1] == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("failure", ["hang_up", "wrong_code"])
def test_a_with_block_whose_device_failed_raises_servo_loop_error(arm, player, failure):
    with pytest.raises(api.ServoLoopError) as raised:
        with api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT) as servo:
            player.wait_for(3)
            if failure == "hang_up":
                player.hang_up()
            else:
                player.reply_code = 0x1B
            assert wait_until(lambda: not servo.running)
    assert str(raised.value) == servo.error
    assert raised.value.__cause__ is None


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_with_block_raising_already_keeps_its_own_exception(arm, player):
    def fail(state):
        raise ZeroDivisionError("in the callback")

    with pytest.raises(KeyError):
        with api.ServoLoop(arm, rate_hz=500.0, callback=fail, reply_timeout=PATIENT) as servo:
            assert wait_until(lambda: not servo.running)
            raise KeyError("the block's own")
    assert "ZeroDivisionError" in servo.error


def test_a_stop_by_the_program_whose_closing_exchange_fails_raises_nothing(arm, player):
    # The arm answers the closing zero force with a wrong code.
    def wrong_code_for_zero(force):
        if force == (0.0, 0.0, 0.0) and len(player.requests) > 0:
            player.reply_code = 0x1B
    with api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT) as servo:
        servo.add(effects.ConstantForce([1, 0, 0]))
        assert wait_until(lambda: (1.0, 0.0, 0.0) in player.forces())
        player.check = wrong_code_for_zero
    assert "0x1B" in servo.error


def test_two_loops_run_side_by_side_on_two_arms(player):
    from helpers import FakeDevice

    other_device = FakeDevice()
    other_player = ArmPlayer(other_device)
    try:
        other_arm = api.Morvex3(other_device.open_stream())
        first = api.ServoLoop(api.Morvex3(player.device.open_stream()), rate_hz=500.0, reply_timeout=PATIENT)
        second = api.ServoLoop(other_arm, rate_hz=500.0, reply_timeout=PATIENT)
        shared = effects.ConstantForce([0.25, 0, 0])  # one effect, two loops
        first.add(shared)
        second.add(shared)
        with first, second:
            player.wait_for(5)
            other_player.wait_for(5)
            shared.force = [0, 0.5, 0]
            assert wait_until(lambda: first.state()["force"] == [0, 0.5, 0] and
                              second.state()["force"] == [0, 0.5, 0])
        assert player.forces()[-1] == other_player.forces()[-1] == (0.0, 0.0, 0.0)
    finally:
        other_player.stop()
        other_device.close()
