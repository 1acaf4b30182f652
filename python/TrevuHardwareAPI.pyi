# Type stubs for the compiled extension, which the package TrevuHardwareAPI
# re-exports. The build installs this file twice: as the package's
# __init__.pyi (editors and language servers read it there) and as the
# stub-only package TrevuHardwareAPI-stubs (where mypy looks), with the stubs
# of the submodules effects (python/effects.pyi) and shapes (python/shapes.pyi)
# beside it.
# tests/python/test_stubs.py checks them against the built module.
"""Python Implementation of the Trevu Hardware API

List arguments accept any sequence of numbers; the first three values are sent
and a shorter sequence raises ValueError before anything is written. Device
failures never raise: each method returns the failure values named in its
docstring, and the transport writes one "[err] ..." line to stderr.
"""

import os
import uuid
from types import TracebackType
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Literal, Optional, Protocol,
                    Sequence, SupportsFloat, Tuple, Type, TypedDict, TypeVar, Union, overload)

from typing_extensions import Annotated, NotRequired, Self, deprecated

from . import effects as effects

# pybind11 renders fixed-size results as Annotated[List[float], FixedSize(n)];
# the same marker, as text, keeps the size visible in editors.
_Vector3 = Annotated[List[float], "FixedSize(3)"]
_Vector4 = Annotated[List[float], "FixedSize(4)"]
# (position, velocity) or (joint angles in degrees, joint velocities).
_State = Tuple[_Vector3, _Vector3]
# (device_id, device_model_number, hardware_version, firmware_version,
#  device_id_ext as 16 ints 0-255 in wire order).
_DeviceInfoTuple = Tuple[int, int, int, int, Annotated[List[int], "FixedSize(16)"]]

# What a vector argument may be besides a list or tuple: anything with a length
# whose items convert to float, such as a numpy array.
class _FloatArray(Protocol):
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[SupportsFloat]: ...

_Floats = Union[Sequence[float], _FloatArray]

class _DeviceInfoDict(TypedDict):
    device_id: int
    device_model_number: int
    hardware_version: int
    firmware_version: int
    device_id_ext: uuid.UUID

# The wakeup exchange of wakeup_exchange(): each reply by its code.
class _WakeupReplyDict(TypedDict):
    kind: Literal["arm", "handle"]
    size: int
    model_at: int
    model: int

class _WakeupExchangeDict(TypedDict):
    request: int
    replies: Dict[int, _WakeupReplyDict]

# The handle's status exchange of status_exchange().
class _StatusExchangeDict(TypedDict):
    request: int
    message_code: int
    message_size: int
    report_code: int
    report_size: int
    report_end: int

# A handle's wakeup reply as find_devices() reports it: all but the id are None
# when the handle answered with its status message.
class _HandleInfoDict(TypedDict):
    device_id: int
    device_model_number: Optional[int]
    hardware_version: Optional[int]
    firmware_version: Optional[int]

# ServoLoop.state() and what its callback receives.
class _CycleStateDict(TypedDict):
    time: float
    cycle: int
    position: _Vector3
    velocity: _Vector3
    force: _Vector3
    # With a HandleReader (ServoLoop(..., handle=reader)) only.
    quaternion: NotRequired[_Vector4]
    buttons: NotRequired[Optional[int]]
    # With an effects.Mesh acting: the first mesh's proxy (m).
    proxy: NotRequired[_Vector3]

class _LoopStatsDict(TypedDict):
    cycles: int
    rate_hz: float
    overruns: int
    latency_p50_us: float
    latency_p99_us: float
    latency_max_us: float
    nonfinite: int
    resyncs: int
    late_replies: int
    longest_wait: float  # s
    realtime: bool
    cpu_latency_held: bool
    started: Optional[float]
    # Only in the stats of a loop made with remote=.
    remote_samples: NotRequired[int]
    remote_rejected: NotRequired[int]
    remote_age: NotRequired[Optional[float]]
    remote_gain: NotRequired[float]
    passivity_energy: NotRequired[float]
    passivity_dissipated: NotRequired[float]
    passivity_input: NotRequired[float]

# A slot of a RemoteLink: RemoteLink.outgoing() and incoming().
class _RemoteSampleDict(TypedDict):
    sequence: int
    time: float
    position: _Vector3
    velocity: _Vector3
    receive_time: float
    energy_in: float

class _StrovaneStatusDict(TypedDict):
    device_id: int
    quaternion: float
    error_flag: int
    hall_effect_sensor_level: int
    buttons: int
    battery_level: float

# Every class of the module is created by pybind11's own metaclass.
class _pybind11_type(type): ...

__version__: str

