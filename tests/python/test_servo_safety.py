"""The servo loop's ways out and its faults, each checked by the last force the
arm received: signals that end or stop the process, a device that fails once
or falls silent, bytes nobody asked for, and the limits of the envelope.
"""
import math
import os
import struct
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from helpers import PATIENT, wait_until

ZERO = (0.0, 0.0, 0.0)
PUSH = (0.25, 0.0, 0.0)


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


# --- Crashes, whatever the program did with its handlers ------------------------

# Force laws that push with 0.25 N until their first parameter names a way to
# crash; overflow() overflows the stack of the thread that calls it.
CRASHING_LAWS = r"""
#include <signal.h>
#include <stdlib.h>
static volatile int one = 1, zero_divisor = 0;
static int deeper(volatile int* depth) {
    volatile char pad[256];
    pad[0] = (char)*depth;
    *depth += 1;
    return deeper(depth) + pad[0];  /* not a tail call */
}
void overflow(void) { volatile int depth = 0; deeper(&depth); }
void law(const double* input, const double* parameters, double* force) {
    (void)input;
    switch ((int)parameters[0]) {
    case 1: *(volatile int*)0 = 1; break;
    case 2: abort();
    case 3: force[0] = one / zero_divisor; break;
    case 4: __builtin_trap();
    case 5: overflow(); break;
    case 6:
#if defined(__x86_64__) || defined(__i386__)
        __asm__ volatile("int3");
#else
        raise(SIGTRAP);
#endif
        break;
    default: force[0] = 0.25;
    }
}
"""

# How each crash is brought about in the child (with `law` the compiled effect
# and `laws` the library), and the signal that ends it.
CRASHES = {
    "segv": ("law.parameters = [1.0]", signal.SIGSEGV),
    "abort": ("law.parameters = [2.0]", signal.SIGABRT),
    "fpe": ("law.parameters = [3.0]", signal.SIGFPE),
    "ill": ("law.parameters = [4.0]", signal.SIGILL),
    "trap": ("law.parameters = [6.0]", signal.SIGTRAP),
    "loop_stack_overflow": ("law.parameters = [5.0]", signal.SIGSEGV),
    "main_stack_overflow": ("laws.overflow()", signal.SIGSEGV),
    # A handler that came after the first start stands between the two.
    "segv_after_restart": ("loop.stop(); loop.start(); law.parameters = [1.0]", signal.SIGSEGV),
}

CRASH_CHILD = textwrap.dedent("""
    import ctypes, faulthandler, os, signal, sys, time
    import TrevuHardwareAPI as api
    from TrevuHardwareAPI import effects
    laws = ctypes.CDLL(sys.argv[2])
    arm = api.Morvex3(api.SerialStream(sys.argv[1]))
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=2.0)
    law = loop.add(effects.CompiledEffect(laws.law, [0.0]))
    loop.start()
    if sys.argv[3] == "after_start":
        faulthandler.enable()
    while loop.state()["cycle"] < 3:
        time.sleep(0.001)
    print("running", flush=True)
    exec(sys.argv[4])
    print("done", flush=True)
    while True:
        time.sleep(0.01)
""")

# Faulthandler (which a test runner turns on, and -X dev too) off, on from the
# interpreter's start in both of its ways, and turned on after the loop's start.
FAULTHANDLER = {
    "off": ([], {}),
    "x_option": (["-X", "faulthandler"], {}),
    "environment": ([], {"PYTHONFAULTHANDLER": "1"}),
    "after_start": ([], {}),
}

FRESH_SIGNALS = [signal.SIGINT, signal.SIGHUP, signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL,
                 signal.SIGABRT, signal.SIGTRAP, signal.SIGSYS]


def as_a_fresh_crashing_program():
    as_a_fresh_program()
    for number in FRESH_SIGNALS:
        signal.signal(number, signal.SIG_DFL)


