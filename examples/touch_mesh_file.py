#!/usr/bin/env python3
"""Touch a shape from a file: an STL or OBJ mesh loaded with trimesh, felt through the servo loop.

Give it a mesh file with --file (STL, OBJ, PLY: whatever trimesh reads), in
the units --unit says (mm by default, as CAD programs write them). Without
--file it first writes a file of its own, block.stl in a temporary folder: a
block of 60 x 40 x 20 mm made with TrevuHardwareAPI.shapes.box, which it then
loads like any other. trimesh merges the vertices that an STL file repeats
for every triangle, so a closed shape comes back closed; the example says
whether it is (an open mesh still works: only its outside is solid).

effects.Mesh takes the file's vertices and faces as they are and places them
with scale (the unit in metres) and position: the shape's highest face (the
centre of the triangle whose centre is highest) --gap below the arm's start,
where a gentle push (effects.ConstantForce) presses the arm onto it. The
status lines show the proxy and how far the arm is beneath the surface.

Needs trimesh: pip install 'TrevuHardwareAPI[mesh]'. Without hardware, run it
against the simulator (trevu-simulator prints its port).
"""
import argparse
import math
import os
import sys
import tempfile
import time

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects, shapes
from arm_demo import find_port, print_identity

UNITS = {"m": 1.0, "cm": 0.01, "mm": 0.001, "in": 0.0254}


def write_sample(folder):
    """block.stl in `folder`: a block of 60 x 40 x 20 mm, in mm, written by
    trimesh as a binary STL (three vertices of its own for every triangle)."""
    import trimesh

    vertices, faces = shapes.box((60.0, 40.0, 20.0))
    path = os.path.join(folder, "block.stl")
    trimesh.Trimesh(vertices, faces, process=False).export(path)
    return path


def load(path):
    """The mesh of `path` as trimesh reads it: one mesh, the parts of a
    multi-part file joined into one."""
    import trimesh

    return trimesh.load_mesh(path)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", help="serial port of the arm (default: discover it)")
    parser.add_argument("--file", help="the mesh file (default: write block.stl and load it)")
    parser.add_argument("--unit", choices=sorted(UNITS), default="mm",
                        help="the length unit of the file's coordinates (default mm)")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of the run (default 5)")
    parser.add_argument("--rate", type=float, default=1000.0, help="servo loop rate in Hz (default 1000)")
    parser.add_argument("--gap", type=float, default=0.01,
                        help="the shape's highest face below the start position in m (default 0.01)")
    parser.add_argument("--stiffness", type=float, default=600.0, help="N/m (default 600)")
    parser.add_argument("--friction", type=float, default=0.5, help="mu of the surface (default 0.5)")
    parser.add_argument("--push", type=float, default=1.0, help="the push down in N (default 1)")
    parser.add_argument("--max-force", type=float, default=3.0, help="the loop's force limit in N (default 3)")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    try:
        import trimesh  # noqa: F401
    except ImportError:
        print("this example loads meshes with trimesh: pip install 'TrevuHardwareAPI[mesh]'", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as folder:
        path = args.file or write_sample(folder)
        try:
            loaded = load(path)
        except Exception as error:  # trimesh raises what its readers raise
            print("%s: not a mesh trimesh can read (%s)" % (path, error), file=sys.stderr)
            return 1
    if len(loaded.faces) == 0:
        print("%s: no triangles in it" % path, file=sys.stderr)
        return 1
    scale = UNITS[args.unit]
    size = (loaded.bounds[1] - loaded.bounds[0]) * scale
    print("%s: %d triangles, %d vertices, %s, %.0f x %.0f x %.0f mm" % (
        os.path.basename(path), len(loaded.faces), len(loaded.vertices),
        "closed" if loaded.is_watertight else "open (only its outside is solid)",
        size[0] * 1e3, size[1] * 1e3, size[2] * 1e3), flush=True)

    port = find_port(args)
    if port is None:
        return 1
    arm = api.Morvex3(api.SerialStream(port))
    if not print_identity(arm, port):
        return 1
    home, _ = arm.get_end_effector_position(True)
    centres = loaded.triangles_center
    top = centres[centres[:, 2].argmax()] * scale
    position = [home[0] - top[0], home[1] - top[1], home[2] - args.gap - top[2]]
    try:
        shape = effects.Mesh(loaded.vertices, loaded.faces, args.stiffness, damping=1.0, friction=args.friction,
                             scale=scale, position=position)
    except ValueError as refused:  # what cannot be touched: indices out of range, no area at all, ...
        print("%s: %s" % (path, refused), file=sys.stderr)
        return 1
    print("placed with scale %g, its highest face %.0f mm below the start (%d degenerate triangles)"
          % (scale, args.gap * 1e3, shape.degenerate), flush=True)
    loop = api.ServoLoop(arm, rate_hz=args.rate, max_force=args.max_force)
    loop.add(shape)
    loop.add(effects.ConstantForce([0.0, 0.0, -args.push]))
    touching = samples = 0
    deepest = 0.0
    with loop:
        start = time.monotonic()
        while time.monotonic() - start < args.seconds and loop.running:
            time.sleep(0.1)
            state = loop.state()
            if "proxy" not in state:
                continue
            depth = math.dist(state["proxy"], state["position"])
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
