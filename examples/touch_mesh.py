#!/usr/bin/env python3
"""Touch a mesh: an icosphere or a torus made in code, felt through the servo loop's proxy.

Finds the arm with find_devices() (or takes --port), wakes it, and makes the
shape with TrevuHardwareAPI.shapes as numpy arrays of vertices and faces: an
icosphere (an icosahedron whose triangles are split in four --levels times,
every vertex pushed out onto the sphere), or with --shape torus a ring of
--radius around the vertical with a tube a quarter as thick (--levels sets
its fineness too). effects.Mesh places it under the arm's start position,
its top --gap below, and a gentle push (effects.ConstantForce) presses the
arm down onto it.

The loop touches the mesh through a proxy: a point that follows the arm in
free space, stops on the surface where the arm goes in and slides along it
towards the arm; the force is a spring between the two. The proxy is in
loop.state()["proxy"] while the mesh acts, and the status line shows how far
the arm is beneath the surface (the proxy to the arm). Halfway through, the
shape is replaced by a coarser one (set_geometry), built on this thread while
the loop keeps touching the old one, and swapped in whole between two cycles.
With --shading the force is shaded from the vertex normals, so that even the
coarse sphere feels round (the proxy still rests on its flat faces).

Without hardware, run it against the simulator (trevu-simulator prints its
port): the simulated arm sinks under the push until the shape holds it. On
a real arm the forces stay small (--max-force), but hold the end effector as
you would for any haptic program.
"""
import argparse
import math
import sys
import time

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects, shapes
from arm_demo import find_port, print_identity


def make_shape(kind, radius, levels):
    """(vertices, faces) of the shape, and where its centre lies from the
    point its top is under: the sphere's top is above its centre, the torus's
    (its tube's top) is off the axis by the ring's radius."""
    if kind == "torus":
        vertices, faces = shapes.torus(radius, radius / 4, segments=6 * 2 ** levels, sides=3 * 2 ** levels)
        return vertices, faces, (radius, 0.0, radius / 4)
    vertices, faces = shapes.icosphere(radius, levels)
    return vertices, faces, (0.0, 0.0, radius)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", help="serial port of the arm (default: discover it)")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of the run (default 5)")
    parser.add_argument("--rate", type=float, default=1000.0, help="servo loop rate in Hz (default 1000)")
    parser.add_argument("--shape", choices=("sphere", "torus"), default="sphere", help="(default sphere)")
    parser.add_argument("--levels", type=int, default=3,
                        help="fineness: times the icosahedron's triangles are split (default 3: 1280 "
                             "triangles); a torus of 2 * 18 * 4**levels triangles")
    parser.add_argument("--radius", type=float, default=0.05,
                        help="the sphere's radius, or the torus's around its axis, in m (default 0.05)")
    parser.add_argument("--gap", type=float, default=0.01,
                        help="the shape's top below the start position in m (default 0.01)")
    parser.add_argument("--stiffness", type=float, default=600.0, help="N/m (default 600)")
    parser.add_argument("--friction", type=float, default=0.2, help="mu of the surface (default 0.2)")
    parser.add_argument("--push", type=float, default=1.0, help="the push down in N (default 1)")
    parser.add_argument("--shading", action="store_true",
                        help="shade the force from the vertex normals: the facets of a coarse sphere feel round")
    parser.add_argument("--max-force", type=float, default=3.0, help="the loop's force limit in N (default 3)")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    port = find_port(args)
    if port is None:
        return 1
    arm = api.Morvex3(api.SerialStream(port))
    if not print_identity(arm, port):
        return 1
    home, _ = arm.get_end_effector_position(True)
    vertices, faces, below = make_shape(args.shape, args.radius, args.levels)
    center = [home[0] - below[0], home[1] - below[1], home[2] - args.gap - below[2]]
    mesh = effects.Mesh(vertices, faces, args.stiffness, damping=1.0, friction=args.friction,
                        position=center, shading=args.shading)
    print("%s of %d triangles (%d degenerate), radius %.0f mm, its top %.0f mm below the start"
          % ("icosphere" if args.shape == "sphere" else "torus", mesh.face_count, mesh.degenerate,
             args.radius * 1e3, args.gap * 1e3))
    loop = api.ServoLoop(arm, rate_hz=args.rate, max_force=args.max_force)
    loop.add(mesh)
    loop.add(effects.ConstantForce([0.0, 0.0, -args.push]))
    touching = deepest = 0.0
    samples = 0
    swapped = False
    with loop:
        start = time.monotonic()
        while time.monotonic() - start < args.seconds and loop.running:
            time.sleep(0.05)
            if not swapped and time.monotonic() - start > args.seconds / 2:
                coarse_vertices, coarse_faces, _ = make_shape(args.shape, args.radius, max(0, args.levels - 1))
                mesh.set_geometry(coarse_vertices, coarse_faces)
                swapped = True
                print("  swapped in a %s of %d triangles" % (args.shape, mesh.face_count), flush=True)
            state = loop.state()
            if "proxy" not in state:
                continue
            depth = math.sqrt(sum((p - x) ** 2 for p, x in zip(state["proxy"], state["position"])))
            samples += 1
            touching += depth > 0.0
            deepest = max(deepest, depth)
            print("  t %5.2f s  arm z %7.2f mm  proxy z %7.2f mm  beneath the surface %5.2f mm  force z %5.2f N"
                  % (state["time"], state["position"][2] * 1e3, state["proxy"][2] * 1e3, depth * 1e3,
                     state["force"][2]), flush=True)
    stats = loop.stats()
    print("%d cycles at %.0f Hz, %d overrunning; in contact in %d of %d status lines, "
          "at most %.2f mm beneath the surface" % (stats["cycles"], stats["rate_hz"], stats["overruns"],
                                                   touching, samples, deepest * 1e3))
    if loop.error:
        print("the servo loop stopped: %s" % loop.error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
