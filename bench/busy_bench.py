"""A servo loop on a busy desktop: nothing beside, a busy desktop, the same after `trevu tune`.

Run it with `./dev bench busy` (--quick for a short try). A ServoLoop at 1 kHz
renders the demo's scene (examples/haptic_demo.py: a floor, a centring spring
and a push set from Python 100 times a second, clutched to handle button 0)
on a simulated arm, with a HandleReader on a simulated handle beside it
(trevu-simulator on pseudo-terminals, at real-time priority as root: a real
device answers on a processor of its own). The loop and the reader keep the
demo's settings: the default reply timeouts and `give_up_after`, not a
patient timeout. Each round runs a fresh loop for --seconds after a warm-up,
in three conditions, each round starting at the next condition (as in
bench/desk_bench.py), so that the machine's drift over the run reaches every
row:

  nothing beside   the loop and the reader alone;
  busy desktop     two processes that keep both processors busy (stress-ng
                   when installed, plain Python busy loops otherwise), and the
                   desk (`trevu desk`, a process of its own, on a second
                   simulated arm and handle) with Debian's headless chromium
                   showing its page (through Selenium, token in the address);
  busy, tuned      the same after `trevu tune`'s set-up (root), put back at the
                   end of the round, on an error and on SIGINT, SIGTERM or
                   SIGHUP (and recorded in tune's state file meanwhile, for
                   `trevu tune --undo` after a SIGKILL); skipped with a note
                   when not root.

Per condition: loop failures (rounds whose loop or reader stopped on its
own; target 0 everywhere), late replies (the loop's and the reader's
stats()["late_replies"]), p99 and max exchange latency, overruns, and the
longest zero-force gap, taken as the loop's stats()["longest_wait"]: the
longest a late reply was waited for, all of which time the arm had the
zero-force request the loop wrote at once. Target: the tuned p99 within 1.5x
of nothing beside. A busy round also notes whether the desk's own loop and
reader stayed up (its page).

Then, beside the same busy desktop (not tuned), the examples as a user runs
them for a few seconds: examples/haptic_demo.py on a third simulated arm and
handle, examples/teleoperation.py --simulate and
examples/remote_teleoperation.py both --simulate, --runs times each; the
report counts their exits with 0.

The report goes to stdout and to bench/results/busy.md, with the load average
before and after; exit status 1 when a target is missed.
"""
import argparse
import contextlib
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import TrevuHardwareAPI as api

from bench import describe_load
from repository import ROOT, example

_demo = example("haptic_demo")
CALLBACK_HZ, WATCHDOG, Scene = _demo.CALLBACK_HZ, _demo.WATCHDOG, _demo.Scene

RESULTS = ROOT / "bench" / "results" / "busy.md"
BIN = os.path.dirname(sys.executable)
SIMULATOR = os.path.join(BIN, "trevu-simulator")
TREVU = os.path.join(BIN, "trevu")
LIMIT = 1.5  # tuned p99 / p99 with nothing beside
CONDITIONS = ("nothing beside", "busy desktop", "busy desktop, tuned")
DEMO_SCENE = argparse.Namespace(depth=0.01, stiffness=800.0, damping=3.0, push=1.5)


class Stop(BaseException):
    """A signal asked the benchmark to end: the finally blocks put the machine back."""


SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PENDING = []  # a signal that came within a critical block
CRITICAL = [0]  # depth of critical blocks


def on_signal(signum, frame):
    # One is enough: a second would cut short the clean-up that puts the machine back.
    for other in SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    if CRITICAL[0]:
        PENDING.append(signal.Signals(signum).name)
        return
    raise Stop(signal.Signals(signum).name)


@contextlib.contextmanager
def critical():
    """A block that a signal does not cut short (changing the machine's settings
    or putting them back, ending processes): the signal acts at its end."""
    CRITICAL[0] += 1
    try:
        yield
    finally:
        CRITICAL[0] -= 1
    if not CRITICAL[0] and PENDING:
        raise Stop(PENDING.pop())


