# Type stubs for the submodule TrevuHardwareAPI.effects, installed beside the
# module's own stubs in TrevuHardwareAPI-stubs. tests/python/test_stubs.py
# checks them against the built module.
"""Haptic effects for ServoLoop. Units: m, m/s, N; stiffness N/m, damping N*s/m."""

from typing import Any, List, Optional, Sequence

class _pybind11_type(type): ...

class Effect(metaclass=_pybind11_type):
    """Base of the effects. Changing a parameter of an added effect reaches the loop whole before its next cycle."""

    # pybind11's placeholder: calling it raises TypeError "No constructor defined!".
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    @property
    def button(self) -> Optional[int]:
        """None: the effect always acts. k: it acts only while handle button k (bit k of the buttons of the loop's HandleReader) is held, switched between two cycles."""
    @button.setter
    def button(self, value: Optional[int]) -> None: ...

class Spring(Effect):
    """Pulls towards a point: -stiffness*(x - point) - damping*v."""

    def __init__(self, point: Sequence[float], stiffness: float, damping: float = 0.0) -> None: ...
    @property
    def point(self) -> List[float]:
        """The anchor (m)."""

    @point.setter
    def point(self, value: Sequence[float]) -> None: ...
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

    def __init__(self, center: Sequence[float], radius: float, viscosity: float) -> None: ...
    @property
    def center(self) -> List[float]:
        """The ball's centre (m)."""

    @center.setter
    def center(self, value: Sequence[float]) -> None: ...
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

    def __init__(self, force: Sequence[float]) -> None: ...
    @property
    def force(self) -> List[float]:
        """N."""

    @force.setter
    def force(self, value: Sequence[float]) -> None: ...

class Plane(Effect):
    """A wall: the side of `point` opposite to `normal` is solid. A one-sided spring-damper along the normal that pushes and never pulls."""

    def __init__(self, point: Sequence[float], normal: Sequence[float], stiffness: float, damping: float = 0.0) -> None: ...
    @property
    def point(self) -> List[float]:
        """A point of the surface (m)."""

    @point.setter
    def point(self, value: Sequence[float]) -> None: ...
    @property
    def normal(self) -> List[float]:
        """Points out of the solid side; any length."""

    @normal.setter
    def normal(self, value: Sequence[float]) -> None: ...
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

    def __init__(self, center: Sequence[float], radius: float, stiffness: float, damping: float = 0.0, inside: bool = False) -> None: ...
    @property
    def center(self) -> List[float]:
        """m."""

    @center.setter
    def center(self, value: Sequence[float]) -> None: ...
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

    def __init__(self, center: Sequence[float], size: Sequence[float], stiffness: float, damping: float = 0.0, inside: bool = False) -> None: ...
    @property
    def center(self) -> List[float]:
        """m."""

    @center.setter
    def center(self, value: Sequence[float]) -> None: ...
    @property
    def size(self) -> List[float]:
        """Edge lengths along x, y, z (m)."""

    @size.setter
    def size(self, value: Sequence[float]) -> None: ...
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
