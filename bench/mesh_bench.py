"""The mesh benchmark.

Run it with `./dev bench mesh` (which builds build/bench/mesh_bench and the
responder, and installs the module first). Three parts:

Per-cycle cost. build/bench/mesh_bench touches icospheres of 20,480 and
327,680 triangles at 1 kHz, 2 mm deep, sliding across faces at 0.2 and 1 m/s
(and at 0.2 m/s with force shading, and with a ball proxy), with friction: the cost of one cycle's Force call in contact (p50, p99, max)
and in free space, the time to build each mesh and the memory it holds.

Building from Python. effects.Mesh of the 327,680-triangle icosphere from
numpy arrays, and how far a pure-Python thread counts meanwhile against the
same time idle: the tree is built with the interpreter lock released.

The loop. A ServoLoop at 1 kHz on the responder with a spring, then with the
327,680-triangle mesh held in contact (the mesh is placed over the arm and
turned by the program 100 times a second, so that the proxy slides across
faces), alone and beside a pure-Python thread spinning in the same process:
achieved rate, overruns, exchange latency p99 (stats()) and the p99 of the
cycle's period (the time between two replies, from recording(): the mesh's
cost lands there, between a reply and the next request), each with its ratio
to the Spring's in the same company (target: within 1.2 x).

Each figure is from one short run, so expect it to move from run to run on a
loaded machine; the max of a cycle's cost there is the machine taking the CPU
away, not the query. Results go to stdout and to bench/results/mesh.md.
"""
import argparse
import datetime
import math
import platform
import subprocess
import threading
import time
from pathlib import Path

import numpy as np

from bench import Responder, busy_thread, describe_load, git_commit

ROOT = Path(__file__).resolve().parent.parent
RATE = 1000.0
REPLY_TIMEOUT = 1.0  # patient: a loaded machine can hold the responder off for a while


def counted_while(action):
    """How far a pure-Python thread counts while `action` runs, and the seconds it took."""
    stop, count = threading.Event(), [0]

    def spin():
        while not stop.is_set():
            count[0] += 1
    thread = threading.Thread(target=spin)
    thread.start()
    start = time.monotonic()
    action()
    seconds = time.monotonic() - start
    stop.set()
    thread.join()
    return count[0], seconds