@pytest.fixture(scope="module")
def crashing_laws(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the test's force laws")
    folder = tmp_path_factory.mktemp("laws")
    source, library = folder / "laws.c", folder / "liblaws.so"
    source.write_text(CRASHING_LAWS)
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run([compiler, "-shared", "-fPIC", "-O0", "-w", "-o", str(library), str(source)], check=True,
                   env=env)
    return library


def child_environment(extra=None):
    env = {name: value for name, value in os.environ.items() if name != "PYTHONFAULTHANDLER"}
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0"
    env.update(extra or {})
    return env


@pytest.fixture
def crash_child(device, player, crashing_laws):
    """Starts a process whose compiled law pushes with 0.25 N on the player's
    arm, with faulthandler as asked, and which then runs `action`."""
    started = []

    def start(faulthandler, action):
        options, extra = FAULTHANDLER[faulthandler]
        process = subprocess.Popen(
            [sys.executable] + options + ["-c", CRASH_CHILD, device.path, str(crashing_laws), faulthandler,
                                          action],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_environment(extra),
            preexec_fn=as_a_fresh_crashing_program, process_group=0)
        started.append(process)
        assert process.stdout.readline() == "running\n", process.stderr.read()
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("faulthandler", list(FAULTHANDLER))
@pytest.mark.parametrize("crash", list(CRASHES))
def test_a_crash_sends_zero_first_whatever_handler_was_there(crash_child, player, crash, faulthandler):
    action, number = CRASHES[crash]
    process = crash_child(faulthandler, action)
    assert ended(process) == -number, process.stderr.read()
    assert PUSH in player.forces()
    assert wait_until(lambda: player.forces()[-1] == ZERO)


def catches(process, number):
    """True once the process has a handler for the signal (the kernel's word)."""
    with open("/proc/%d/status" % process.pid) as status:
        caught = next(int(line.split()[1], 16) for line in status if line.startswith("SigCgt"))
    return bool(caught & (1 << (number - 1)))


@pytest.mark.parametrize("faulthandler", ["off", "x_option"])
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGHUP], ids=["SIGINT", "SIGHUP"])
def test_a_signal_set_back_to_its_default_after_start_sends_zero_first(crash_child, player, number,
                                                                       faulthandler):
    process = crash_child(faulthandler, "signal.signal(%d, signal.SIG_DFL)" % number)
    assert process.stdout.readline() == "done\n"
    # The loop takes it back between its cycles.
    assert wait_until(lambda: catches(process, number))
    process.send_signal(number)
    assert ended(process) == -number
    assert wait_until(lambda: player.forces()[-1] == ZERO)


