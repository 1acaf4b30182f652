"""The handle benchmark: HandleReader against its link's bound, button to force, and a
servo loop with and without a reader beside it.

Run it with `./dev bench handle` (which installs the module first). Every device is
trevu-simulator on a pseudo-terminal (a handle with --control, so that the benchmark
presses buttons on cue, and an arm):

  readings     HandleReader alone at its top rate (1000 Hz) for each answer form:
               readings a second, against the bound a 115200-baud link gives
               (10 bits a byte; request + answer: 1 + 22 bytes for a status
               message, 1 + 20 for a status report without escapes). A pty
               has no baud rate, so the ratio shows what the reader and the
               simulator cost, not the link.
  button       a ServoLoop at 1000 Hz holds a ConstantForce clutched to button 0,
               with a reader asking at the link's bound (549 Hz); the benchmark
               sends "buttons 1" (then "buttons 0") to the simulator, whose
               "time" command says when the change took effect, and reads the
               loop's recording afterwards: from the change to the first cycle
               whose force shows it. Nothing polls the loop meanwhile.
  loop         the same loop's achieved rate, overruns and exchange latency
               p50 and p99 from stats(), without a reader and with one
               attached (handle=), in alternating rounds; the medians over the
               rounds and the ratios against 1.1x.

Every part runs alone and beside a busy Python thread. The simulators answer
at real-time priority as root (a device has a processor of its own).

Results go to stdout and to bench/results/handle.md. The tests check behaviour
only; the speeds are checked here.
"""
import argparse
import bisect
import os
import random
import select
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects

from bench import busy_thread, isolation, on_cpus, percentile

ROOT = Path(__file__).resolve().parents[1]
RESULTS = ROOT / "bench" / "results" / "handle.md"
SIMULATOR = os.path.join(os.path.dirname(sys.executable), "trevu-simulator")
BAUD_BYTES = 115200 / 10  # bytes a second
BOUND = {"message": BAUD_BYTES / (1 + 22), "report": BAUD_BYTES / (1 + 20)}
# Beside the loop, the reader asks as often as a 115200-baud link lets it (a
# pty has no baud rate, so the reader would otherwise ask at its top rate).
READER_HZ = round(BOUND["report"])
PRESS_GAP = (0.02, 0.03)  # s between two changes of the button


