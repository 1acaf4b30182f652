"""TrevuHardwareAPI.shapes: every shape closed, wound outwards, of the counts
its docstring gives, and taken by effects.Mesh as it is."""
import math

import numpy as np
import pytest

from TrevuHardwareAPI import effects, shapes


def edges_of(faces):
    """The directed edges (a, b) of every face."""
    return np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])


def normals_of(vertices, faces):
    a, b, c = (vertices[faces[:, k]] for k in range(3))
    return np.cross(b - a, c - a)


# (shape, its expected counts (vertices, faces), its volume, and the point of
# the shape's inside nearest to a face's centre, which the face's normal
# must point away from).
def sphere_centre(centres):
    return np.zeros_like(centres)


def tube_centre(major):
    def nearest(centres):
        around = np.arctan2(centres[:, 1], centres[:, 0])
        return np.stack([major * np.cos(around), major * np.sin(around), np.zeros(len(centres))], axis=1)
    return nearest


SHAPES = [
    pytest.param(lambda: shapes.icosphere(0.1, 0), (12, 20), None, sphere_centre, id="icosahedron"),
    pytest.param(lambda: shapes.icosphere(0.1, 3), (642, 1280), 4 / 3 * math.pi * 0.1 ** 3, sphere_centre,
                 id="icosphere-3"),
    pytest.param(lambda: shapes.icosphere(0.05, 5), (10242, 20480), 4 / 3 * math.pi * 0.05 ** 3, sphere_centre,
                 id="icosphere-5"),
    pytest.param(lambda: shapes.torus(0.1, 0.03), (48 * 24, 2 * 48 * 24), 2 * math.pi ** 2 * 0.1 * 0.03 ** 2,
                 tube_centre(0.1), id="torus"),
    pytest.param(lambda: shapes.torus(0.05, 0.049, segments=3, sides=3), (9, 18), None, tube_centre(0.05),
                 id="torus-coarsest"),
    pytest.param(lambda: shapes.box((0.1, 0.2, 0.08)), (8, 12), 0.1 * 0.2 * 0.08, sphere_centre, id="box"),
    pytest.param(lambda: shapes.box(0.05), (8, 12), 0.05 ** 3, sphere_centre, id="cube"),
]


@pytest.mark.parametrize("make, counts, volume, inside", SHAPES)
def test_a_shape_is_closed_wound_outwards_and_of_its_counts(make, counts, volume, inside):
    vertices, faces = make()
    assert (vertices.shape, faces.shape) == ((counts[0], 3), (counts[1], 3))
    assert vertices.dtype == np.float64 and faces.dtype == np.int64
    assert faces.min() == 0 and faces.max() == len(vertices) - 1  # every vertex used
    # Watertight and consistently wound: each directed edge once, and its
    # reverse once (the neighbouring face runs along it the other way).
    edges = edges_of(faces)
    directed = {tuple(edge) for edge in edges.tolist()}
    assert len(directed) == len(edges)
    assert all((b, a) in directed for a, b in directed)
    # Outwards: every face's normal points away from the inside nearest it,
    # and no face is degenerate.
    normals = normals_of(vertices, faces)
    centres = vertices[faces].mean(axis=1)
    assert np.all(np.linalg.norm(normals, axis=1) > 0)
    assert np.all(np.einsum("ij,ij->i", normals, centres - inside(centres)) > 0)
    # The divergence theorem: the enclosed volume, positive for outward faces,
    # the smooth shape's within the faceting.
    enclosed = np.einsum("ij,ij->i", vertices[faces[:, 0]], normals).sum() / 6
    assert enclosed > 0
    if volume is not None:
        assert enclosed == pytest.approx(volume, rel=0.02)


def test_the_icosphere_has_its_vertices_on_the_sphere_and_splits_evenly():
    vertices, faces = shapes.icosphere(0.25, 4)
    assert np.linalg.norm(vertices, axis=1) == pytest.approx(np.full(len(vertices), 0.25), rel=1e-12)
    # Twelve corners of the icosahedron meet five faces, every other vertex six.
    valence = np.bincount(faces.ravel(), minlength=len(vertices))
    assert sorted(set(valence.tolist())) == [5, 6] and (valence == 5).sum() == 12
    # The faceting bound its docstring gives: a face's centre at most
    # radius * (1 - cos a) inside the sphere.
    normals = normals_of(vertices, faces)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    cosines = np.einsum("ij,ikj->ik", normals, vertices[faces] / 0.25).min()
    depth = 0.25 - np.linalg.norm(vertices[faces].mean(axis=1), axis=1)
    assert depth.max() <= 0.25 * (1 - cosines) + 1e-15


def test_effects_mesh_takes_each_shape_whole():
    for vertices, faces in (shapes.icosphere(0.05, 2), shapes.torus(0.05, 0.01), shapes.box(0.1)):
        mesh = effects.Mesh(vertices, faces, 500.0)
        assert (mesh.vertex_count, mesh.face_count, mesh.degenerate) == (len(vertices), len(faces), 0)
        # The mesh as given comes back, for a viewer to draw.
        assert np.array_equal(mesh.vertices, vertices) and np.array_equal(mesh.faces, faces)


def test_set_geometry_changes_what_the_mesh_gives_back_and_a_refusal_does_not():
    mesh = effects.Mesh(*shapes.box(0.1), 500.0)
    vertices, faces = shapes.torus(0.05, 0.01, segments=8, sides=4)
    mesh.set_geometry(vertices, faces)
    assert np.array_equal(mesh.vertices, vertices) and np.array_equal(mesh.faces, faces)
    given = mesh.faces
    assert mesh.faces is given  # the same array until the geometry changes: a viewer compares
    with pytest.raises(ValueError):
        mesh.set_geometry(vertices, faces + len(vertices))
    assert mesh.faces is given
    with pytest.raises(ValueError, match="read-only"):
        mesh.vertices[0] = 1.0
    mesh.set_geometry(vertices, faces)
    assert mesh.faces is not given and np.array_equal(mesh.faces, given)


@pytest.mark.parametrize("make, error, message", [
    (lambda: shapes.icosphere(0.0), ValueError, "radius must be a positive number"),
    (lambda: shapes.icosphere(float("nan")), ValueError, "radius must be a positive number"),
    (lambda: shapes.icosphere(0.1, -1), ValueError, "subdivisions must be 0 to 10"),
    (lambda: shapes.icosphere(0.1, 11), ValueError, "subdivisions must be 0 to 10"),
    (lambda: shapes.icosphere(0.1, 2.5), TypeError, "subdivisions must be a whole number"),
    (lambda: shapes.torus(0.05, 0.05), ValueError, "minor_radius .* must be less than major_radius"),
    (lambda: shapes.torus(0.05, 0.01, segments=2), ValueError, "segments must be 3 to"),
    (lambda: shapes.torus(0.05, 0.01, sides=True), TypeError, "sides must be a whole number"),
    (lambda: shapes.box((0.1, 0.1)), ValueError, r"size must be one number or three"),
    (lambda: shapes.box((0.1, -0.1, 0.1)), ValueError, "size y must be a positive number"),
    (lambda: shapes.box(float("inf")), ValueError, "size x must be a positive number"),
])
def test_a_shape_that_cannot_be_made_is_refused(make, error, message):
    with pytest.raises(error, match=message):
        make()
