"""The servo loop's ways out and its faults, each checked by the last force the
arm received: signals that end or stop the process, a device that fails once
or falls silent, bytes nobody asked for, and the limits of the envelope.
"""
import math
import os
import struct
import resource
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from helpers import PATIENT, ArmPlayer, wait_until

ZERO = (0.0, 0.0, 0.0)
PUSH = (0.25, 0.0, 0.0)


@pytest.fixture
def player(device):
    arm_player = ArmPlayer(device)
    yield arm_player
    arm_player.stop()


# --- Signals ------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys, time
    import TrevuHardwareAPI as api
    from TrevuHardwareAPI import effects
    arm = api.Morvex3(api.SerialStream(sys.argv[1]))
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=2.0)
    loop.add(effects.ConstantForce([0.25, 0, 0]))
    loop.start()
    while loop.state()["cycle"] < 3:
        time.sleep(0.001)
    print("running", flush=True)
    while True:
        time.sleep(0.01)
""")


def ended(process, timeout=30):
    """The process's exit status; a process still there after `timeout`
    fails the test with what the kernel says of it (state, signal masks,
    where each thread waits)."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        lines = []
        base = "/proc/%d" % process.pid
        try:
            with open(base + "/status") as status:
                lines += [line.strip() for line in status if line.startswith(
                    ("State", "Sig", "ShdPnd", "Threads"))]
            for task in sorted(os.listdir(base + "/task")):
                with open("%s/task/%s/wchan" % (base, task)) as wchan, \
                        open("%s/task/%s/stat" % (base, task)) as stat:
                    lines.append("task %s: %s, waits in %s" % (task, stat.read().split(")")[-1].split()[0],
                                                               wchan.read() or "-"))
        except OSError as error:
            lines.append(str(error))
        pytest.fail("the child did not end within %d s:\n%s" % (timeout, "\n".join(lines)))


ENDING = [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGSEGV,
          signal.SIGABRT]
STOPPING = [signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU]


