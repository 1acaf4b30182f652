"""The handle benchmark: HandleReader against its link's bound, button to force, and a
servo loop with and without a reader beside it.

Run it with `./dev bench-handle` (which installs the module first). Every device is
trevu-simulator on a pseudo-terminal (a handle with --control, so that the benchmark
presses buttons on cue, and an arm):

  readings     HandleReader alone at its top rate (1000 Hz) for each answer form:
               readings a second, against the bound a 115200-baud link gives
               (10 bits a byte; request + answer: 1 + 22 bytes for a status
               message, 1 + 20 for a status report without escapes). A pty
               has no baud rate, so the ratio shows what the reader and the
               simulator cost, not the link.
  button       a ServoLoop at 1000 Hz holds a ConstantForce clutched to button 0;
               the benchmark sends "buttons 1" (then "buttons 0") to the
               simulator and polls loop.state() until the force shows it:
               press to first cycle with that force, median and max over the
               presses (the poll adds up to ~0.1 ms).
  loop         the same loop's achieved rate, overruns and exchange latency
               p99 from stats(), without a reader and with one running
               beside it (attached with handle=).

Results go to stdout and to bench/results/handle.md. Speeds are not checked
here against targets; the tests check behaviour only.
"""
import argparse
import os
import select
import statistics
import subprocess
import sys
import time
from pathlib import Path

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects

from bench import busy_thread

ROOT = Path(__file__).resolve().parents[1]
RESULTS = ROOT / "bench" / "results" / "handle.md"
SIMULATOR = os.path.join(os.path.dirname(sys.executable), "trevu-simulator")
BAUD_BYTES = 115200 / 10  # bytes a second
BOUND = {"message": BAUD_BYTES / (1 + 22), "report": BAUD_BYTES / (1 + 20)}


class Simulator:
    def __init__(self, *options):
        self.process = subprocess.Popen([SIMULATOR, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not select.select([self.process.stdout], [], [], 10)[0]:
            sys.exit("trevu-simulator did not start")
        self.port = self.process.stdout.readline().decode().strip()

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().decode().strip()
        if answer != "ok":
            sys.exit("trevu-simulator: %s" % answer)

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


def run_loop(arm_port, handle_port, seconds, presses, busy):
    """The loop's stats without and with a reader, and the press latencies,
    alone or beside a busy Python thread."""
    results = {}
    for with_reader in (False, True):
        arm = api.Morvex3(api.SerialStream(arm_port))
        arm.device_wakeup()
        reader = api.HandleReader(api.SerialStream(handle_port), mode="report") if with_reader else None
        loop = api.ServoLoop(arm, rate_hz=1000.0, record_seconds=0.0, handle=reader)
        latencies = []
        try:
            if reader:
                reader.start()
            with busy_thread(busy), loop:
                time.sleep(0.5)
                loop.reset_stats()
                time.sleep(seconds)
                results[with_reader] = loop.stats()
                if reader:
                    latencies = press_latencies(loop, presses)
        finally:
            if reader:
                reader.stop()
            arm.close()
        results[("latency", with_reader)] = latencies
    return results


HANDLE = None


def press_latencies(loop, presses):
    clutched = loop.add(effects.ConstantForce([1.0, 0.0, 0.0]))
    clutched.button = 0
    latencies = []
    for index in range(2 * presses):
        pressed = index % 2 == 0
        want = 1.0 if pressed else 0.0
        start = time.monotonic()
        HANDLE.command("buttons %d" % (1 if pressed else 0))
        deadline = start + 5.0
        while loop.state()["force"][0] != want:
            if time.monotonic() > deadline:
                sys.exit("the loop did not see the button within 5 s: %s" % loop.state())
        latencies.append(time.monotonic() - start)
        time.sleep(0.02)
    loop.remove(clutched)
    return latencies


def main():
    global HANDLE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="each measurement (default 3)")
    parser.add_argument("--presses", type=int, default=20, help="button presses (default 20)")
    parser.add_argument("--quick", action="store_true", help="1 s each, 5 presses")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.presses = 1.0, 5

    out = ["# Handle benchmark\n\n%s s per measurement, %d presses; simulated devices on "
           "pseudo-terminals, %d CPUs.\n" % (args.seconds, args.presses, os.cpu_count() or 0)]
    out.append("\n## HandleReader alone\n\n| form | readings/s | link bound/s | ratio | rejected |\n"
               "|---|---|---|---|---|\n")
    for form, rate, bound, rejected in readings(args.seconds):
        out.append("| %s | %.0f | %.0f | %.2f | %d |\n" % (form, rate, bound, rate / bound, rejected))

    arm = Simulator("--device", "arm")
    HANDLE = Simulator("--device", "handle", "--status-report", "--control")
    HANDLE.command("buttons 0")
    try:
        runs = {busy: run_loop(arm.port, HANDLE.port, args.seconds, args.presses, busy)
                for busy in (False, True)}
    finally:
        arm.stop()
        HANDLE.stop()
    out.append("\n## Button to force (ms)\n\nFrom the command to the simulated handle until the "
               "loop's state shows the clutched force (through the simulator's stdin and a Python poll "
               "of state()).\n\n| beside | presses and releases | median | max |\n|---|---|---|---|\n")
    for busy, results in runs.items():
        latencies = results[("latency", True)]
        out.append("| %s | %d | %.2f | %.2f |\n" % (
            "busy thread" if busy else "none", len(latencies), statistics.median(latencies) * 1e3,
            max(latencies) * 1e3))
    out.append("\n## ServoLoop at 1000 Hz\n\n| beside | | rate (Hz) | overruns | latency p99 (µs) |\n"
               "|---|---|---|---|---|\n")
    for busy, results in runs.items():
        for with_reader in (False, True):
            stats = results[with_reader]
            out.append("| %s | %s | %.0f | %d | %.0f |\n" % (
                "busy thread" if busy else "none", "with a reader" if with_reader else "alone",
                stats["rate_hz"], stats["overruns"], stats["latency_p99_us"]))
    text = "".join(out)
    print(text)
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