class SerialStream(metaclass=_pybind11_type):
    """A serial port opened at 115200 baud, 8N1, raw."""

    def __init__(self, arg0: str, /) -> None:
        """Initialize the serial stream

        Opens the port at construction. A path that cannot be opened does not
        raise: the stream is created without a port and every later exchange
        over it fails (logged on stderr). A device built on the stream keeps it
        alive: the port stays open while any such device exists, unless close()
        is called.
        """

    # Additions: closing, with-blocks and the stream's state.
    @property
    def port(self) -> Optional[str]:
        """The path given at construction, or None."""

    @property
    def closed(self) -> bool:
        """True when the stream has no open port: after close(), or when the port could not be opened."""

    @property
    def failed(self) -> bool:
        """True once the stream has failed (a port that did not open or went away, a failed transfer, close()): every call over it then returns its failure values at once."""

    def close(self) -> None:
        """Close the port. Calls over the stream then fail at once, as on a failed stream; closing again does nothing."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def __repr__(self) -> str: ...

class UUID(metaclass=_pybind11_type):
    """16-byte device identifier in wire order (identity equality only)."""

    def __init__(self) -> None: ...
    def bytes(self) -> Annotated[List[int], "FixedSize(16)"]:
        """The 16 bytes as ints 0-255, in wire order (a new list each call)."""

class Device(metaclass=_pybind11_type):
    """Framing base of the devices; Morvex3 and Handle do not derive from it."""

    # pybind11's placeholder: calling it raises TypeError "No constructor defined!".
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

def get_cpp_version() -> str:
    """Get the version of the CPP library"""

def print_cpp_version() -> None:
    """Print the version of the CPP library

    Writes "Library version: " and the version get_cpp_version() returns to
    the process's stdout (file descriptor 1), not through sys.stdout.
    """

def detect_morvex3s() -> List[str]:
    """detect available morvex3 devices

    Probes each ttyACM port (3 s limit per port); holds the interpreter lock.
    """

def detect_handles() -> List[str]:
    """detect available handles

    Probes every ttyACM, ttyUSB and rfcomm port (5 s limit per port).
    """

def detect_wired_handles() -> List[str]:
    """detect available wired handles

    Probes each ttyUSB port (5 s limit per port).
    """

def detect_wireless_handles() -> List[str]:
    """detect available wireless handles

    Probes each rfcomm port (5 s limit per port).
    """

class Morvex3(metaclass=_pybind11_type):
    """Morvex3 Device Class"""

    def __init__(self, arg0: SerialStream, /) -> None: ...

    # Identity.
    def device_wakeup(self) -> _DeviceInfoTuple:
        """Wakeup the device and return the device info as a tuple.

        Sends 0x0A, reads 0x0B + 21 bytes. Failure: (0, 0, 0, 0, [0] * 16).
        """

    def device_wakeup_dict(self) -> _DeviceInfoDict:
        """Wakeup the device and return the device info as a dict.

        Keys: "device_id", "device_model_number", "hardware_version",
        "firmware_version" (int) and "device_id_ext" (uuid.UUID).
        Failure: all zero.
        """

    def get_firmware_version(self) -> uuid.UUID:
        """Receive the firmware version of the device.

        Sends 0x0D 0xD2. Failure: UUID('00000000-0000-0000-0000-000000000000').
        """

    def get_device_id(self) -> uuid.UUID:
        """Receive the UUID of the device.

        Sends 0x0D 0xD1. Failure: UUID('00000000-0000-0000-0000-000000000000').
        """

    # Diagnostics.
    def get_motor_currents(self) -> _Vector3:
        """Receive the motor currents of the device.

        Sends 0xAB, reads 0xAB + 3 floats. Failure: [0.0, 0.0, 0.0].
        """

    def get_device_orientation(self) -> _Vector4:
        """Receive the orientation of the base of the device.

        Sends 0x0C, reads 0x0C + 4 floats. Failure: [0.0, 0.0, 0.0, 0.0].
        """

    def get_power_status(self) -> bool:
        """Receive the power status of the device.

        Sends 0xAC, reads 0xAC + 1 byte (non-zero is True). Failure: False.
        """

    def get_temperature(self) -> float:
        """Receive the temperature of the device.

        Sends 0xAA, reads 0xAA + 1 float. Failure: 0.0.
        """

    # Control exchanges. The first parameter's name holds spaces at run time
    # ("force request vector", ...), so it is positional-only here.
    def end_effector_force(self, force_request_vector: _Floats = ..., /) -> _State:
        """Send forces to the device and receive device states

        Sends 0x2A + 3 floats, reads 0x2B + 6 floats. Returns (position,
        velocity). Failure: two lists of zeros.
        """

    def get_end_effector_position(self, onboard: bool = True) -> _State:
        """Get the end-effector position and velocity

        onboard=True: the end_effector_force exchange with zero force.
        onboard=False: computed on the host from the joint angles (0x1A with
        zero torques), calibrated by adjust_angles; the velocity is zeros.
        """

    def adjust_angles(self, angles: _Floats = ...) -> None:
        """Adjust the angles of the device

        Reads the joint angles (0x1A with zero torques) and stores offsets so
        that the current pose counts as `angles` (degrees) for the host
        computation of get_end_effector_position(False). Process-wide.
        """

    def joint_torques(self, joint_torque_request_vector: _Floats = ..., /) -> _State:
        """Send joint torques to the device and receive the joint states

        Sends 0x1A + 3 floats, reads 0x1B + 6 floats. Returns (joint angles in
        degrees, joint velocities). Failure: two lists of zeros.
        """

    def end_effector_position(self, position_request_vector: _Floats = ..., /) -> _State:
        """Send end-effector position and receive device states

        Sends 0x2C + 3 floats, reads 0x2B + 6 floats. Failure: zeros.
        """

    def joint_angles(self, joint_angle_request_vector: _Floats = ..., /) -> _State:
        """Send joint angles to the device and receive the joint states

        Sends 0x1C + 3 floats, reads 0x1B + 6 floats. Failure: zeros.
        """

    # Legacy split commands: a send writes the request, a receive reads the reply.
    @deprecated("SendDeviceWakeup is deprecated, use device_wakeup instead")
    def SendDeviceWakeup(self) -> None:
        """[DEPRECATED] Send a device wakeup command"""

    def ReceiveDeviceInfo(self) -> Tuple[int, int, int, int, UUID]:
        """Receive device info and return a tuple with the following fields:

        device_id (uint16_t)

        device_model_num (uint8_t)

        hardware_version (uint8_t)

        firmware_version (uint8_t)

        device_id_ext (UUID)

        Failure: all zero.
        """

    @overload
    @deprecated("SendForce is deprecated, use end_effector_force instead")
    def SendForce(self, force: _Floats = ...) -> None:
        """[Deprecated] Send force to the device"""

    @overload
    @deprecated("SendForce is deprecated, use end_effector_force instead")
    def SendForce(self, ForceX: float = 0, ForceY: float = 0, ForceZ: float = 0) -> None:
        """[Deprecated] Send force to the device"""

    @deprecated("ReceiveState is deprecated, use end_effector instead")
    def ReceiveState(self, position: _Floats = ..., velocity: _Floats = ...) -> Tuple[List[float], List[float]]:
        """[Deprecated] receive state and return position and velocity

        Returns copies of the given lists with their first three values
        replaced by the reply; on failure, the copies unchanged.
        """

    @deprecated("ReceiveJointState is deprecated, use joint_torques instead")
    def ReceiveJointState(
        self, joint_position: _Floats = ..., joint_velocity: _Floats = ...
    ) -> Tuple[List[float], List[float]]:
        """[Deprecated] receive joint state and return position and velocity in the joint reference frame"""

    @deprecated("SendJointTorques is deprecated, use joint_torques instead")
    def SendJointTorques(self, joint_torque: _Floats = ...) -> None:
        """[Deprecated] send joint torque"""

    def SendAngle(self, angle: _Floats = ...) -> None:
        """Send angles to the device"""

    def RequestCurrent(self) -> None:
        """request current"""

    def ReceiveCurrent(self, current: _Floats = ...) -> List[float]:
        """receive current and return current

        Returns a copy of `current` with its first three values replaced by
        the reply; on failure, the copy unchanged.
        """

    @deprecated("SendPosition is deprecated, use end_effector_position instead")
    def SendPosition(self, position: _Floats = ...) -> None:
        """[Deprecated] Send Position to the device"""

    # Additions: the device's stream, closing and with-blocks.
    @property
    def port(self) -> Optional[str]:
        """The path of the device's stream, or None."""

    @property
    def closed(self) -> bool:
        """True once the device's stream has no open port."""

    @property
    def failed(self) -> bool:
        """True once the device's stream has failed: every call then returns its failure values at once."""

    def close(self) -> None:
        """Let go of the device: closes its stream unless another object still holds it.

        The arm first sends a zero force (0x2A with twelve zero bytes, reading its
        reply) when its stream still works.
        """

    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def __repr__(self) -> str: ...

    # Additions: per-arm settings.
    @property
    def max_force(self) -> Optional[float]:
        """Largest force norm (N) this arm sends, or None (the default) for no limit. A larger force is scaled down to it, keeping its direction."""

    @max_force.setter
    def max_force(self, limit: Optional[float]) -> None: ...
    @property
    def angle_offsets(self) -> Optional[_Vector3]:
        """This arm's own joint offsets (radians) for get_end_effector_position(False), or None (the default) when it uses the process-wide ones of adjust_angles."""

    @angle_offsets.setter
    def angle_offsets(self, offsets: Optional[_Floats]) -> None: ...
    def adjust_own_angles(self, angles: _Floats = ...) -> None:
        """As adjust_angles, but for this arm alone: sets its angle_offsets so that its current pose reads as `angles` (degrees). Other arms and adjust_angles are not affected."""

