# Type stubs for the submodule TrevuHardwareAPI.effects, installed beside the
# module's own stubs in TrevuHardwareAPI-stubs. tests/python/test_stubs.py
# checks them against the built module.
"""Haptic effects for ServoLoop. Units: m, m/s, N; stiffness N/m, damping N*s/m."""

from typing import Any, Iterator, List, Literal, Protocol, Sequence, SupportsFloat, Union

# A vector argument: a list or tuple, or anything with a length whose items
# convert to float, such as a numpy array.
class _FloatArray(Protocol):
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[SupportsFloat]: ...

_Floats = Union[Sequence[float], _FloatArray]

class _pybind11_type(type): ...

class Effect(metaclass=_pybind11_type):
    """Base of the effects. Changing a parameter of an added effect reaches the loop whole before its next cycle."""

    # pybind11's placeholder: calling it raises TypeError "No constructor defined!".
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

class Spring(Effect):
    """Pulls towards a point: -stiffness*(x - point) - damping*v."""

    def __init__(self, point: _Floats, stiffness: float, damping: float = 0.0) -> None: ...
    @property
    def point(self) -> List[float]:
        """The anchor (m)."""

    @point.setter
    def point(self, value: _Floats) -> None: ...
    @property
    def stiffness(self) -> float:
        """N/m."""

    @stiffness.setter
    def stiffness(self, value: float) -> None: ...
    @property
    def damping(self) -> float:
        """N*s/m."""

    @damping.setter
    def damping(self, value: float) -> None: ...

class Damper(Effect):
    """Resists motion everywhere: -damping*v."""

    def __init__(self, damping: float) -> None: ...
    @property
    def damping(self) -> float:
        """N*s/m."""

    @damping.setter
    def damping(self, value: float) -> None: ...

class Viscosity(Effect):
    """A viscous field filling a ball: -viscosity*v inside it, nothing outside."""

    def __init__(self, center: _Floats, radius: float, viscosity: float) -> None: ...
    @property
    def center(self) -> List[float]:
        """The ball's centre (m)."""

    @center.setter
    def center(self, value: _Floats) -> None: ...
    @property
    def radius(self) -> float:
        """The ball's radius (m)."""

    @radius.setter
    def radius(self, value: float) -> None: ...
    @property
    def viscosity(self) -> float:
        """N*s/m."""

    @viscosity.setter
    def viscosity(self, value: float) -> None: ...

class ConstantForce(Effect):
    """The same force in every cycle."""

    def __init__(self, force: _Floats) -> None: ...
    @property
    def force(self) -> List[float]:
        """N."""

    @force.setter
    def force(self, value: _Floats) -> None: ...

class Plane(Effect):
    """A wall: the side of `point` opposite to `normal` is solid. A one-sided spring-damper along the normal that pushes and never pulls."""

    def __init__(self, point: _Floats, normal: _Floats, stiffness: float, damping: float = 0.0) -> None: ...
    @property
    def point(self) -> List[float]:
        """A point of the surface (m)."""

    @point.setter
    def point(self, value: _Floats) -> None: ...
    @property
    def normal(self) -> List[float]:
        """Points out of the solid side; any length."""

    @normal.setter
    def normal(self, value: _Floats) -> None: ...
    @property
    def stiffness(self) -> float:
        """N/m."""

    @stiffness.setter
    def stiffness(self, value: float) -> None: ...
    @property
    def damping(self) -> float:
        """N*s/m."""

    @damping.setter
    def damping(self, value: float) -> None: ...

class Sphere(Effect):
    """A ball: solid (pushes the arm out), or with inside=True a shell that keeps the arm in. Pushes, never pulls."""

    def __init__(self, center: _Floats, radius: float, stiffness: float, damping: float = 0.0, inside: bool = False) -> None: ...
    @property
    def center(self) -> List[float]:
        """m."""

    @center.setter
    def center(self, value: _Floats) -> None: ...
    @property
    def radius(self) -> float:
        """m."""

    @radius.setter
    def radius(self, value: float) -> None: ...
    @property
    def stiffness(self) -> float:
        """N/m."""

    @stiffness.setter
    def stiffness(self, value: float) -> None: ...
    @property
    def damping(self) -> float:
        """N*s/m."""

    @damping.setter
    def damping(self, value: float) -> None: ...
    @property
    def inside(self) -> bool:
        """True: the arm is kept inside the ball."""

    @inside.setter
    def inside(self, value: bool) -> None: ...

class Box(Effect):
    """An axis-aligned box of edge lengths `size`: solid (pushes the arm out through the nearest face), or with inside=True a cage of six walls."""

    def __init__(self, center: _Floats, size: _Floats, stiffness: float, damping: float = 0.0, inside: bool = False) -> None: ...
    @property
    def center(self) -> List[float]:
        """m."""

    @center.setter
    def center(self, value: _Floats) -> None: ...
    @property
    def size(self) -> List[float]:
        """Edge lengths along x, y, z (m)."""

    @size.setter
    def size(self, value: _Floats) -> None: ...
    @property
    def stiffness(self) -> float:
        """N/m."""

    @stiffness.setter
    def stiffness(self, value: float) -> None: ...
    @property
    def damping(self) -> float:
        """N*s/m."""

    @damping.setter
    def damping(self, value: float) -> None: ...
    @property
    def inside(self) -> bool:
        """True: the arm is kept inside the box."""

    @inside.setter
    def inside(self, value: bool) -> None: ...

class RemoteCoupling(Effect):
    """Pulls the arm towards the latest state of a remote arm, which comes through the loop's RemoteLink (ServoLoop(..., remote=link)): -stiffness*(x - target) - damping*(v - target_v), target = scale*remote_position + offset, target_v = scale*remote_velocity. Only samples newer than the last applied one count; with none younger than max_age seconds the force fades to zero within 0.1 s. passivity "time_domain" (default) adds the damping that keeps the coupling passive under any network delay; "none" only observes. One per loop."""

    def __init__(
        self,
        stiffness: float,
        damping: float = 0.0,
        scale: float = 1.0,
        offset: _Floats = [0.0, 0.0, 0.0],
        max_age: float = 0.1,
        passivity: Literal["time_domain", "none"] = "time_domain",
    ) -> None: ...
    @property
    def stiffness(self) -> float:
        """N/m."""

    @stiffness.setter
    def stiffness(self, value: float) -> None: ...
    @property
    def damping(self) -> float:
        """N*s/m."""

    @damping.setter
    def damping(self, value: float) -> None: ...
    @property
    def scale(self) -> float:
        """Remote positions and velocities are multiplied by it (any finite value)."""

    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def offset(self) -> List[float]:
        """Added to the scaled remote position (m)."""

    @offset.setter
    def offset(self, value: _Floats) -> None: ...
    @property
    def max_age(self) -> float:
        """Seconds after the latest sample arrived before the force fades out."""

    @max_age.setter
    def max_age(self, value: float) -> None: ...
    @property
    def passivity(self) -> Literal["time_domain", "none"]:
        """"time_domain" or "none"."""

    @passivity.setter
    def passivity(self, value: Literal["time_domain", "none"]) -> None: ...
