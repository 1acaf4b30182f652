# Type stubs for the compiled extension. The build installs this file twice:
# beside the module (editors and language servers read it there) and as the
# stub-only package TrevuHardwareAPI-stubs (where mypy looks), with the stubs
# of the submodule effects (python/effects.pyi) beside it.
# tests/python/test_stubs.py checks them against the built module.
"""Python Implementation of the Trevu Hardware API

List arguments accept any sequence of numbers; the first three values are sent
and a shorter sequence raises ValueError before anything is written. Device
failures never raise: each method returns the failure values named in its
docstring, and the transport writes one "[err] ..." line to stderr.
"""

import uuid
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, TypeVar, overload

from typing_extensions import Annotated, deprecated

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

# Every class of the module is created by pybind11's own metaclass.
class _pybind11_type(type): ...

__version__: str

class SerialStream(metaclass=_pybind11_type):
    """A serial port opened at 115200 baud, 8N1, raw."""

    def __init__(self, arg0: str, /) -> None:
        """Initialize the serial stream

        Opens the port at construction. A path that cannot be opened does not
        raise: the stream is created without a port and every later exchange
        over it fails (logged on stderr). Keep the stream alive while a device
        built on it is in use.
        """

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

    Writes "Library version: 0.1.8" to the process's stdout (file descriptor 1),
    not through sys.stdout.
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

    def device_wakeup_dict(self) -> Dict[str, Any]:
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
    def end_effector_force(self, force_request_vector: Sequence[float] = ..., /) -> _State:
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

    def adjust_angles(self, angles: Sequence[float] = ...) -> None:
        """Adjust the angles of the device

        Reads the joint angles (0x1A with zero torques) and stores offsets so
        that the current pose counts as `angles` (degrees) for the host
        computation of get_end_effector_position(False). Process-wide.
        """

    def joint_torques(self, joint_torque_request_vector: Sequence[float] = ..., /) -> _State:
        """Send joint torques to the device and receive the joint states

        Sends 0x1A + 3 floats, reads 0x1B + 6 floats. Returns (joint angles in
        degrees, joint velocities). Failure: two lists of zeros.
        """

    def end_effector_position(self, position_request_vector: Sequence[float] = ..., /) -> _State:
        """Send end-effector position and receive device states

        Sends 0x2C + 3 floats, reads 0x2B + 6 floats. Failure: zeros.
        """

    def joint_angles(self, joint_angle_request_vector: Sequence[float] = ..., /) -> _State:
        """Send joint angles to the device and receive the joint states

        Sends 0x1C + 3 floats, reads 0x1B + 6 floats. Failure: zeros.
        """

    # Legacy split commands: a send writes the request, a receive reads the reply.
    @deprecated("SendDeviceWakeup is deprecated, use device_wakeup instead")
    def SendDeviceWakeup(self) -> None:
        """[DEPRECATED] Send a device wakeup command"""

    def ReceiveDeviceInfo(self) -> Tuple[int, int, int, int, UUID]:
        """Receive device info and return a tuple with the following fields:

        device_id (uint16_t), device_model_num (uint8_t), hardware_version
        (uint8_t), firmware_version (uint8_t), device_id_ext (UUID).
        Failure: all zero.
        """

    @overload
    @deprecated("SendForce is deprecated, use end_effector_force instead")
    def SendForce(self, force: Sequence[float] = ...) -> None:
        """[Deprecated] Send force to the device"""

    @overload
    @deprecated("SendForce is deprecated, use end_effector_force instead")
    def SendForce(self, ForceX: float = 0, ForceY: float = 0, ForceZ: float = 0) -> None:
        """[Deprecated] Send force to the device"""

    @deprecated("ReceiveState is deprecated, use end_effector instead")
    def ReceiveState(self, position: Sequence[float] = ..., velocity: Sequence[float] = ...) -> Tuple[List[float], List[float]]:
        """[Deprecated] receive state and return position and velocity

        Returns copies of the given lists with their first three values
        replaced by the reply; on failure, the copies unchanged.
        """

    @deprecated("ReceiveJointState is deprecated, use joint_torques instead")
    def ReceiveJointState(
        self, joint_position: Sequence[float] = ..., joint_velocity: Sequence[float] = ...
    ) -> Tuple[List[float], List[float]]:
        """[Deprecated] receive joint state and return position and velocity in the joint reference frame"""

    @deprecated("SendJointTorques is deprecated, use joint_torques instead")
    def SendJointTorques(self, joint_torque: Sequence[float] = ...) -> None:
        """[Deprecated] send joint torque"""

    def SendAngle(self, angle: Sequence[float] = ...) -> None:
        """Send angles to the device"""

    def RequestCurrent(self) -> None:
        """request current"""

    def ReceiveCurrent(self, current: Sequence[float] = ...) -> List[float]:
        """receive current and return current

        Returns a copy of `current` with its first three values replaced by
        the reply; on failure, the copy unchanged.
        """

    @deprecated("SendPosition is deprecated, use end_effector_position instead")
    def SendPosition(self, position: Sequence[float] = ...) -> None:
        """[Deprecated] Send Position to the device"""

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

    def GetStrovaneStatus(self) -> Dict[str, Any]:
        """Get the most recent Strovane informations

        Keys: "device_id", "quaternion" (float), "error_flag",
        "hall_effect_sensor_level", "buttons" (int), "battery_level" (float,
        3.0 + raw * 0.005). error_flag 2: no report in time; error_flag 1: the
        framed report did not decode.
        """

_Effect = effects.Effect
_AnyEffect = TypeVar("_AnyEffect", bound=_Effect)

class ServoLoop(metaclass=_pybind11_type):
    """Drives one Morvex3 at a fixed rate from a native thread.

    Each cycle sends the sum of the added effects and set_force() as one
    end_effector_force request and reads the arm's position and velocity. Forces
    are limited to max_force (newtons, norm); a cycle whose force is not finite
    sends zero. With a watchdog (seconds), forces fade to zero when feed() has not
    been called for that long. Stopping, leaving a with block, collecting the
    loop and interpreter exit all send zero force. While the loop runs, the arm's
    own methods raise RuntimeError.
    """

    class Array(metaclass=_pybind11_type):
        """Recorded values: numpy.asarray() views them without a copy."""

        # Made by recording() only: calling it raises TypeError "No constructor defined!".
        def __init__(self, *args: Any, **kwargs: Any) -> None: ...
        def __len__(self) -> int: ...

    def __init__(
        self,
        arm: Morvex3,
        rate_hz: float = 1000.0,
        max_force: float = 10.0,
        watchdog: Optional[float] = None,
        record_seconds: float = 10.0,
        callback: Optional[Callable[[Dict[str, Any]], object]] = None,
        callback_hz: float = 100.0,
        realtime: bool = True,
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
    def __exit__(self, arg0: object, arg1: object, arg2: object, /) -> bool: ...
    def set_force(self, force: Sequence[float]) -> None:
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

    def state(self) -> Dict[str, Any]:
        """The latest cycle: time (s since start), cycle, position, velocity, force."""

    def stats(self) -> Dict[str, Any]:
        """cycles, rate_hz (achieved), overruns, latency_p50_us, latency_p99_us,
        latency_max_us, nonfinite, realtime."""

    def recording(self, seconds: Optional[float] = None) -> Dict[str, ServoLoop.Array]:
        """The cycles of the last `seconds` (all held when None): time (n), position,
        velocity and force (n x 3)."""
