#!/usr/bin/env python
"""Draws docs/frames.png: the arm's frame and joint axes, as the host-side
forward kinematics (Library/src/Kinematics.cpp) defines them.

The link lengths and offsets are read from Devices/Kinematics.h, and the
linkage is drawn with the same formulas, so the picture follows the model.

    .venv/bin/python tools/draw_frames.py                # rewrite docs/frames.png
    .venv/bin/python tools/draw_frames.py --pose 0 15 -90 --output /tmp/frames.png
"""
import argparse
import math
import re
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)

ROOT = Path(__file__).resolve().parents[1]
HEADER = ROOT / "Library" / "include" / "Trevu" / "HardwareAPI" / "Devices" / "Kinematics.h"
OUTPUT = ROOT / "docs" / "frames.png"


def read_constants():
    """The model's float constants by name (L0, L1, L2, L3, e1, e2, h0, Qx, ...)."""
    constants = {}
    for name, value in re.findall(r"\b(\w+) = (-?\d+\.\d*)f", HEADER.read_text()):
        constants[name] = float(value)
    return constants


K = read_constants()


def linkage(q_deg):
    """The joints of the linkage for joint angles in degrees, zero offsets:
    points in the linkage plane as (h, v), with the shared axis of joints 2
    and 3 at (0, 0), and the joint-1 angle theta1 in radians."""
    theta1 = math.radians(q_deg[0] + 90.0)
    theta2 = math.radians(-q_deg[1] - 180.0)
    theta3 = math.radians(-q_deg[2] - 180.0)
    elbow0 = (K["L0"] * math.sin(theta2), K["L0"] * math.cos(theta2))
    elbow1 = (K["L1"] * math.sin(theta3), K["L1"] * math.cos(theta3))
    x = K["L0"] * math.cos(theta2) - K["L1"] * math.cos(theta3)
    y = K["L0"] * math.sin(theta2) - K["L1"] * math.sin(theta3)
    r = math.hypot(x, y)
    if r < 1e-6:
        psi = theta2
    else:
        beta = math.acos((r * r + K["L2"] ** 2 - K["L3"] ** 2) / (2.0 * r * K["L2"]))
        psi = math.atan2(y, x) + math.pi - beta
    tip = (elbow0[0] + K["L2"] * math.sin(psi), elbow0[1] + K["L2"] * math.cos(psi))
    return theta1, elbow0, elbow1, tip


def to_frame(point, theta1):
    """A point of the linkage plane in the arm's frame (x, y, z), as
    ForwardKinematics places it (the model's quarter turn about y included)."""
    h, v = point
    e = K["e1"] + K["e2"]
    return (e * math.cos(theta1) + h * math.sin(theta1),
            e * math.sin(theta1) - h * math.cos(theta1),
            v + K["h0"])


