"""The servo-loop benchmark: haptic loops at a fixed rate, alone and beside a busy neighbour.

Run it with `./dev bench servo` (which builds the C++ programs into build/bench
and installs the module first). Every loop runs the arm's end-effector force
exchange (13 bytes out, the 25-byte state reply back) once per cycle against
the same fast device, `responder`, on a pseudo-terminal, at 1000 Hz and at
4000 Hz with absolute deadlines on the monotonic clock:

  C, poll()              build/bench/servo_client: normal priority, waits
                         for the reply with poll(), clock_nanosleep between
  C, SCHED_FIFO, poll()  the same at real-time priority
  C, ..., CPUs awake     the SCHED_FIFO loop holding /dev/cpu_dma_latency at 0
                         as ServoLoop does (reference: what that request gives)
  C, spin                normal priority, spinning on FIONREAD (reference)
  Python loop            as examples/python_loop.py runs it: end_effector_force
                         every cycle, the demo's scene force, time.sleep
  ServoLoop              TrevuHardwareAPI.ServoLoop at the rate (no effects:
                         zero force, like the C loops), read through stats();
                         it keeps the CPUs out of deep idle while it runs
                         (hold_cpu_latency), which the C loops do not
  ServoLoop, no RT       the same where SCHED_FIFO is refused (CAP_SYS_NICE
                         dropped with setpriv, RLIMIT_RTPRIO 0): it must fall
                         back quietly, stats()["realtime"] False; without the
                         idle latency request, which needs root too

Each runs alone and beside each of two busy neighbours: a pure-Python thread
spinning in the loop's own process (for the C loops in an interpreter that
servo_client embeds for it; the loop never takes its lock), and a separate
Python process spinning. Every configuration runs in a child process of its
own, so that no scheduling setting leaks into the next. Each first runs a
warm-up (0.5 s by default) that its figures leave out: beside a busy
neighbour, a loop's first half second has a tail of its own while the
scheduler settles the threads on the CPUs. The p99 of one short run moves by
half from run to run on a shared machine, the C loops' as much as
ServoLoop's, so there are many short rounds (10 of 2000 cycles by default).
ServoLoop without real-time priority and its yardstick, the normal C loop,
run in more rounds (30 by default; the other loops sit the extra ones out):
the two are close, and over 10 rounds the medians of their p99 still move
apart or together by 10-20 % by chance.
The loops beside the same neighbour run one after the other, so that the
ones compared meet the same state of the machine; each round rotates the
order of the neighbours and of the loops beside each, so that no loop always
follows the same one. The figures are medians over the rounds:

  achieved rate  cycles per second from the first cycle's start to the last's
  overrunning    % of cycles whose exchange ended after the next deadline
                 (the cycle's own deadline plus one period); a late loop
                 starts its next cycle at once: the C loops and ServoLoop
                 keep to their grid, running the cycles a stall kept back
                 back to back (a backlog over 20 ms moves the grid on), the
                 Python loop, as python_loop.py, carries its deadlines on
                 from there
  latency        the exchange, from writing the request to having the reply:
                 p50, p99, max; p50 and p99 as the upper edge of the
                 microsecond they fall in, as ServoLoop's stats() gives
                 them (its histogram has 1 µs bins up to 2 ms), so that
                 both sides round alike

ServoLoop's figures are its own stats(). Then the targets are checked. Results
go to stdout and to bench/results/servo.md.
"""
import argparse
import array
import datetime
import json
import math
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

from bench import Responder, busy_thread, describe_load, git_commit, median

ROOT = Path(__file__).resolve().parent.parent

# name, label
LOOPS = [
    ("c_poll", "C, normal priority, poll()"),
    ("c_fifo", "C, SCHED_FIFO, poll()"),
    ("c_awake", "C, SCHED_FIFO, poll(), CPUs kept awake"),
    ("c_spin", "C, normal priority, spinning"),
    ("python", "Python loop (python_loop.py)"),
    ("servo", "ServoLoop"),
    ("servo_nort", "ServoLoop, no real-time priority"),
]
# the loops of the fallback check, which run in the extra rounds
FALLBACK_PAIR = ("c_poll", "servo_nort")
# what runs beside the loop: nothing, a busy Python thread in the loop's own
# process, a busy Python process
NEIGHBOURS = ["none", "thread", "process"]
NEIGHBOUR_TEXT = {"none": "none", "thread": "busy thread", "process": "busy process"}
SPIN = "while True: pass"


# ------------------------------------------------------------ the children


