#!/usr/bin/env python3
"""Compiled effect: a force law of your own, run by the servo loop at its full rate.

The law is a few lines of C, compiled here at run time with the system's C
compiler (cc -shared) and loaded with ctypes; where numba is installed, the
same law is also compiled from Python with numba's cfunc, and the two take
turns. Either way the loop's native thread calls the law's machine code every
cycle, without the interpreter lock: no Python runs in the loop.

The law (the interface is the header Trevu/HardwareAPI/Servo/ForceLaw.h, installed
with the package in the folder TrevuHardwareAPI.get_include() returns):
a spring towards a centre that circles round the start position, plus a
vibration along z whose amplitude the program changes while the loop runs,
through the effect's parameters:

    parameters = [stiffness, cx, cy, cz, radius, turns per second, amplitude, vibration Hz]

    trevu-simulator --device arm &            # prints the port
    python examples/compiled_effect.py --port /dev/pts/3
"""
import argparse
import ctypes
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from arm_demo import find_port, print_identity

# The installed package's copy of ForceLaw.h: no clone needed to build a law.
INCLUDE = api.get_include()

LAW_C = r"""
#include <math.h>
#include "Trevu/HardwareAPI/Servo/ForceLaw.h"

void circle_law(const double* input, const double* p, double* force) {
    const double t = input[TREVU_FORCE_LAW_TIME];
    const double angle = 2.0 * M_PI * p[5] * t;
    const double target[3] = {p[1] + p[4] * (cos(angle) - 1.0), p[2] + p[4] * sin(angle), p[3]};
    for (int i = 0; i < 3; ++i) force[i] = -p[0] * (input[TREVU_FORCE_LAW_POSITION + i] - target[i]);
    force[2] += p[6] * sin(2.0 * M_PI * p[7] * t);
}
"""


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", help="serial port of the arm (default: discover it)")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of the run (default 3)")
    parser.add_argument("--stiffness", type=float, default=200.0, help="N/m (default 200)")
    parser.add_argument("--radius", type=float, default=0.01, help="circle radius in m (default 0.01)")
    parser.add_argument("--max-force", type=float, default=3.0, help="N (default 3)")
    parser.add_argument("--no-numba", action="store_true", help="the C law only, also where numba is")
    args = parser.parse_args(argv)
    if args.seconds <= 0:
        parser.error("--seconds must be positive")
    return args


def compile_c_law(folder):
    """The law built with the system's C compiler, as a ctypes function."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        sys.exit("no C compiler (cc) found to build the law")
    source, library = Path(folder) / "law.c", Path(folder) / "liblaw.so"
    source.write_text(LAW_C)
    # Run with a clean environment's preload: a sanitizer runtime preloaded
    # into this process (the test suite's sanitized pass) is not the compiler's.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-I", str(INCLUDE), "-o", str(library),
                    str(source), "-lm"], check=True, env=env)
    return ctypes.CDLL(str(library)).circle_law


def numba_law():
    """The same law compiled by numba, or None where numba is not installed."""
    try:
        numba = importlib.import_module("numba")
    except ImportError:
        return None
    import math
    types = numba.types
    pointer = types.CPointer(types.float64)

    @numba.cfunc(types.void(pointer, pointer, pointer))
    def circle_law(state, p, force):
        t = state[0]
        angle = 2.0 * math.pi * p[5] * t
        force[0] = -p[0] * (state[1] - (p[1] + p[4] * (math.cos(angle) - 1.0)))
        force[1] = -p[0] * (state[2] - (p[2] + p[4] * math.sin(angle)))
        force[2] = -p[0] * (state[3] - p[3]) + p[6] * math.sin(2.0 * math.pi * p[7] * t)

    return circle_law


def run(loop, effect, home, seconds, name):
    """Runs the loop with one law, stronger vibration half way; prints its
    figures and returns its number of cycles."""
    loop.reset_stats()
    begin = time.monotonic()
    farthest = 0.0
    changed = False
    with loop:
        while loop.running and time.monotonic() - begin < seconds:
            time.sleep(0.01)
            state = loop.state()
            if state["cycle"] == 0:
                continue
            farthest = max(farthest, sum((a - b) ** 2 for a, b in zip(
                state["position"], home)) ** 0.5)
            if not changed and time.monotonic() - begin > seconds / 2:
                parameters = effect.parameters
                parameters[6] = 0.5  # a stronger vibration, published whole between two cycles
                effect.parameters = parameters
                changed = True
    stats = loop.stats()
    print("%-6s law  %d cycles at %.0f Hz, %d overrunning, latency p99 %.0f us, %d non-finite, "
          "arm up to %.1f mm from its start" % (name, stats["cycles"], stats["rate_hz"],
                                                stats["overruns"], stats["latency_p99_us"],
                                                stats["nonfinite"], farthest * 1e3))
    return stats["cycles"]


def main(argv=None):
    args = parse_args(argv)
    port = find_port(args)
    if port is None:
        return 1
    arm = api.Morvex3(api.SerialStream(port))
    if not print_identity(arm, port):
        return 1
    home, _ = arm.get_end_effector_position(True)
    parameters = [args.stiffness, *home, args.radius, 0.5, 0.1, 40.0]
    laws = []
    with tempfile.TemporaryDirectory() as folder:
        laws.append(("C", compile_c_law(folder)))
        compiled = None if args.no_numba else numba_law()
        if compiled is not None:
            laws.append(("numba", compiled))
        elif not args.no_numba:
            print("numba is not installed: the C law alone")
        loop = api.ServoLoop(arm, rate_hz=1000.0, max_force=args.max_force)
        for name, law in laws:
            effect = loop.add(effects.CompiledEffect(law, parameters))
            try:
                cycles = run(loop, effect, home, args.seconds / len(laws), name)
            except api.ServoLoopError:
                cycles = 0
            if cycles == 0 or loop.error:
                print("the servo loop stopped: %s" % loop.error, file=sys.stderr)
                return 1
            loop.remove(effect)
    return 0


if __name__ == "__main__":
    sys.exit(main())