def as_a_fresh_program():
    """In the child before it runs: no core dump, and the signals of these
    tests at their default action and unblocked. An ignored signal stays
    ignored across exec: a shell that starts the tests in the background
    ignores SIGINT and SIGQUIT, and the loop rightly leaves an ignored signal
    alone."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    for number in ENDING + STOPPING:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


@pytest.fixture
def child(device, player):
    """A process whose loop pushes with 0.25 N on the player's arm."""
    env = dict(os.environ)
    # Under AddressSanitizer its own handlers take the crash signals; let the
    # loop's have them, as in a plain build.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0"
    # A process group of its own whose parent is in another group of the same
    # session, as a shell's job: the kernel discards a stop signal sent to an
    # orphaned group (as the test's own group may be, under CI).
    process = subprocess.Popen([sys.executable, "-c", CHILD, device.path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env, preexec_fn=as_a_fresh_program,
                               process_group=0)
    assert process.stdout.readline() == "running\n", process.stderr.read()
    yield process
    if process.poll() is None:
        process.kill()
        process.wait()


@pytest.mark.parametrize("number", ENDING)
def test_a_signal_that_ends_the_process_sends_zero_first(child, player, number):
    child.send_signal(number)
    assert ended(child) == -number  # the default action, as without the loop
    assert PUSH in player.forces()
    assert wait_until(lambda: player.forces()[-1] == ZERO)


def stopped_by(process):
    """The signal that stopped the process, or None while it runs."""
    pid, status = os.waitpid(process.pid, os.WUNTRACED | os.WNOHANG)
    return os.WSTOPSIG(status) if pid and os.WIFSTOPPED(status) else None


@pytest.mark.parametrize("number", STOPPING)
def test_a_stopped_process_holds_zero_and_resumes_on_sigcont(child, player, number):
    child.send_signal(number)
    assert wait_until(lambda: stopped_by(child) == number)
    assert wait_until(lambda: player.forces()[-1] == ZERO)
    count = len(player.requests)
    time.sleep(0.2)
    assert len(player.requests) == count  # nothing while it is stopped
    child.send_signal(signal.SIGCONT)
    assert wait_until(lambda: player.forces()[-1] == PUSH)
    child.send_signal(signal.SIGTERM)
    assert ended(child) == -signal.SIGTERM
    assert wait_until(lambda: player.forces()[-1] == ZERO)


def test_a_handler_of_the_program_is_left_alone(device, player):
    script = CHILD.replace("loop.start()", textwrap.dedent("""
        import signal
        signal.signal(signal.SIGTERM, lambda *_: (print("handled", flush=True), loop.stop()))
        loop.start()"""))
    process = subprocess.Popen([sys.executable, "-c", script, device.path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "running\n", process.stderr.read()
        process.send_signal(signal.SIGTERM)
        assert process.stdout.readline() == "handled\n"
        assert wait_until(lambda: player.forces()[-1] == ZERO)
        assert process.poll() is None  # the program's handler decided: it runs on
    finally:
        process.kill()
        process.wait()


# --- A device that fails ----------------------------------------------------------

def fresh_state_after(arm, player):
    """The arm's next call after a loop: the state the device reports now."""
    player.position = (0.125, 0.25, 0.5)
    return arm.end_effector_force([0.0, 0.0, 0.0])


# What the device sends instead of one reply; it answers normally afterwards.
ONE_FAILURE = {
    "no_reply": b"",
    "short_reply": bytes([0x2B]) + bytes(9),
    "wrong_code": bytes([0x1B]) + bytes(24),
    "garbage": bytes(range(200, 240)),
}


@pytest.mark.parametrize("instead", list(ONE_FAILURE.values()), ids=list(ONE_FAILURE))
def test_after_one_failure_the_arm_reads_fresh_state(arm, player, instead):
    # Long enough for the player's normal answers on a busy machine: the
    # closing zero's answer must come within it for the arm to count as clean.
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT)
    loop.add(effects.ConstantForce(PUSH))
    loop.start()
    player.wait_for(3)
    player.instead.append(instead)
    assert wait_until(lambda: not loop.running)
    assert loop.error
    assert player.forces()[-1] == ZERO
    position, _ = fresh_state_after(arm, player)
    assert not arm.failed
    assert position == pytest.approx([0.125, 0.25, 0.5])
    loop.stop()


@pytest.mark.parametrize("late", [None, 1.5], ids=["silent", "answers_late"])
def test_a_device_that_does_not_answer_in_time_leaves_the_stream_failed(arm, player, device, late,
                                                                        elapsed):
    # No riding through: the loop gives up as the reply timeout ends.
    loop = api.ServoLoop(arm, rate_hz=1000.0, reply_timeout=0.2, give_up_after=0.2)
    loop.add(effects.ConstantForce(PUSH))
    loop.start()
    player.wait_for(3)
    player.silent = True
    if late is not None:
        device.reply_after(late, player.reply() * 2)
    assert wait_until(lambda: not loop.running)
    assert "no reply within 0.2 s" in loop.error
    assert player.forces()[-1] == ZERO  # the closing zero went out all the same
    time.sleep(1.7)  # whatever comes late has come
    assert arm.failed
    with elapsed() as call:
        assert fresh_state_after(arm, player) == ([0.0] * 3, [0.0] * 3)  # at once, not stale
    assert call.seconds < 1.0
    loop.stop()


def test_stop_on_a_silent_device_takes_one_reply_timeout(arm, player, elapsed):
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=2.0)
    loop.start()
    player.wait_for(3)
    player.silent = True
    time.sleep(0.05)
    with elapsed() as stopping:
        loop.stop()
    # Cut short: its wait and the closing zero's would take two.
    assert stopping.seconds < 3.5
    assert player.forces()[-1] == ZERO
    assert arm.failed


def test_stop_while_riding_through_silence_takes_one_reply_timeout(arm, player, elapsed):
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=0.5, give_up_after=60.0)
    loop.add(effects.ConstantForce(PUSH))
    loop.start()
    player.wait_for(3)
    player.silent = True
    # The loop has written its zero at once and waits on for the device.
    assert wait_until(lambda: ZERO in player.forces()[1:])
    with elapsed() as stopping:
        loop.stop()
    # Cut short: the wait for the late reply ends, the closing zero's takes one reply timeout.
    assert stopping.seconds < 10.0
    assert loop.error is None
    assert player.forces()[-1] == ZERO
    assert arm.failed


@pytest.mark.parametrize("count", [1, 40, 160])
def test_unsolicited_replies_are_dropped_not_lagged_behind(arm, player, device, count):
    player.count_in_x = True
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT)
    with loop:
        player.wait_for(5)
        device.send(player.reply() * count)
        served = len(player.requests)
        player.wait_for(served + 10)
        # The state of the newest cycle is that of the newest request or the one before.
        state, seen = loop.state(), len(player.requests)
        assert seen - state["position"][0] <= 2, (seen, state)
        assert loop.stats()["resyncs"] >= 1
    assert loop.error is None


# --- The envelope -------------------------------------------------------------------

def test_the_smaller_of_the_arm_and_loop_limits_holds(arm, player):
    arm.max_force = 1.0
    with api.ServoLoop(arm, rate_hz=500.0, max_force=10.0, reply_timeout=PATIENT) as loop:
        loop.set_force([0.0, 0.0, 5.0])
        assert wait_until(lambda: (0.0, 0.0, 1.0) in player.forces())
    assert max(math.sqrt(sum(c * c for c in force)) for force in player.forces()) <= 1.0 + 1e-6


