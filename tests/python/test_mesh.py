"""effects.Mesh against an arm played on a pseudo-terminal: the proxy in the
loop's state, the force against the analytic Sphere and Box, changes while the
loop runs, a new geometry swapped in whole, refusals, and the loop's envelope.
"""
import math

import numpy as np
import pytest

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects, shapes
from helpers import PATIENT, wait_until


FLOOR = ([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]], [[0, 1, 2], [0, 2, 3]])


def touch(loop, player, outside, inside):
    """Starts the loop with the arm at `outside`, then moves it to `inside`;
    returns the state once a cycle has seen it there."""
    player.position = outside
    loop.start()
    assert wait_until(lambda: loop.state()["cycle"] >= 2)
    player.position = inside
    assert wait_until(lambda: loop.state()["position"] == pytest.approx(list(inside), abs=1e-6))
    cycle = loop.state()["cycle"]
    assert wait_until(lambda: loop.state()["cycle"] >= cycle + 2)
    return loop.state()


def test_the_state_shows_the_proxy_on_the_surface_and_the_force_pushes_out(loop, player):
    vertices, faces = shapes.box(0.1)
    mesh = loop.add(effects.Mesh(vertices, faces, 1000.0))
    state = touch(loop, player, (0.01, 0.02, 0.08), (0.01, 0.02, 0.045))
    assert state["proxy"] == pytest.approx([0.01, 0.02, 0.05], abs=1e-6)
    assert state["force"] == pytest.approx([0, 0, 5.0], abs=1e-4)
    loop.remove(mesh)
    assert wait_until(lambda: "proxy" not in loop.state())


# Entered from outside and pushed in: the sphere's force k (R - |x|) along the
# radius, within the faceting error of a 1280-triangle icosphere (the bound of
# docs/EFFECTS.md: about 2 mm times k at this tessellation).
@pytest.mark.parametrize("direction", [(0, 0, 1), (1, 0, 0), (0.3, -0.5, 0.8)])
def test_an_icosphere_feels_like_the_sphere(loop, player, direction):
    radius, stiffness = 0.1, 500.0
    vertices, faces = shapes.icosphere(radius, 3)
    loop.add(effects.Mesh(vertices, faces, stiffness))
    unit = np.array(direction) / np.linalg.norm(direction)
    # In by small steps, as an arm moves, so that the proxy follows the surface.
    player.position = tuple(unit * (radius + 0.01))
    loop.start()
    for r in np.linspace(radius + 0.01, radius - 0.006, 9):
        player.position = tuple(unit * r)
        assert wait_until(lambda: loop.state()["position"] == pytest.approx(list(unit * r), abs=1e-6))
        cycle = loop.state()["cycle"]
        assert wait_until(lambda: loop.state()["cycle"] >= cycle + 2)
    force = np.array(loop.state()["force"])
    expected = stiffness * 0.006 * unit
    theta = max(math.acos(min(1.0, np.dot(np.cross(vertices[b] - vertices[a], vertices[c] - vertices[a])
                                          / np.linalg.norm(np.cross(vertices[b] - vertices[a],
                                                                    vertices[c] - vertices[a])),
                                          vertices[k] / radius)))
                for a, b, c in faces for k in (a, b, c))
    bound = stiffness * (2 * radius * (1 - math.cos(theta)) + 0.006 * math.tan(theta)) + 1e-4
    assert np.linalg.norm(force - expected) <= bound


def angle(a, b):
    return math.acos(min(1.0, np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b))))


