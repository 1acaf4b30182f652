"""The desk's cost to the servo loop: the same loop alone and with the desk open.

Run it with `./dev bench desk` (--quick for a short try). The desk's arm panel
drives a simulated arm (trevu-simulator, zero force, at real-time priority as
root) with its ServoLoop at --rate Hz, and the same loop runs throughout while
what runs beside it changes from round to round, in turn: nothing (alone: the
page server idle, no refresh, no browser), the desk's refresh reading the loop
five times a second without a browser, and the same with Debian's headless
chromium (through Selenium, started afresh for the round) showing the page,
kept on CPU 0 and then on any CPU. --rounds rounds of each, --seconds each
after a warm-up, each round starting at the next condition; the report gives
the medians of the achieved rate, the overruns and the p99 latency, each
round's p99, the ratios of the desk with a browser (on CPU 0) to the loop
alone and whether each stays within 1.1x, and writes them to
bench/results/desk.md. On a small machine the browser's own rendering
(software WebGL) competes for the processors: the row without a browser shows
the desk's part alone.

--isolate (root, two CPUs or more) measures the same on a machine set up for
a servo loop: the loop and the simulated arm on the last CPU, everything else
(the desk, the browser) on the others, and the kernel's unbound work, which
carries every byte of a serial port or pty between the device and the loop,
moved to the loop's CPU with its workers at real-time priority 50 (below the
loop's 80), with the rest of `trevu tune`'s set-up where the machine offers
it. Everything is set back at the end. Its report goes to
bench/results/desk-isolated.md. docs/MACHINE.md shows the same set-up by hand.
"""
import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import TrevuHardwareAPI as api
from TrevuHardwareAPI import desk, desk_guard

from bench import isolation, on_cpus

ROOT = Path(__file__).resolve().parents[1]
LIMIT = 1.1
REPLY_TIMEOUT = 1.0