def test_no_force_beyond_single_precision_reaches_the_wire(arm, player):
    with api.ServoLoop(arm, rate_hz=500.0, max_force=1e39, reply_timeout=PATIENT) as loop:
        loop.set_force([1e39, 0.0, 0.0])
        player.wait_for(5)
    assert all(math.isfinite(c) for force in player.forces() for c in force)
    assert player.forces()[3][0] > 3e38


@pytest.mark.parametrize("make", [
    lambda: effects.Plane([0, 0, 0], [0, 0, 1], 1000.0),
    lambda: effects.Sphere([0, 0, 0], 0.1, 1000.0),
    lambda: effects.Box([0, 0, 0], [0.1, 0.1, 0.1], 1000.0),
    lambda: effects.Viscosity([0, 0, 0], 0.1, 5.0),
], ids=["plane", "sphere", "box", "viscosity"])
def test_a_non_finite_state_gives_zero_force_and_is_counted(arm, player, make):
    player.position = (float("nan"), 0.0, 0.0)
    player.velocity = (1.0, 1.0, 1.0)
    with api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT) as loop:
        loop.add(make())
        loop.set_force([0.5, 0.0, 0.0])
        player.wait_for(5)
        assert wait_until(lambda: loop.stats()["nonfinite"] >= 3)
    assert set(player.forces()) == {ZERO}


@pytest.mark.parametrize("timeout", [0.0, -1.0, float("nan"), 61.0])
def test_a_reply_timeout_out_of_range_raises_value_error(arm, timeout):
    with pytest.raises(ValueError, match="reply_timeout"):
        api.ServoLoop(arm, reply_timeout=timeout)


# --- Late replies -------------------------------------------------------------

def state_reply(x):
    return bytes([0x2B]) + struct.pack("<6f", x, 0.0, 0.0, 0.0, 0.0, 0.0)


def test_a_late_reply_is_ridden_through_with_zero_force_then_a_fade(arm, player):
    # The device misses the reply timeout once, then answers the late request
    # and the zero sent meanwhile together: a stale state, then a fresh one.
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=0.05, give_up_after=PATIENT * 5)
    assert loop.give_up_after == PATIENT * 5
    loop.add(effects.ConstantForce(PUSH))
    with loop:
        player.wait_for(5)
        player.instead += [b"", state_reply(7.0) + state_reply(9.0)]
        assert wait_until(lambda: loop.stats()["late_replies"] >= 1 or not loop.running), loop.error
        cycles = loop.stats()["cycles"]
        assert wait_until(lambda: loop.stats()["cycles"] > cycles + 100 or not loop.running)
        assert wait_until(lambda: player.forces()[-1] == PUSH or not loop.running)
        assert loop.running, loop.error
        stats = loop.stats()
        recorded = [row[0] for row in memoryview(loop.recording()["position"]).tolist()]
    assert stats["longest_wait"] >= 0.05
    # The fresh state only: the stale one would put the loop one reply behind.
    assert 9.0 in recorded and 7.0 not in recorded
    forces = [force[0] for force in player.forces()]
    hiccup = forces.index(0.0, 1)  # the zero request written at once
    assert forces[hiccup - 1] == PUSH[0]
    # Back as a fade, as after the watchdog: never a step of more than a
    # cycle's share of 0.1 s.
    rises = [after - before for before, after in zip(forces[hiccup:], forces[hiccup + 1:])]
    assert 0.0 < forces[hiccup + 1] < PUSH[0] / 2
    assert max(rises) <= PUSH[0] * (0.002 / 0.1) * 1.01


def test_a_device_silent_past_give_up_after_stops_the_loop(arm, player):
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=0.05, give_up_after=0.5)
    loop.add(effects.ConstantForce(PUSH))
    loop.start()
    player.wait_for(3)
    player.silent = True
    assert wait_until(lambda: not loop.running)
    assert loop.error.startswith("no reply within 0.05 s; gave up after 0.5")
    forces = player.forces()
    assert forces[-1] == ZERO
    assert forces[-2] == ZERO  # the zero at once, then the closing one
    loop.stop()


@pytest.mark.parametrize("arguments", [
    dict(give_up_after=0.05), dict(reply_timeout=2.0, give_up_after=1.0), dict(give_up_after=61.0),
    dict(give_up_after=float("nan")), dict(give_up_after=-1.0),
])
def test_a_give_up_after_out_of_range_raises_value_error(arm, arguments):
    with pytest.raises(ValueError, match="give_up_after"):
        api.ServoLoop(arm, **arguments)


@pytest.mark.parametrize("arguments, give_up_after", [
    (dict(), 1.0), (dict(reply_timeout=2.0), 2.0), (dict(give_up_after=0.1), 0.1),
])
def test_give_up_after_defaults_to_a_second_or_the_reply_timeout(arm, arguments, give_up_after):
    assert api.ServoLoop(arm, **arguments).give_up_after == give_up_after