# An icosahedron split once (80 faces) near one of its vertices: unshaded, the
# force is along the face's normal, up to 18 degrees off the radius; shaded,
# along the direction of the proxy's contact point, which differs from the
# arm's by at most asin(d sin(theta) / |x|) at depth d (docs/EFFECTS.md).
def test_shading_rounds_a_coarse_sphere_while_the_loop_runs(loop, player):
    radius, stiffness, depth = 0.1, 500.0, 0.006
    vertices, faces = shapes.icosphere(radius, 1)
    mesh = loop.add(effects.Mesh(vertices, faces, stiffness))
    assert mesh.shading is False
    unit = np.array([0.02, 1.0, 1.6]) / np.linalg.norm([0.02, 1.0, 1.6])
    player.position = tuple(unit * (radius + 0.01))
    loop.start()
    for r in np.linspace(radius + 0.01, radius - depth, 9):
        player.position = tuple(unit * r)
        assert wait_until(lambda: loop.state()["position"] == pytest.approx(list(unit * r), abs=1e-6))
        cycle = loop.state()["cycle"]
        assert wait_until(lambda: loop.state()["cycle"] >= cycle + 2)
    flat = np.array(loop.state()["force"])
    assert angle(flat, unit) > 0.1  # the facet is felt
    mesh.shading = True
    assert wait_until(lambda: angle(loop.state()["force"], unit) < 0.05)
    theta = max(angle(np.cross(vertices[b] - vertices[a], vertices[c] - vertices[a]), vertices[k])
                for a, b, c in faces for k in (a, b, c))
    shaded = np.array(loop.state()["force"])
    assert angle(shaded, unit) <= math.asin(depth * math.sin(theta) / (radius - depth)) + 1e-4
    assert np.linalg.norm(shaded) == pytest.approx(np.linalg.norm(flat), abs=1e-4)  # its size kept
    assert "shading=True" in repr(mesh)
    assert effects.Mesh(*FLOOR, 1000.0, shading=True).shading is True


@pytest.mark.parametrize("outside, inside, expected", [
    ((0.0, 0.0, 0.09), (0.0, 0.0, 0.035), (0, 0, 4.0)),
    ((0.09, 0.01, 0.0), (0.047, 0.01, 0.0), (2.4, 0, 0)),
    ((0.01, -0.09, -0.01), (0.01, -0.0475, -0.01), (0, -2.0, 0)),
])
def test_a_cube_mesh_feels_like_the_box(loop, player, outside, inside, expected):
    vertices, faces = shapes.box((0.1, 0.1, 0.08))
    loop.add(effects.Mesh(vertices.tolist(), faces.tolist(), 800.0))  # plain sequences work too
    state = touch(loop, player, outside, inside)
    # The Box's force: 800 N/m times the depth below the nearest face, out through it.
    assert state["force"] == pytest.approx(list(expected), abs=1e-4)


def test_parameters_and_placement_change_while_the_loop_runs(loop, player):
    floor = loop.add(effects.Mesh(*FLOOR, 1000.0))
    touch(loop, player, (0.0, 0.0, 0.01), (0.0, 0.0, -0.002))
    assert wait_until(lambda: loop.state()["force"] == pytest.approx([0, 0, 2.0], abs=1e-4))
    floor.stiffness = 2000.0
    assert wait_until(lambda: loop.state()["force"] == pytest.approx([0, 0, 4.0], abs=1e-4))
    floor.position = [0.01, 0.0, 0.001]  # the floor rises under the arm: the proxy rises with it
    assert wait_until(lambda: loop.state()["force"] == pytest.approx([0, 0, 6.0], abs=1e-4))
    assert loop.state()["proxy"] == pytest.approx([0, 0, 0.001], abs=1e-6)
    floor.scale = 0.001  # 2 mm wide around x = 0.01 now: the arm is no longer under it
    assert wait_until(lambda: loop.state()["force"] == pytest.approx([0, 0, 0], abs=1e-6))
    assert (floor.stiffness, floor.position, floor.scale) == (2000.0, [0.01, 0.0, 0.001], 0.001)


def test_a_new_geometry_is_swapped_in_whole_while_the_loop_runs(loop, player):
    mesh = loop.add(effects.Mesh(*FLOOR, 1000.0))
    touch(loop, player, (0.0, 0.0, 0.01), (0.0, 0.0, -0.002))
    assert wait_until(lambda: loop.state()["force"] == pytest.approx([0, 0, 2.0], abs=1e-4))
    vertices, faces = shapes.icosphere(0.5, 4)  # 5120 triangles, the top at z = 0.5, around the arm
    mesh.set_geometry(vertices - [0, 0, 0.5], faces)
    assert mesh.face_count == 5120
    # The proxy carries on from the floor's surface, which lies on the sphere's top
    # within its faceting (0.4 mm): the arm still feels about 2 N up.
    assert wait_until(lambda: loop.state()["force"][2] == pytest.approx(1.8, abs=0.25))
    with pytest.raises(ValueError, match="face 0 refers to vertex"):
        mesh.set_geometry(vertices[:9], faces)
    assert mesh.face_count == 5120  # the refused geometry changed nothing


