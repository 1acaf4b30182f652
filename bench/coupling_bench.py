"""The coupling and compiled-effect benchmark.

Run it with `./dev bench coupling` (which builds the responder into
build/bench and installs the module first). Two parts:

Coupling lag. Two ServoLoops at 1000 Hz, a leader and a follower, each on a
responder of its own started with --clock: its state reply's position x is
the reply's time on the monotonic clock (seconds modulo 1). The follower
holds a spring of 1 N/m towards the leader's position, so its force along x
is -(t_follower - t_leader): the time from the leader's state to the
follower's force that uses it, measured in every follower cycle from the
follower's recording. Two ways to couple:

  native    effects.Coupling(leader, 1.0): the follower's thread reads the
            leader's latest cycle itself, every cycle
  callback  effects.Spring whose point a ServoLoop callback sets from
            leader.state() at --callback-hz (the way examples/teleoperation.py
            coupled the arms before Coupling)

each alone and beside a pure-Python thread spinning in the same process. The
lag's p50, p99 and max, and the tracking error it means for a leader moving
at 0.1 m/s (lag x speed: how far behind the leader the follower's target is).

Compiled effect. One ServoLoop at 1000 Hz on a plain responder with a
spring, as effects.Spring and as effects.CompiledEffect of the same spring
in C (compiled here with cc), alone and beside the busy thread: achieved
rate, overruns, exchange latency p99 (stats()).

Each figure is from one short run (--seconds, default 3), so expect it to move
from run to run on a loaded machine. Results go to stdout and to
bench/results/coupling.md.
"""
import argparse
import ctypes
import datetime
import itertools
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench import Responder, busy_thread, describe_load, git_commit, percentile

ROOT = Path(__file__).resolve().parent.parent
RATE = 1000.0
# The compiled spring against the built-in one runs at both of the loop's usual rates.
EFFECT_RATES = (1000.0, 4000.0)
SPEED = 0.1  # m/s: the leader speed the tracking error is given for
# Patient: a loaded machine can hold the responder off for a while, and a
# stopped loop would end the run.
REPLY_TIMEOUT = 1.0

SPRING_C = r"""
#include "Trevu/HardwareAPI/Servo/ForceLaw.h"
void spring(const double* input, const double* p, double* force) {
    for (int i = 0; i < 3; ++i)
        force[i] = -p[0] * (input[TREVU_FORCE_LAW_POSITION + i] - p[1 + i]) - p[4] * input[TREVU_FORCE_LAW_VELOCITY + i];
}
"""


def coupling_run(api, effects, paths, way, busy, seconds, callback_hz):
    """Lag samples (s) of one run."""
    leader = api.ServoLoop(api.Morvex3(api.SerialStream(paths[0])), rate_hz=RATE, record_seconds=0.0,
                           reply_timeout=REPLY_TIMEOUT)
    follower_arm = api.Morvex3(api.SerialStream(paths[1]))
    if way == "native":
        follower = api.ServoLoop(follower_arm, rate_hz=RATE, record_seconds=seconds + 1.0,
                                 reply_timeout=REPLY_TIMEOUT)
        follower.add(effects.Coupling(leader, 1.0))
    else:
        spring = effects.Spring([0.0, 0.0, 0.0], 1.0)

        def follow(state, leader=leader, spring=spring):
            spring.point = leader.state()["position"]

        follower = api.ServoLoop(follower_arm, rate_hz=RATE, record_seconds=seconds + 1.0,
                                 reply_timeout=REPLY_TIMEOUT, callback=follow, callback_hz=callback_hz)
        follower.add(spring)
    with busy_thread(busy), leader:
        time.sleep(0.2)
        with follower:
            time.sleep(seconds)
    recording = follower.recording()
    lags = []
    for force in memoryview(recording["force"]).tolist():
        lag = -force[0]
        if lag < -0.5:
            lag += 1.0  # the clock wrapped between the two replies
        if 0.0 <= lag < 0.5 and force[0] != 0.0:
            lags.append(lag)
    return sorted(lags)


def compile_spring(folder):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    source, library = Path(folder) / "spring.c", Path(folder) / "libspring.so"
    source.write_text(SPRING_C)
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-I", str(ROOT / "Library" / "include"), "-o",
                    str(library), str(source)], check=True)
    return ctypes.CDLL(str(library)).spring