def python_loop(path, rate, cycles, busy):
    """The demo's loop; prints what servo_client prints."""
    import TrevuHardwareAPI as api

    from repository import example

    # The loop measured is the example's own (examples/python_loop.py).
    plain_loop = example("python_loop")

    arm = api.Morvex3(api.SerialStream(path))
    reference, _ = arm.end_effector_force([0.0, 0.0, 0.0])
    scene = plain_loop.Scene(reference, plain_loop.parse_args([]))
    period = int(1e9 / rate)
    log = array.array("q", bytes(8 * 3 * cycles))
    clock = time.perf_counter_ns  # CLOCK_MONOTONIC, as in servo_client
    force = [0.0, 0.0, 0.0]
    errors = 0
    with busy_thread(busy):
        begin = deadline = clock()
        for i in range(cycles):
            start = clock()
            position, velocity = arm.end_effector_force(force)
            end = clock()
            errors += position != reference
            force = scene.force((end - begin) / 1e9, position, velocity)[0]
            log[3 * i], log[3 * i + 1], log[3 * i + 2] = deadline, start, end
            deadline += period
            now = clock()
            if deadline > now:
                time.sleep((deadline - now) / 1e9)
            else:
                deadline = now  # running late: no catch-up burst
    print("realtime=0 errors=%d" % errors)
    print("\n".join("%d %d %d" % tuple(log[i:i + 3]) for i in range(0, len(log), 3)))


def servo_loop(path, rate, cycles, warmup, busy, realtime):
    """ServoLoop for its warm-up, then until it has run the cycles; prints its stats() as JSON."""
    import TrevuHardwareAPI as api

    if not realtime:
        import resource

        resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))
    arm = api.Morvex3(api.SerialStream(path))
    # A process refused real-time priority may not hold the CPUs' idle latency
    # either (both need root by default): the fallback runs without both.
    loop = api.ServoLoop(arm, rate_hz=rate, hold_cpu_latency=realtime)
    give_up = time.monotonic() + 60 + 20 * cycles / rate
    with busy_thread(busy), loop:
        # Asleep for the run's expected length first: a thread that wakes to
        # ask would take the interpreter lock from the busy one every time.
        time.sleep(warmup / rate)
        loop.reset_stats()
        time.sleep(cycles / rate)
        while loop.running and loop.stats()["cycles"] < cycles and time.monotonic() < give_up:
            time.sleep(0.01)
        stats = dict(loop.stats())
    stats["error"] = loop.error
    print("servo " + json.dumps(stats))


# ------------------------------------------------------------ the parent


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


def percentile(ordered, fraction):
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def upper_edge_us(nanoseconds):
    """The upper edge of the whole microsecond a latency falls in: what ServoLoop's stats() reports."""
    return nanoseconds // 1000 + 1


def cycle_figures(text, rate, warmup):
    """The figures of a loop that printed its cycles (servo_client, python_loop)."""
    lines = text.split("\n")
    fields = dict(item.split("=") for item in lines[0].split())
    cycles = [tuple(map(int, line.split())) for line in lines[1 + warmup:] if line]
    period = int(1e9 / rate)
    latencies = sorted(end - start for _, start, end in cycles)
    return {
        "rate": (len(cycles) - 1) * 1e9 / (cycles[-1][1] - cycles[0][1]),
        "overruns": 100.0 * sum(end > deadline + period for deadline, _, end in cycles) / len(cycles),
        "p50": upper_edge_us(percentile(latencies, 0.5)), "p99": upper_edge_us(percentile(latencies, 0.99)),
        "max": latencies[-1] / 1000, "realtime": fields["realtime"] == "1",
        "errors": int(fields["errors"]),
    }


def servo_figures(text, cycles):
    stats = json.loads(text.split("servo ", 1)[1])
    if stats["error"] or stats["cycles"] < cycles:
        raise RuntimeError("ServoLoop stopped after %d cycles: %s" % (stats["cycles"], stats["error"]))
    return {
        "rate": stats["rate_hz"], "overruns": 100.0 * stats["overruns"] / max(1, stats["cycles"]),
        "p50": stats["latency_p50_us"], "p99": stats["latency_p99_us"], "max": stats["latency_max_us"],
        "realtime": bool(stats["realtime"]), "errors": 0,  # a failed exchange stops the loop
    }


def run_configuration(build, path, rate, cycles, loop, neighbour, warmup=0):
    """One configuration in a child process of its own; returns the figures of
    its `cycles` after the first `warmup` cycles."""
    # The C loops and the Python loop print every cycle: they run the warm-up
    # as their first cycles, which the figures leave out.
    total = cycles if loop.startswith("servo") else warmup + cycles
    me = [sys.executable, str(Path(__file__).resolve()), "--child", loop, path, str(rate), str(total),
          "--warmup-cycles", str(warmup)]
    if neighbour == "thread":
        me.append("--busy")
    if loop.startswith("c_"):
        command = [str(build / "servo_client"), path, str(rate), str(total)]
        command += {"c_poll": [], "c_fifo": ["fifo"], "c_awake": ["fifo", "awake"],
                    "c_spin": ["spin"]}[loop]
        command += ["busy"] if neighbour == "thread" else []
    elif loop == "servo_nort" and os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            raise RuntimeError("setpriv (util-linux) is needed to run ServoLoop without real-time priority")
        command = ["setpriv", "--bounding-set", "-sys_nice", "--inh-caps", "-sys_nice"] + me
    else:
        command = me
    busy = None
    if neighbour == "process":
        busy = subprocess.Popen([sys.executable, "-c", SPIN])
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=600 + 50 * (warmup + cycles) / rate)
    finally:
        if busy is not None:
            busy.kill()
            busy.wait()
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (loop, result.stderr.strip()[-2000:]))
    if loop.startswith("servo"):
        return servo_figures(result.stdout, cycles)
    return cycle_figures(result.stdout, rate, warmup)