class Handle(metaclass=_pybind11_type):
    """The strovane handle class

    Subclass it and override the OnReceive* callbacks to receive messages from
    Receive(). A subclass must override OnReceiveHandleStatusMessage (Receive
    raises RuntimeError on a status message otherwise) and, if it defines
    __init__, call Handle.__init__(self, stream).
    """

    def __init__(self, stream: SerialStream) -> None: ...
    def SendDeviceWakeup(self) -> None:
        """Sends 0x0A; the reply is read by a later Receive()."""

    def SendHandleState(
        self, device_id: int = 0, data_length: int = 0, user_data: Optional[Sequence[int]] = None
    ) -> None:
        """send handle state

        Sends 0xDB, device_id (0-65535, little-endian), data_length (0-255) and
        the first data_length bytes of user_data (ints 0-255).
        """

    def RequestStatus(self) -> None:
        """request handle status

        Sends 0xDA; the reply is read by a later Receive().
        """

    # Callbacks: Receive() calls the override with positional arguments; the
    # base methods do nothing (OnReceiveHandleStatusMessage raises RuntimeError
    # when a subclass has not overridden it).
    def OnReceiveHandleInfo(
        self,
        tool_data_remaining: int,
        device_id: int,
        device_model_number: int,
        hardware_version: int,
        firmware_version: int,
    ) -> None:
        """OnReceiveHandleInfo"""

    def OnReceiveHandleStatusMessage(
        self,
        device_id: int,
        quaternion: Annotated[List[float], "FixedSize(4)"],
        error_flag: int,
        hall_effect_sensor_level: int,
        user_data_length: int,
        user_data: List[int],
    ) -> None:
        """OnReceiveHandleStatusMessage"""

    def OnReceiveHandleErrorResponse(self, device_id: int, error_code: int) -> None:
        """OnReceiveHandleErrorResponse"""

    @overload
    def Receive(self) -> int:
        """Receive data from the handle

        Reads one message (0xD0 info, 0xDA status, 0xDF error) and calls its
        callback. Returns the payload bytes read, or -1 for a timeout or an
        unknown header code.
        """

    @overload
    @deprecated("Receive with one argument is deprecated")
    def Receive(self, obsolete: int) -> int:
        """[DEPRECATED] Receive current and return current"""

    def GetStrovaneStatus(self) -> _StrovaneStatusDict:
        """Get the most recent Strovane informations

        Keys: "device_id", "quaternion" (float), "error_flag",
        "hall_effect_sensor_level", "buttons" (int), "battery_level" (float,
        3.0 + raw * 0.005). error_flag 2: no report in time; error_flag 1: the
        framed report did not decode.
        """

    # Additions: the device's stream, closing and with-blocks.
    @property
    def port(self) -> Optional[str]:
        """The path of the device's stream, or None."""

    @property
    def closed(self) -> bool:
        """True once the device's stream has no open port."""

    @property
    def failed(self) -> bool:
        """True once the device's stream has failed: every call then returns its failure values at once."""

    def close(self) -> None:
        """Let go of the device: closes its stream unless another object still holds it."""

    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def __repr__(self) -> str: ...

