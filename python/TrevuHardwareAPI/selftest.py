# A bounded check of one device, step by step: `trevu selftest PORT`.
#
# The documented calls wait 5 s for a reply that never comes, so the device is
# first asked for its identity directly on the port, with short waits: that
# one exchange tells a silent port, a late, short or malformed reply and a
# device of another model apart, each with its own cause and fix. Only a port
# that answered well is then driven through the module (identity, a ServoLoop
# with a short reply timeout for the latency and the force test,
# diagnostics).
import errno
import fcntl
import math
import os
import select
import termios
import time
import tty

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects

TROUBLESHOOTING = "docs/TROUBLESHOOTING.md"

# The wakeup exchange as each device answers it, from the module's message
# tables: the request code, then per reply code the device kind, the whole
# reply's size and where its model byte sits; and each kind's model number.
_WAKEUP_EXCHANGE = api.wakeup_exchange()
WAKEUP = _WAKEUP_EXCHANGE["request"]
REPLIES = {code: (reply["kind"], reply["size"], reply["model_at"])
           for code, reply in _WAKEUP_EXCHANGE["replies"].items()}
MODELS = {reply["kind"]: reply["model"] for reply in _WAKEUP_EXCHANGE["replies"].values()}

# Bounds of the checks. A device on a working port answers its wakeup within
# milliseconds; the generous bounds keep a loaded computer from failing it.
FIRST_BYTE_WINDOW = 3.0  # s: nothing by then is a silent port
LATE_REPLY = 0.5  # s: a wakeup answered after this is late
SETTLE = 0.3  # s without a byte that ends a reply
EXCHANGES = 300
LATENCY_P99_LIMIT_US = 50000.0
LOOP_RATE_HZ = 500.0
LOOP_REPLY_TIMEOUT = 0.25  # s
TEST_FORCE = 0.2  # N per axis: felt, never a push that hurts or throws the arm
TEST_HOLD = 0.1  # s each axis's force is held once the loop sends it
TEST_ENVELOPE = 1.0  # N: the loop's max_force during the force test
REST_DAMPING = 4.0  # N*s/m: the damper that brings the arm to rest after the force test
REST_SPEED = 0.005  # m/s: at rest below this
REST_WAIT = 3.0  # s the damper may take
POSITION_LIMIT = 1.0  # m from the origin
VELOCITY_LIMIT = 5.0  # m/s
TEMPERATURE_RANGE = (0.0, 70.0)  # degrees C
CURRENT_LIMIT = 5.0  # A per motor
BATTERY_RANGE = (3.0, 4.4)  # V


class Limits:
    """The time bounds of the checks: `reply` (s) for the wakeup's reply,
    `p99_us` for the 99th percentile of the exchanges. A silent port is
    waited for at least 3 s, and twice `reply`; the servo loop of the checks
    waits at least 0.25 s, and twice the p99 bound, for each reply."""

    def __init__(self, reply=LATE_REPLY, p99_us=LATENCY_P99_LIMIT_US):
        self.reply, self.p99_us = reply, p99_us
        self.window = max(FIRST_BYTE_WINDOW, 2 * reply)
        self.loop_reply_timeout = max(LOOP_REPLY_TIMEOUT, 2 * p99_us / 1e6)


DEFAULT_LIMITS = Limits()


class Step:
    """One line of the report: a name, passed or not, what was seen and,
    for a failure, its cause and the fix."""

    def __init__(self, name, passed, detail="", cause=None, fix=None, skipped=False):
        self.name, self.passed, self.detail = name, passed, detail
        self.cause, self.fix, self.skipped = cause, fix, skipped

    def as_dict(self):
        return {"name": self.name, "passed": self.passed, "skipped": self.skipped,
                "detail": self.detail, "cause": self.cause, "fix": self.fix}


class Probe:
    """What the port answered to a wakeup sent directly (see probe())."""

    def __init__(self, verdict, kind=None, model=None, data=b"", first_byte_after=None, error=None):
        self.verdict = verdict  # ok, no-port, permission, busy, silent, late, short, malformed
        self.kind, self.model, self.data = kind, model, data
        self.first_byte_after, self.error = first_byte_after, error


