"""HandleReader against a handle played on a pseudo-terminal: its readings in
both answer forms, its button events (events() and on_button), its errors,
and a ServoLoop that takes the handle's orientation and buttons each cycle.
"""
import gc
import os
import threading
import time

import pytest

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from helpers import PATIENT, ArmPlayer, FakeDevice, HandlePlayer, status_report, wait_until

STATE_KEYS = ["time", "quaternion", "buttons", "hall_effect_sensor_level", "battery_level",
              "error_flag", "device_id", "age"]


@pytest.fixture
def report_player(device):
    player = HandlePlayer(device, report=True)
    yield player
    player.stop()


def first_reading(reader):
    assert wait_until(lambda: reader.state() is not None or not reader.running), reader.error
    state = reader.state()
    assert state is not None, reader.error
    return state


@pytest.mark.parametrize("report, mode", [(True, "report"), (False, "message"), (True, "auto"),
                                          (False, "auto")])
def test_reads_the_handles_form_whole(device, stream, report, mode):
    player = HandlePlayer(device, report=report)
    player.buttons = 5
    player.quaternion = (0.5, -0.5, 0.5, -0.5)
    try:
        reader = api.HandleReader(stream, mode=mode, reply_timeout=PATIENT)
        assert reader.state() is None and reader.mode == mode
        with reader:
            state = first_reading(reader)
            before = time.monotonic()
        assert list(state) == STATE_KEYS
        assert state["quaternion"] == [0.5, -0.5, 0.5, -0.5]
        assert state["time"] <= before and state["age"] >= 0.0
        assert reader.mode == ("report" if report else "message")
        if report:
            assert (state["buttons"], state["device_id"]) == (5, 0x42)
            assert state["battery_level"] == pytest.approx(3.5)
        else:
            assert (state["buttons"], state["battery_level"], state["device_id"]) == (None, None, 0x0542)
        stats = reader.stats()
        assert stats["readings"] >= 1 and stats["rejected"] == 0 and stats["events_dropped"] == 0
    finally:
        player.stop()


def test_the_handles_own_methods_are_refused_while_it_runs(device, stream, report_player):
    handle = api.Handle(stream)
    reader = api.HandleReader(handle, reply_timeout=PATIENT)
    with reader:
        first_reading(reader)
        for call in (handle.RequestStatus, handle.Receive, handle.GetStrovaneStatus, stream.close):
            with pytest.raises(RuntimeError, match="HandleReader"):
                call()
        with pytest.raises(RuntimeError, match="already running"):
            reader.start()
        with pytest.raises(RuntimeError, match="drives this handle's port"):
            api.HandleReader(stream).start()
    report_player.stop()
    device.discard_unread()
    handle.RequestStatus()
    assert device.written() == b"\xDA"


def press_and_release(player, reader, button):
    """Holds `button` until the reader has seen it, then lets go."""
    before = reader.stats()["readings"]
    player.buttons = 1 << button
    assert wait_until(lambda: reader.stats()["readings"] >= before + 3)
    before = reader.stats()["readings"]
    player.buttons = 0
    assert wait_until(lambda: reader.stats()["readings"] >= before + 3)


def test_events_gives_every_change_in_order(stream, report_player):
    with api.HandleReader(stream, mode="report", reply_timeout=PATIENT) as reader:
        first_reading(reader)
        assert reader.events() == []
        press_and_release(report_player, reader, 2)
        press_and_release(report_player, reader, 0)
        events = reader.events()
        state = reader.state()
    assert [(e.button, e.pressed) for e in events] == [(2, True), (2, False), (0, True), (0, False)]
    times = [e.time for e in events]
    assert times == sorted(times) and times[-1] <= state["time"] <= time.monotonic()
    assert "ButtonEvent(button=2, pressed=True" in repr(events[0])
    assert reader.events() == []
    assert reader.stats()["events"] == 4


def test_on_button_is_called_for_every_change_on_a_thread_of_its_own(stream, report_player):
    seen = []
    threads = set()

    def on_button(event):
        seen.append((event.button, event.pressed))
        threads.add(threading.current_thread().name)

    with api.HandleReader(stream, reply_timeout=PATIENT, on_button=on_button) as reader:
        first_reading(reader)
        press_and_release(report_player, reader, 1)
        assert wait_until(lambda: len(seen) >= 2)
        assert reader.events() == []  # each change went to on_button
    assert seen == [(1, True), (1, False)]
    assert threads == {"HandleReader on_button"}


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_an_on_button_that_raises_stops_the_reader(stream, report_player):
    def on_button(event):
        raise ValueError("no thanks")

    reader = api.HandleReader(stream, reply_timeout=PATIENT, on_button=on_button)
    with pytest.raises(RuntimeError, match="on_button failed"):
        with reader:
            first_reading(reader)
            report_player.buttons = 1
            assert wait_until(lambda: not reader.running)
    assert "ValueError: no thanks" in reader.error