class LogRecord(metaclass=_pybind11_type):
    """One "[err]" line of the library, as handed to set_log_handler's handler. The fields read as attributes or as keys."""

    # pybind11's placeholder: records come only from the library.
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    @property
    def message(self) -> str:
        """The message's own text."""

    @property
    def source(self) -> str:
        """The source tag, such as "Library/src/Device"."""

    @property
    def line(self) -> int:
        """The source line number the message carries."""

    @property
    def port(self) -> Optional[str]:
        """The path of the stream that failed, or None."""

    @property
    def errno(self) -> int:
        """errno as the failing system call left it."""

    def __getitem__(self, key: str) -> Any:
        """record["message"] is record.message; KeyError for other keys."""

    def keys(self) -> List[str]:
        """["message", "source", "line", "port", "errno"]"""

    def __str__(self) -> str:
        """The whole line as stderr shows it, without its newline."""

    def __repr__(self) -> str: ...

def set_log_handler(handler: Optional[Callable[[LogRecord], object]], keep_stderr: bool = False) -> None:
    """Send the library's "[err]" lines to handler(record) instead of stderr; keep_stderr also writes them to stderr as before. None restores the default.

    Lines of calls made on this thread reach the handler before the call
    returns; lines of discovery's probe threads soon after, on the main
    thread. An exception in the handler is reported as unraisable.
    One line forwards them to logging:
    set_log_handler(lambda record: logger.warning("%s", record))
    """

# --- Ports and the parallel device search ------------------------------------

class PortInfo(metaclass=_pybind11_type):
    """A candidate serial port, as list_ports() describes it."""

    # Made by list_ports() only: calling the class raises TypeError "No constructor defined!".
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

    @property
    def device(self) -> str:
        """The port's path, all links resolved."""
    @property
    def kind(self) -> str:
        """"wired" (ttyACM, ttyUSB) or "wireless" (rfcomm)."""
    @property
    def links(self) -> List[str]:
        """Symbolic links to the port (candidate names, serial/by-id, serial/by-path)."""
    @property
    def vid(self) -> Optional[int]:
        """USB vendor id, or None."""
    @property
    def pid(self) -> Optional[int]:
        """USB product id, or None."""
    @property
    def serial_number(self) -> Optional[str]:
        """USB serial number, or None."""
    @property
    def manufacturer(self) -> Optional[str]:
        """USB manufacturer text, or None."""
    @property
    def product(self) -> Optional[str]:
        """USB product text, or None."""
    @property
    def interface(self) -> Optional[str]:
        """USB interface text, or None."""
    @property
    def in_use(self) -> bool:
        """True when a ServoLoop of this process drives the port, or another process holds a write lock (flock) on it, as a ServoLoop there does. Found without opening the port."""
    def __repr__(self) -> str: ...