class Simulator:
    def __init__(self, *options):
        # A real device answers on a processor of its own: as root, the
        # simulated ones get real-time priority, so that the benchmark's own
        # threads do not delay their answers.
        prefix = ["chrt", "-f", "40"] if os.geteuid() == 0 and shutil.which("chrt") else []
        self.process = subprocess.Popen(prefix + [SIMULATOR, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not select.select([self.process.stdout], [], [], 10)[0]:
            sys.exit("trevu-simulator did not start")
        self.port = self.process.stdout.readline().decode().strip()

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().decode().strip()
        if answer.split()[:1] != ["ok"]:
            sys.exit("trevu-simulator: %s" % answer)
        return answer

    def press(self, buttons):
        """Sets the buttons; returns when they took effect in the simulator
        (time.monotonic()'s clock)."""
        self.command("buttons %d" % buttons)
        return float(self.command("time").split()[1])

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def readings(seconds):
    rows = []
    for form in ("message", "report"):
        handle = Simulator("--device", "handle", "--control",
                           *(["--status-report"] if form == "report" else []))
        try:
            with api.HandleReader(api.SerialStream(handle.port), mode=form) as reader:
                time.sleep(seconds)
                stats = reader.stats()
        finally:
            handle.stop()
        rows.append((form, stats["rate_hz"], BOUND[form], stats["rejected"]))
    return rows


LOOP_CPUS = None  # with --isolate: where the loop, the reader and the devices run


def measure(arm_port, handle, seconds, with_reader, presses):
    """One run of the loop, with or without a reader: its stats and, with a
    reader, the press-to-force latencies (s)."""
    arm = api.Morvex3(api.SerialStream(arm_port))
    arm.device_wakeup()
    reader = (api.HandleReader(api.SerialStream(handle.port), mode="report", rate_hz=READER_HZ)
              if with_reader else None)
    # A patient reply timeout: a machine this busy may hold a reply back
    # now and then; such a cycle counts as an overrun instead of ending the run.
    loop = api.ServoLoop(arm, rate_hz=1000.0, reply_timeout=1.0, record_seconds=0.0 if not presses else
                         presses * 2 * PRESS_GAP[1] + 2.0, handle=reader)
    try:
        with on_cpus(LOOP_CPUS):
            if reader:
                reader.start()
            loop.start()
        try:
            time.sleep(0.5)
            loop.reset_stats()
            time.sleep(seconds)
            stats = loop.stats()
            latencies = press_latencies(loop, handle, presses) if reader and presses else []
        finally:
            loop.stop()
        if loop.error:
            sys.exit("the servo loop stopped: %s" % loop.error)
        if reader and not reader.running:
            sys.exit("the handle reader stopped: %s" % reader.error)
        if reader:
            stats["reader_hz"] = reader.stats()["rate_hz"]
    finally:
        if reader:
            reader.stop()
        arm.close()
    if not stats["realtime"]:
        print("note: the loop did not get real-time priority (run as root)", file=sys.stderr)
    return stats, latencies


def press_latencies(loop, handle, presses):
    """Presses and releases button 0 under a ConstantForce clutched to it;
    from the recording afterwards: each change's time in the simulator to the
    first cycle whose force shows it. Nothing polls the loop meanwhile."""
    clutched = loop.add(effects.ConstantForce([1.0, 0.0, 0.0]))
    clutched.button = 0
    changes = []
    for index in range(2 * presses):
        pressed = index % 2 == 0
        changes.append((handle.press(1 if pressed else 0), 1.0 if pressed else 0.0))
        time.sleep(random.uniform(*PRESS_GAP))  # presses fall at every phase of the cycles
    time.sleep(0.05)
    recording = loop.recording()
    loop.remove(clutched)
    started = loop.stats()["started"]
    times = (started + numpy.asarray(recording["time"])).tolist()
    forces = numpy.asarray(recording["force"])[:, 0].tolist()
    latencies = []
    for at, want in changes:
        first = bisect.bisect_left(times, at)
        shown = next((i for i in range(first, len(times)) if forces[i] == want), None)
        if shown is None:
            sys.exit("the loop's force never showed the change at %.6f" % at)
        latencies.append(times[shown] - at)
    return latencies


def run_loop(arm_port, handle, seconds, presses, rounds, busy):
    """Rounds of the loop without and with a reader, in alternating order;
    each round's stats, and the press latencies of every round with a reader."""
    results = {False: [], True: [], "latency": []}
    with busy_thread(busy):
        for index in range(rounds):
            order = (False, True) if index % 2 == 0 else (True, False)
            for with_reader in order:
                stats, latencies = measure(arm_port, handle, seconds, with_reader, presses)
                results[with_reader].append(stats)
                results["latency"].extend(latencies)
    return results


def median_of(runs, key):
    return statistics.median(run[key] for run in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="each measurement (default 3)")
    parser.add_argument("--rounds", type=int, default=9, help="rounds of each loop (default 9)")
    parser.add_argument("--presses", type=int, default=10, help="button presses a round (default 10)")
    parser.add_argument("--quick", action="store_true", help="1 s each, 2 rounds, 5 presses")
    parser.add_argument("--isolate", action="store_true",
                        help="the loop's CPU kept for it and the kernel's serial work (root; "
                             "see bench/desk_bench.py)")
    args = parser.parse_args()
    with isolation(args.isolate) as (loop_cpus, _):
        return run(args, loop_cpus)


def run(args, loop_cpus):
    global LOOP_CPUS
    LOOP_CPUS = loop_cpus
    if args.quick:
        args.seconds, args.rounds, args.presses = 1.0, 2, 5

    out = ["# Handle benchmark%s\n\n%s s per measurement, %d rounds (medians), %d presses a round; "
           "simulated devices on pseudo-terminals, at real-time priority as root, %d CPUs.%s\n"
           % (" (`--isolate`)" if args.isolate else "", args.seconds, args.rounds, args.presses,
              os.cpu_count() or 0,
              " Isolated: the loop, the reader and the simulated devices on CPU %s, the rest on the "
              "others, the kernel's unbound work on the loop's CPU at real-time priority 50."
              % ",".join(map(str, sorted(loop_cpus))) if loop_cpus else "")]
    out.append("\n## HandleReader alone\n\n| form | readings/s | link bound/s | ratio | rejected |\n"
               "|---|---|---|---|---|\n")
    for form, rate, bound, rejected in readings(args.seconds):
        out.append("| %s | %.0f | %.0f | %.2f | %d |\n" % (form, rate, bound, rate / bound, rejected))

    with on_cpus(loop_cpus):
        arm = Simulator("--device", "arm")
        handle = Simulator("--device", "handle", "--status-report", "--control")
    handle.command("buttons 0")
    try:
        runs = {busy: run_loop(arm.port, handle, args.seconds, args.presses, args.rounds, busy)
                for busy in (False, True)}
    finally:
        arm.stop()
        handle.stop()
    reader_hz = statistics.median(run["reader_hz"] for results in runs.values() for run in results[True])
    target_ms = (1.0 / reader_hz + 2.0 / 1000.0) * 1e3
    out.append("\n## Button to force (ms)\n\nFrom the moment the simulated handle's button changed "
               "(its `time` command) to the first cycle of the loop whose force shows it, read from "
               "the loop's recording afterwards. The reader is set to %d Hz, the link's bound, and "
               "asks midway between the loop's requests: %.0f readings a second; target: one reading "
               "period plus two cycles, %.2f ms.\n\n"
               "| beside | presses and releases | median | p99 | max | within target |\n"
               "|---|---|---|---|---|---|\n" % (READER_HZ, reader_hz, target_ms))
    for busy, results in runs.items():
        latencies = sorted(value * 1e3 for value in results["latency"])
        out.append("| %s | %d | %.2f | %.2f | %.2f | %s |\n" % (
            "busy thread" if busy else "none", len(latencies), statistics.median(latencies),
            percentile(latencies, 0.99),
            latencies[-1], "yes" if latencies[-1] <= target_ms else "NO"))
    out.append("\n## ServoLoop at 1000 Hz, without and with a reader\n\nMedians over the rounds; "
               "target: with a reader within 1.1x of without (overruns compared per 1000 cycles, each "
               "+ 1).\n\n| beside | | rate (Hz) | overruns | latency p50 (µs) | latency p99 (µs) |\n"
               "|---|---|---|---|---|---|\n")
    verdicts = []
    for busy, results in runs.items():
        beside = "busy thread" if busy else "none"
        for with_reader in (False, True):
            rounds = results[with_reader]
            out.append("| %s | %s | %.0f | %.0f | %.0f | %.0f |\n" % (
                beside, "with a reader" if with_reader else "alone", median_of(rounds, "rate_hz"),
                median_of(rounds, "overruns"), median_of(rounds, "latency_p50_us"),
                median_of(rounds, "latency_p99_us")))
        alone, read = results[False], results[True]
        per_thousand = [1000.0 * median_of(r, "overruns") / max(1.0, median_of(r, "cycles")) + 1.0
                        for r in (alone, read)]
        verdicts += [(beside, "rate (alone / with)", median_of(alone, "rate_hz") / median_of(read, "rate_hz")),
                     (beside, "overruns per 1000 cycles (with / alone)", per_thousand[1] / per_thousand[0]),
                     (beside, "p99 latency (with / alone)",
                      median_of(read, "latency_p99_us") / median_of(alone, "latency_p99_us"))]
    out.append("\np99 latency of each round (µs), in the order run:\n\n")
    for busy, results in runs.items():
        for with_reader in (False, True):
            out.append("- %s, %s: %s\n" % ("busy thread" if busy else "none",
                                             "with a reader" if with_reader else "alone",
                                             " ".join("%.0f" % r["latency_p99_us"] for r in results[with_reader])))
    out.append("\n| beside | ratio | value | within 1.1x |\n|---|---|---|---|\n")
    for beside, name, value in verdicts:
        out.append("| %s | %s | %.3f | %s |\n" % (beside, name, value, "yes" if value <= 1.1 else "NO"))
    text = "".join(out)
    print(text)
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    (RESULTS.with_name("handle-isolated.md") if args.isolate else RESULTS).write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
