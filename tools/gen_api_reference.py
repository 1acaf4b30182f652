#!/usr/bin/env python
"""Writes docs/API.md from the built module and the table below.

The signatures and the descriptions come from the live module's docstrings
(the text pybind11 renders), so they cannot drift from the code. What a
docstring cannot tell — the bytes on the wire, the failure values, whether the
interpreter lock is released — is kept here as data, one entry per callable;
the codes and lengths in it are read from the library's message tables.
The tool refuses to write when a callable has no entry or an entry names a
callable the module no longer has.

    .venv/bin/python tools/gen_api_reference.py          # rewrite docs/API.md
    .venv/bin/python tools/gen_api_reference.py --check  # exit 1 if it is stale
"""
import argparse
import inspect
import re
import sys
from pathlib import Path

import TrevuHardwareAPI as api

ROOT = Path(__file__).resolve().parents[1]
OUTPUT = ROOT / "docs" / "API.md"

HELD = "held throughout"
RELEASED = "released around the serial I/O"
ZEROS_PAIR = "`([0.0, 0.0, 0.0], [0.0, 0.0, 0.0])`"
ZERO_UUID = "`UUID('00000000-0000-0000-0000-000000000000')`"
HEADERS = ROOT / "Library" / "include" / "Trevu" / "HardwareAPI"


def read_wire_tables():
    """The message tables and wire constants of the library's headers, by name
    ("Morvex3Messages.Wakeup", "HandleMessages.Info", "kWireSize", "END", ...):
    the bytes this page documents come from where the library gets them."""
    tables = {}
    constants = {}
    for header in ("Devices/Morvex3.h", "Devices/Handle.h", "Slip.h"):
        namespace = None
        for line in (HEADERS / header).read_text().splitlines():
            opened = re.match(r"namespace (\w+) \{", line)
            if opened:
                namespace = opened.group(1)
            constant = re.search(r"constexpr std::\w+ (\w+) = (0x[0-9A-Fa-f]+|\d+);", line)
            if constant:
                constants[constant.group(1)] = int(constant.group(2), 0)
            entry = re.match(r"inline constexpr (Message|ReplyFormat) (\w+)\{([^}]*)\};", line)
            if entry:
                # A field is a number or a constant read before it (DeviceInfo::kWireSize).
                fields = [int(field, 0) if field[0].isdigit() else constants[field.split("::")[-1]]
                          for field in (f.strip() for f in entry.group(3).split(","))]
                tables[namespace + "." + entry.group(2)] = fields
    return tables, constants


TABLES, WIRE = read_wire_tables()


def arm(name):
    """An arm message: (code, sub-code, request length, reply code, reply payload size)."""
    return TABLES["Morvex3Messages." + name]


def handle(name):
    """A handle request (as arm()) or reply: (code, payload size)."""
    return TABLES["HandleMessages." + name]


def hexes(*values):
    return "`%s`" % " ".join("0x%02X" % value for value in values)


def plural(count):
    return "%d byte%s" % (count, "" if count == 1 else "s")


def request(name):
    """A request without arguments: its code(s) and length."""
    code, sub_code, length = arm(name)[:3]
    return "%s: %s" % (hexes(*([code, sub_code] if sub_code else [code])), plural(length))


def zero_request(name):
    """A float request of zeros, as the library sends it for a read."""
    code, _, length = arm(name)[:3]
    return "%s + %d zero bytes" % (hexes(code), length - 1)