class FoundDevice(metaclass=_pybind11_type):
    """A device that answered find_devices()."""

    # Made by find_devices() only: calling the class raises TypeError "No constructor defined!".
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

    @property
    def port(self) -> str:
        """The port's path; open it with SerialStream."""
    @property
    def kind(self) -> str:
        """"arm" or "handle"."""
    @property
    def info(self) -> Union[_DeviceInfoDict, _HandleInfoDict]:
        """The wakeup reply as a dict (for an arm, as device_wakeup_dict()).

        For a handle: "device_id", "device_model_number", "hardware_version",
        "firmware_version"; all but the id are None when the handle answered
        with its status message.
        """
    @property
    def identifier(self) -> Optional[uuid.UUID]:
        """The arm's get_device_id() as a uuid.UUID; None for a handle."""
    @property
    def links(self) -> List[str]:
        """Symbolic links to the port, as PortInfo.links."""
    def __repr__(self) -> str: ...

def list_ports(dev_root: str = "/dev", sys_root: str = "/sys") -> List[PortInfo]:
    """List the candidate serial ports (ttyACM, ttyUSB, rfcomm), with their stable links and, for USB ports, vendor, product and serial number. Opens no port.

    One record per port, sorted by path; a dangling link is skipped. USB
    fields come from sysfs and are None where the port has none.
    """

def find_devices(
    kinds: Iterable[str] = ("arm", "handle"),
    timeout: float = 3.0,
    identifier: Union[uuid.UUID, str, None] = None,
    progress: Optional[Callable[[str, Optional[FoundDevice], int, int], object]] = None,
    dev_root: str = "/dev",
    sys_root: str = "/sys",
) -> List[FoundDevice]:
    """Probe every candidate port at once and return the devices that answered within timeout seconds. With identifier, return only the arm with that identifier, as soon as it answers. progress(port, device, settled, total) is called as each port is settled; device is None where nothing answered.

    A ttyACM port is asked for an arm when arms are sought, else for a handle;
    ttyUSB and rfcomm ports are asked for a handle. The wait takes one timeout
    at most however many ports are silent, and releases the interpreter lock.
    Results are sorted by port.
    """

def wakeup_exchange() -> _WakeupExchangeDict:
    """The wakeup exchange as each device answers it, from the library's message tables: {"request": the wakeup request's code (both devices), "replies": {reply code: {"kind": "arm" or "handle", "size": the whole reply in bytes, its code included, "model_at": the index of its model byte in the reply, "model": the model number of that kind}}}. Opens no port."""

def status_exchange() -> _StatusExchangeDict:
    """The handle's status exchange, from the library's message table: {"request": the status request's code, "message_code", "message_size": the status message's code and its size before the user data, its code included, "report_code", "report_size": the framed status report's code and its size with nothing escaped, its code and closing END included, "report_end": the END that closes the report}. Opens no port."""

class RemoteLink(metaclass=_pybind11_type):
    """A shared-memory link between a ServoLoop and a bridge process.

    RemoteLink(name) opens the file /dev/shm/trevu-remote-<name> (a name starting
    with "/" is a path used as it is), making it when it does not exist yet, so
    that the loop and the bridge (trevu bridge --link name) may start in either
    order. The file must be this user's own regular file, which group and others
    may not write (PermissionError otherwise), and one RemoteLink at a time may
    have it open, in this process or another one (RuntimeError otherwise, until
    the first is collected). A ServoLoop made with remote=link writes its arm's
    state to the outgoing slot every cycle; the bridge writes the remote arm's
    latest state to the incoming slot, which a RemoteCoupling effect of the loop
    reads. Neither side waits for the other. Leaving a with block removes the
    file's name when this object made it (loops and bridges that have it open
    keep their mapping).
    The layout is in docs/REMOTE.md.
    """

    def __init__(self, name: str) -> None: ...
    @property
    def path(self) -> str:
        """The link's file."""
    @property
    def created(self) -> bool:
        """True when this object made the file (the other side had not yet)."""
    def unlink(self) -> None:
        """Remove the file's name; mappings of it (a loop's, a bridge's) stay valid."""
    def __enter__(self) -> Self: ...
    def __exit__(self, arg0: object, arg1: object, arg2: object, /) -> Literal[False]: ...
    def outgoing(self) -> Optional[_RemoteSampleDict]:
        """The loop's latest state as the bridge sees it: sequence, time, position, velocity, receive_time, energy_in; None before the first (or while it is being written)."""
    def incoming(self) -> Optional[_RemoteSampleDict]:
        """The remote state the bridge wrote last, as outgoing(); None before the first."""
    def write_incoming(
        self,
        sequence: int,
        position: _Floats,
        velocity: _Floats,
        time: Optional[float] = None,
        receive_time: Optional[float] = None,
        energy_in: float = 0.0,
    ) -> None:
        """Write a remote state to the incoming slot, as a bridge does (times on time.monotonic()'s clock, both now by default)."""
    def __repr__(self) -> str: ...