def test_a_program_that_lives_on_after_a_crash_signal_keeps_zero_force(device, player):
    script = CHILD.replace("loop.start()", textwrap.dedent("""
        import signal
        signal.signal(signal.SIGABRT, lambda *_: print("handled", flush=True))
        loop.start()""")).replace("while True:\n    time.sleep(0.01)", textwrap.dedent("""
        deadline = time.monotonic() + 30  # a loop that pushes on: the test fails, not hangs
        while loop.running and time.monotonic() < deadline:
            time.sleep(0.01)
        print(loop.error, flush=True)"""))
    process = subprocess.Popen([sys.executable, "-c", script, device.path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "running\n", process.stderr.read()
        process.send_signal(signal.SIGABRT)
        assert process.stdout.readline() == "handled\n"
        assert "holds the forces at zero for good" in process.stdout.readline()
        assert ended(process) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    forces = player.forces()
    assert PUSH in forces and forces[-1] == ZERO
    assert PUSH not in forces[forces.index(ZERO, forces.index(PUSH)):]


# The child resets SIGHUP, waits until the loop has taken it back, then
# installs a handler of its own.
HANDLER_AFTER_RESET = textwrap.dedent("""
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    def taken_back():
        with open("/proc/self/status") as status:
            return int(status.read().split("SigCgt:")[1].split()[0], 16) & (1 << (signal.SIGHUP - 1))
    deadline = time.monotonic() + 30
    while not taken_back() and time.monotonic() < deadline:
        time.sleep(0.001)
    print("taken back" if taken_back() else "left at the default", flush=True)
    signal.signal(signal.SIGHUP, lambda *_: print("handled", flush=True))
""")


def test_a_handler_set_after_a_reset_is_left_to_the_program(crash_child, player):
    process = crash_child("off", HANDLER_AFTER_RESET)
    assert process.stdout.readline() == "taken back\n"
    assert process.stdout.readline() == "done\n"
    process.send_signal(signal.SIGHUP)
    assert process.stdout.readline() == "handled\n"
    count = len(player.requests)
    player.wait_for(count + 20)
    assert set(player.forces()[count:]) == {PUSH}  # its handler decided: the loop pushes on
    assert process.poll() is None


@pytest.mark.parametrize("faulthandler", ["off", "x_option"])
def test_sigtrap_sends_zero_first(crash_child, player, faulthandler):
    process = crash_child(faulthandler, "pass")
    process.send_signal(signal.SIGTRAP)
    assert ended(process) == -signal.SIGTRAP
    assert wait_until(lambda: player.forces()[-1] == ZERO)


PYTEST_CRASH = textwrap.dedent("""
    import ctypes, os, time
    import TrevuHardwareAPI as api
    from TrevuHardwareAPI import effects

    def test_crash():
        laws = ctypes.CDLL(os.environ["CRASHING_LAWS"])
        arm = api.Morvex3(api.SerialStream(os.environ["ARM_PORT"]))
        loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=2.0)
        law = loop.add(effects.CompiledEffect(laws.law, [0.0]))
        loop.start()
        while loop.state()["cycle"] < 3:
            time.sleep(0.001)
        law.parameters = [1.0]
        time.sleep(60)
""")


def test_a_crash_under_pytest_sends_zero_first(device, player, crashing_laws, tmp_path):
    (tmp_path / "test_crash.py").write_text(PYTEST_CRASH)
    env = child_environment({"CRASHING_LAWS": str(crashing_laws), "ARM_PORT": device.path})
    process = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                str(tmp_path / "test_crash.py")], cwd=tmp_path, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               preexec_fn=as_a_fresh_crashing_program, process_group=0)
    try:
        assert ended(process, 60) == -signal.SIGSEGV, process.stdout.read()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert PUSH in player.forces()
    assert wait_until(lambda: player.forces()[-1] == ZERO)


FORKING_CHILD = textwrap.dedent("""
    import os, sys, time
    import TrevuHardwareAPI as api
    from TrevuHardwareAPI import effects
    arm = api.Morvex3(api.SerialStream(sys.argv[1]))
    loop = api.ServoLoop(arm, rate_hz=50.0, reply_timeout=2.0)
    loop.add(effects.ConstantForce([0.25, 0, 0]))
    loop.start()
    while loop.state()["cycle"] < 3:
        time.sleep(0.001)
    child = os.fork()
    if child == 0:
        sys.exit(0)  # a normal exit, with the interpreter's exit hooks
    os.waitpid(child, 0)
    cycle = loop.state()["cycle"]
    while loop.running and loop.state()["cycle"] < cycle + 10:
        time.sleep(0.001)
    print(loop.running, loop.error, flush=True)
    loop.stop()
""")


def test_a_forked_child_that_exits_leaves_the_loop_running(device, player):
    # Replies 10 ms late: a loop that takes the child's exit for a stop ends
    # at its next cycle.
    player.check = lambda force: time.sleep(0.01)
    # In a sanitized pass, the forked child exits without the loop's thread,
    # whose stack LeakSanitizer then cannot scan ("Running thread ... was not
    # suspended"): what that thread holds would read as leaks. The sanitizers
    # stay, the leak check goes.
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    process = subprocess.run([sys.executable, "-c", FORKING_CHILD, device.path], capture_output=True,
                             text=True, timeout=60, env=env)
    assert process.stdout == "True None\n", process.stderr
    assert process.returncode == 0
    assert player.forces()[-1] == ZERO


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
