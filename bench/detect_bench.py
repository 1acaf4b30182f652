"""Detection time: one answering arm beside 0, 2, 4 and 8 silent ports.

Run it with `./dev bench detect` (as root: the ports are shown to the module in
a private mount namespace whose /dev holds only them, as the discovery tests
do). The arm is trevu-simulator behind /dev/ttyACM0; each silent port is a
pseudo-terminal that reads and never answers, behind /dev/ttyACM1, 2, ...

For each count of silent ports a child process in that namespace times
  detect_morvex3s()   one port after another; a silent ttyACM port costs its
                      reply timeout and the drain after it
  find_devices()      every port at once, with the default 3 s timeout
and checks that both found the arm. find_devices is timed several times (the
median and the slowest are shown); detect_morvex3s once, as it takes minutes.
Targets: find_devices within 1.2 x its timeout at every count, and within
100 ms when no port is silent. Results go to stdout and to
bench/results/detect-latest.md.

    .venv/bin/python bench/detect_bench.py [--counts 0 2 4 8] [--repeat 5] [--no-detect]
"""
import argparse
import datetime
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from repository import ROOT, private_dev

_private_dev = private_dev()
ServedPort, run_script, unavailable_reason = (
    _private_dev.ServedPort, _private_dev.run_script, _private_dev.unavailable_reason)

TIMEOUT = 3.0  # find_devices' default
RESULTS = ROOT / "bench" / "results" / "detect-latest.md"

CHILD = r"""
import json, sys, time
import TrevuHardwareAPI as api

repeat, detect = int(sys.argv[1]), sys.argv[2] == "yes"
out = {"find": [], "found": []}
if detect:
    start = time.monotonic()
    out["detect_found"] = api.detect_morvex3s()
    out["detect"] = time.monotonic() - start
for _ in range(repeat):
    start = time.monotonic()
    found = api.find_devices()
    out["find"].append(time.monotonic() - start)
    out["found"].append([device.port for device in found])
print("RESULT:" + json.dumps(out), flush=True)
"""


def start_arm(simulator):
    process = subprocess.Popen([simulator, "--device", "arm"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, universal_newlines=True)
    if not select.select([process.stdout], [], [], 10)[0]:
        process.kill()
        raise SystemExit("trevu-simulator did not start")
    return process, process.stdout.readline().strip()


def measure(simulator, silent_count, repeat, detect, script):
    arm, arm_path = start_arm(simulator)
    silent = [ServedPort(b"") for _ in range(silent_count)]
    try:
        links = {"ttyACM0": arm_path}
        links.update({"ttyACM%d" % (i + 1): port.path for i, port in enumerate(silent)})
        child = run_script(links, script, str(repeat), "yes" if detect else "no",
                           timeout=60 + 15 * silent_count + 10 * repeat)
    finally:
        for port in silent:
            port.close()
        arm.terminate()
        arm.wait(timeout=10)
        arm.stdout.close()
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT:")]
    if not lines:
        raise SystemExit("the measuring child failed:\n%s\n%s" % (child.stdout, child.stderr))
    out = json.loads(lines[0][len("RESULT:"):])
    missed = [found for found in out["found"] if found != [arm_path]]
    if missed or (detect and out["detect_found"] != [arm_path]):
        raise SystemExit("the arm on %s was not found: find_devices %s, detect_morvex3s %s"
                         % (arm_path, out["found"], out.get("detect_found")))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", type=int, nargs="+", default=[0, 2, 4, 8],
                        help="numbers of silent ports (default: 0 2 4 8)")
    parser.add_argument("--repeat", type=int, default=5, help="find_devices runs per count")
    parser.add_argument("--no-detect", action="store_true",
                        help="skip detect_morvex3s (about 11 s per silent port)")
    args = parser.parse_args()

    reason = unavailable_reason()
    if reason:
        raise SystemExit("cannot run: " + reason)
    simulator = shutil.which("trevu-simulator", path=os.path.dirname(sys.executable))
    if simulator is None:
        raise SystemExit("trevu-simulator is not installed next to %s: run ./dev setup"
                         % sys.executable)

    load_before = os.getloadavg()
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        script = Path(scratch) / "measure.py"
        script.write_text(CHILD)
        for count in args.counts:
            out = measure(simulator, count, args.repeat, not args.no_detect, script)
            median, slowest = statistics.median(out["find"]), max(out["find"])
            limit = 0.1 if count == 0 else 1.2 * TIMEOUT
            rows.append((count, out.get("detect"), median, slowest, limit, slowest <= limit))
            print("silent ports %d: detect_morvex3s %s, find_devices median %.4f s, slowest %.4f s"
                  % (count, "%.2f s" % out["detect"] if "detect" in out else "-", median, slowest),
                  flush=True)
    load_after = os.getloadavg()

    def ms(seconds):
        return "%.1f ms" % (seconds * 1000) if seconds < 1 else "%.2f s" % seconds

    table = ["| silent ports | `detect_morvex3s()` | `find_devices()` median | slowest | target "
             "| met |",
             "|---:|---:|---:|---:|---:|:---:|"]
    for count, detect, median, slowest, limit, met in rows:
        table.append("| %d | %s | %s | %s | ≤ %s | %s |" % (
            count, ms(detect) if detect is not None else "-", ms(median), ms(slowest),
            ms(limit), "yes" if met else "**no**"))
    note = ("%s, %d cores, load average %.1f before and %.1f after; %d find_devices runs per "
            "count, detect_morvex3s once." % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
                                              os.cpu_count(), load_before[0], load_after[0],
                                              args.repeat))
    text = "\n".join(table) + "\n\n" + note + "\n"
    print("\n" + text)
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text("# Detection benchmark\n\n" + text)
    print("written to %s" % RESULTS.relative_to(ROOT))
    return 0 if all(row[-1] for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