class _HandleStateDict(TypedDict):
    time: float  # s, time.monotonic()
    quaternion: List[float]  # w, x, y, z
    buttons: Optional[int]  # bit k: button k held; None from a status message
    hall_effect_sensor_level: int
    battery_level: Optional[float]  # V; None from a status message
    error_flag: int
    device_id: int
    age: float  # s since time

class _HandleReaderStatsDict(TypedDict):
    requests: int
    readings: int
    rejected: int
    stray: int
    events: int
    events_dropped: int
    late_replies: int
    rate_hz: float
    realtime: bool

class ButtonEvent(metaclass=_pybind11_type):
    """One change of a handle button."""

    # Made by HandleReader only: calling the class raises TypeError "No constructor defined!".
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    @property
    def button(self) -> int:
        """The button's bit number, 0 to 2."""
    @property
    def pressed(self) -> bool:
        """True: pressed; False: released."""
    @property
    def time(self) -> float:
        """When the reading that showed it came in (time.monotonic() seconds)."""
    def __repr__(self) -> str: ...

class HandleReader(metaclass=_pybind11_type):
    """Reads one Handle's status from a native thread, whole.

    Asks the handle for its status rate_hz times a second (at most 1000; the
    link allows about 500 status messages or 550 status reports a second at
    115200 baud) and decodes each answer whole: all four quaternion components,
    and with the framed status report its buttons and battery level. mode says
    which answer the handle sends: "message" (the status message that Receive
    reads), "report" (the framed status report that GetStrovaneStatus reads) or
    "auto" (found out from the first answers); an answer that does not fit is
    rejected and counted, not decoded. An answer later than reply_timeout
    (seconds) is waited for and taken (stats()["late_replies"]; the reading's
    age grows meanwhile). Without a good answer for give_up_after seconds (by
    default 1, or reply_timeout when longer), or when the handle goes away, the
    reader stops with an error. While
    it runs, the handle's own methods raise RuntimeError. on_button(event) is
    called, on a Python thread of the reader's, for every button change. Times
    are time.monotonic() seconds.
    """

    def __init__(
        self,
        stream_or_handle: Union[Handle, SerialStream],
        rate_hz: float = 1000.0,
        mode: str = "auto",  # "auto", "message" or "report"
        reply_timeout: float = 0.5,
        on_button: Optional[Callable[[ButtonEvent], object]] = None,
        give_up_after: Optional[float] = None,
    ) -> None: ...
    def start(self) -> None:
        """Start the reader thread. RuntimeError if it runs, or a loop or reader drives the handle."""

    def stop(self) -> None:
        """Stop the reader; harmless when stopped."""

    @property
    def running(self) -> bool:
        """True while the reader thread runs."""

    @property
    def error(self) -> Optional[str]:
        """None, or why the reader stopped on its own (silence, a port gone, on_button)."""

    def __enter__(self) -> HandleReader: ...
    # Never swallows the block's exception: it returns False, or raises RuntimeError.
    def __exit__(self, arg0: object, arg1: object, arg2: object, /) -> Literal[False]: ...
    def state(self) -> Optional[_HandleStateDict]:
        """The latest reading, or None before the first: time (s, time.monotonic()), quaternion
        (w, x, y, z), buttons (bit k: button k held), hall_effect_sensor_level, battery_level
        (V), error_flag, device_id, age (s since time). buttons and battery_level are None
        when the handle sends status messages."""

    def events(self) -> List[ButtonEvent]:
        """The button changes not taken yet, oldest first (ButtonEvent: button, pressed, time).
        With on_button, each change goes to one of the two."""

    def stats(self) -> _HandleReaderStatsDict:
        """requests, readings (good answers), rejected (answers not of the handle's form),
        stray (requests before which unasked-for bytes were dropped), events (button
        changes queued), events_dropped (changes that found the queue full), late_replies
        (answers later than reply_timeout, taken all the same), rate_hz
        (readings a second), realtime (the reader's thread runs at real-time priority,
        below a servo loop's)."""

    @property
    def mode(self) -> Literal["auto", "message", "report"]:
        """"message" or "report": the handle's form; "auto" until found out."""

    @property
    def rate_hz(self) -> float:
        """The set rate (Hz)."""

    @property
    def reply_timeout(self) -> float:
        """Seconds without a good answer before the reader stops with an error, or, with a
        longer give_up_after, before an answer counts as late."""

    @property
    def give_up_after(self) -> float:
        """Seconds without a good answer after which the reader stops with an error; a late
        answer within them is waited for and taken."""
    def __repr__(self) -> str: ...

_Effect = effects.Effect
_AnyEffect = TypeVar("_AnyEffect", bound=_Effect)