def _open_raw(port):
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    # A ServoLoop holds this lock on its port (in any process): a wakeup
    # written between its requests would break its exchanges.
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise OSError(errno.EBUSY, "a servo loop drives the port", port)
    except OSError:
        pass  # no locks here (some file systems): go on without
    try:
        tty.setraw(fd)
        attributes = termios.tcgetattr(fd)
        attributes[4] = attributes[5] = termios.B115200
        attributes[2] |= termios.CLOCAL | termios.CREAD
        termios.tcsetattr(fd, termios.TCSANOW, attributes)
        termios.tcflush(fd, termios.TCIOFLUSH)
    except termios.error:
        pass  # not a terminal: the exchange below tells what it is
    return fd


def _exchange(port, request, window, settle=SETTLE, expected_size=None):
    """Writes `request` to the port and reads what comes: (seconds to the
    first byte or None, the bytes). Reads until expected_size(first byte)
    bytes are in, or nothing came for `settle` s. Raises OSError when the
    port cannot be opened."""
    fd = _open_raw(port)
    try:
        start = time.monotonic()
        os.write(fd, bytes(request))
        data = b""
        first = None
        expected = None
        deadline = start + window
        while expected is None or len(data) < expected:
            wait = deadline - time.monotonic() if first is None else settle
            if wait <= 0 or not select.select([fd], [], [], wait)[0]:
                break
            try:
                chunk = os.read(fd, 256)
            except OSError:
                break
            if not chunk:
                break
            if first is None:
                first = time.monotonic() - start
                expected = expected_size(chunk[0]) if expected_size else None
            data += chunk
        return first, data
    finally:
        os.close(fd)


def probe(port, limits=DEFAULT_LIMITS, settle=SETTLE):
    """Sends the wakeup code on the port and classifies the answer, waiting
    at most limits.window s for its first byte. Never waits the 5 s of the
    documented calls."""
    window, late = limits.window, limits.reply
    try:
        first, data = _exchange(port, [WAKEUP], window, settle,
                                lambda code: REPLIES[code][1] if code in REPLIES else None)
    except OSError as error:
        verdict = {errno.ENOENT: "no-port", errno.EACCES: "permission", errno.EPERM: "permission",
                   errno.EBUSY: "busy"}.get(error.errno, "open-failed")
        return Probe(verdict, error=error)
    if first is None:
        return Probe("silent")
    reply = REPLIES.get(data[0])
    if reply is None:
        return Probe("malformed", data=data, first_byte_after=first)
    kind, size, model_at = reply
    if len(data) < size:
        return Probe("short", kind=kind, data=data, first_byte_after=first)
    model = data[model_at]
    verdict = "late" if first > late else "ok"
    return Probe(verdict, kind=kind, model=model, data=data[:size], first_byte_after=first)


def _a(kind):
    return ("an " if kind[0] in "aeiou" else "a ") + kind


