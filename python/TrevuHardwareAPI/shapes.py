"""Meshes made in code for effects.Mesh: a sphere, a torus, a box.

Each function returns (vertices, faces): an n x 3 numpy array of float64
vertices (m) and an m x 3 numpy array of int64 vertex indices, closed
(watertight: every edge is shared by exactly two faces, once in each
direction) and wound counter-clockwise seen from outside, which is the side
effects.Mesh makes solid. The shapes are centred on the origin, their axes
along the frame's; effects.Mesh's position, rotation and scale place them.
Needs numpy (the `mesh` extra brings it).
"""
import numpy as np

__all__ = ["icosphere", "torus", "box"]

# The regular icosahedron: 12 vertices on the unit sphere, 20 faces wound
# counter-clockwise seen from outside.
_GOLDEN = (1.0 + 5.0 ** 0.5) / 2.0
_ICOSAHEDRON_VERTICES = np.array(
    [(-1, _GOLDEN, 0), (1, _GOLDEN, 0), (-1, -_GOLDEN, 0), (1, -_GOLDEN, 0),
     (0, -1, _GOLDEN), (0, 1, _GOLDEN), (0, -1, -_GOLDEN), (0, 1, -_GOLDEN),
     (_GOLDEN, 0, -1), (_GOLDEN, 0, 1), (-_GOLDEN, 0, -1), (-_GOLDEN, 0, 1)], dtype=np.float64)
_ICOSAHEDRON_FACES = np.array(
    [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
     (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
     (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)], dtype=np.int64)

# Enough for 20 * 4**10 = 20,971,520 triangles (about 1.5 GB of arrays):
# beyond it an int64 index would still do, the memory would not.
_MOST_SUBDIVISIONS = 10


def _positive(value, name):
    value = float(value)
    if not (value > 0.0 and np.isfinite(value)):
        raise ValueError("%s must be a positive number of metres, not %r" % (name, value))
    return value


def _count(value, name, least, most):
    if isinstance(value, bool) or int(value) != value:
        raise TypeError("%s must be a whole number, not %r" % (name, value))
    value = int(value)
    if not least <= value <= most:
        raise ValueError("%s must be %d to %d, not %d" % (name, least, most, value))
    return value


def icosphere(radius, subdivisions=3):
    """A sphere of `radius` (m): the icosahedron with each triangle split in
    four `subdivisions` times (0 to 10), every new vertex pushed out onto the
    sphere. 20 * 4**subdivisions faces and 10 * 4**subdivisions + 2 vertices:
    3 gives 1,280 faces, 5 gives 20,480, 7 gives 327,680. Its faces lie
    inside the sphere, at most radius * (1 - cos(a)) below it, a the largest
    angle between a face's normal and its corners (0.23 mm at radius 5 cm and
    3 subdivisions)."""
    radius = _positive(radius, "radius")
    subdivisions = _count(subdivisions, "subdivisions", 0, _MOST_SUBDIVISIONS)
    points = _ICOSAHEDRON_VERTICES / np.linalg.norm(_ICOSAHEDRON_VERTICES, axis=1, keepdims=True)
    faces = _ICOSAHEDRON_FACES
    for _ in range(subdivisions):
        count = len(points)
        # Each edge once (as low index, high index), in the order a, b / b, c / c, a
        # of every face: the new vertex of an edge is count + its place among them.
        edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
        keys = np.minimum(edges[:, 0], edges[:, 1]) * count + np.maximum(edges[:, 0], edges[:, 1])
        unique, middle_of = np.unique(keys, return_inverse=True)
        middles = points[unique // count] + points[unique % count]
        points = np.concatenate([points, middles / np.linalg.norm(middles, axis=1, keepdims=True)])
        middle_of = count + middle_of.reshape(3, len(faces))
        a, b, c = faces[:, 0], faces[:, 1], faces[:, 2]
        ab, bc, ca = middle_of
        faces = np.concatenate([np.stack(corners, axis=1) for corners in (
            (a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca))])
    return radius * points, faces.astype(np.int64)


def torus(major_radius, minor_radius, segments=48, sides=24):
    """A ring around the z axis: a tube of `minor_radius` (m) whose centre runs
    on a circle of `major_radius` (m) in the x-y plane, minor_radius less than
    major_radius. `segments` (3 or more) quads around the ring, `sides` (3 or
    more) around the tube, two faces each: 2 * segments * sides faces and
    segments * sides vertices."""
    major_radius = _positive(major_radius, "major_radius")
    minor_radius = _positive(minor_radius, "minor_radius")
    if not minor_radius < major_radius:
        raise ValueError("minor_radius (%g) must be less than major_radius (%g): the tube would cross "
                         "itself at the axis" % (minor_radius, major_radius))
    segments = _count(segments, "segments", 3, 1 << 15)
    sides = _count(sides, "sides", 3, 1 << 15)
    around = 2.0 * np.pi * np.arange(segments) / segments   # about the z axis
    tube = 2.0 * np.pi * np.arange(sides) / sides           # about the tube's centre line
    u, v = np.meshgrid(around, tube, indexing="ij")
    ring = major_radius + minor_radius * np.cos(v)
    vertices = np.stack([ring * np.cos(u), ring * np.sin(u), minor_radius * np.sin(v)], axis=-1)
    i, j = np.meshgrid(np.arange(segments), np.arange(sides), indexing="ij")
    here = i * sides + j
    next_segment = ((i + 1) % segments) * sides + j
    next_side = i * sides + (j + 1) % sides
    diagonal = ((i + 1) % segments) * sides + (j + 1) % sides
    # Along the ring, then around the tube: counter-clockwise seen from outside.
    faces = np.concatenate([np.stack([here, next_segment, diagonal], axis=-1).reshape(-1, 3),
                            np.stack([here, diagonal, next_side], axis=-1).reshape(-1, 3)])
    return vertices.reshape(-1, 3), faces.astype(np.int64)


def box(size):
    """A box of `size` (m): one number for a cube, or (x, y, z) edge lengths.
    12 faces, two on each side, and its 8 corners."""
    sizes = np.broadcast_to(np.asarray(size, dtype=np.float64), (3,)) if np.ndim(size) == 0 else (
        np.asarray(size, dtype=np.float64))
    if sizes.shape != (3,):
        raise ValueError("size must be one number or three (x, y, z), not %r" % (size,))
    for axis, value in zip("xyz", sizes):
        _positive(value, "size " + axis)
    # Corner k has bit i of k set where it lies on the + side along axis i.
    corners = np.array([[(0.5 if (k >> i) & 1 else -0.5) * sizes[i] for i in range(3)] for k in range(8)])
    sides = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    faces = [triangle for a, b, c, d in sides for triangle in ((a, b, c), (a, c, d))]
    return corners, np.array(faces, dtype=np.int64)
