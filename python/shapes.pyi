# Type stubs for the pure-Python module TrevuHardwareAPI.shapes, installed
# beside the module's own stubs in TrevuHardwareAPI-stubs (a program that
# imports it is type-checked against them). tests/python/test_stubs.py checks
# them against the module.
"""Meshes made in code for effects.Mesh: a sphere, a torus, a box."""

from typing import Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

_Mesh = Tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]

__all__ = ["icosphere", "torus", "box"]

def icosphere(radius: float, subdivisions: int = 3) -> _Mesh:
    """A sphere of `radius` (m): the icosahedron with each triangle split in four `subdivisions` times (0 to 10), every new vertex pushed out onto the sphere."""

def torus(major_radius: float, minor_radius: float, segments: int = 48, sides: int = 24) -> _Mesh:
    """A ring around the z axis: a tube of `minor_radius` (m) whose centre runs on a circle of `major_radius` (m) in the x-y plane."""

def box(size: Union[float, Sequence[float]]) -> _Mesh:
    """A box of `size` (m): one number for a cube, or (x, y, z) edge lengths."""