# Cause and fix, one line each, per verdict of the probe.
def probe_failure(port, result, expect=None, limits=DEFAULT_LIMITS):
    """A failed Step for a probe that did not go well, or None."""
    seen = " ".join("%02x" % byte for byte in result.data[:12])
    if result.verdict == "no-port":
        return Step("opens", False, str(result.error), "no such port: %s" % port,
                    "check the cable and the name (trevu list shows the ports)")
    if result.verdict == "permission":
        return Step("opens", False, str(result.error), "permission denied on %s" % port,
                    "join the port's group (sudo usermod -aG dialout \"$USER\", then log in again) or "
                    "install the udev rule: %s, 'Permission denied on /dev/ttyACM*'" % TROUBLESHOOTING)
    if result.verdict == "busy":
        return Step("opens", False, str(result.error), "the port is in use: a servo loop drives it",
                    "stop the program that drives %s (trevu list marks it [in use])" % port)
    if result.verdict == "open-failed":
        return Step("opens", False, str(result.error), "the port cannot be used: %s" % result.error,
                    "check that %s is a serial port (trevu list)" % port)
    if result.verdict == "silent":
        return Step("answers", False, "nothing within %.1f s of the wakeup" % limits.window,
                    "silent port: no device answers on %s" % port,
                    "check that the device is powered and plugged in and that this is its port "
                    "(trevu find)")
    if result.verdict == "malformed":
        noise = next((index for index, byte in enumerate(result.data) if byte in REPLIES), None)
        cause = ("replies malformed: %d unexpected bytes before the reply" % noise if noise else
                 "replies malformed: the reply starts with 0x%02x where 0x0b (arm) or 0xd0 (handle) "
                 "belongs" % result.data[0])
        return Step("answers", False, "reply began %s" % seen, cause,
                    "check the cable and that nothing else writes to the port; power-cycle the device")
    if result.verdict == "short":
        return Step("answers", False, "%d bytes: %s" % (len(result.data), seen),
                    "replies malformed: a short %s reply (%d of %d bytes)" % (
                        result.kind, len(result.data), REPLIES[result.data[0]][1]),
                    "check the cable and its connectors; power-cycle the device")
    if result.verdict == "late":
        return Step("answers", False, "first byte after %.0f ms" % (1000 * result.first_byte_after),
                    "replies late: the wakeup took %.0f ms (at most %.0f ms expected)" % (
                        1000 * result.first_byte_after, 1000 * limits.reply),
                    "use a direct USB port (no hub or adapter), and check that the device is not "
                    "busy or in a firmware update")
    expected_model = MODELS.get(expect) if expect else None
    if expect and (result.kind != expect or result.model != expected_model):
        return Step("identity", False, "%s of model %d" % (result.kind, result.model),
                    "a device of another model: %s answers as %s of model %d, not as %s (model %d)"
                    % (port, _a(result.kind), result.model, _a(expect), expected_model),
                    "give the port of the %s (trevu find lists each device with its kind)" % expect)
    if result.kind in MODELS and result.model != MODELS[result.kind]:
        return Step("identity", False, "model %d" % result.model,
                    "a device of another model: model %d where a %s is model %d" % (
                        result.model, result.kind, MODELS[result.kind]),
                    "this tool knows the arm (model %d) and the handle (model %d)"
                    % (MODELS["arm"], MODELS["handle"]))
    return None


def firmware_text(identifier):
    """The text of a firmware identifier (a uuid.UUID) whose bytes are
    printable ASCII, trailing NULs and spaces dropped; None otherwise."""
    data = identifier.bytes.rstrip(b"\0 ")
    if data and all(0x20 <= byte < 0x7F for byte in data):
        return data.decode("ascii")
    return None


def _finite(values):
    return all(math.isfinite(value) for value in values)


def _norm(values):
    return math.sqrt(sum(value * value for value in values))


def force_test_plan(port):
    """What the force test does to the arm on `port`, in one line."""
    return ("the force test moves the arm on %s: %.1f N along x, then y, then z, %.1f s each, "
            "then a damper of at most %.1f N brings it to rest (zero force at the end); keep hands "
            "and objects clear" % (port, TEST_FORCE, TEST_HOLD, TEST_FORCE))


def check_arm(port, limits=DEFAULT_LIMITS, confirm=None):
    """The arm's steps after a good probe. confirm(plan) is asked before
    the arm is moved, with force_test_plan()'s line: the force test runs
    only when it returns True (without confirm, it does not run)."""
    steps = []
    stream = api.SerialStream(port)
    arm = api.Morvex3(stream)
    try:
        info = arm.device_wakeup_dict()
        firmware = arm.get_firmware_version()
        ok = info["device_model_number"] == MODELS["arm"]
        steps.append(Step("identity", ok, "arm, model %d, id 0x%04x, hardware %d, firmware %d (%s), "
                          "identifier %s" % (info["device_model_number"], info["device_id"],
                                             info["hardware_version"], info["firmware_version"],
                                             firmware_text(firmware) or firmware, info["device_id_ext"]),
                          None if ok else "a device of another model",
                          None if ok else "give the port of an arm (trevu find)"))
        if not ok:
            return steps
        steps += _loop_steps(arm, limits, port, confirm)
        if not all(step.passed for step in steps):
            return steps
        steps.append(_arm_diagnostics(arm))
    finally:
        arm.close()
    return steps


