# Type stubs for the submodule TrevuHardwareAPI.effects, installed beside the
# module's own stubs in TrevuHardwareAPI-stubs. tests/python/test_stubs.py
# checks them against the built module.
"""Haptic effects for ServoLoop. Units: m, m/s, N; stiffness N/m, damping N*s/m."""

from typing import Any, Iterator, List, Literal, Optional, Protocol, Sequence, SupportsFloat, Union

# A vector argument: a list or tuple, or anything with a length whose items
# convert to float, such as a numpy array.
class _FloatArray(Protocol):
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[SupportsFloat]: ...

_Floats = Union[Sequence[float], _FloatArray]

# A table argument: n x 3 numbers, as a numpy array or a sequence of sequences.
_Table = Union[Sequence[Sequence[float]], Any]

from TrevuHardwareAPI import ServoLoop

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

class Friction(Effect):
    """Coulomb and viscous friction with a stick spring: the arm drags an anchor w on a spring of `stiffness` that slides once stretched past coulomb/stiffness; -stiffness*(x - w) - viscous*v. Sticks at rest without chatter."""

    def __init__(self, coulomb: float, viscous: float = 0.0, stiffness: float = 2000.0) -> None: ...
    @property
    def coulomb(self) -> float:
        """The sliding friction force (N)."""

    @coulomb.setter
    def coulomb(self, value: float) -> None: ...
    @property
    def viscous(self) -> float:
        """N*s/m."""

    @viscous.setter
    def viscous(self, value: float) -> None: ...
    @property
    def stiffness(self) -> float:
        """Of the stick spring (N/m)."""

    @stiffness.setter
    def stiffness(self, value: float) -> None: ...

class Inertia(Effect):
    """A virtual mass: -mass*a, the acceleration a from the measured velocity through a first-order low-pass filter at cutoff_hz."""

    def __init__(self, mass: float, cutoff_hz: float = 30.0) -> None: ...
    @property
    def mass(self) -> float:
        """kg."""

    @mass.setter
    def mass(self, value: float) -> None: ...
    @property
    def cutoff_hz(self) -> float:
        """Cut-off of the acceleration's low-pass filter (Hz)."""

    @cutoff_hz.setter
    def cutoff_hz(self, value: float) -> None: ...

class Detents(Effect):
    """Snaps to points: towards the nearest point within `radius`, -(stiffness*d + damping*v)*(1 - (|d|/radius)**2)**2 with d = x - point; nothing farther out."""

    def __init__(self, points: Sequence[Sequence[float]], radius: float, stiffness: float, damping: float = 0.0) -> None: ...
    @property
    def points(self) -> List[List[float]]:
        """The points (m), at most 8."""

    @points.setter
    def points(self, value: Sequence[Sequence[float]]) -> None: ...
    @property
    def radius(self) -> float:
        """The capture radius (m)."""

    @radius.setter
    def radius(self, value: float) -> None: ...
    @property
    def stiffness(self) -> float:
        """N/m."""

    @stiffness.setter
    def stiffness(self, value: float) -> None: ...
    @property
    def damping(self) -> float:
        """N*s/m, inside the capture radius."""

    @damping.setter
    def damping(self, value: float) -> None: ...

class CompiledEffect(Effect):
    """A force law of your own, compiled, called by the loop's thread every cycle.

    law is the address of a C function
        void law(const double* input, const double* parameters, double* force)
    (the header Trevu/HardwareAPI/Servo/ForceLaw.h): a ctypes function of a
    shared library, a numba cfunc (its address is taken), a cffi function
    pointer, or the address as an int. input holds 16 doubles: time (s since
    start), position x, y, z (m), velocity x, y, z (m/s), the handle's
    orientation quaternion (4), its buttons (a bit set), has_handle (1 or 0: 0
    and the handle's fields 0 when no handle is read), the loop's period (s),
    then zeros. parameters holds 16 doubles: the parameters set here, the rest
    0, published whole between two cycles. force (3 doubles, N) starts at zero.
    The force is limited and checked as every effect's. The law runs without the
    interpreter lock and must never take it: a ctypes callback made from a Python
    function is refused with TypeError. It must return quickly, allocate nothing
    and take no lock. The law object given is kept (keeping its library loaded).
    """

    def __init__(self, law: object, parameters: Sequence[float] = []) -> None: ...
    @property
    def parameters(self) -> List[float]:
        """Up to 16 values handed to the law; set them all at once."""

    @parameters.setter
    def parameters(self, value: Sequence[float]) -> None: ...
    @property
    def law(self) -> object:
        """The law as it was given."""

    @property
    def address(self) -> int:
        """The law's machine address."""