# ------------------------------------------------------------ the report


def checks(table, rate):
    """The targets at one rate: (text, passed) pairs; passed None when not checked."""
    out = []

    def get(loop, neighbour):
        return table.get((rate, loop, neighbour))

    if get("servo", "none") is None:
        return [("ServoLoop is not available in the installed module: nothing to check", None)]
    realtime = get("c_fifo", "none")["realtime"] == 1
    for neighbour in NEIGHBOURS:
        where = "beside a " + NEIGHBOUR_TEXT[neighbour] if neighbour != "none" else "alone"
        servo, fifo, plain = get("servo", neighbour), get("c_fifo", neighbour), get("c_poll", neighbour)
        if realtime:
            out += [
                ("ServoLoop %s has real-time priority" % where, servo["realtime"] == 1),
                ("ServoLoop %s: %.1f Hz >= 99.9 %% of %d Hz" % (where, servo["rate"], rate),
                 servo["rate"] >= 0.999 * rate),
                ("ServoLoop %s: overruns %.2f %% <= 1.2 x SCHED_FIFO C loop's %.2f %% + 0.2 %%"
                 % (where, servo["overruns"], fifo["overruns"]),
                 servo["overruns"] <= 1.2 * fifo["overruns"] + 0.2),
                ("ServoLoop %s: p99 %.0f µs <= 1.2 x SCHED_FIFO C loop's %.0f µs"
                 % (where, servo["p99"], fifo["p99"]), servo["p99"] <= 1.2 * fifo["p99"]),
            ]
            if neighbour == "thread":
                python = get("python", neighbour)
                out.append(("ServoLoop %s: %.0f Hz >= 3 x the Python loop's %.0f Hz"
                            % (where, servo["rate"], python["rate"]), servo["rate"] >= 3 * python["rate"]))
        elif neighbour == "none":
            out.append(("no real-time priority here: the SCHED_FIFO targets are not checked", None))
        fallback = get("servo_nort", neighbour)
        out += [
            ("ServoLoop without real-time priority %s falls back (realtime False)" % where,
             fallback["realtime"] == 0),
            ("ServoLoop without real-time priority %s: %.1f Hz >= normal C loop's %.1f Hz / 1.2"
             % (where, fallback["rate"], plain["rate"]), fallback["rate"] >= plain["rate"] / 1.2),
            ("ServoLoop without real-time priority %s: overruns %.2f %% <= 1.2 x normal C loop's "
             "%.2f %% + 0.2 %%" % (where, fallback["overruns"], plain["overruns"]),
             fallback["overruns"] <= 1.2 * plain["overruns"] + 0.2),
            ("ServoLoop without real-time priority %s: p99 %.0f µs <= 1.2 x normal C loop's %.0f µs"
             % (where, fallback["p99"], plain["p99"]), fallback["p99"] <= 1.2 * plain["p99"]),
        ]
    return out


def options_given():
    """The command line's options but the build folder, which ./dev gives."""
    given = sys.argv[1:]
    if "--build" in given:
        del given[given.index("--build"):given.index("--build") + 2]
    return [option for option in given if not option.startswith("--build=")]