def _loop_steps(arm, limits, port=None, confirm=None):
    steps = []
    loop = api.ServoLoop(arm, rate_hz=LOOP_RATE_HZ, max_force=TEST_ENVELOPE, record_seconds=2.0,
                         reply_timeout=limits.loop_reply_timeout, realtime=False, hold_cpu_latency=False)
    late_fix = ("use a direct USB port (no hub or adapter) and a lightly loaded computer; "
                "see %s" % TROUBLESHOOTING)
    with_error = None
    rested = False
    try:
        loop.start()
        deadline = time.monotonic() + 10.0
        while loop.running and loop.stats()["cycles"] < EXCHANGES and time.monotonic() < deadline:
            time.sleep(0.02)
        stats = loop.stats()
        if not loop.running:
            with_error = loop.error or "the loop stopped"
            steps.append(Step("latency", False, with_error,
                              "replies late or malformed: the servo loop stopped after %d exchanges"
                              % stats["cycles"], late_fix))
            return steps
        p99 = stats["latency_p99_us"]
        ok = stats["cycles"] >= EXCHANGES and p99 <= limits.p99_us
        steps.append(Step("latency", ok, "%d exchanges at %.0f Hz: p50 %.0f us, p99 %.0f us, max %.0f us"
                          % (stats["cycles"], stats["rate_hz"], stats["latency_p50_us"], p99,
                             stats["latency_max_us"]),
                          None if ok else "replies late: p99 %.1f ms over %.1f ms" % (
                              p99 / 1000, limits.p99_us / 1000),
                          None if ok else late_fix))
        if not ok:
            return steps
        if confirm is None or not confirm(force_test_plan(port or "its port")):
            for name in "xyz":
                steps.append(Step("force %s" % name, True, "not run: the arm was not moved (run on a "
                                  "terminal to be asked, or give --yes)", skipped=True))
            steps.append(_state_step(loop.state()))
            return steps
        # The force test: each axis in turn, inside the loop's envelope.
        for axis, name in enumerate("xyz"):
            force = [0.0, 0.0, 0.0]
            force[axis] = TEST_FORCE
            loop.set_force(force)
            seen = None
            deadline = time.monotonic() + 2.0
            while loop.running and time.monotonic() < deadline:
                seen = loop.state()["force"]
                if abs(seen[axis] - TEST_FORCE) < 1e-4:
                    break
                time.sleep(0.01)
            time.sleep(TEST_HOLD)
            loop.set_force([0.0, 0.0, 0.0])
            ok = loop.running and seen is not None and abs(seen[axis] - TEST_FORCE) < 1e-4 and (
                _norm(seen) <= TEST_ENVELOPE + 1e-6)
            steps.append(Step("force %s" % name, ok, "%.2f N sent within a %.1f N envelope: %s" % (
                TEST_FORCE, TEST_ENVELOPE, ", ".join("%.3f" % value for value in seen or [])),
                None if ok else (loop.error or "the loop did not send the force"),
                None if ok else "power-cycle the arm; see %s" % TROUBLESHOOTING))
            if not ok:
                return steps
        rest = _bring_to_rest(loop)
        rested = True
        steps.append(_state_step(loop.state(), rest))
    finally:
        if not rested:
            _bring_to_rest(loop)  # after a failed or interrupted force test too
        loop.stop()
    return steps