class Coupling(Effect):
    """Couples the arm to the arm of another ServoLoop in this process.

    A spring-damper towards the other arm, mapped into this arm's workspace:
    target = scale*x_other + offset; force = -stiffness*(x - target)
    - damping*(v - scale*v_other). The other arm's position and velocity are read
    by this loop's thread in every cycle, without locks, from the other loop's
    latest cycle (at most one of its cycles old). No force before the other loop's
    first cycle, nor once it has stopped. The effect keeps the other loop alive.
    """

    def __init__(self, source: ServoLoop, stiffness: float, damping: float = 0.0, scale: float = 1.0, offset: Sequence[float] = [0.0, 0.0, 0.0]) -> None: ...
    @property
    def source(self) -> ServoLoop:
        """The ServoLoop whose arm this one follows."""

    @property
    def stiffness(self) -> float:
        """N/m."""

    @stiffness.setter
    def stiffness(self, value: float) -> None: ...
    @property
    def damping(self) -> float:
        """N*s/m, on the difference of the velocities."""

    @damping.setter
    def damping(self, value: float) -> None: ...
    @property
    def scale(self) -> float:
        """From the other arm's workspace to this one's."""

    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def offset(self) -> List[float]:
        """Added to the other arm's scaled position (m)."""

    @offset.setter
    def offset(self, value: Sequence[float]) -> None: ...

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


class Mesh(Effect):
    """A triangle mesh touched through a proxy: a point that follows the arm in free space, stops on the surface where the arm goes in and slides along it towards the arm, held by up to three faces at once (a face, an edge, an inside corner); its path is checked against the mesh every cycle, so it never falls through, not even through a thin wall crossed within one cycle. In contact: stiffness*(proxy - x) - damping*v, the damping never turning the push into a pull. radius > 0: the proxy is a ball of that radius (a finger): felt once the arm is within the radius of the surface. friction mu > 0: the proxy sticks while the force's tangential part is within mu times its normal part. vertices (n x 3, m) and faces (m x 3 vertex indices) as numpy arrays or sequences; a face's outside is where its vertices turn counter-clockwise, and only the outside is solid (an open mesh is a shell with a solid outside). Placed by x = position + scale*R(rotation)*v, rotation a quaternion (w, x, y, z). shading=True: force shading from vertex normals (a faceted sphere feels round): while one face holds the proxy, the force's part along that face's normal turns to the corners' angle-weighted vertex normals interpolated at the contact, its size kept; the proxy, its path and the force's tangential part stay the same, and at an edge or inside corner (or a ball on a triangle's edge) the force is not shaded. Vertices shared by index are smoothed over: give a crease's two sides vertices of their own to keep it sharp. ValueError for an index out of range, a vertex that is not finite, no triangles, or only degenerate ones."""

    def __init__(
        self,
        vertices: _Table,
        faces: _Table,
        stiffness: float,
        damping: float = 0.0,
        friction: float = 0.0,
        radius: float = 0.0,
        position: _Floats = [0.0, 0.0, 0.0],
        rotation: _Floats = [1.0, 0.0, 0.0, 0.0],
        scale: float = 1.0,
        shading: bool = False,
    ) -> None: ...
    def set_geometry(self, vertices: _Table, faces: _Table) -> None:
        """Replace the mesh: the new one is checked and its tree built here (the loop keeps touching the old one meanwhile), then it reaches the loop whole between two cycles; the proxy carries on from where it was."""

    @property
    def stiffness(self) -> float:
        """N/m."""

    @stiffness.setter
    def stiffness(self, value: float) -> None: ...
    @property
    def damping(self) -> float:
        """N*s/m, in contact."""

    @damping.setter
    def damping(self, value: float) -> None: ...
    @property
    def friction(self) -> float:
        """mu of the friction cone (0: none): the proxy sticks while the tangential force is within mu times the normal force."""

    @friction.setter
    def friction(self, value: float) -> None: ...
    @property
    def radius(self) -> float:
        """The proxy's radius (m): 0, a point; more, a ball whose centre stays that far out of the surface, felt once the arm is within the radius of it, with rounded edges and corners."""

    @radius.setter
    def radius(self, value: float) -> None: ...
    @property
    def position(self) -> List[float]:
        """Where the mesh's origin is (m)."""

    @position.setter
    def position(self, value: _Floats) -> None: ...
    @property
    def rotation(self) -> List[float]:
        """The mesh's orientation, a quaternion (w, x, y, z) of any length but zero."""

    @rotation.setter
    def rotation(self, value: _Floats) -> None: ...
    @property
    def scale(self) -> float:
        """The mesh's vertices are multiplied by it."""

    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def shading(self) -> bool:
        """Force shading from the vertex normals (the force's direction only; the proxy stays on the faces)."""

    @shading.setter
    def shading(self, value: bool) -> None: ...
    @property
    def vertex_count(self) -> int:
        """The number of vertices."""

    @property
    def face_count(self) -> int:
        """The number of faces, degenerate ones included."""

    @property
    def degenerate(self) -> int:
        """The number of degenerate faces (zero area): they are never touched."""

    @property
    def vertices(self) -> Any:  # a numpy array, n x 3 float64
        """The vertices as given (m, before position, rotation and scale): an n x 3 float64 array, read-only; set_geometry makes a new one."""

    @property
    def faces(self) -> Any:  # a numpy array, m x 3 int64
        """The faces as given (vertex indices, degenerate ones included): an m x 3 int64 array, read-only; set_geometry makes a new one."""