class ServoLoop(metaclass=_pybind11_type):
    """Drives one Morvex3 at a fixed rate from a native thread.

    Each cycle sends the sum of the added effects and set_force() as one
    end_effector_force request and reads the arm's position and velocity. Forces
    are limited to max_force (newtons, norm); a cycle whose force is not finite
    sends zero. With a watchdog (seconds), forces fade to zero when feed() has not
    been called for that long. Stopping, leaving a with block, collecting the
    loop and interpreter exit all send zero force, and so does a signal that ends
    or stops the process (SIGTERM, SIGHUP, Ctrl-Z, ...) where the program has no
    handler of its own. A reply later than reply_timeout (seconds) is a hiccup:
    the loop sends zero force at once, waits on, takes the newest reply and fades
    the force back in (stats()["late_replies"]). A device silent for
    give_up_after seconds (by default 1, or reply_timeout when longer) stops the
    loop with an error. While the loop runs, the arm's own
    methods raise RuntimeError. A callback still running when the loop stops
    is waited for at most 0.5 s, after the zero force, and is not called again.
    A with block whose loop stopped on its own (a device failure, a callback that
    raised) ends by raising ServoLoopError, unless it is raising already.
    """

    class Array(metaclass=_pybind11_type):
        """Recorded values: numpy.asarray() views them without a copy."""

        # Made by recording() only: calling it raises TypeError "No constructor defined!".
        def __init__(self, *args: Any, **kwargs: Any) -> None: ...
        def __len__(self) -> int: ...
        @overload
        def __getitem__(self, index: int) -> Any:
            """Row `index` (negative from the end): a float (time), an int (buttons) or a tuple (a vector); a slice gives a list of rows."""
        @overload
        def __getitem__(self, index: slice) -> List[Any]: ...
        def __iter__(self) -> Iterator[Any]:
            """The rows in order, as indexing gives them."""
        def __getstate__(self) -> Tuple[int, int, bool, bytes]: ...
        def __setstate__(self, state: Tuple[int, int, bool, bytes]) -> None: ...

    def __init__(
        self,
        arm: Morvex3,
        rate_hz: float = 1000.0,
        max_force: float = 10.0,
        watchdog: Optional[float] = None,
        record_seconds: float = 10.0,
        callback: Optional[Callable[[_CycleStateDict], object]] = None,
        callback_hz: float = 100.0,
        realtime: bool = True,
        hold_cpu_latency: bool = True,
        reply_timeout: float = 0.1,
        remote: Optional[RemoteLink] = None,
        handle: Optional[HandleReader] = None,
        give_up_after: Optional[float] = None,
        # Each run recorded to this MCAP file (see Recorder): made at start(), finished by stop().
        record: Optional[Union[str, "os.PathLike[str]"]] = None,
    ) -> None: ...
    def start(self) -> None:
        """Start the loop thread. RuntimeError if it runs, or another loop drives the arm."""

    def stop(self) -> None:
        """Send zero force and stop the loop; harmless when stopped."""

    @property
    def running(self) -> bool:
        """True while the loop thread runs."""

    @property
    def error(self) -> Optional[str]:
        """None, or why the loop stopped on its own (device failure, callback)."""

    def __enter__(self) -> ServoLoop: ...
    # Never swallows the block's exception: it returns False, or raises ServoLoopError.
    def __exit__(self, arg0: object, arg1: object, arg2: object, /) -> Literal[False]: ...
    def set_force(self, force: _Floats) -> None:
        """Set the force added to the effects every cycle."""

    def add(self, effect: _AnyEffect) -> _AnyEffect:
        """Add an effect (at most 32) and return it."""

    def remove(self, effect: _Effect) -> None:
        """Remove an added effect."""

    @property
    def effects(self) -> List[_Effect]:
        """The added effects, in order."""

    def feed(self) -> None:
        """Tell the watchdog that the program is alive."""

    @property
    def max_force(self) -> float:
        """The largest force norm sent (N); larger forces are scaled down."""

    @max_force.setter
    def max_force(self, value: float) -> None: ...
    @property
    def watchdog(self) -> Optional[float]:
        """Seconds without feed() before forces fade to zero; None: no watchdog."""

    @watchdog.setter
    def watchdog(self, value: Optional[float]) -> None: ...
    @property
    def rate_hz(self) -> float:
        """The set rate (Hz)."""

    @property
    def remote(self) -> Optional[RemoteLink]:
        """The RemoteLink the loop publishes its arm's state to every cycle, or None."""

    @property
    def reply_timeout(self) -> float:
        """Seconds a cycle waits for its reply before the loop stops with an error, or, with a
        longer give_up_after, before it sends zero force and waits on."""

    @property
    def give_up_after(self) -> float:
        """Seconds of silence after which the loop stops with an error; a reply later than
        reply_timeout but within them is ridden through."""

    def state(self) -> _CycleStateDict:
        """The latest cycle: time (s since start), cycle, position, velocity, force (the
        force computed from that position); with a HandleReader also quaternion (w, x, y, z)
        and buttons (those the effects' clutches saw; None from a status message); with an
        effects.Mesh acting also proxy (the first mesh's proxy, m)."""

    def stats(self) -> _LoopStatsDict:
        """cycles, rate_hz (achieved), overruns, latency_p50_us, latency_p99_us,
        latency_max_us, nonfinite, realtime, cpu_latency_held, resyncs (cycles that dropped
        bytes nobody had asked for), late_replies (replies later than reply_timeout ridden
        through), longest_wait (s, the longest of their waits; 0.0 without), started (when the cycles began, s on the clock of
        time.monotonic(), None before; state()'s and recording()'s times count from it); a loop with a remote link adds remote_samples (applied),
        remote_rejected (no newer than one applied), remote_age (s since the latest
        arrived, None before), remote_gain (the fade, 0..1), passivity_energy (J, the
        observer's), passivity_dissipated (J), passivity_input (J)."""

    def reset_stats(self) -> None:
        """Start stats() afresh from the next cycle (cycles, rate_hz, overruns, latencies,
        nonfinite); the loop runs on."""

    def recorder_stats(self) -> Optional[_RecorderStatsDict]:
        """With record=path: the latest run's recording, as Recorder.stats() gives it (running, cycles,
        messages, dropped, chunks, bytes, error); None before the first start or without record."""

    def recording(self, seconds: Optional[float] = None) -> Dict[str, ServoLoop.Array]:
        """The cycles of the last `seconds` (all held when None): a dict of arrays time (n),
        position, velocity and force (n x 3); with a HandleReader also quaternion (n x 4)
        and buttons (n). Also proxy (n x 3): the first effects.Mesh's proxy (m), NaN in cycles
        where no Mesh acted."""

    def __repr__(self) -> str: ...