def _bring_to_rest(loop):
    """Damps the arm until it moves slower than REST_SPEED (at most
    REST_WAIT s), then leaves it at zero force. Returns the seconds it took,
    or None when it did not come to rest (or the loop stopped)."""
    if not loop.running:
        return None
    loop.set_force([0.0, 0.0, 0.0])
    loop.max_force = min(loop.max_force, TEST_FORCE)  # a brake no stronger than the test's push
    damper = loop.add(effects.Damper(REST_DAMPING))
    start = time.monotonic()
    taken = None
    try:
        while loop.running and time.monotonic() - start < REST_WAIT:
            if _norm(loop.state()["velocity"]) < REST_SPEED:
                taken = time.monotonic() - start
                break
            time.sleep(0.01)
    finally:
        loop.remove(damper)
    return taken


_NOT_MOVED = object()


def _state_step(state, rest=_NOT_MOVED):
    """The state step: a plausible position and velocity, and after the
    force test (rest: _bring_to_rest()'s result) the arm brought to rest."""
    position, velocity = state["position"], state["velocity"]
    plausible = (_finite(position) and _finite(velocity) and _norm(position) < POSITION_LIMIT
                 and _norm(velocity) < VELOCITY_LIMIT)
    ok = plausible and rest is not None
    detail = "position %s m, velocity %s m/s" % (_vector(position), _vector(velocity))
    if rest is not None and rest is not _NOT_MOVED:
        detail += ", at rest after %.0f ms" % (1000 * rest)
    if not plausible:
        cause, fix = ("implausible position or velocity",
                      "recalibrate the arm (examples/calibration.py) or power-cycle it")
    elif rest is None:
        cause, fix = ("the arm did not come to rest within %.0f s of the force test" % REST_WAIT,
                      "check that nothing pushes the arm; power-cycle it; see %s" % TROUBLESHOOTING)
    else:
        cause = fix = None
    return Step("state", ok, detail, cause, fix)


def _vector(values):
    return "(" + ", ".join("%.4f" % value for value in values) + ")"


def _arm_diagnostics(arm):
    power = arm.get_power_status()
    temperature = arm.get_temperature()
    currents = arm.get_motor_currents()
    orientation = arm.get_device_orientation()
    problems = []
    if not power:
        problems.append("power off")
    if not TEMPERATURE_RANGE[0] < temperature < TEMPERATURE_RANGE[1]:
        problems.append("temperature %.1f C outside %.0f-%.0f C" % (temperature, *TEMPERATURE_RANGE))
    if not _finite(currents) or max(abs(value) for value in currents) > CURRENT_LIMIT:
        problems.append("motor currents %s A" % _vector(currents))
    if not _finite(orientation) or abs(_norm(orientation) - 1.0) > 0.05:
        problems.append("base orientation %s is no unit quaternion" % _vector(orientation))
    detail = "power %s, temperature %.1f C, motor currents %s A, base orientation %s" % (
        "on" if power else "off", temperature, _vector(currents), _vector(orientation))
    return Step("diagnostics", not problems, detail, "; ".join(problems) or None,
                "check the power supply and let the arm cool down; see %s" % TROUBLESHOOTING
                if problems else None)


class StatusHandle(api.Handle):
    """A handle that keeps its last info and status message."""

    def __init__(self, stream):
        api.Handle.__init__(self, stream)
        self.info = None
        self.status = None

    def OnReceiveHandleInfo(self, tool_data_remaining, device_id, model, hardware, firmware):
        self.info = dict(device_id=device_id, device_model_number=model, hardware_version=hardware,
                         firmware_version=firmware)

    def OnReceiveHandleStatusMessage(self, device_id, quaternion, error_flag, hall, length, data):
        self.status = dict(device_id=device_id, quaternion=list(quaternion), error_flag=error_flag,
                           hall_effect_sensor_level=hall)