def report(table, rates, settings, load_before, load_after):
    out = []
    w = out.append
    w("# Servo-loop benchmark")
    w("")
    w("Command: `%s` (%s). %s, commit %s, %s, %d cores, Python %s." % (
        " ".join(["./dev bench servo"] + options_given()),
        settings, datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), git_commit(), platform.platform(),
        os.cpu_count(), platform.python_version()))
    w("Machine load: %s before, %s after." % (load_before, load_after))
    w("")
    w("Each cycle: one end-effector force exchange (the request and its state reply) with "
      "`bench/responder` on a pseudo-terminal. Overrunning: % of cycles whose exchange ended after "
      "the next deadline (own deadline + one period). Latency: the exchange alone. Medians over the "
      "rounds; ServoLoop's figures are its stats(). Busy thread: a spinning pure-Python thread in "
      "the loop's own process (the C loops embed an interpreter for it); busy process: a spinning "
      "Python process.")
    failed = False
    for rate in rates:
        w("")
        w("## %d Hz" % rate)
        w("")
        w("| loop | neighbour | achieved Hz | overrunning % | p50 µs | p99 µs | max µs | real-time "
          "| errors |")
        w("|---|---|---:|---:|---:|---:|---:|---|---:|")
        for loop, label in LOOPS:
            for neighbour in NEIGHBOURS:
                row = table.get((rate, loop, neighbour))
                beside = NEIGHBOUR_TEXT[neighbour]
                if row is None:
                    w("| %s | %s | not available | | | | | | |" % (label, beside))
                    continue
                w("| %s | %s | %.1f | %.2f | %.0f | %.0f | %.0f | %s | %d |" % (
                    label, beside, row["rate"], row["overruns"], row["p50"], row["p99"], row["max"],
                    {1: "yes", 0: "no"}.get(row["realtime"], "%.0f %% of rounds" % (100 * row["realtime"])),
                    row["errors"]))
        w("")
        w("Targets at %d Hz:" % rate)
        w("")
        for text, passed in checks(table, rate):
            w("- %s %s" % ({True: "PASS", False: "FAIL", None: "--"}[passed], text))
            failed = failed or passed is False
    return "\n".join(out), failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench",
                        help="folder of the built C++ programs (default build/bench)")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--fallback-rounds", type=int, default=30,
                        help="rounds for ServoLoop without real-time priority and the normal C loop, "
                             "at least --rounds (default 30)")
    parser.add_argument("--cycles", type=int, default=2000, help="per configuration and round")
    parser.add_argument("--rates", type=int, nargs="+", default=[1000, 4000])
    parser.add_argument("--warmup", type=float, default=0.5,
                        help="seconds each loop runs before the cycles that count (default 0.5)")
    parser.add_argument("--quick", action="store_true", help="1 round of 1000 cycles, for trying out")
    parser.add_argument("--output", type=Path, default=ROOT / "bench" / "results" / "servo.md")
    parser.add_argument("--child", nargs=4, metavar=("LOOP", "PATH", "RATE", "CYCLES"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--busy", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--warmup-cycles", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        loop, path, rate, cycles = args.child
        if loop == "python":
            python_loop(path, float(rate), int(cycles), args.busy)
        else:
            servo_loop(path, float(rate), int(cycles), args.warmup_cycles, args.busy, loop == "servo")
        return 0
    if args.quick:
        args.rounds, args.fallback_rounds, args.cycles = 1, 1, 1000

    import TrevuHardwareAPI as api

    loops = [name for name, _ in LOOPS if hasattr(api, "ServoLoop") or not name.startswith("servo")]
    blocks = [(rate, neighbour) for rate in args.rates for neighbour in NEIGHBOURS]
    configurations = [(rate, loop, neighbour) for rate, neighbour in blocks for loop in loops]
    load_before = describe_load()
    responder = Responder(args.build, 0)
    rounds = []
    try:
        total_rounds = max(args.rounds, args.fallback_rounds)
        for index in range(total_rounds):
            results = {}
            running = loops if index < args.rounds else [loop for loop in loops if loop in FALLBACK_PAIR]
            order = [(rate, loop, neighbour)
                     for rate, neighbour in rotated(blocks, index)
                     for loop in rotated(running, index)]
            for rate, loop, neighbour in order:
                if responder.process.poll() is not None:
                    raise RuntimeError("the responder has stopped")
                results[(rate, loop, neighbour)] = row = run_configuration(
                    args.build, responder.path, rate, args.cycles, loop, neighbour,
                    round(args.warmup * rate))
                print("round %d/%d: %5d Hz %-10s %-7s %7.1f Hz, %6.2f %% overrunning, p99 %6.0f µs" % (
                    index + 1, total_rounds, rate, loop, neighbour, row["rate"],
                    row["overruns"], row["p99"]), file=sys.stderr)
            rounds.append(results)
    finally:
        responder.stop()
    load_after = describe_load()

    table = {}
    for key in configurations:
        runs = [r[key] for r in rounds if key in r]
        row = {name: median([run[name] for run in runs])
               for name in ("rate", "overruns", "p50", "p99", "max")}
        row["realtime"] = sum(run["realtime"] for run in runs) / len(runs)  # share of the rounds
        row["errors"] = sum(run["errors"] for run in runs)
        table[key] = row
    settings = "%d rounds of %d cycles per configuration, after %g s of warm-up" % (
        args.rounds, args.cycles, args.warmup)
    if total_rounds > args.rounds:
        settings += "; %d rounds for the normal C loop and ServoLoop without real-time priority" % total_rounds
    text, failed = report(table, args.rates, settings, load_before, load_after)
    print(text)
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(text + "\n")
    print("\nwritten to %s" % args.output, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
