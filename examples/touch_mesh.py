#!/usr/bin/env python3
"""Touch a mesh: an icosphere made in code, felt through the servo loop's proxy.

Finds the arm with find_devices() (or takes --port), wakes it, and builds an
icosphere (an icosahedron whose triangles are split in four --levels times,
every vertex pushed out onto the sphere) as plain lists of vertices and faces.
effects.Mesh places it under the arm's start position, its top --gap below,
and a gentle push (effects.ConstantForce) presses the arm down onto it.

The loop touches the mesh through a proxy: a point that follows the arm in
free space, stops on the surface where the arm goes in and slides along it
towards the arm; the force is a spring between the two. The proxy is in
loop.state()["proxy"] while the mesh acts, and the status line shows how far
the arm is beneath the surface (the proxy to the arm). Halfway through, the
sphere is replaced by a coarser one (set_geometry), built on this thread while
the loop keeps touching the old one, and swapped in whole between two cycles.
With --shading the force is shaded from the vertex normals, so that even the
coarse sphere feels round (the proxy still rests on its flat faces).

Without hardware, run it against the simulator (trevu-simulator prints its
port): the simulated arm sinks under the push until the sphere holds it. On
a real arm the forces stay small (--max-force), but hold the end effector as
you would for any haptic program.
"""
import argparse
import math
import sys
import time

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from arm_demo import find_port, print_identity


def icosphere(levels, radius):
    """Vertices (m) and faces (vertex indices, counter-clockwise seen from
    outside) of an icosphere of 20 * 4**levels triangles."""
    t = (1.0 + math.sqrt(5.0)) / 2.0
    points = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t),
              (0, -1, -t), (0, 1, -t), (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]

    def onto(p):
        length = math.sqrt(sum(c * c for c in p))
        return tuple(c / length for c in p)
    points = [onto(p) for p in points]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
             (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
             (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(levels):
        middles = {}

        def middle(a, b):
            key = (min(a, b), max(a, b))
            if key not in middles:
                points.append(onto([(points[a][i] + points[b][i]) / 2 for i in range(3)]))
                middles[key] = len(points) - 1
            return middles[key]
        split = []
        for a, b, c in faces:
            ab, bc, ca = middle(a, b), middle(b, c), middle(c, a)
            split += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = split
    return [[radius * c for c in p] for p in points], [list(f) for f in faces]


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", help="serial port of the arm (default: discover it)")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of the run (default 5)")
    parser.add_argument("--rate", type=float, default=1000.0, help="servo loop rate in Hz (default 1000)")
    parser.add_argument("--levels", type=int, default=3,
                        help="times the icosahedron's triangles are split (default 3: 1280 triangles)")
    parser.add_argument("--radius", type=float, default=0.05, help="the sphere's radius in m (default 0.05)")
    parser.add_argument("--gap", type=float, default=0.01,
                        help="the sphere's top below the start position in m (default 0.01)")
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
    vertices, faces = icosphere(args.levels, args.radius)
    center = [home[0], home[1], home[2] - args.gap - args.radius]
    sphere = effects.Mesh(vertices, faces, args.stiffness, damping=1.0, friction=args.friction,
                          position=center, shading=args.shading)
    print("icosphere of %d triangles (%d degenerate), radius %.0f mm, its top %.0f mm below the start"
          % (sphere.face_count, sphere.degenerate, args.radius * 1e3, args.gap * 1e3))
    loop = api.ServoLoop(arm, rate_hz=args.rate, max_force=args.max_force)
    loop.add(sphere)
    loop.add(effects.ConstantForce([0.0, 0.0, -args.push]))
    touching = deepest = 0.0
    samples = 0
    swapped = False
    with loop:
        start = time.monotonic()
        while time.monotonic() - start < args.seconds and loop.running:
            time.sleep(0.05)
            if not swapped and time.monotonic() - start > args.seconds / 2:
                coarse_vertices, coarse_faces = icosphere(max(0, args.levels - 1), args.radius)
                sphere.set_geometry(coarse_vertices, coarse_faces)
                swapped = True
                print("  swapped in a sphere of %d triangles" % sphere.face_count, flush=True)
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