class Simulator:
    def __init__(self, *options, realtime=True):
        prefix = ["chrt", "-f", "40"] if realtime and os.geteuid() == 0 and shutil.which("chrt") else []
        self.process = subprocess.Popen(prefix + [SIMULATOR, *options], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not select.select([self.process.stdout], [], [], 10)[0]:
            self.stop()
            raise RuntimeError("trevu-simulator did not start")
        self.port = self.process.stdout.readline().decode().strip()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def burners(count):
    """Processes that keep `count` processors busy."""
    if shutil.which("stress-ng"):
        return "stress-ng", [subprocess.Popen(["stress-ng", "--cpu", str(count), "--quiet"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                              start_new_session=True)]
    return "Python busy loops", [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                                  start_new_session=True) for _ in range(count)]


def end(process, timeout=10):
    """Ends a process this benchmark started (its whole session); its exit status."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode


class Desk:
    """`trevu desk` on its own simulated arm and handle, with a headless chromium on its page."""

    def __init__(self, arm_port, handle_port, workdir):
        ready = os.path.join(workdir, "desk-ready.json")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(ready)
        self.log = open(os.path.join(workdir, "desk.log"), "w+")
        self.process = subprocess.Popen(
            [TREVU, "desk", "--port", arm_port, "--port", handle_port, "--http-port", "0",
             "--no-browser", "--ready-file", ready],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.driver = None
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("trevu desk did not start: %s" % self.output())
            time.sleep(0.1)
        with open(ready) as file:
            url = json.load(file)["url"]
        try:
            self.driver = self.open(url)
        except BaseException:
            self.stop()
            raise

    def open(self, url):
        """A headless chromium on the page, its arm's loop started from the page."""
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By

        os.environ["SE_OFFLINE"] = "true"
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                         "--window-size=1600,1000"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.get(url)
            deadline = time.monotonic() + 60
            while "cycle " not in driver.find_element(By.TAG_NAME, "body").text:
                if time.monotonic() > deadline:
                    raise RuntimeError("the desk's page shows no live values")
                for button in driver.find_elements(By.XPATH, "//button[contains(., 'Start loop')]"):
                    with contextlib.suppress(Exception):
                        button.click()
                time.sleep(0.5)
        except BaseException:
            driver.quit()
            raise
        return driver

    def output(self):
        self.log.seek(0)
        return self.log.read().strip()

    def failures(self):
        """The page's lines that say a device's loop or reader failed."""
        from selenium.webdriver.common.by import By

        text = self.driver.find_element(By.TAG_NAME, "body").text
        return [line.strip() for line in text.splitlines() if "failed" in line or "not started" in line]

    def stop(self):
        """The desk's exit status after SIGTERM."""
        if self.driver is not None:
            with contextlib.suppress(Exception):
                self.driver.quit()
            self.driver = None
        status = end(self.process, timeout=20)
        self.log.close()
        return status


@contextlib.contextmanager
def busy_desktop(desk_arm, desk_handle, workdir, note):
    """Two busy processes and the desk with a browser, while the block runs."""
    processes, desk = [], None
    try:
        with critical():
            how, started = burners(2)
            processes += started
        desk = Desk(desk_arm.port, desk_handle.port, workdir)
        note["burners"] = how
        yield desk
    finally:
        with critical():
            if desk is not None:
                note.setdefault("desk_exits", []).append(desk.stop())
            for process in processes:
                end(process)


@contextlib.contextmanager
def tuned(enabled, note):
    if not enabled:
        yield
        return
    from TrevuHardwareAPI import machine, tune

    # As tune.tuned(), with a signal kept off the applying and the putting back,
    # so that what was applied is always put back. Meanwhile the changes are in
    # tune's state file as well: should this process be killed outright,
    # `trevu tune --undo` puts them back.
    host, done = machine.Machine(), []
    try:
        recorded = tune.read_state(host)
    except ValueError:
        recorded = None  # a state file tune does not trust: left alone
    try:
        with critical():
            applied, _ = tune.apply_all(host)
            done += applied
            if recorded is not None and done:
                tune.write_state(host, recorded + done)
        note["tune_changes"] = len(done)
        yield
    finally:
        with critical():
            results = tune.undo_all(host, done)
            if recorded is not None and done:
                tune.write_state(host, recorded + [change for change, error, _ in results if error])


def measure(arm_port, handle_port, seconds, warmup):
    """One round: a fresh loop with the demo's scene and a reader; its figures."""
    arm = api.Morvex3(api.SerialStream(arm_port))
    arm.device_wakeup()
    # As the demo: the reader waits at least 0.5 s, the loop 0.1 s; both give up after their default.
    reader = api.HandleReader(api.SerialStream(handle_port), reply_timeout=0.5)
    home, _ = arm.get_end_effector_position(True)
    scene = Scene(home, DEMO_SCENE, clutch=True)
    loop = api.ServoLoop(arm, rate_hz=1000.0, max_force=4.0, watchdog=WATCHDOG, record_seconds=0.0,
                         callback=scene.on_state, callback_hz=CALLBACK_HZ, handle=reader)
    scene.add_to(loop)
    error = None
    try:
        reader.start()
        loop.start()
        started = time.monotonic()
        measured = False
        while loop.running and reader.running:
            now = time.monotonic()
            if not measured and now - started >= warmup:
                loop.reset_stats()
                measured = True
            if now - started >= warmup + seconds:
                break
            loop.feed()
            time.sleep(0.05)
        stats = loop.stats()
        reader_stats = reader.stats()
        if not loop.running:
            error = "loop: %s" % loop.error
        elif not reader.running:
            error = "reader: %s" % reader.error
    finally:
        with critical():
            with contextlib.suppress(Exception):
                loop.stop()
            reader.stop()
            if not error and loop.error:
                error = "loop: %s" % loop.error
            arm.close()
    return {"stats": stats, "reader_late": reader_stats["late_replies"], "error": error,
            "realtime": stats["realtime"]}


EXAMPLES = [
    ("haptic_demo.py", None),
    ("teleoperation.py --simulate", ["teleoperation.py", "--simulate", "--seconds", "5"]),
    ("remote_teleoperation.py both --simulate",
     ["remote_teleoperation.py", "both", "--simulate", "--seconds", "5"]),
]


def run_examples(runs, ports, workdir):
    """Each example `runs` times: (name, exits with 0, runs, the last failure's last line)."""
    rows = []
    for name, arguments in EXAMPLES:
        if arguments is None:
            arguments = ["haptic_demo.py", "--port", ports[0], "--handle-port", ports[1],
                         "--seconds", "5", "--plot", os.path.join(workdir, "demo.png")]
        good, last = 0, ""
        for _ in range(runs):
            process = subprocess.Popen([sys.executable, str(ROOT / "examples" / arguments[0])] + arguments[1:],
                                       cwd=str(ROOT / "examples"), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       start_new_session=True)
            try:
                output, _ = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                end(process)
                output = b"(timed out after 120 s)"
            if process.returncode == 0:
                good += 1
            else:
                lines = output.decode(errors="replace").strip().splitlines()
                last = "exit %s: %s" % (process.returncode, lines[-1] if lines else "")
        rows.append((name, good, runs, last))
    return rows


def summary(rounds):
    stats = [r["stats"] for r in rounds]
    return {
        "rounds": len(rounds),
        "failures": sum(1 for r in rounds if r["error"]),
        "late": sum(s["late_replies"] for s in stats),
        "reader_late": sum(r["reader_late"] for r in rounds),
        "p99": statistics.median(s["latency_p99_us"] for s in stats),
        "max": max(s["latency_max_us"] for s in stats),
        "overruns": statistics.median(s["overruns"] for s in stats),
        "per_1000": statistics.median(1000.0 * s["overruns"] / max(1, s["cycles"]) for s in stats),
        "rate": statistics.median(s["rate_hz"] for s in stats),
        "wait": max(s["longest_wait"] for s in stats) * 1e3,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="each round (default 60)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each condition (default 3)")
    parser.add_argument("--warmup", type=float, default=2.0, help="s before each round's figures (2)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each example (default 3)")
    parser.add_argument("--quick", action="store_true", help="one round of 10 s each, one run of each example")
    parser.add_argument("--no-examples", action="store_true", help="skip the examples")
    parser.add_argument("--note", help="a line for the report: what else ran on the machine")
    options = parser.parse_args()
    if options.quick:
        options.seconds, options.rounds, options.runs = 10.0, 1, 1
    if options.seconds <= 0 or options.rounds < 1 or options.runs < 1 or options.warmup < 0:
        parser.error("--seconds must be positive, --rounds and --runs at least 1, --warmup not negative")
    for signum in SIGNALS:
        signal.signal(signum, on_signal)
    try:
        return run(options)
    except Stop as stop:
        print("stopped (%s); every setting changed was put back" % stop, file=sys.stderr)
        return 130


def run(options):
    root = os.geteuid() == 0
    order = list(CONDITIONS if root else CONDITIONS[:2])
    load_before = describe_load()
    started = time.monotonic()
    runs = {name: [] for name in order}
    notes, errors, busy_notes = [], [], {}
    desk_failures = []
    examples = []
    simulators = []
    workdir = tempfile.mkdtemp(prefix="trevu-busy-")
    try:
        arm, handle = Simulator("--device", "arm"), Simulator("--device", "handle", "--status-report")
        simulators += [arm, handle]
        # The desk's devices (and the examples') answer at normal priority, as
        # ./dev demo's do: only the measured loop's stand in for real devices.
        desk_arm = Simulator("--device", "arm", realtime=False)
        desk_handle = Simulator("--device", "handle", "--status-report", realtime=False)
        simulators += [desk_arm, desk_handle]
        for index in range(options.rounds):
            shift = index % len(order)
            for name in order[shift:] + order[:shift]:
                print("round %d: %s" % (index + 1, name), file=sys.stderr, flush=True)
                if name == CONDITIONS[0]:
                    runs[name].append(measure(arm.port, handle.port, options.seconds, options.warmup))
                    continue
                with busy_desktop(desk_arm, desk_handle, workdir, busy_notes) as desk, \
                        tuned(name == CONDITIONS[2], busy_notes):
                    time.sleep(options.warmup)  # the browser's start-up settles
                    runs[name].append(measure(arm.port, handle.port, options.seconds, options.warmup))
                    failed = desk.failures()
                    if failed:
                        desk_failures.append((index + 1, name, failed))
        if not options.no_examples:
            print("the examples beside the busy desktop", file=sys.stderr, flush=True)
            demo_arm = Simulator("--device", "arm", realtime=False)
            demo_handle = Simulator("--device", "handle", "--status-report", realtime=False)
            simulators += [demo_arm, demo_handle]
            with busy_desktop(desk_arm, desk_handle, workdir, busy_notes):
                time.sleep(options.warmup)
                examples = run_examples(options.runs, (demo_arm.port, demo_handle.port), workdir)
    finally:
        with critical():
            for simulator in simulators:
                simulator.stop()
            shutil.rmtree(workdir, ignore_errors=True)
    if not root:
        notes.append("Not root: the tuned condition was skipped (`trevu tune` changes the kernel's "
                     "settings), and the loop had no real-time priority.")
    wall = time.monotonic() - started
    return report(options, order, runs, busy_notes, desk_failures, examples, notes,
                  load_before, wall)


def report(options, order, runs, busy_notes, desk_failures, examples, notes, load_before, wall):
    rows = {name: summary(runs[name]) for name in order}
    realtime = all(r["realtime"] for name in order for r in runs[name])
    lines = ["# A servo loop on a busy desktop (`./dev bench busy%s`)" % (
                 " --quick" if options.quick else
                 " --seconds %g --rounds %d --runs %d" % (options.seconds, options.rounds, options.runs)),
             "",
             "ServoLoop at 1000 Hz with the demo's scene and a HandleReader (the demo's settings: reply "
             "timeouts 0.1 s and 0.5 s, give_up_after by default) on trevu-simulator; %d round%s of "
             "%g s per condition after %g s of warm-up, alternating; real-time priority: %s; %d CPUs."
             % (options.rounds, "" if options.rounds == 1 else "s", options.seconds, options.warmup,
                "yes" if realtime else "no", os.cpu_count() or 0),
             "Load on the machine: %s before the run, %s after it (%.0f s of wall time)."
             % (load_before, describe_load(), wall),
             "Busy desktop: two %s and `trevu desk` on a second simulated arm and handle, with a "
             "headless chromium on its page%s." % (
                 busy_notes.get("burners", "busy processes"),
                 "; tuned: `trevu tune`'s %d changes, put back after each round" % busy_notes["tune_changes"]
                 if "tune_changes" in busy_notes else ""),
             ""]
    if options.note:
        notes.insert(0, options.note)
    lines += notes + ([""] if notes else [])
    lines += ["| condition | loop failures | late replies (loop / reader) | p99 (us) | max (us) | "
              "overruns | per 1000 cycles | rate (Hz) | longest zero-force gap (ms) |",
              "|---|---|---|---|---|---|---|---|---|"]
    for name in order:
        f = rows[name]
        lines.append("| %s | %d of %d | %d / %d | %.0f | %.0f | %.0f | %.2f | %.1f | %.1f |" % (
            name, f["failures"], f["rounds"], f["late"], f["reader_late"], f["p99"], f["max"],
            f["overruns"], f["per_1000"], f["rate"], f["wait"]))
    lines += ["", "p99, max, overruns and rate: medians (max: the largest) over the rounds; late "
              "replies and failures: summed. The longest zero-force gap is the loop's "
              "`stats()[\"longest_wait\"]` (the longest wait for a late reply, during which the arm "
              "holds the zero force the loop wrote at once), not a count from the recording.", ""]
    lines += ["p99 latency of each round (us), in the order run:", ""]
    lines += ["- %s: %s" % (name, " ".join("%.0f" % r["stats"]["latency_p99_us"] for r in runs[name]))
              for name in order]
    errors = [(name, r["error"]) for name in order for r in runs[name] if r["error"]]
    if errors:
        lines += ["", "Failures:", ""] + ["- %s: %s" % error for error in errors]
    checks = [("loop failures, every condition", sum(rows[n]["failures"] for n in order), "0",
               sum(rows[n]["failures"] for n in order) == 0)]
    base = rows[CONDITIONS[0]]["p99"]
    for name in order[1:]:
        ratio = rows[name]["p99"] / base if base > 0 else float("inf")
        target = name == CONDITIONS[2]
        checks.append(("p99 %s / nothing beside" % name, "%.2f" % ratio,
                       "≤ %.1f" % LIMIT if target else "(no target)", ratio <= LIMIT if target else None))
    lines += ["", "| check | value | target | met |", "|---|---|---|---|"]
    for what, value, target, met in checks:
        lines.append("| %s | %s | %s | %s |" % (what, value, target,
                                               "-" if met is None else ("yes" if met else "NO")))
    desk_exits = busy_notes.get("desk_exits", [])
    lines += ["", "The desk beside the loop: %d start%s, %d exit%s with 0 after SIGTERM; %s." % (
        len(desk_exits), "" if len(desk_exits) == 1 else "s",
        sum(1 for status in desk_exits if status == 0), "" if len(desk_exits) == 1 else "s",
        "its page showed no failed device at the end of any busy round" if not desk_failures else
        "its page showed a failure in %d round%s: %s" % (
            len(desk_failures), "" if len(desk_failures) == 1 else "s",
            "; ".join("round %d (%s): %s" % (i, n, " / ".join(f)) for i, n, f in desk_failures)))]
    if examples:
        lines += ["", "The examples beside the busy desktop (not tuned), 5 s each:", "",
                  "| example | exits with 0 | last failure |", "|---|---|---|"]
        for name, good, count, last in examples:
            lines.append("| %s | %d of %d | %s |" % (name, good, count, last.replace("|", "/") or "-"))
    report_text = "\n".join(lines) + "\n"
    print(report_text)
    RESULTS.parent.mkdir(exist_ok=True)
    RESULTS.write_text(report_text)
    met = all(m for _, _, _, m in checks if m is not None)
    met = met and all(good == count for _, good, count, _ in examples)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