def loop_run(api, effects, path, mesh, busy, seconds):
    loop = api.ServoLoop(api.Morvex3(api.SerialStream(path)), rate_hz=RATE, record_seconds=seconds + 1.0,
                         reply_timeout=REPLY_TIMEOUT)
    if mesh is None:
        loop.add(effects.Spring([0.0, 0.0, 0.0], 100.0, damping=1.0))
    else:
        # The responder's arm stands still: the mesh comes onto it from below.
        mesh.position = [0.0, 0.0, -1.0]
        mesh.rotation = [1.0, 0.0, 0.0, 0.0]
        loop.add(mesh)
    try:
        with busy_thread(busy), loop:
            time.sleep(0.2)
            if mesh is not None:
                arm = loop.state()["position"]
                mesh.position = [arm[0], arm[1], arm[2] - 0.098]  # 2 mm into the top of the sphere
            time.sleep(0.2)
            touching = mesh is None or "proxy" in loop.state()
            loop.reset_stats()
            end = time.monotonic() + seconds
            turn = 0
            while time.monotonic() < end:
                time.sleep(0.01)
                if mesh is not None:
                    turn += 1
                    angle = 0.3 * math.sin(turn / 50.0)  # the proxy slides up to 3 cm each way
                    mesh.rotation = [math.cos(angle / 2), math.sin(angle / 2), 0.0, 0.0]
            stats = dict(loop.stats())
            force = loop.state()["force"]
            periods = np.diff(np.asarray(loop.recording(seconds)["time"]))
    except api.ServoLoopError:
        stats, force, touching = dict(loop.stats()), [0.0, 0.0, 0.0], False
        periods = np.zeros(0)
    stats["period_p99_us"] = float(np.percentile(periods, 99)) * 1e6 if len(periods) else float("nan")
    stats["error"] = loop.error
    stats["touching"] = touching and abs(force[2]) > 1.0
    return stats


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each loop run (default 3)")
    parser.add_argument("--cycles", type=int, default=20000, help="cycles of each cost run (default 20000)")
    parser.add_argument("--quick", action="store_true", help="1 s runs, 5000 cycles")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.cycles = 1.0, 5000
    import TrevuHardwareAPI as api
    from TrevuHardwareAPI import effects, shapes

    lines = ["# Mesh", "",
             "%s, commit %s, %s, Python %s, %s" % (datetime.date.today(), git_commit(), platform.machine(),
                                                   platform.python_version(), describe_load()), "",
             "## One cycle's Force call (in contact: 2 mm deep, sliding across faces, friction 0.3)", "",
             "| triangles | build | memory | speed | proxy | p50 | p99 | max | free p50 | free p99 |",
             "|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|"]
    output = subprocess.run([str(args.build / "mesh_bench"), "--cycles", str(args.cycles)], check=True,
                            capture_output=True, text=True).stdout
    for line in output.splitlines():
        run = dict(item.split("=") for item in line.split())
        lines.append("| %s | %s ms | %s MB | %s m/s | %s | %s us | %s us | %s us | %s us | %s us |" % (
            run["triangles"], run["build_ms"], run["memory_mb"], run["speed"],
            ("point" if run["ball_mm"] == "0" else "ball of %s mm" % run["ball_mm"]) +
            (", shaded" if run.get("shading") == "1" else ""), run["p50_us"], run["p99_us"],
            run["max_us"], run["free_p50_us"], run["free_p99_us"]))
        print(lines[-1], flush=True)

    vertices, faces = shapes.icosphere(0.1, 7)
    built = []
    busy_count, build_seconds = counted_while(lambda: built.append(effects.Mesh(vertices, faces, 1000.0)))
    idle_count, _ = counted_while(lambda: time.sleep(build_seconds))
    mesh = built[0]
    lines += ["", "## Building from Python", "",
              "effects.Mesh of %d triangles from numpy arrays: %.0f ms; a pure-Python thread counted to "
              "%d meanwhile, %.0f %% of its count over the same time beside an idle caller (the tree is "
              "built with the interpreter lock released)." % (
                  mesh.face_count, build_seconds * 1e3, busy_count, 100.0 * busy_count / max(idle_count, 1))]
    print(lines[-1], flush=True)

    lines += ["", "## The loop at %g Hz" % RATE, "",
              "| effect | beside | in contact | cycles | rate | overruns | latency p99 | period p99 | "
              "p99s / the Spring's | non-finite |",
              "|---|---|---|---:|---:|---:|---:|---:|---|---:|"]
    ratios = {}
    responder = Responder(args.build, realtime=True)
    try:
        for busy in (False, True):
            spring = None
            for name, effect in (("Spring", None), ("Mesh, %d triangles" % mesh.face_count, mesh)):
                stats = loop_run(api, effects, responder.path, effect, busy, args.seconds)
                if effect is None:
                    spring, ratio = stats, "1"
                else:
                    ratios[busy] = (stats["latency_p99_us"] / max(spring["latency_p99_us"], 1e-9),
                                    stats["period_p99_us"] / max(spring["period_p99_us"], 1e-9))
                    ratio = "latency %.2f x, period %.2f x" % ratios[busy]
                lines.append("| %s | %s | %s | %d | %.0f Hz | %d | %.0f us | %.0f us | %s | %d |%s" % (
                    name, "busy thread" if busy else "none", "yes" if stats["touching"] else "no",
                    stats["cycles"], stats["rate_hz"], stats["overruns"], stats["latency_p99_us"],
                    stats["period_p99_us"], ratio, stats["nonfinite"],
                    " stopped: %s" % stats["error"] if stats["error"] else ""))
                print(lines[-1], flush=True)
    finally:
        responder.stop()
    lines += ["", "The loop's p99 with the %d-triangle mesh against the Spring's (target: within 1.2 x): "
              "alone, latency %.2f x and period %.2f x; beside a busy Python thread, latency %.2f x and "
              "period %.2f x." % ((mesh.face_count,) + ratios.get(False, (math.nan,) * 2) +
                                  ratios.get(True, (math.nan,) * 2))]
    print(lines[-1], flush=True)
    lines += ["", "Load after the runs: %s. On a machine this loaded, a cost's max and the loop's "
              "latencies and overruns are the scheduler's (the loop thread waiting for a CPU), not the "
              "mesh's: compare the p50 and p99 of the cost table, and run it again on a quiet machine "
              "for the loop's figures." % describe_load(), ""]
    text = "\n".join(lines)
    out = ROOT / "bench" / "results" / "mesh.md"
    out.write_text(text)
    print("\nwritten to %s" % out.relative_to(ROOT))


if __name__ == "__main__":
    main()