def start_simulator():
    executable = shutil.which("trevu-simulator", path=os.pathsep.join(
        [os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    # A real arm answers on its own processor: as root, the simulated one gets
    # real-time priority too, so that the browser starting up does not starve it.
    command = [executable]
    if os.geteuid() == 0 and shutil.which("chrt"):
        command = ["chrt", "-f", "40"] + command
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    if not select.select([process.stdout], [], [], 10)[0]:
        raise RuntimeError("trevu-simulator printed no port")
    return process, process.stdout.readline().decode().strip()


def measure(loop, seconds, warmup):
    time.sleep(warmup)
    loop.reset_stats()
    time.sleep(seconds)
    if not loop.running:
        raise RuntimeError("the loop stopped: %s" % loop.error)
    return loop.stats()


def browser(url, cpus=None):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    os.environ["SE_OFFLINE"] = "true"
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1600,1000"):
        options.add_argument(argument)
    # The driver and the browser it starts inherit this thread's CPUs.
    mask = os.sched_getaffinity(0)
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    finally:
        os.sched_setaffinity(0, mask)
    driver.get(url)
    deadline = time.monotonic() + 60
    while "cycle " not in driver.find_element(By.TAG_NAME, "body").text:
        if time.monotonic() > deadline:
            driver.quit()
            raise RuntimeError("the page shows no live values")
        time.sleep(0.2)
    return driver


def summary(runs):
    figures = {key: statistics.median(run[key] for run in runs)
               for key in ("rate_hz", "overruns", "latency_p50_us", "latency_p99_us")}
    # Overruns per thousand cycles: rounds of a slower loop have fewer cycles.
    figures["overruns_per_1000"] = statistics.median(
        1000.0 * run["overruns"] / max(1, run["cycles"]) for run in runs)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=1000.0)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--warmup", type=float, default=0.5)
    parser.add_argument("--quick", action="store_true", help="one round of 2 s each")
    parser.add_argument("--isolate", action="store_true",
                        help="the loop's CPU kept for it and the kernel's serial work (root)")
    options = parser.parse_args()
    with isolation(options.isolate) as (loop_cpus, other_cpus):
        return run(options, loop_cpus, other_cpus)


def conditions(options, other_cpus):
    """(name, what runs beside the loop, the browser's CPUs) in the order of a round."""
    # On a small machine the browser's software rendering takes whole
    # processors: kept on the first one, it leaves the others to the loop.
    browser_cpus = other_cpus or ({0} if (os.cpu_count() or 1) > 1 else None)
    if options.isolate:
        # Isolated, the browser stays off the loop's CPU in any case.
        return [("alone", None, None), ("desk, no browser", "desk", None),
                ("desk and browser", "browser", browser_cpus)]
    return [("alone", None, None), ("desk, no browser", "desk", None),
            ("desk and browser (browser on CPU 0)", "browser", browser_cpus),
            ("desk and browser (browser on any CPU)", "browser", None)]


def run(options, loop_cpus, other_cpus):
    if options.quick:
        options.rounds, options.seconds = 1, 2.0
    with on_cpus(loop_cpus):
        simulator, port = start_simulator()
    order = conditions(options, other_cpus)
    runs = {name: [] for name, _, _ in order}
    try:
        holder = {}
        guard = desk_guard.RequestGuard("127.0.0.1", lambda: holder["server"].get_port())
        server = holder["server"] = desk.start_server("127.0.0.1", 0, guard)
        panel = desk.ArmPanel(server, port, argparse.Namespace(
            max_force=1.0, rate=options.rate, record_seconds=10.0, reply_timeout=REPLY_TIMEOUT), "arm")
        stopping, refreshing = threading.Event(), threading.Event()

        def refresh():
            while not stopping.wait(1.0 / desk.REFRESH_HZ):
                if refreshing.is_set():
                    panel.refresh()

        refresher = threading.Thread(target=refresh, daemon=True)
        refresher.start()
        # One loop throughout: the rounds differ only in what runs beside it,
        # in turn, so that the machine's drift over the run reaches every row.
        with on_cpus(loop_cpus):
            panel.start()
        try:
            for index in range(options.rounds):
                shift = index % len(order)
                for name, beside, cpus in order[shift:] + order[:shift]:
                    driver = browser("http://127.0.0.1:%d/" % server.get_port(), cpus) \
                        if beside == "browser" else None
                    if beside:
                        refreshing.set()
                    try:
                        runs[name].append(measure(panel.loop, options.seconds, options.warmup))
                    finally:
                        refreshing.clear()
                        if driver:
                            driver.quit()
        finally:
            stopping.set()
            refresher.join()
            panel.close()
            server.stop()
    finally:
        simulator.terminate()
        simulator.wait()

    base, loaded = summary(runs["alone"]), summary(runs[order[2][0]])
    checks = [
        ("rate", base["rate_hz"] / loaded["rate_hz"], "alone / desk"),
        # One overrun per thousand cycles added to each: a loop with none at all
        # alone would otherwise fail the check for a single one.
        ("overruns per 1000 cycles", (loaded["overruns_per_1000"] + 1) / (base["overruns_per_1000"] + 1),
         "desk / alone, each + 1"),
        ("p99 latency", loaded["latency_p99_us"] / base["latency_p99_us"], "desk / alone"),
    ]
    setup = ("Isolated (`--isolate`): the loop and the simulated arm on CPU %s, the desk and the browser "
             "on CPU %s, the kernel's unbound work on the loop's CPU at real-time priority 50."
             % (",".join(map(str, sorted(loop_cpus))), ",".join(map(str, sorted(other_cpus))))
             if options.isolate else
             "Not isolated: every thread and the kernel's work may run on any CPU; the browser runs "
             "once kept on CPU 0 (the target's row) and once on any CPU.")
    lines = ["# The servo loop with the desk open (`./dev bench desk%s`)" % (
                 " --isolate" if options.isolate else ""), "",
             "ServoLoop at %.0f Hz on trevu-simulator; %d rounds of %.1f s each (medians), realtime %s."
             % (options.rate, options.rounds, options.seconds, runs["alone"][0]["realtime"]),
             "Load average at the end: %.1f on %d processors." % (os.getloadavg()[0], os.cpu_count()),
             setup, "",
             "| | rate (Hz) | overruns | per 1000 cycles | p50 (us) | p99 (us) |",
             "|---|---|---|---|---|---|"]
    rows = [(name, summary(runs[name])) for name, _, _ in order]
    for name, figures in rows:
        lines.append("| %s | %.1f | %.0f | %.2f | %.0f | %.0f |" % (
            name, figures["rate_hz"], figures["overruns"], figures["overruns_per_1000"],
            figures["latency_p50_us"],
            figures["latency_p99_us"]))
    lines += ["", "p99 latency of each round (us), in the order run:", ""]
    lines += ["- %s: %s" % (name, " ".join("%.0f" % run["latency_p99_us"] for run in runs[name]))
              for name, _, _ in order]
    lines += ["", "| ratio | value | within %.1fx |" % LIMIT, "|---|---|---|"]
    for name, ratio, how in checks:
        lines.append("| %s (%s) | %.3f | %s |" % (name, how, ratio, "yes" if ratio <= LIMIT else "NO"))
    report = "\n".join(lines) + "\n"
    print(report)
    results = ROOT / "bench" / "results"
    results.mkdir(exist_ok=True)
    (results / ("desk-isolated.md" if options.isolate else "desk.md")).write_text(report)
    return 0 if all(ratio <= LIMIT for _, ratio, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