def check_handle(port, limits=DEFAULT_LIMITS):
    """The handle's steps after a good probe: identity, its status answers
    and their timing, then battery and buttons where it reports them."""
    steps = []
    handle = StatusHandle(api.SerialStream(port))
    try:
        handle.SendDeviceWakeup()
        handle.Receive()
        info = handle.info
        ok = info is not None and info["device_model_number"] == MODELS["handle"]
        steps.append(Step("identity", ok, "handle, model %s, id 0x%04x, hardware %s, firmware %s" % (
            info["device_model_number"], info["device_id"], info["hardware_version"],
            info["firmware_version"]) if info else "no info message",
            None if ok else "a device of another model", None if ok else "give the port of a handle"))
        if not ok:
            return steps
        if status_mode(port) == "report":
            return steps + _status_report_steps(handle)
        times = []
        statuses = 0
        for _ in range(50):
            start = time.monotonic()
            handle.status = None
            handle.RequestStatus()
            if handle.Receive() < 0 or handle.status is None:
                break
            times.append(time.monotonic() - start)
            statuses += 1
        if statuses:
            times.sort()
            p99 = times[min(len(times) - 1, int(0.99 * len(times)))] * 1e6
            ok = p99 <= limits.p99_us
            steps.append(Step("answers", ok, "%d status messages: p50 %.0f us, p99 %.0f us" % (
                statuses, times[len(times) // 2] * 1e6, p99),
                None if ok else "replies late", None if ok else "use a direct port; see %s"
                % TROUBLESHOOTING))
            steps.append(Step("battery", True, "not in the status message (the status report "
                              "carries it)", skipped=True))
            steps.append(Step("buttons", True, "not in the status message", skipped=True))
            return steps
        steps.append(Step("answers", False, "no status message", "the handle did not answer its "
                          "status request", "check the connection; see %s" % TROUBLESHOOTING))
    finally:
        handle.close()
    return steps


# A status request is answered by a status message (its code and 21 bytes, the
# last the user data's length) or, by handles set to report, by the
# byte-stuffed status report (its code and 19 bytes with nothing escaped,
# ended by END), as the module's message table has them.
_STATUS_EXCHANGE = api.status_exchange()
STATUS_REQUEST = _STATUS_EXCHANGE["request"]
SLIP_END = _STATUS_EXCHANGE["report_end"]


def status_mode(port):
    """"message" or "report": how the handle on `port` answers a status request."""
    first, data = _exchange(port, [STATUS_REQUEST], 1.0, settle=0.1)
    shorter_than_a_message = len(data) < _STATUS_EXCHANGE["message_size"]
    return "report" if data.endswith(bytes([SLIP_END])) and shorter_than_a_message else "message"


def _status_report_steps(handle):
    steps = []
    try:
        handle.RequestStatus()
        report = handle.GetStrovaneStatus()
        ok = report["error_flag"] == 0
        steps.append(Step("answers", ok, "status report, error flag %d" % report["error_flag"],
                          None if ok else "the handle's status report did not arrive or decode",
                          None if ok else "check the connection; see %s" % TROUBLESHOOTING))
        if not ok:
            return steps
        battery = report["battery_level"]
        ok = BATTERY_RANGE[0] <= battery <= BATTERY_RANGE[1]
        steps.append(Step("battery", ok, "%.2f V" % battery, None if ok else "battery %.2f V" % battery,
                          None if ok else "charge the handle"))
        steps.append(Step("buttons", True, "buttons 0x%02x" % report["buttons"]))
    finally:
        handle.close()
    return steps


def run(port, expect=None, limits=DEFAULT_LIMITS, confirm=None):
    """The steps for the device on `port`; expect: "arm", "handle" or None
    (whatever answers). confirm: see check_arm (the arm is moved only when
    it says yes)."""
    result = probe(port, limits)
    failure = probe_failure(port, result, expect, limits)
    if failure is not None:
        if failure.name != "opens":
            return [Step("opens", True, port), failure]
        return [failure]
    steps = [Step("opens", True, port),
             Step("answers", True, "%s reply after %.1f ms" % (result.kind, 1000 * result.first_byte_after))]
    if result.kind == "arm":
        return steps + check_arm(port, limits, confirm)
    return steps + check_handle(port, limits)