class ServoLoopError(RuntimeError):
    """A ServoLoop stopped on its own (a device failure, a callback that raised) during its with
    block. The message is the loop's error; a callback's exception is its __cause__."""

def get_include() -> str:
    """The folder that holds the C header of a compiled force law, Trevu/HardwareAPI/Servo/ForceLaw.h: give it to the C compiler (cc -I FOLDER) to build a law for effects.CompiledEffect against the installed package."""

class _RecorderStatsDict(TypedDict):
    running: bool
    cycles: int
    messages: int
    dropped: int
    chunks: int
    bytes: int
    error: Optional[str]

class Recorder(metaclass=_pybind11_type):
    """Records a ServoLoop to an MCAP file (profile "ros2", CDR messages) that robotics viewers
    open: /arm/pose, /arm/twist, /arm/wrench every cycle, /handle/orientation and /handle/buttons
    with a handle reader, /loop/stats once a second. Fed by the loop through a lock-free queue and
    written by a thread of its own; a file cut short stays readable up to its last whole chunk. With an
    effects.Mesh acting, also /mesh/proxy (the first mesh's proxy) in each cycle one acted in."""

    def __init__(
        self,
        path: Union[str, "os.PathLike[str]"],
        loop: ServoLoop,
        reader: Optional[HandleReader] = None,
        compression: Optional[str] = None,  # None, "zstd" or "lz4" (where built in; else ValueError)
        metadata: Optional[Dict[str, str]] = None,
    ) -> None: ...
    def start(self) -> None:
        """Start recording the loop's cycles (from its next one); a recorder records once."""

    def stop(self) -> None:
        """Write what is queued, finish the file (summary and index) and stop; harmless when stopped.
        OSError when writing the file failed."""

    def stats(self) -> _RecorderStatsDict:
        """The recording so far: running, cycles, messages, dropped (cycles that found the queue full),
        chunks, bytes, error (None, or why writing failed)."""

    @property
    def running(self) -> bool:
        """True while recording."""

    def __enter__(self) -> Recorder: ...
    # Never swallows the block's exception.
    def __exit__(self, arg0: object, arg1: object, arg2: object, /) -> Literal[False]: ...

class _RecordingDict(TypedDict):
    time: Any  # numpy arrays: time (n), position, velocity, force (n x 3)
    log_time: Any
    position: Any
    velocity: Any
    force: Any
    quaternion: NotRequired[Any]  # with a handle: (n x 4), w, x, y, z
    buttons: NotRequired[Any]  # with a handle: (n)
    proxy: NotRequired[Any]  # with a /mesh/proxy topic: (n x 3), NaN in cycles without a proxy
    metadata: Dict[str, Dict[str, str]]

def read_recording(path: Union[str, "os.PathLike[str]"]) -> _RecordingDict:
    """Read a file written by Recorder into numpy arrays, as ServoLoop.recording()
    gives them: "time" (s since the loop's start), "position", "velocity",
    "force" (three columns each), with a handle "quaternion" (w, x, y, z) and
    "buttons"; with a /mesh/proxy topic (a Mesh acted while it recorded)
    "proxy" (three columns, NaN in cycles without one); and "log_time" (ns
    since the epoch) and "metadata" (the file's metadata records, by name). A
    file cut short reads up to its last whole chunk."""