def test_a_silent_handle_stops_the_reader_with_an_error(stream, report_player):
    reader = api.HandleReader(stream, reply_timeout=1.0)
    with pytest.raises(RuntimeError, match="no answer within 1 s"):
        with reader:
            first_reading(reader)
            report_player.silent = True
            assert wait_until(lambda: not reader.running)
    assert reader.error == "no answer within 1 s"


@pytest.mark.parametrize("arguments, give_up_after", [
    (dict(), 1.0),
    (dict(reply_timeout=2.0), 2.0),
    (dict(reply_timeout=0.2, give_up_after=0.2), 0.2),
    (dict(give_up_after=30.0), 30.0),
])
def test_give_up_after_defaults_to_a_second_or_the_reply_timeout(stream, arguments, give_up_after):
    assert api.HandleReader(stream, **arguments).give_up_after == give_up_after


def test_a_late_answer_is_waited_for_and_taken(device, stream, report_player):
    # The handle misses the reply timeout once, then answers the request it
    # was sent: the reader takes that answer and goes on, and the reading
    # ages meanwhile.
    reader = api.HandleReader(stream, mode="report", reply_timeout=0.1, give_up_after=PATIENT * 5)
    with reader:
        first_reading(reader)
        report_player.silent = True
        asked = report_player.requests
        assert wait_until(lambda: reader.state()["age"] > 0.3)
        # One request waits for its answer: the reader does not ask again.
        assert report_player.requests <= asked + 1
        report_player.buttons = 2
        report_player.silent = False  # for the requests after this one
        device.send(status_report(buttons=2))
        assert wait_until(lambda: reader.state()["buttons"] == 2 or not reader.running), reader.error
        assert reader.stats()["late_replies"] >= 1
        readings = reader.stats()["readings"]
        assert wait_until(lambda: reader.stats()["readings"] > readings + 3 or not reader.running)
        assert reader.running, reader.error


def test_a_handle_silent_past_give_up_after_stops_the_reader(stream, report_player):
    reader = api.HandleReader(stream, reply_timeout=0.1, give_up_after=0.5)
    with pytest.raises(RuntimeError, match="no answer within 0.1 s; gave up after 0.5 s"):
        with reader:
            first_reading(reader)
            report_player.silent = True
            assert wait_until(lambda: not reader.running)
    assert reader.stats()["late_replies"] == 0


def test_answers_of_the_other_form_are_rejected_not_decoded(stream, report_player):
    reader = api.HandleReader(stream, mode="message", reply_timeout=1.0)
    reader.start()
    assert wait_until(lambda: not reader.running)
    assert reader.state() is None
    assert reader.stats()["rejected"] > 0
    assert "no answer in the form of a status message" in reader.error


ARGUMENT_ERRORS = [
    (dict(mode="both"), ValueError, "mode must be"),
    (dict(rate_hz=0), ValueError, "rate_hz"),
    (dict(rate_hz=1001), ValueError, "rate_hz"),
    (dict(rate_hz=float("nan")), ValueError, "rate_hz"),
    (dict(reply_timeout=0), ValueError, "reply_timeout"),
    (dict(reply_timeout=61), ValueError, "reply_timeout"),
    (dict(give_up_after=0.4), ValueError, "give_up_after"),
    (dict(reply_timeout=2.0, give_up_after=1.5), ValueError, "give_up_after"),
    (dict(give_up_after=61), ValueError, "give_up_after"),
    (dict(give_up_after=float("nan")), ValueError, "give_up_after"),
    (dict(on_button=5), TypeError, "on_button"),
]


@pytest.mark.parametrize("arguments, error, message", ARGUMENT_ERRORS)
def test_argument_errors_come_before_any_byte(device, stream, arguments, error, message):
    with pytest.raises(error, match=message):
        api.HandleReader(stream, **arguments)
    assert device.written(wait=0.2) == b""


def test_wrong_sources_and_buttons_are_refused_before_any_byte(device, stream, arm):
    with pytest.raises(TypeError, match="Handle or a SerialStream"):
        api.HandleReader(arm)
    with pytest.raises(TypeError, match="HandleReader"):
        api.ServoLoop(arm, handle=api.Handle(stream))
    reader = api.HandleReader(stream)
    first = api.ServoLoop(arm, handle=reader)
    with pytest.raises(ValueError, match="another ServoLoop"):
        api.ServoLoop(arm, handle=reader)
    del first
    gc.collect()
    api.ServoLoop(arm, handle=reader)  # free again once that loop is gone
    spring = effects.Spring([0, 0, 0], 10)
    assert spring.button is None
    for wrong in (-1, 3):
        with pytest.raises(ValueError, match="button"):
            spring.button = wrong
    spring.button = 2
    assert spring.button == 2
    assert device.written(wait=0.2) == b""