def draw(pose, output):
    theta1, elbow0, elbow1, tip = linkage(pose)
    shoulder, elbow0, elbow1, tip = (to_frame(p, theta1) for p in ((0.0, 0.0), elbow0, elbow1, tip))
    e = K["e1"] + K["e2"]

    figure, (side, top) = plt.subplots(1, 2, figsize=(8.4, 4.2), dpi=80)

    # Side view: looking along -y at the x-z plane (joint 1 at 0).
    side.set_title("side view (joint 1 at 0): x-z plane", fontsize=10)
    for start, end, name in ((shoulder, elbow0, "L0"), (shoulder, elbow1, "L1"),
                             (elbow0, tip, "L2"), (elbow1, tip, "L3")):
        side.plot([start[0], end[0]], [start[2], end[2]], "-o", color="0.35", lw=2.5, ms=4)
        side.annotate(name, ((start[0] + end[0]) / 2, (start[2] + end[2]) / 2), fontsize=8,
                      xytext=(4, 4), textcoords="offset points")
    side.plot([shoulder[0]], [shoulder[2]], "o", color="tab:red", ms=9)
    side.annotate("joints 2, 3 (axis along y)\nz = h0 = %.5f m" % K["h0"], (shoulder[0], shoulder[2]),
                  xytext=(8, 8), textcoords="offset points", fontsize=8, color="tab:red")
    side.plot([0, 0], [K["h0"], K["h0"] - K["L0"] - K["L2"]], ":", color="tab:red", lw=1)
    side.annotate("all joints at 0", (0, K["h0"] - K["L0"] - K["L2"]), xytext=(4, -10),
                  textcoords="offset points", fontsize=8, color="tab:red")
    side.plot([tip[0]], [tip[2]], "*", color="tab:green", ms=14)
    side.annotate("end effector", (tip[0], tip[2]), xytext=(6, -12), textcoords="offset points",
                  fontsize=8, color="tab:green")
    axes_arrows(side, "x", "z")
    side.annotate("+q2, +q3 swing L0, L1\nfrom straight down\ntoward +x", (0.09, -0.1), fontsize=8,
                  color="tab:blue")

    # Top view: looking down -z at the x-y plane.
    top.set_title("top view: x-y plane", fontsize=10)
    reach = linkage(pose)[3][0]
    for angle, style, shade in ((0.0, "-", "0.35"), (30.0, "--", "0.6")):
        t1 = math.radians(angle + 90.0)
        ends = [to_frame((h, 0.0), t1) for h in (-0.17, 0.06)]
        top.plot([p[0] for p in ends], [p[1] for p in ends], style, color=shade, lw=1.5)
        foot, point = to_frame((0.0, 0.0), t1), to_frame((reach, 0.0), t1)
        top.plot([foot[0]], [foot[1]], "o", color="tab:red", ms=5)
        top.plot([point[0]], [point[1]], "*", color="tab:green", ms=12 if angle == 0 else 8)
        top.annotate("q1 = %g" % angle, ends[0][:2], xytext=(-6, 6 if angle == 0 else -14),
                     textcoords="offset points", fontsize=8)
    top.plot([0, 0], [0, e], "-", color="tab:red", lw=1.5)
    top.annotate("e1 + e2 = %.4f m:\nlinkage plane off the z axis" % e, (0, e), xytext=(6, 10),
                 textcoords="offset points", fontsize=8, color="tab:red")
    top.plot([0], [0], "o", color="tab:red", ms=7)
    top.annotate("joint 1 turns about z", (0, 0), xytext=(6, -14), textcoords="offset points",
                 fontsize=8, color="tab:red")
    arc = [math.radians(a) for a in range(186, 222, 2)]
    top.plot([0.135 * math.cos(a) for a in arc], [0.135 * math.sin(a) for a in arc], color="tab:blue")
    top.annotate("", xy=(0.135 * math.cos(arc[-1]), 0.135 * math.sin(arc[-1])),
                 xytext=(0.135 * math.cos(arc[-2]), 0.135 * math.sin(arc[-2])),
                 arrowprops=dict(arrowstyle="->", color="tab:blue"))
    top.annotate("+q1: counter-clockwise\nseen from above", (-0.19, -0.12), fontsize=8,
                 color="tab:blue")
    axes_arrows(top, "x", "y")

    for panel in (side, top):
        panel.set_aspect("equal")
        panel.grid(True, lw=0.3)
        panel.tick_params(labelsize=7)
    side.set_xlim(-0.2, 0.25)
    side.set_ylim(-0.15, 0.3)
    top.set_xlim(-0.2, 0.2)
    top.set_ylim(-0.14, 0.16)
    side.set_xlabel("x (m)", fontsize=8)
    side.set_ylabel("z (m)", fontsize=8)
    top.set_xlabel("x (m)", fontsize=8)
    top.set_ylabel("y (m)", fontsize=8)
    figure.suptitle("Morvex3 frame: origin O, joint angles q1 q2 q3 = %g %g %g deg" % tuple(pose),
                    fontsize=10)
    figure.tight_layout()
    figure.savefig(output, dpi=80)


def axes_arrows(panel, first, second):
    for dx, dy, name in ((0.08, 0.0, first), (0.0, 0.08, second)):
        panel.annotate("", xy=(dx, dy), xytext=(0, 0),
                       arrowprops=dict(arrowstyle="->", color="black", lw=1.5))
        panel.annotate("+" + name, (dx, dy), xytext=(3, 3), textcoords="offset points", fontsize=9)
    panel.annotate("O", (0, 0), xytext=(-10, -10), textcoords="offset points", fontsize=9)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pose", type=float, nargs=3, default=[0.0, 15.0, -90.0],
                        metavar=("Q1", "Q2", "Q3"), help="joint angles in degrees (default 0 15 -90)")
    parser.add_argument("--output", type=Path, default=OUTPUT)
    args = parser.parse_args()
    draw(args.pose, args.output)
    print("wrote %s (%d bytes)" % (args.output, args.output.stat().st_size))


if __name__ == "__main__":
    main()