def effect_run(api, effects, path, effect, busy, seconds, rate):
    loop = api.ServoLoop(api.Morvex3(api.SerialStream(path)), rate_hz=rate, record_seconds=0.0,
                         reply_timeout=REPLY_TIMEOUT)
    loop.add(effect)
    try:
        with busy_thread(busy), loop:
            time.sleep(0.5)
            loop.reset_stats()
            time.sleep(seconds)
            stats = dict(loop.stats())
    except api.ServoLoopError:
        stats = dict(loop.stats())
    stats["error"] = loop.error
    return stats


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each run (default 3)")
    parser.add_argument("--callback-hz", type=float, default=200.0,
                        help="the callback coupling's rate (default 200, as teleoperation.py had)")
    parser.add_argument("--quick", action="store_true", help="1 s runs")
    args = parser.parse_args()
    if args.quick:
        args.seconds = 1.0
    import TrevuHardwareAPI as api
    from TrevuHardwareAPI import effects

    load_before = describe_load()
    lines = ["# Coupling and compiled effects", "",
             "%s, commit %s, %s, Python %s, %s" % (datetime.date.today(), git_commit(), platform.machine(),
                                                   platform.python_version(), load_before),
             "%g s per run at %g Hz; the callback coupling at %g Hz." % (args.seconds, RATE,
                                                                         args.callback_hz), "",
             "## Coupling lag (leader's state to the follower's force that uses it)", "",
             "| coupling | beside | samples | lag p50 | lag p99 | lag max | tracking error p99 at %g m/s |"
             % SPEED, "|---|---|---:|---:|---:|---:|---:|"]
    responders = [Responder(args.build, "--clock", realtime=True), Responder(args.build, "--clock", realtime=True)]
    try:
        for busy in (False, True):
            for way in ("native", "callback"):
                lags = coupling_run(api, effects, [r.path for r in responders], way, busy, args.seconds,
                                    args.callback_hz)
                if not lags:
                    lines.append("| %s | %s | 0 | - | - | - | - |" % (way, "busy thread" if busy else "none"))
                    continue
                p50, p99 = percentile(lags, 0.5), percentile(lags, 0.99)
                lines.append("| %s | %s | %d | %.0f us | %.0f us | %.0f us | %.2f mm |" % (
                    way, "busy thread" if busy else "none", len(lags), p50 * 1e6, p99 * 1e6, lags[-1] * 1e6,
                    p99 * SPEED * 1e3))
                print(lines[-1], flush=True)
    finally:
        for responder in responders:
            responder.stop()

    lines += ["", "## A spring as a compiled effect and as a built-in one", "",
              "| effect | set rate | beside | cycles | rate | overruns | latency p99 | non-finite |",
              "|---|---:|---|---:|---:|---:|---:|---:|"]
    responder = Responder(args.build, realtime=True)
    try:
        with tempfile.TemporaryDirectory() as folder:
            law = compile_spring(folder)
            kinds = [("built-in Spring", lambda: effects.Spring([0.1, 0.2, 0.3], 100.0, damping=1.0))]
            if law is not None:
                kinds.append(("CompiledEffect (C)",
                              lambda: effects.CompiledEffect(law, [100.0, 0.1, 0.2, 0.3, 1.0])))
            for rate, busy in itertools.product(EFFECT_RATES, (False, True)):
                for name, make in kinds:
                    stats = effect_run(api, effects, responder.path, make(), busy, args.seconds, rate)
                    lines.append("| %s | %g Hz | %s | %d | %.0f Hz | %d | %.0f us | %d |%s" % (
                        name, rate, "busy thread" if busy else "none", stats["cycles"], stats["rate_hz"],
                        stats["overruns"], stats["latency_p99_us"], stats["nonfinite"],
                        " stopped: %s" % stats["error"] if stats["error"] else ""))
                    print(lines[-1], flush=True)
    finally:
        responder.stop()
    lines += ["", "Load after the runs: %s." % describe_load(), ""]
    text = "\n".join(lines)
    print(text)
    out = ROOT / "bench" / "results" / "coupling.md"
    out.write_text(text)
    print("written to", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