@pytest.fixture
def handle_side():
    """A second pseudo-terminal for the handle, beside the arm's."""
    fake = FakeDevice()
    player = HandlePlayer(fake, report=True)
    stream = fake.open_stream()
    yield fake, player, stream
    player.stop()
    fake.close()


@pytest.mark.parametrize("end", ["stop", "unplug"])
def test_a_reader_that_ends_lets_the_clutch_go_at_once(arm, device, handle_side, end):
    # The reading stays young for the reader's 5 s reply timeout; the loop
    # must not wait for it to age.
    fake, handle_player, handle_stream = handle_side
    handle_player.buttons = 1
    arm_player = ArmPlayer(device)
    reader = api.HandleReader(handle_stream, reply_timeout=5.0)
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT, handle=reader)
    loop.add(effects.ConstantForce([1.0, 0.0, 0.0])).button = 0
    try:
        with loop:
            reader.start()
            assert wait_until(lambda: loop.state()["force"] == [1.0, 0.0, 0.0] or not loop.running)
            if end == "stop":
                reader.stop()
            else:
                handle_player.stop()
                os.close(fake.master)
                fake.master = -1
                assert wait_until(lambda: not reader.running)
            ended = loop.state()["cycle"]
            assert wait_until(lambda: loop.state()["cycle"] >= ended + 2 or not loop.running)
            state = loop.state()
            assert state["buttons"] == 0 and state["force"] == [0.0, 0.0, 0.0], loop.error
    finally:
        reader.stop()
        arm_player.stop()


def test_a_loop_with_a_reader_acts_on_a_button_and_records_the_handle(arm, device, handle_side):
    _, handle_player, handle_stream = handle_side
    handle_player.quaternion = (0.0, 0.0, 0.0, 1.0)
    arm_player = ArmPlayer(device)
    reader = api.HandleReader(handle_stream, reply_timeout=PATIENT)
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT, handle=reader)
    clutched = loop.add(effects.ConstantForce([1.0, 0.0, 0.0]))
    clutched.button = 1
    loop.add(effects.ConstantForce([0.0, 0.5, 0.0]))
    try:
        with reader, loop:
            assert wait_until(lambda: loop.state()["cycle"] >= 5 and reader.state() is not None)
            state = loop.state()
            assert state["force"] == [0.0, 0.5, 0.0] and state["buttons"] == 0
            assert state["quaternion"] == pytest.approx([0.0, 0.0, 0.0, 1.0], abs=1e-4)
            handle_player.buttons = 2
            assert wait_until(lambda: loop.state()["force"] == [1.0, 0.5, 0.0])
            assert loop.state()["buttons"] == 2
            clutched.button = None  # always on, now
            handle_player.buttons = 0
            assert wait_until(lambda: loop.state()["buttons"] == 0)
            # The cycle that saw the button let go may have taken its effects
            # before the clutch was lifted; every cycle after it has both.
            released = loop.state()["cycle"]
            assert wait_until(lambda: loop.state()["cycle"] > released)
            assert loop.state()["force"] == [1.0, 0.5, 0.0]
        recording = loop.recording()
    finally:
        arm_player.stop()
    rows = len(recording["time"])
    buttons = memoryview(recording["buttons"])
    quaternion = memoryview(recording["quaternion"])
    assert (buttons.shape, quaternion.shape) == ((rows,), (rows, 4))
    assert 2 in buttons.tolist()
    # Every force sent is one of the effects' sums: the clutch switched between cycles.
    assert {force for force in arm_player.forces()} <= {(0.0, 0.0, 0.0), (0.0, 0.5, 0.0), (1.0, 0.5, 0.0)}


def test_a_loop_without_a_reader_keeps_its_state_and_recording(loop_without_handle):
    state = loop_without_handle.state()
    assert "quaternion" not in state and "buttons" not in state
    assert "buttons" not in loop_without_handle.recording()


@pytest.fixture
def loop_without_handle(arm, device):
    player = ArmPlayer(device)
    servo = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT)
    with servo:
        assert wait_until(lambda: servo.state()["cycle"] >= 2)
    yield servo
    player.stop()


def test_repr_names_the_port_the_rate_the_form_and_the_state(device, stream, report_player):
    reader = api.HandleReader(stream, rate_hz=200.0, reply_timeout=PATIENT)
    assert repr(reader) == "<HandleReader %r 200.0 Hz, auto, stopped>" % device.path
    with reader:
        first_reading(reader)
        assert repr(reader) == "<HandleReader %r 200.0 Hz, report, running>" % device.path