def floats_reply(name, what):
    """A reply of floats (`what` they are, if given) after its code, with its length."""
    _, _, _, code, size = arm(name)
    floats = "%d × float32" % (size // 4)
    return "%s + %s: %s" % (hexes(code), "%s (%s)" % (what, floats) if what else floats, plural(1 + size))


def floats_request(name, what):
    code, _, length = arm(name)[:3]
    return "%s + %s (3 × float32): %s" % (hexes(code), what, plural(length))


def extended_reply(name):
    """The reply to an extended query: both codes, the length byte, the value."""
    code, sub_code, _, _, size = arm(name)
    value = WIRE["kExtendedValueLength"]
    return "%s, %s, then a length byte (%d) and %d bytes: %s" % (
        hexes(code), hexes(sub_code), value, value, plural(2 + size))


STATE_REPLY = floats_reply("EndEffectorForce", "position x, y, z, velocity x, y, z")
JOINT_REPLY = floats_reply("JointTorques", "joint angle 1, 2, 3 in degrees, joint velocity 1, 2, 3")
WAKEUP = hexes(arm("Wakeup")[0])
IDENTITY = hexes(arm("Wakeup")[3])
ID_QUERY = hexes(*arm("DeviceId")[:2])
INFO, STATUS, ERROR = (hexes(handle(name)[0]) for name in ("Info", "StatusMessage", "ErrorResponse"))
MODEL = WIRE["kModelNumber"]
IDENTITY_RECORD = "%s + %d-byte identity record" % (IDENTITY, WIRE["kWireSize"])
LEGACY_RECEIVE_NOTE = ("Returns a copy of each list given, its first three values replaced by "
                       "the reply; every other value comes back as given (the same object: an int "
                       "stays an int, nothing is rounded). The caller's lists are not modified.")


# Per callable: sends, receives, failure, lock and optional notes / warning.
ENTRIES = {
    # Module functions.
    "get_cpp_version": dict(
        sends="nothing", receives="nothing",
        failure="none: always the library version, the `VERSION` of `project()` in CMakeLists.txt",
        lock=HELD,
        notes="The library version; the module attribute `__version__` is `\"dev\"`."),
    "print_cpp_version": dict(
        sends="nothing", receives="nothing", failure="none", lock=HELD,
        notes="Writes `Library version: `, the library version and a newline to file descriptor "
              "1, not through `sys.stdout` (redirecting `sys.stdout` does not capture it)."),
    "detect_morvex3s": dict(
        sends="on each `ttyACM` port under /dev: " + WAKEUP,
        receives=IDENTITY_RECORD + "; the port is listed when its model byte (offset 2) is %d"
                 % MODEL,
        failure="a port that does not answer in 3 s, answers otherwise or cannot be opened is "
                "left out; `[]` when none answers. A failure to list /dev raises `RuntimeError`. "
                "A port that a `ServoLoop` drives is left out unprobed (nothing is written to it).",
        lock=HELD + ", including every probe",
        notes="Ports are probed one at a time, each on a worker thread. A silent `ttyACM` port "
              "costs 10-12 s (reply timeout plus drain) even though it is given up after 3 s. "
              "Only `ttyACM` ports are probed. Resets nothing that `adjust_angles` set."),
    "detect_handles": dict(
        sends="on each `ttyACM`, `ttyUSB` and `rfcomm` port: " + WAKEUP,
        receives="one message; the port is listed on %s (handle info) or %s (status message)"
                 % (INFO, STATUS),
        failure="a port that does not answer in 5 s, answers " + ERROR + " (error response) or "
                "anything else, or cannot be opened is left out; `[]` when none answers. A "
                "failure to list /dev raises `RuntimeError`. A port that a `ServoLoop` drives "
                "is left out unprobed (nothing is written to it).",
        lock=HELD + ", including every probe",
        notes="Probes `ttyACM` ports too, so an arm there receives a wakeup byte; its reply is "
              "not a handle reply and the port is not listed."),
    "detect_wired_handles": dict(
        sends="on each `ttyUSB` port: " + WAKEUP, receives="as `detect_handles`",
        failure="as `detect_handles`", lock=HELD + ", including every probe"),
    "detect_wireless_handles": dict(
        sends="on each `rfcomm` port: " + WAKEUP, receives="as `detect_handles`",
        failure="as `detect_handles`", lock=HELD + ", including every probe"),
    "set_log_handler": dict(
        sends="nothing", receives="nothing",
        failure="`TypeError` when handler is neither callable nor `None`", lock=HELD,
        notes="The handler gets one `LogRecord` per `[err]` line: `message`, `source`, `line`, "
              "`port` (the stream's path or `None`) and `errno`, as attributes or keys; "
              "`str(record)` is the line itself. Lines of a call reach it before the call "
              "returns; lines of discovery's probe threads soon after, on the main thread. An "
              "exception in the handler is reported as unraisable (`sys.unraisablehook`). "
              "To forward to `logging`: "
              "`set_log_handler(lambda record: logger.warning(\"%s\", record))`."),

    # SerialStream, UUID.
    "SerialStream.close": dict(
        sends="nothing", receives="nothing", failure="none", lock=HELD,
        notes="Closes the port; later calls over the stream fail at once with their failure "
              "values and `[err]` lines. Leaving a `with` block calls it. Closing again does "
              "nothing."),
    "SerialStream.__init__": dict(
        sends="nothing (opens the port: 115200 baud, 8 data bits, no parity, 1 stop bit, raw; "
              "asserts DTR)",
        receives="nothing",
        failure="never raises for an unusable path: the stream is created without a port, "
                "every write on it logs `unable to write` and every reply wait times out. "
                "`RuntimeError` when a `ServoLoop` of this process drives the port (through any "
                "path to it); a port that another process's `ServoLoop` drives is an unusable "
                "path",
        lock="released while the port is opened",
        notes="The argument is positional. A stream that failed once (a failed write, a short "
              "read) stays failed: make a new one."),
    "UUID.__init__": dict(sends="nothing", receives="nothing", failure="none", lock=HELD,
                          notes="Always all zero; identifiers with content come from "
                                "`Morvex3.ReceiveDeviceInfo`. Compared by identity."),
    "UUID.bytes": dict(sends="nothing", receives="nothing", failure="none", lock=HELD,
                       notes="A new list of 16 ints (0-255) in wire order on every call."),

    "Morvex3.adjust_own_angles": dict(
        sends=zero_request("JointTorques") + ": " + plural(arm("JointTorques")[2]), receives=JOINT_REPLY,
        failure="nothing is raised or returned: without a joint state the offsets are left as "
                "they were",
        lock=RELEASED,
        notes="As `adjust_angles`, for this arm alone: sets `angle_offsets`, which its "
              "`get_end_effector_position(False)` then uses instead of the process-wide offsets. "
              "`angle_offsets = None` returns the arm to the shared ones."),
    "Morvex3.close": dict(
        sends=zero_request("EndEffectorForce") + ", when the stream still works", receives=STATE_REPLY,
        failure="none raised", lock=RELEASED,
        notes="A zero force, then the stream is closed unless another object (the program, "
              "another device) still holds it. Leaving a `with` block calls it. Over another "
              "stream on a port that a `ServoLoop` drives, no zero force is sent: the loop's "
              "forces hold until it stops."),
    "Handle.close": dict(
        sends="nothing", receives="nothing", failure="none", lock=HELD,
        notes="Closes the stream unless another object (the program, another device) still "
              "holds it. Leaving a `with` block calls it."),

    "LogRecord.keys": dict(sends="nothing", receives="nothing", failure="none", lock=HELD,
                           notes="`[\"message\", \"source\", \"line\", \"port\", \"errno\"]`"),

    # Morvex3: identity.
    "Morvex3.__init__": dict(
        sends="nothing", receives="nothing",
        failure="`TypeError` for `None` or a non-`SerialStream`", lock=HELD,
        notes="The arm keeps its stream alive. Construction leaves the `adjust_angles` "
              "calibration as it is."),
    "Morvex3.device_wakeup": dict(
        sends=request("Wakeup"),
        receives=IDENTITY + " + device_id (uint16), device_model_number, hardware_version, "
                 "firmware_version (uint8 each), device_id_ext (16 bytes): "
                 + plural(1 + arm("Wakeup")[4]),
        failure="`(0, 0, 0, 0, [0] * 16)`", lock=RELEASED,
        notes="Returns `(device_id, device_model_number, hardware_version, firmware_version, "
              "device_id_ext)`, the identifier as 16 ints. An arm's model number is %d." % MODEL),
    "Morvex3.device_wakeup_dict": dict(
        sends=request("Wakeup"), receives="as `device_wakeup`",
        failure="all four numbers 0 and `device_id_ext` " + ZERO_UUID, lock=RELEASED,
        notes="Keys in order: `device_id`, `device_model_number`, `hardware_version`, "
              "`firmware_version`, `device_id_ext` (a `uuid.UUID`)."),
    "Morvex3.get_firmware_version": dict(
        sends=request("FirmwareVersion"), receives=extended_reply("FirmwareVersion"),
        failure=ZERO_UUID, lock=HELD + " (a silent device blocks every Python thread 10-12 s)",
        notes="The 16 bytes presented as a `uuid.UUID`, not a number."),
    "Morvex3.get_device_id": dict(
        sends=request("DeviceId"), receives=extended_reply("DeviceId"),
        failure=ZERO_UUID, lock=HELD + " (a silent device blocks every Python thread 10-12 s)"),

    # Morvex3: diagnostics.
    "Morvex3.get_motor_currents": dict(
        sends=request("MotorCurrents"), receives=floats_reply("MotorCurrents", ""),
        failure="`[0.0, 0.0, 0.0]`", lock=HELD),
    "Morvex3.get_device_orientation": dict(
        sends=request("DeviceOrientation"), receives=floats_reply("DeviceOrientation", ""),
        failure="`[0.0, 0.0, 0.0, 0.0]`", lock=HELD,
        notes="The four components in the order the device sends them."),
    "Morvex3.get_power_status": dict(
        sends=request("PowerStatus"),
        receives="%s + 1 status byte (non-zero is `True`): %s"
                 % (hexes(arm("PowerStatus")[3]), plural(1 + arm("PowerStatus")[4])),
        failure="`False`", lock=HELD),
    "Morvex3.get_temperature": dict(
        sends=request("Temperature"), receives=floats_reply("Temperature", ""),
        failure="`0.0`", lock=HELD),

    # Morvex3: control exchanges.
    "Morvex3.end_effector_force": dict(
        sends=floats_request("EndEffectorForce", "force x, y, z"), receives=STATE_REPLY,
        failure=ZEROS_PAIR, lock=RELEASED,
        notes="Returns `(position, velocity)`. The argument's name holds spaces: pass it "
              "positionally. Only the first three values are sent; fewer raise `ValueError`."),
    "Morvex3.get_end_effector_position": dict(
        sends="`onboard=True`: %s; `onboard=False`: %s"
              % (zero_request("EndEffectorForce"), zero_request("JointTorques")),
        receives="`onboard=True`: " + STATE_REPLY + "; `onboard=False`: " + JOINT_REPLY,
        failure=ZEROS_PAIR + ", on either path",
        lock="released around the exchange and the host computation",
        notes="`onboard=False` computes the position on the host from the measured joint "
              "angles and the `adjust_angles` calibration; its velocity is always zeros."),
    "Morvex3.adjust_angles": dict(
        sends=zero_request("JointTorques") + ": " + plural(arm("JointTorques")[2]), receives=JOINT_REPLY,
        failure="nothing is raised or returned: without a joint state the calibration is left "
                "as it was",
        lock=HELD,
        notes="Stores offsets so that the pose measured now reads as `angles` (degrees) in "
              "`get_end_effector_position(False)`. The offsets are process-wide and survive "
              "the construction of other arms."),
    "Morvex3.joint_torques": dict(
        sends=floats_request("JointTorques", "torque 1, 2, 3"), receives=JOINT_REPLY,
        failure=ZEROS_PAIR, lock=RELEASED,
        notes="Returns `(joint angles, joint velocities)`; pass the argument positionally."),
    "Morvex3.end_effector_position": dict(
        sends=floats_request("EndEffectorPosition", "position x, y, z"), receives=STATE_REPLY,
        failure=ZEROS_PAIR, lock=RELEASED,
        notes="Returns `(position, velocity)`; pass the argument positionally."),
    "Morvex3.joint_angles": dict(
        sends=floats_request("JointAngles", "joint angle 1, 2, 3"), receives=JOINT_REPLY,
        failure=ZEROS_PAIR, lock=RELEASED,
        notes="Returns `(joint angles, joint velocities)`; pass the argument positionally."),

    # Morvex3: legacy split commands.
    "Morvex3.SendDeviceWakeup": dict(
        sends=request("Wakeup"), receives="nothing (`ReceiveDeviceInfo` reads the reply)",
        failure="none reported", lock=RELEASED,
        warning="SendDeviceWakeup is deprecated, use device_wakeup instead"),
    "Morvex3.ReceiveDeviceInfo": dict(
        sends="nothing", receives="as `device_wakeup`",
        failure="`(0, 0, 0, 0, UUID)` with an all-zero module `UUID`", lock=RELEASED,
        notes="The fifth element is a module `UUID` object (`.bytes()` gives the 16 ints)."),
    "Morvex3.SendForce": dict(
        sends=floats_request("EndEffectorForce", "force x, y, z"),
        receives="nothing (`ReceiveState` reads the reply)", failure="none reported",
        lock=RELEASED, warning="SendForce is deprecated, use end_effector_force instead",
        notes="`SendForce([x, y, z])` and `SendForce(x, y, z)` send the same bytes."),
    "Morvex3.ReceiveState": dict(
        sends="nothing", receives=STATE_REPLY,
        failure="copies of the lists given, unchanged", lock=RELEASED,
        warning="ReceiveState is deprecated, use end_effector instead",
        notes=LEGACY_RECEIVE_NOTE),
    "Morvex3.ReceiveJointState": dict(
        sends="nothing", receives=JOINT_REPLY,
        failure="copies of the lists given, unchanged", lock=RELEASED,
        warning="ReceiveJointState is deprecated, use joint_torques instead",
        notes=LEGACY_RECEIVE_NOTE),
    "Morvex3.SendJointTorques": dict(
        sends=floats_request("JointTorques", "torque 1, 2, 3"),
        receives="nothing (`ReceiveJointState` reads the reply)", failure="none reported",
        lock=RELEASED, warning="SendJointTorques is deprecated, use joint_torques instead"),
    "Morvex3.SendAngle": dict(
        sends=floats_request("JointAngles", "joint angle 1, 2, 3"),
        receives="nothing (`ReceiveJointState` reads the reply)", failure="none reported",
        lock=RELEASED),
    "Morvex3.RequestCurrent": dict(
        sends=request("MotorCurrents"), receives="nothing (`ReceiveCurrent` reads the reply)",
        failure="none reported", lock=RELEASED),
    "Morvex3.ReceiveCurrent": dict(
        sends="nothing", receives=floats_reply("MotorCurrents", ""),
        failure="a copy of the list given, unchanged", lock=RELEASED, notes=LEGACY_RECEIVE_NOTE),
    "Morvex3.SendPosition": dict(
        sends=floats_request("EndEffectorPosition", "position x, y, z"),
        receives="nothing (`ReceiveState` reads the reply)", failure="none reported",
        lock=RELEASED, warning="SendPosition is deprecated, use end_effector_position instead"),

    # Handle.
    "Handle.__init__": dict(
        sends="nothing", receives="nothing",
        failure="`TypeError` for `None` or a non-`SerialStream`", lock=HELD,
        notes="A subclass that defines `__init__` must call `Handle.__init__(self, stream)`. "
              "The handle keeps its stream alive."),
    "Handle.SendDeviceWakeup": dict(
        sends="%s: %s" % (hexes(handle("Wakeup")[0]), plural(handle("Wakeup")[2])),
        receives="nothing (a later `Receive` reads the %s or %s answer)" % (INFO, STATUS),
        failure="none reported", lock=RELEASED),
    "Handle.SendHandleState": dict(
        sends="%s, device_id (uint16), data_length (uint8), the first data_length bytes "
              "of user_data: %d + data_length bytes" % (hexes(handle("HandleState")[0]),
                                                        handle("HandleState")[2]),
        receives="nothing", failure="none reported", lock=RELEASED,
        notes="device_id above 65535 or a byte outside 0-255 raises `TypeError`; user_data "
              "shorter than data_length raises `ValueError`; nothing is sent then."),
    "Handle.RequestStatus": dict(
        sends="%s: %s" % (hexes(handle("StatusRequest")[0]), plural(handle("StatusRequest")[2])),
        receives="nothing (a later `Receive` reads the status message)",
        failure="none reported", lock=RELEASED),
    "Handle.OnReceiveHandleInfo": dict(
        sends="nothing", receives="nothing",
        failure="none", lock="held (overrides run with it)",
        notes="Callback: `Receive` calls a subclass's override for a " + INFO + " message, "
              "positionally. The base method does nothing."),
    "Handle.OnReceiveHandleStatusMessage": dict(
        sends="nothing", receives="nothing",
        failure="on a subclass without an override: `RuntimeError` \"Tried to call pure virtual "
                "function ...\"", lock="held (overrides run with it)",
        notes="Callback for a " + STATUS + " status message: quaternion is a new list of 4 floats, "
              "user_data a new list of user_data_length ints. Every subclass must override it."),
    "Handle.OnReceiveHandleErrorResponse": dict(
        sends="nothing", receives="nothing", failure="none", lock="held (overrides run with it)",
        notes="Callback for a " + ERROR + " error response. The base method does nothing."),
    "Handle.Receive": dict(
        sends="nothing",
        receives="one message: %s + %d bytes (tool_data_remaining, -, device_id from bytes "
                 "2-3, model, hardware and firmware version); %s + %d bytes (device_id "
                 "uint16, error_flag, hall_effect_sensor_level, quaternion 4 × float32, "
                 "user_data_length) + user_data_length bytes; %s + %d bytes (device_id "
                 "uint16, error_code)" % (INFO, handle("Info")[1], STATUS, handle("StatusMessage")[1],
                                          ERROR, handle("ErrorResponse")[1]),
        failure="`-1` for a timeout or an unknown header code (nothing more is read); a short "
                "payload returns the bytes read and calls no callback",
        lock="released; taken back only while a Python override runs",
        warning="Receive with one argument is deprecated",
        notes="Returns the payload bytes read (%d, %d + user_data_length, or %d) after calling "
              % (handle("Info")[1], handle("StatusMessage")[1], handle("ErrorResponse")[1]) +
              "the matching callback. An exception raised by an override propagates. The "
              "one-argument form ignores its argument (0-255) and warns."),
    "Handle.GetStrovaneStatus": dict(
        sends="nothing",
        receives="bytes up to %s are skipped, then the report: %d bytes SLIP-stuffed (END %s, "
                 "ESC %s, %s = %s, %s = %s) and a trailing byte, %d bytes read at once and one "
                 "more for each escape pair (after escape pairs the trailing byte is read only if it "
                 "is END and comes within 2 ms): " % (
                     hexes(handle("StatusReport")[0]), WIRE["kStatusReportDecodedSize"],
                     hexes(WIRE["END"]), hexes(WIRE["ESC"]), hexes(WIRE["ESC"], WIRE["ESC_END"]),
                     hexes(WIRE["END"]), hexes(WIRE["ESC"], WIRE["ESC_ESC"]), hexes(WIRE["ESC"]),
                     handle("StatusReport")[1]) +
                 "error_flag at 2, hall level (bits 0-4) and buttons (bits 5-7) at 3, "
                 "device_id at 4, quaternion component (int16 Q15) at 8-9, battery at 16",
        failure="`error_flag` 2 (all else 0) when no report arrives whole; `error_flag` 1 when it "
                "holds an END byte or an ESC not followed by %s or %s"
                % (hexes(WIRE["ESC_END"]), hexes(WIRE["ESC_ESC"])),
        lock="released for the reads and decoding",
        notes="Keys in order: `device_id`, `quaternion` (one float), `error_flag`, "
              "`hall_effect_sensor_level`, `buttons`, `battery_level` (3.0 + raw × 0.005). "
              "Calls no callback."),

    # Ports and the parallel device search.
    "list_ports": dict(
        sends="nothing (opens no port)", receives="nothing",
        failure="`[]` when the device directory is missing; a dangling link is skipped; USB "
                "fields are `None` where sysfs has no value. A failure to list the directory "
                "raises `RuntimeError`.",
        lock=RELEASED.replace("serial I/O", "directory and sysfs reads"),
        notes="One `PortInfo` per port (two names for one port give one record), sorted by "
              "path. `dev_root` and `sys_root` let it read another tree (tests, containers). "
              "`in_use` comes from this process's servo loops and the write locks that "
              "/proc/locks lists."),
    "find_devices": dict(
        sends="on each `ttyACM` port: %s, then to an arm that answered %s; on each `ttyUSB` and "
              "`rfcomm` port (and `ttyACM` when only handles are sought): %s"
              % (WAKEUP, ID_QUERY, WAKEUP),
        receives="from an arm %s with model byte %d, then %s + length %d + the identifier; from a "
                 "handle %s (info) or %s (status message)"
                 % (IDENTITY_RECORD, MODEL, ID_QUERY, WIRE["kExtendedValueLength"], INFO, STATUS),
        failure="a port that does not answer within `timeout` is left out (its probe ends on "
                "its own; a later search waits for it before using that port); a port that a "
                "`ServoLoop` drives is left out unprobed; `[]` when none "
                "answers. Bad arguments raise `TypeError` or `ValueError` before any byte is "
                "written; an exception from `progress` propagates.",
        lock=RELEASED + "; taken back to call `progress`, on the calling thread",
        notes="Every port is probed at once, each on a thread of its own: the call takes one "
              "`timeout` at most however many ports are silent, and milliseconds when all "
              "answer. With `identifier` only arms are probed and the call returns as soon as "
              "that arm answers. Ctrl-C interrupts the wait."),
    "status_exchange": dict(
        sends="nothing (opens no port)", receives="nothing", failure="none", lock=HELD,
        notes="For a program that asks a handle for its status itself: the request %s, answered "
              "by the status message (%s + %d bytes, then its user data) or by the framed status "
              "report (%s + %d bytes with nothing escaped, closed by %s)."
              % (hexes(handle("StatusRequest")[0]), STATUS, handle("StatusMessage")[1],
                 hexes(handle("StatusReport")[0]), WIRE["kStatusReportDecodedSize"], hexes(WIRE["END"]))),
    "wakeup_exchange": dict(
        sends="nothing (opens no port)", receives="nothing", failure="none", lock=HELD,
        notes="For a program that probes a port itself: the request %s, and per reply code the "
              "kind, the whole reply's size, the index of its model byte and that kind's model "
              "(the arm: %s, model %d; the handle: %s + %d bytes, model %d)."
              % (WAKEUP, IDENTITY_RECORD, MODEL, INFO, handle("Info")[1], WIRE["kHandleModelNumber"])),
    # ServoLoop: the native servo loop.
    "ServoLoop.__init__": dict(
        sends="nothing", receives="nothing",
        failure="`ValueError` for a setting out of range (rate 1-20000 Hz, max_force > 0, "
                "watchdog > 0 or None, record_seconds 0-600, callback_hz 0.001 up to rate_hz, "
                "reply_timeout above 0 up to 60 s, give_up_after from reply_timeout up to 60 s or "
                "None); `TypeError` for a callback that cannot be called",
        lock=HELD,
        notes="Keeps the arm alive. The recording (record_seconds × rate_hz cycles) is "
              "allocated here, once. With `remote=RemoteLink(...)` every cycle also writes the "
              "arm's state to the link's outgoing slot (docs/REMOTE.md)."),
    "ServoLoop.start": dict(
        sends="from the loop thread, every cycle: " + floats_request("EndEffectorForce", "force x, y, z"),
        receives="every cycle: " + STATE_REPLY + ", waited for without spinning",
        failure="`RuntimeError` when the loop runs, the arm's port is not open or another loop "
                "drives it. A reply later than `reply_timeout` (default 0.1 s, not the documented "
                "calls' 5 s) is ridden through: the loop writes a zero-force request at once, "
                "takes the newest reply once the device answers (the older ones dropped, counted "
                "in bytes), counts it in `stats()[\"late_replies\"]` and fades the force back in. "
                "A device failure (no reply within `give_up_after`, default 1 s or `reply_timeout` "
                "when longer; a short or wrong reply; a closed port) stops the loop: `running` turns False and `error` says why. The loop then sends "
                "zero force and reads what the device still sends: when every reply it owes has "
                "come and the port is quiet, the arm is clean again (its next call reads its own "
                "reply); otherwise its stream is marked failed (`failed` True, calls fail at "
                "once), since a late reply would pass for the next call's",
        lock=RELEASED,
        notes="The loop thread runs at SCHED_FIFO priority when the process may (`realtime`; "
              "`stats()` tells), and while it runs it keeps every CPU out of idle states that are "
              "slow to leave by holding /dev/cpu_dma_latency at 0 where the process may write it "
              "(`hold_cpu_latency`; `stats()` tells): a CPU woken from deep idle delays the reply. "
              "Both fall back quietly. Cycle n sends the force computed from cycle n-1's reply; the first sends "
              "zero. Until `stop()`, the arm's own methods raise `RuntimeError`, as do those of every "
              "arm and handle of this process over another stream on the same port and a new "
              "`SerialStream` on it; that port holds a write lock (flock) and the terminal's "
              "exclusive mode, so other processes cannot open it. Bytes that wait before a "
              "request (replies the device sent on its own, the rest of a late one) are dropped "
              "and counted in `stats()[\"resyncs\"]`, so that every cycle reads the reply to its "
              "own request. A signal that ends or stops the process (SIGTERM, SIGHUP, SIGQUIT, "
              "SIGUSR1, Ctrl-Z, ...) sends zero force first where the program has left that "
              "signal at its default or sets it back to it later, and so does a crash (SIGSEGV, "
              "SIGABRT, SIGFPE, SIGILL, SIGBUS, SIGTRAP, SIGSYS, a stack overflow included) "
              "whatever handler was there (faulthandler's, a test runner's), which then runs; "
              "SIGKILL, `os._exit` and a power cut cannot."),
    "ServoLoop.stop": dict(
        sends=zero_request("EndEffectorForce") + " (one last exchange of zero force) when the loop ran",
        receives=STATE_REPLY,
        failure="none. Returns within about `reply_timeout`, also on a silent device (the "
                "cycle waiting for its reply is cut short); a device that does not answer the "
                "closing zero leaves the arm's stream marked failed",
        lock=RELEASED,
        notes="Entering a `with` block starts the loop; leaving it (normally or by an "
              "exception, never swallowing it), collecting the loop and interpreter exit "
              "(including Ctrl-C) stop it the same way. A block left normally after the loop "
              "stopped on its own raises `ServoLoopError`."),
    "ServoLoop.set_force": dict(
        sends="nothing", receives="nothing",
        failure="`ValueError` unless exactly three finite values", lock=HELD,
        notes="Published to the loop whole, between two cycles."),
    "ServoLoop.add": dict(
        sends="nothing", receives="nothing",
        failure="`ValueError` when the loop holds 32 effects or already holds this one, or for a "
                "`RemoteCoupling` in a loop made without `remote=` or holding one already",
        lock=HELD,
        notes="An effect may be added to several loops; changing one of its properties "
              "republishes the whole parameter set of each."),
    "ServoLoop.remove": dict(sends="nothing", receives="nothing",
                             failure="`ValueError` for an effect that was not added", lock=HELD),
    "ServoLoop.feed": dict(sends="nothing", receives="nothing", failure="none", lock=HELD,
                           notes="Forces fade to zero over 0.1 s once `watchdog` seconds pass "
                                 "without a call, and back once it comes."),
    "ServoLoop.state": dict(sends="nothing", receives="nothing",
                            failure="none: `cycle` 0 and zeros before the first cycle", lock=HELD,
                            notes="Read from the loop's last published cycle, never from the "
                                  "device; the loop does not wait for it."),
    "ServoLoop.stats": dict(sends="nothing", receives="nothing", failure="none", lock=HELD,
                            notes="Latency is request written to reply read; the percentiles "
                                  "come from a fixed histogram (1 µs bins below 2 ms). An overrun is "
                                  "a cycle that ended after the next deadline; the cycles a stall of "
                                  "up to 20 ms kept back then run back to back, a longer stall moves "
                                  "the deadlines on."),
    "ServoLoop.reset_stats": dict(sends="nothing", receives="nothing", failure="none", lock=HELD,
                                  notes="A running loop clears its figures itself between two "
                                        "cycles, without waiting; `realtime` and "
                                        "`cpu_latency_held` stay. For figures of a loop that "
                                        "has settled, after its first second for example."),
    # RemoteLink: the shared-memory file between a loop and its bridge process.
    "RemoteLink.__init__": dict(
        sends="nothing", receives="nothing",
        failure="`ValueError` for a bad name, a file that cannot be made or mapped, or one that "
                "holds something other than a link",
        lock=HELD,
        notes="Opens or makes the 256-byte file; the layout is in docs/REMOTE.md."),
    "RemoteLink.outgoing": dict(sends="nothing", receives="nothing",
                                failure="`None` before the first sample, or while it is written",
                                lock=HELD, notes="Never waits: a read that races the writer "
                                                 "three times in a row gives `None`."),
    "RemoteLink.incoming": dict(sends="nothing", receives="nothing",
                                failure="`None` before the first sample, or while it is written",
                                lock=HELD),
    "RemoteLink.write_incoming": dict(
        sends="nothing", receives="nothing",
        failure="`ValueError` for sequence 0, a vector not of three finite values or a negative "
                "`energy_in`", lock=HELD,
        notes="The incoming slot has one writer: do not call it while a bridge runs on the link."),
    "RemoteLink.unlink": dict(sends="nothing", receives="nothing", failure="none", lock=HELD),
    "ServoLoop.recorder_stats": dict(
        sends="nothing", receives="nothing", failure="none", lock=HELD,
        notes="`ServoLoop(arm, record=path)` records each run to `path` with a `Recorder` of its "
              "own: `start()` creates the file (replacing one there; `OSError` when it cannot), "
              "`stop()` finishes it after the last cycle. A write failure does not stop the loop: "
              "it shows in `error` here."),
    "ServoLoop.recording": dict(
        sends="nothing", receives="nothing", failure="`ValueError` for a negative `seconds`",
        lock=RELEASED.replace("serial I/O", "copy"),
        notes="`numpy.asarray()` views each `ServoLoop.Array` without a copy; time is float64, "
              "the vectors float32. Still readable after the loop stopped. With a `HandleReader` "
              "(`handle=`), also `quaternion` (n x 4, float32, w x y z) and `buttons` (n, uint8: "
              "the buttons each cycle's clutches saw). Without numpy, each array has `len()`, "
              "indexing (a float for time, an int for buttons, a tuple for a vector; a slice "
              "gives a list), iteration over its rows, and pickles."),
    # HandleReader: the native handle reader.
    "HandleReader.__init__": dict(
        sends="nothing", receives="nothing",
        failure="`ValueError` for a setting out of range (rate_hz 1-1000, mode \"auto\", "
                "\"message\" or \"report\", reply_timeout above 0 up to 60 s, give_up_after from "
                "reply_timeout up to 60 s or None); `TypeError` for "
                "a source that is neither a `Handle` nor a `SerialStream`, or an on_button that "
                "cannot be called",
        lock=HELD,
        notes="Keeps the handle or stream alive. Given a `SerialStream`, the reader makes a "
              "`Handle` of its own on it."),
    "HandleReader.start": dict(
        sends="from the reader thread, rate_hz times a second: %s: 1 byte" % STATUS,
        receives="each time: a status message (%s + %d bytes and the user data: device_id, "
                 "error_flag, hall level, quaternion w x y z as float32, user_data_length) or a "
                 "framed status report (%s, %d SLIP-stuffed bytes, END %s), as `mode` says, "
                 "waited for without spinning"
                 % (STATUS, handle("StatusMessage")[1], STATUS, WIRE["kStatusReportDecodedSize"],
                    hexes(WIRE["END"])),
        failure="`RuntimeError` when the reader runs, the port is not open or a loop or reader "
                "drives it. An answer later than `reply_timeout` (default 0.5 s) is waited for and "
                "taken (`stats()[\"late_replies\"]`); no good answer within `give_up_after` "
                "(default 1 s, or `reply_timeout` when longer), or a port that goes away, stops "
                "the reader: `running` turns False and `error` says why",
        lock=RELEASED,
        notes="The next request goes only once the answer is in, so the link bounds the rate: "
              "1 + 22 bytes for a status message, at most 501 a second at 115200 baud; 1 + 20 "
              "(to 39 with escapes) for a report, 549 (295); a USB port or a pseudo-terminal "
              "may answer faster, up to `rate_hz`. An answer that does not fit the "
              "form (another form, an error response, bad framing, bytes beyond its end, a "
              "quaternion not of about unit length) is rejected and counted, never decoded. Until "
              "`stop()`, the handle's own methods raise `RuntimeError`, as do those of a handle "
              "over another stream on that port, and the port is locked as under a `ServoLoop`."),
    "HandleReader.stop": dict(
        sends="nothing", receives="the answer still on its way, if any (dropped)",
        failure="none. Returns at once, or once an answer on its way has come whole (its form "
                "tells its length, however slowly its bytes come; at most `reply_timeout`) and "
                "the port has fallen quiet, so that the handle's own methods start from a quiet port",
        lock=RELEASED,
        notes="Entering a `with` block starts the reader; leaving it stops it, and a block left "
              "normally after the reader stopped on its own raises `RuntimeError`."),
    "HandleReader.state": dict(sends="nothing", receives="nothing",
                               failure="none: `None` before the first reading", lock=HELD,
                               notes="The latest good answer, never read from the device here."),
    "HandleReader.events": dict(sends="nothing", receives="nothing", failure="none", lock=HELD,
                                notes="Every change of a button (from the status report; a "
                                      "status message carries none) is queued, up to 256 "
                                      "waiting; a change that finds the queue full is counted in "
                                      "`stats()[\"events_dropped\"]`. The buttons held at the "
                                      "first reading count as pressed then."),
    "HandleReader.stats": dict(sends="nothing", receives="nothing", failure="none", lock=HELD),
    "get_include": dict(
        sends="nothing", receives="nothing", failure="none", lock=HELD,
        notes="The folder is `include` inside the installed package (a wheel or an sdist "
              "install alike); [EFFECTS.md](EFFECTS.md#compiledeffect-a-force-law-of-your-own) "
              "compiles a law against it."),
    # Recorder: a loop's cycles to an MCAP file.
    "Recorder.__init__": dict(
        sends="nothing", receives="nothing",
        failure="`OSError` when the file cannot be created; `ValueError` for a `compression` other "
                "than None, \"zstd\" or \"lz4\", one of those two where the module was built "
                "without it, or a `reader` that is not the loop's; `TypeError` for a `loop` or "
                "`reader` of another type",
        lock=HELD,
        notes="Creates (or replaces) the file and writes its schemas, channels and metadata "
              "(`device`, `loop`, `recorder` and, given `metadata`, `session`); the arm's identity "
              "in `device` is what the arm object has read (its last answered wakeup), never asked "
              "of the device here. Topics and frames are described in [RECORDING.md](RECORDING.md)."),
    "Recorder.start": dict(
        sends="nothing", receives="nothing",
        failure="`ValueError` when the loop has another recorder, or this one has recorded already",
        lock=RELEASED.replace("serial I/O", "start"),
        notes="Works with the loop stopped or running; the loop's thread hands each cycle over "
              "without a lock, an allocation or a write (a full queue drops the cycle and counts "
              "it in `stats()[\"dropped\"]`)."),
    "Recorder.stop": dict(
        sends="nothing", receives="nothing",
        failure="`OSError` when writing the file failed (it then ends at its last whole chunk)",
        lock=RELEASED.replace("serial I/O", "final writes"),
        notes="Leaving a `with` block stops it. The loop runs on."),
    "Recorder.stats": dict(sends="nothing", receives="nothing", failure="none", lock=HELD),
    "read_recording": dict(
        sends="nothing", receives="nothing",
        failure="`ValueError` for a file that is not MCAP, or chunks compressed otherwise than with "
                "zstd or lz4 (or with one of those and no module installed to read it); `OSError` "
                "when it cannot be read",
        lock=HELD,
        notes="Pure Python with numpy; reads the files `Recorder` writes."),
}

CLASS_NOTES = {
    "SerialStream": "The serial port a device talks over. Keep one stream per port and use it "
                    "from one thread at a time. Properties: `port` (the path), `closed` (no open "
                    "port), `failed` (nothing more will pass: calls fail at once). It is a "
                    "context manager (`with SerialStream(path) as stream:` closes it on leaving) "
                    "and its repr names the port and the state (`open`, `failed`, `closed`).",
    "UUID": "A 16-byte device identifier in wire order.",
    "Device": "The framing base of the devices, exposed without a constructor; `Morvex3` and "
              "`Handle` do not derive from it in Python.",
    "Morvex3": "The three-axis arm. Every method is one request and one reply (the legacy "
               "`Send*` / `Receive*` pairs split them in two). Besides its stream's `port`, "
               "`closed` and `failed`, and `with` blocks (see `close`), each arm has "
               "`max_force` (`None`, or the largest force norm in N that it sends: a larger "
               "force is scaled down to it, by `end_effector_force` and `SendForce`) and "
               "`angle_offsets` (`None`, or its own joint offsets in radians, see "
               "`adjust_own_angles`). While a `ServoLoop` drives the arm, every method raises "
               "`RuntimeError` before anything is sent, over any stream on the arm's port.",
    "ServoLoop": "Properties: `running`, `error`, `effects` (read-only), `rate_hz` "
                 "(read-only), `max_force`, `watchdog` (seconds or None), `reply_timeout` and "
                 "`give_up_after` (read-only, seconds). The effects are in "
                 "the module `effects`, below. `remote` (read-only): the `RemoteLink` given "
                 "at construction, or None.",
    "RemoteLink": "Properties: `path`, `created` (this object made the file).",
    "HandleReader": "Properties: `running`, `error`, `mode` (the form found; `\"auto\"` until "
                    "then), `rate_hz`, `reply_timeout`, `give_up_after`. Give it to `ServoLoop(..., handle=reader)` "
                    "and each cycle takes its latest reading: `state()` and `recording()` then carry "
                    "`quaternion` and `buttons`, and an effect whose `button` is set acts only while "
                    "that button is held. A reading older than the reader's `reply_timeout` (a "
                    "reader that waits for a late answer) holds no button, nor does a reader that "
                    "has stopped or failed, from the loop's next cycle on. Its quaternion order and the forms are "
                    "described in [GUIDE.md](GUIDE.md#the-handle-reader). Its repr names the port, the "
                    "rate, the form and the state (`running`, `stopped`, `failed: ...`).",
    "Recorder": "Property: `running`. A context manager: entering starts it, leaving stops it. "
                "See [RECORDING.md](RECORDING.md).",
    "ButtonEvent": "Read-only attributes: `button` (bit number, 0 to 2), `pressed` (bool), `time` "
                   "(the reading's `time.monotonic()` seconds).",
    "ServoLoopError": "A subclass of `RuntimeError`, raised where the `with` block of a "
                      "`ServoLoop` ends without raising already; the loop's `error` stays as "
                      "it is.",
    "Handle": "The handle device. Replies are read by `Receive`, which calls the `OnReceive*` "
              "callbacks of a Python subclass, and by `GetStrovaneStatus`. Like the arm it "
              "has its stream's `port`, `closed` and `failed`, and `with` blocks (see `close`). "
              "While a `ServoLoop` drives its port, every call over the port raises "
              "`RuntimeError` before anything is sent.",
    "PortInfo": "Read-only attributes: `device`, `kind` (`\"wired\"` or `\"wireless\"`), "
                "`links`, and for USB ports `vid`, `pid`, `serial_number`, `manufacturer`, "
                "`product`, `interface` (`None` where absent), `in_use` (a `ServoLoop` drives "
                "the port, here or in another process).",
    "FoundDevice": "Read-only attributes: `port`, `kind` (`\"arm\"` or `\"handle\"`), `info` "
                   "(the wakeup reply as a dict), `identifier` (`uuid.UUID` of an arm, `None` "
                   "for a handle), `links`.",
    "LogRecord": "One `[err]` line handed to the handler of `set_log_handler`: `message`, "
                 "`source`, `line`, `port`, `errno` as attributes or keys (`record[\"line\"]`, "
                 "`record.keys()`); `str(record)` is the line as stderr shows it.",
}

INTRODUCTION = """\
# TrevuHardwareAPI API reference

<!-- Generated by tools/gen_api_reference.py from the module's docstrings; do not edit by
     hand. Run `.venv/bin/python tools/gen_api_reference.py` after changing the bindings. -->

Module version `{module_version}`; the library version (`get_cpp_version()`) is the `VERSION`
of `project()` in CMakeLists.txt.
{module_doc}.

## Conventions

- **Messages.** Every message starts with a one-byte header code followed by a payload whose
  size the code fixes: no length field, checksum or delimiter (the handle's status report
  alone is SLIP-framed). Integers are little-endian; `float32` is an IEEE 754 single-precision
  value, little-endian. Byte counts below include the header code.
- **Frames and units.** Positions in m, velocities in m/s, forces in N, measured joint angles
  in degrees; where the arm's frame is and what the other values are measured in:
  [FRAMES.md](FRAMES.md).
- **Timeouts.** Each wait for a reply gives up after 5 s (5-6 s in practice). When the arm
  answers with an unexpected code, or not at all, it waits once more to drain the port, so a
  silent arm costs 10-12 s per call; 15-18 s for `get_device_id` and `get_firmware_version`,
  whose reply starts with two codes, each waited for. The handle does not drain: a silent
  handle costs `Receive` and `GetStrovaneStatus` one wait, 5-6 s. A stream that has failed (the port did not open or went
  away, a transfer failed, `close()`) gives up at once instead, with the same lines.
- **Ctrl-C** ends any wait within about 0.1 s, detection included: the call returns and
  `KeyboardInterrupt` is raised; the stream stays usable (a late reply is read by the next
  call).
- **Failures never raise.** A device that does not answer, answers wrongly or sends too few
  bytes gives the failure value listed with each call, and the transport writes one `[err]`
  line to stderr ([TROUBLESHOOTING.md](TROUBLESHOOTING.md) explains each), or hands it to the
  handler of `set_log_handler`. A stream that failed once stays failed: make a new
  `SerialStream`.
- **Arguments** are checked before any byte is written: a wrong type or an integer out of
  range raises `TypeError`, a vector with fewer than three values, or with a value that is not
  finite (NaN, an infinity), `ValueError`.
- **Interpreter lock.** "Released" means other Python threads run while the call waits for the
  device; "held" means every Python thread waits until the call returns. Use one stream, and
  the devices on it, from one thread at a time.
- **Deprecated** calls issue a `DeprecationWarning` (stack level 1) on every call, before any
  I/O; the call still runs.

## At a glance

| Call | Sends | Reply | Lock |
|---|---|---|---|
"""


def parse_docstring(name, doc):
    """[(signature, description)] for each overload of a pybind11 docstring."""
    if not doc:
        return []
    lines = doc.splitlines()
    # Overloads: a "name(*args, **kwargs)" line, "Overloaded function.", then
    # one numbered signature per overload, each followed by its description.
    numbered = len(lines) > 1 and lines[1] == "Overloaded function."
    pattern = r"^\d+\. %s\(" if numbered else r"^%s\("
    starts = [i for i, line in enumerate(lines) if re.match(pattern % re.escape(name), line)]
    result = []
    for index, start in enumerate(starts):
        end = starts[index + 1] if index + 1 < len(starts) else len(lines)
        signature = re.sub(r"^\d+\. ", "", lines[start])
        signature = re.sub(r"self: TrevuHardwareAPI\.\w+", "self", signature)
        description = inspect.cleandoc("\n".join(lines[start + 1:end]))
        description = "\n".join(line.rstrip() for line in description.splitlines())
        result.append((signature, description.strip()))
    return result


def documented_callables():
    """(qualified name, short name, object): the module functions, then each class
    followed by its methods, each group in registration order."""
    functions, classes = [], []
    for name, value in vars(api).items():
        if name.startswith("__"):
            continue
        if isinstance(value, type):
            classes.append((name, name, value))
            for member, function in vars(value).items():
                # Python's own protocol methods (with, repr, ...) are in the class notes.
                if member.startswith("__") and member != "__init__":
                    continue
                if callable(function) and parse_docstring(member, function.__doc__):
                    classes.append(("%s.%s" % (name, member), member, function))
        elif callable(value):
            functions.append((name, name, value))
    return functions + classes


def header_codes(qualified):
    """The header codes of an entry's wire description, for the overview table."""
    entry = ENTRIES[qualified]
    codes = []
    for field in ("sends", "receives"):
        text = entry[field]
        reference = re.match(r"^as `(\w+)`", text)
        if reference:  # "as `device_wakeup`": the same bytes as that call
            owner = qualified.rpartition(".")[0]
            text = ENTRIES[(owner + "." if owner else "") + reference.group(1)][field]
        while re.search(r"\([^()]*\)", text):  # asides name other calls' bytes
            text = re.sub(r"\([^()]*\)", "", text)
        found = re.findall(r"`(0x[0-9A-F]{2}(?: 0x[0-9A-F]{2})?)`", text)
        codes.append(", ".join("`%s`" % code for code in dict.fromkeys(found)) or "-")
    return codes


def render():
    callables = documented_callables()
    names = {qualified for qualified, _, value in callables if not isinstance(value, type)}
    missing = sorted(names - set(ENTRIES))
    unknown = sorted(set(ENTRIES) - names)
    if missing or unknown:
        raise SystemExit("gen_api_reference: no entry for %s; entries without a callable: %s"
                         % (missing or "-", unknown or "-"))

    out = [INTRODUCTION.format(module_version=api.__version__, module_doc=api.__doc__)]
    for qualified, name, value in callables:
        if isinstance(value, type) or name == "__init__":
            continue
        sends, receives = header_codes(qualified)
        lock = "released" if ENTRIES[qualified]["lock"].startswith("released") else "held"
        out.append("| [`%s`](#%s) | %s | %s | %s |\n"
                   % (qualified, qualified.lower().replace(".", ""), sends, receives, lock))

    out.append("\n## Module functions\n")
    for qualified, name, value in callables:
        if isinstance(value, type):
            out.append("\n## class `%s`\n\n" % name)
            if value.__doc__:
                out.append("%s. " % value.__doc__.rstrip("."))
            out.append(CLASS_NOTES[name] + "\n")
            continue
        entry = ENTRIES[qualified]
        out.append("\n### `%s`\n\n```\n" % qualified)
        overloads = parse_docstring(name, value.__doc__)
        out.append("".join(signature + "\n" for signature, _ in overloads))
        out.append("```\n\n")
        descriptions = [text for _, text in overloads if text]
        if len(set(descriptions)) > 1:
            for number, text in enumerate(descriptions, 1):
                out.append("%d. %s\n" % (number, text))
            out.append("\n")
        elif descriptions:
            out.append(descriptions[0] + "\n\n")
        out.append("- **Sends:** %s\n" % entry["sends"])
        out.append("- **Receives:** %s\n" % entry["receives"])
        out.append("- **On failure:** %s\n" % entry["failure"])
        out.append("- **Interpreter lock:** %s\n" % entry["lock"])
        if "warning" in entry:
            out.append("- **Deprecated:** `DeprecationWarning` \"%s\"\n" % entry["warning"])
        if "notes" in entry:
            out.append("- %s\n" % entry["notes"])
    out.append(render_effects())
    out.append(render_shapes())
    return "".join(out)


def render_effects():
    """The effects module: each class, its constructor and its properties."""
    module = api.effects
    out = ["\n## module `effects`\n\n%s\n" % module.__doc__]
    for name, value in vars(module).items():
        if not isinstance(value, type):
            continue
        out.append("\n### `effects.%s`\n\n%s\n" % (name, value.__doc__))
        init = parse_docstring("__init__", value.__init__.__doc__)
        if init and name != "Effect":
            signature = re.sub(r"^__init__\(self[^,)]*(, )?", name + "(", init[0][0])
            out.append("\n```\n%s\n```\n" % signature.replace(" -> None", ""))
        properties = [(member, prop.__doc__) for member, prop in vars(value).items()
                      if isinstance(prop, property)]
        if properties:
            out.append("\n")
            for member, doc in properties:
                out.append("- `%s`: %s\n" % (member, doc))
    return "".join(out)


def render_shapes():
    """The pure-Python module shapes: each function, its signature and its
    docstring."""
    from TrevuHardwareAPI import shapes

    out = ["\n## module `shapes`\n\n%s\n" % inspect.cleandoc(shapes.__doc__)]
    for name in shapes.__all__:
        function = getattr(shapes, name)
        out.append("\n### `shapes.%s`\n\n```\n%s%s\n```\n\n%s\n" % (
            name, name, inspect.signature(function), inspect.cleandoc(function.__doc__)))
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when the page differs from what the module gives")
    parser.add_argument("--output", type=Path, default=OUTPUT, help="default: docs/API.md")
    args = parser.parse_args()
    text = render()
    if args.check:
        if not args.output.exists() or args.output.read_text() != text:
            print("%s is out of date: run .venv/bin/python tools/gen_api_reference.py"
                  % args.output, file=sys.stderr)
            return 1
        return 0
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(text)
    print("wrote", args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