@pytest.mark.parametrize("vertices, faces, error, message", [
    (FLOOR[0], [[0, 1, 4]], ValueError, "face 0 refers to vertex 4, outside 0..3"),
    (FLOOR[0], [[0, 1, 2], [0, -1, 2]], ValueError, "face 1 refers to vertex -1"),
    ([[0, 0, 0], [1, float("nan"), 0], [0, 1, 0]], [[0, 1, 2]], ValueError, "vertex 1 is not finite"),
    ([[0, 0, 0], [1, 0, 0], [0, 1, float("inf")]], [[0, 1, 2]], ValueError, "vertex 2 is not finite"),
    (FLOOR[0], np.zeros((0, 3), dtype=int), ValueError, "the mesh has no triangles"),
    (FLOOR[0], [], ValueError, "the mesh has no triangles"),
    (FLOOR[0], [["0", "1", "2"]], TypeError, "faces must be an n x 3 array of numbers"),
    ([[0, 0, 0], [1, 0, 0], [2, 0, 0]], [[0, 1, 2]], ValueError, "every triangle of the mesh is degenerate"),
    (FLOOR[0], [[0, 1]], ValueError, "faces must be an n x 3 array"),
    ([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], ValueError, "vertices must be an n x 3 array"),
    (FLOOR[0], np.array([[0.0, 1.0, 2.0]]), TypeError, "faces must hold integers"),
])
def test_what_cannot_be_rendered_is_refused(vertices, faces, error, message):
    with pytest.raises(error, match=message):
        effects.Mesh(vertices, faces, 1000.0)


@pytest.mark.parametrize("keyword, value, message", [
    ("stiffness", -1.0, "stiffness"),
    ("friction", float("nan"), "friction"),
    ("scale", 0.0, "scale"),
    ("rotation", (0, 0, 0, 0), "rotation must not be all zero"),
    ("rotation", (1, 0, 0), "rotation must hold four values"),
    ("position", (0, float("inf"), 0), "position"),
    ("radius", -0.01, "radius"),
])
def test_parameters_out_of_range_are_refused(keyword, value, message):
    arguments = {"stiffness": 1000.0, keyword: value}
    with pytest.raises(ValueError, match=message):
        effects.Mesh(*FLOOR, **arguments)
    mesh = effects.Mesh(*FLOOR, 1000.0)
    with pytest.raises(ValueError, match=message):
        setattr(mesh, keyword, value)


def test_a_ball_proxy_is_felt_within_its_radius_of_the_surface(loop, player):
    floor = loop.add(effects.Mesh(*FLOOR, 1000.0, radius=0.005))
    assert floor.radius == 0.005
    state = touch(loop, player, (0.0, 0.0, 0.02), (0.0, 0.0, 0.002))
    assert state["force"] == pytest.approx([0, 0, 3.0], abs=1e-4)
    assert state["proxy"] == pytest.approx([0, 0, 0.005], abs=1e-6)
    floor.radius = 0.001  # the ball shrinks: the arm is now clear of the floor
    assert wait_until(lambda: loop.state()["force"] == pytest.approx([0, 0, 0], abs=1e-6))


def test_degenerate_faces_are_counted():
    vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [2, 0, 0]]
    mesh = effects.Mesh(vertices, [[0, 1, 2], [0, 0, 1], [0, 1, 3]], 1000.0)
    assert (mesh.vertex_count, mesh.face_count, mesh.degenerate) == (4, 3, 2)


def test_the_envelope_still_holds(arm, player):
    with api.ServoLoop(arm, rate_hz=500.0, max_force=3.0, reply_timeout=PATIENT) as servo:
        servo.add(effects.Mesh(*FLOOR, 1e6))
        player.position = (0.0, 0.0, 0.01)
        assert wait_until(lambda: servo.state()["cycle"] >= 2)
        player.position = (0.0, 0.0, -0.01)  # 10 kN asked for
        assert wait_until(lambda: servo.state()["force"] == pytest.approx([0, 0, 3.0], abs=1e-5))
        player.position = (float("nan"), 0.0, 0.0)
        assert wait_until(lambda: servo.stats()["nonfinite"] >= 3)
    assert all(math.hypot(*force) <= 3.0 + 1e-5 for force in player.forces())
