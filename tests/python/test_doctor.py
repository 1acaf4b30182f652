"""trevu doctor and trevu tune on fake /proc and /sys trees.

Each check reads the kernel's files under a root directory: a table of trees
that differ from a well set-up machine in one thing gives each check its pass,
warn or fail. tune runs only on such trees (or with --dry-run): it never
changes the machine running the tests.
"""
import gzip
import json
import os
import shutil
import subprocess
import sys

import pytest

from TrevuHardwareAPI import doctor, tune
from TrevuHardwareAPI.machine import Machine

TOOL = [sys.executable, "-m", "TrevuHardwareAPI"]

LIMITS = ("Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max locked memory         {memlock}            {memlock}            bytes     \n"
          "Max realtime priority     {rtprio}             {rtprio}                       \n")


def stat(comm, policy=0, priority=0):
    """A kernel thread's /proc/PID/stat with `policy` and `priority` in fields 41 and 40."""
    fields = ["I", "2"] + ["0"] * 35 + [str(priority), str(policy)] + ["0"] * 13
    return "12 (%s) %s" % (comm, " ".join(fields))


# A machine set up for a loop: every check passes.
GOOD = {
    "proc/self/status": "Name:\tpython\nUid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n",
    "proc/self/limits": LIMITS.format(memlock="unlimited", rtprio=95),
    "proc/self/cgroup": "0::/user.slice\n",
    "proc/sys/kernel/sched_rt_runtime_us": "950000",
    "proc/sys/kernel/sched_rt_period_us": "1000000",
    "proc/sys/kernel/version": "#1 SMP PREEMPT_DYNAMIC Debian 6.1.0",
    "proc/sys/kernel/osrelease": "6.1.0-test",
    "proc/cmdline": "root=/dev/sda1 quiet",
    "proc/cpuinfo": "processor\t: 0\nflags\t\t: fpu vme sse sse2\n",
    "proc/stat": "cpu  100 0 50 1000 0 0 0 0 0 0\ncpu0 50 0 25 500 0 0 0 0 0 0\n",
    "proc/40/comm": "kworker/u8:0-events_unbound",
    "proc/40/stat": stat("kworker/u8:0-events_unbound", 1, 50),
    "proc/41/comm": "kworker/0:1-events",
    "proc/41/stat": stat("kworker/0:1-events"),
    "boot/config-6.1.0-test": "CONFIG_HZ_1000=y\nCONFIG_HZ=1000\nCONFIG_HIGH_RES_TIMERS=y\n",
    "sys/kernel/debug/sched/preempt": "none voluntary (full) lazy",
    "sys/devices/system/cpu/online": "0-1",
    "sys/devices/system/cpu/cpu0/cpufreq/scaling_governor": "performance",
    "sys/devices/system/cpu/cpu0/cpufreq/scaling_available_governors": "performance powersave",
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_governor": "performance",
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_available_governors": "performance powersave",
    "sys/devices/system/cpu/cpu0/cpuidle/state0/name": "POLL",
    "sys/devices/system/cpu/cpu0/cpuidle/state0/latency": "0",
    "sys/devices/system/cpu/cpu0/cpuidle/state0/disable": "0",
    "sys/devices/system/cpu/cpu0/cpuidle/state1/name": "C1",
    "sys/devices/system/cpu/cpu0/cpuidle/state1/latency": "2",
    "sys/devices/system/cpu/cpu0/cpuidle/state1/disable": "0",
    "sys/devices/virtual/workqueue/cpumask": "2",
    "sys/bus/usb-serial/devices/ttyUSB0/latency_timer": "1",
}

# A machine as it comes: everything tune changes is still to change.
UNTUNED = dict(GOOD, **{
    "sys/devices/virtual/workqueue/cpumask": "3",
    "proc/40/stat": stat("kworker/u8:0-events_unbound"),
    "sys/devices/system/cpu/cpu1/cpufreq/scaling_governor": "powersave",
    "sys/kernel/debug/sched/preempt": "none (voluntary) full lazy",
    "sys/bus/usb-serial/devices/ttyUSB0/latency_timer": "16",
})


def make_tree(root, files):
    for relative, text in files.items():
        if text is None:
            continue
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:  # the kernel's files end with a newline
            path.write_text(text if text.endswith("\n") else text + "\n")
    return root


def snapshot(root):
    return {str(path.relative_to(root)): path.read_bytes() for path in sorted(root.rglob("*"))
            if path.is_file()}


# (what differs from GOOD, the check, its status, words of its detail and fix)
CASES = [
    ({"proc/self/limits": LIMITS.format(memlock="unlimited", rtprio=0)},
     "real-time priority", "fail", ["rtprio limit 0", "rtprio 95", "undo: sudo rm"]),
    ({"proc/self/limits": LIMITS.format(memlock="unlimited", rtprio=40)},
     "real-time priority", "warn", ["SCHED_FIFO 40 only"]),
    ({"proc/self/limits": LIMITS.format(memlock="unlimited", rtprio=0),
      "proc/self/status": "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000800000\n"},
     "real-time priority", "pass", ["CAP_SYS_NICE"]),
    ({"proc/self/limits": LIMITS.format(memlock=65536, rtprio=0),
      "proc/self/status": "Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n"},
     "real-time priority", "pass", ["root"]),
    ({"proc/sys/kernel/sched_rt_runtime_us": "0"}, "real-time budget", "fail", ["echo 950000", "echo 0"]),
    ({"proc/self/cgroup": "1:cpu,cpuacct:/box\n0::/\n",
      "sys/fs/cgroup/cpu,cpuacct/box/cpu.rt_runtime_us": "0"},
     "real-time budget", "fail", ["/sys/fs/cgroup/cpu,cpuacct/box/cpu.rt_runtime_us", "even to root"]),
    ({"proc/self/cgroup": "1:cpu,cpuacct:/box\n",
      "sys/fs/cgroup/cpu,cpuacct/box/cpu.rt_runtime_us": "100000"},
     "real-time budget", "pass", ["this control group 100000 us"]),
    ({"proc/self/limits": LIMITS.format(memlock=8 << 20, rtprio=95)}, "memory locking", "warn",
     ["8192 KiB", "memlock unlimited"]),
    ({"sys/kernel/debug/sched/preempt": "none (voluntary) full"}, "preemption", "warn",
     ["voluntary", "echo full | sudo tee /sys/kernel/debug/sched/preempt", "undo: echo voluntary"]),
    ({"sys/kernel/debug/sched/preempt": None,
      "boot/config-6.1.0-test": "CONFIG_PREEMPT_NONE=y\n# CONFIG_PREEMPT is not set\nCONFIG_HZ=1000\n"},
     "preemption", "warn", ["none (the boot default in /boot/config-6.1.0-test)", "preempt=full"]),
    ({"sys/kernel/debug/sched/preempt": None, "proc/cmdline": "quiet preempt=full"},
     "preemption", "pass", ["full (the kernel's command line)"]),
    ({"sys/kernel/debug/sched/preempt": None, "proc/sys/kernel/version": "#1 SMP PREEMPT_RT Debian"},
     "preemption", "pass", ["PREEMPT_RT"]),
    ({"sys/kernel/debug/sched/preempt": None, "proc/sys/kernel/version": "#1 SMP Debian",
      "boot/config-6.1.0-test": "CONFIG_PREEMPT_VOLUNTARY=y\n"},
     "preemption", "warn", ["voluntary", "linux-image-rt"]),
    ({"boot/config-6.1.0-test": None}, "timer frequency", "skip", ["unknown", "/proc/config.gz"]),
    ({"boot/config-6.1.0-test": None, "proc/config.gz": gzip.compress(b"CONFIG_HZ=300\n")},
     "timer frequency", "pass", ["300 Hz", "/proc/config.gz"]),
    ({"boot/config-6.1.0-test": "CONFIG_HZ=100\n"}, "timer frequency", "warn", ["100 Hz", "10 ms"]),
    ({"boot/config-6.1.0-test": "CONFIG_HZ=1000\n# CONFIG_HIGH_RES_TIMERS is not set\n"},
     "timer frequency", "fail", ["no high-resolution timers"]),
    ({"sys/devices/system/cpu/cpu1/cpufreq/scaling_governor": "powersave"}, "CPU frequency", "warn",
     ["cpu1: governor powersave", "undo: echo powersave"]),
    ({"sys/devices/system/cpu/cpu0/cpuidle/state1/latency": "150"}, "idle states", "warn",
     ["C1 150 us", "99-cpu-latency.rules"]),
    ({"sys/devices/system/cpu/cpu0/cpuidle/state1/latency": "150",
      "sys/devices/system/cpu/cpu0/cpuidle/state1/disable": "1"}, "idle states", "pass", []),
    ({"sys/devices/system/cpu/cpu0/cpuidle/state1/latency": "150", "dev/cpu_dma_latency": ""},
     "idle states", "pass", ["keeps the CPUs out of them"]),
    ({"proc/cpuinfo": "flags\t\t: fpu sse hypervisor\n", "proc/stat": "cpu  80 0 0 100 0 0 0 20 0 0\n"},
     "virtual machine", "warn", ["not representative", "10.0% of the CPU time stolen"]),
    ({"sys/hypervisor/type": "xen"}, "virtual machine", "warn", ["running under xen"]),
    ({"sys/devices/virtual/workqueue/cpumask": "3"}, "work queue CPUs", "warn",
     ["CPUs 0,1 (mask 3)", "echo 2 | sudo tee", "undo: echo 3"]),
    ({"sys/devices/virtual/workqueue/cpumask": "3", "sys/devices/system/cpu/online": "0"},
     "work queue CPUs", "pass", ["one CPU"]),
    ({"proc/40/stat": stat("kworker/u8:0", 0, 0)}, "work queue priority", "warn",
     ["1 of 1 unbound workers", "chrt -f -p 50"]),
    ({"proc/40/stat": stat("kworker/u8:0", 1, 90)}, "work queue priority", "warn", ["or above"]),
    ({"proc/40/comm": None, "proc/40/stat": None}, "work queue priority", "skip", []),
    ({"sys/bus/usb-serial/devices/ttyUSB0/latency_timer": "16"}, "USB serial latency", "warn",
     ["ttyUSB0 16 ms", "echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer",
      "undo: echo 16"]),
    ({"sys/bus/usb-serial/devices/ttyUSB0/latency_timer": None}, "USB serial latency", "skip",
     ["no USB serial adapter"]),
]


@pytest.mark.parametrize("differs, name, status, words", CASES,
                         ids=["%s-%s-%d" % (case[1], case[2], index) for index, case in enumerate(CASES)])
def test_each_check_judges_its_setting(tmp_path, differs, name, status, words):
    tree = dict(GOOD)
    tree.update(differs)
    checks = {check.name: check for check in doctor.run(Machine(make_tree(tmp_path, tree)), live=False)}
    check = checks[name]
    assert check.status == status, check.as_dict()
    text = check.detail + " | " + check.fix
    for word in words:
        assert word in text, check.as_dict()
    # What is wrong comes with its fix and how to undo it; what is right needs none.
    assert bool(check.fix) == (status in ("warn", "fail")), check.as_dict()
    if status in ("warn", "fail"):
        assert "undo" in check.fix or name in ("timer frequency", "virtual machine"), check.as_dict()
    others = [other.as_dict() for other in checks.values() if other.name != name
              and other.status not in ("pass", "skip") and other.name != "virtual machine"]
    assert not others, others  # only the setting that differs is reported


def doctor_json(root, *extra):
    result = subprocess.run([*TOOL, "--json", "doctor", "--root", str(root), *extra],
                            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    return result.returncode, json.loads(result.stdout)


def test_doctor_json_and_exit_status(tmp_path):
    good = make_tree(tmp_path / "good", GOOD)
    status, report = doctor_json(good, "--quick")
    assert status == 0, report
    assert list(report) == ["checks"]
    for check in report["checks"]:
        assert set(check) == {"name", "status", "detail", "fix"}, check
        assert check["status"] in ("pass", "skip"), check
    live = [check for check in report["checks"] if check["status"] == "skip"]
    assert [check["name"] for check in live] == ["timer wake-ups", "round trip", "round trip, loaded"]

    bad = make_tree(tmp_path / "bad", dict(GOOD, **{
        "proc/self/limits": LIMITS.format(memlock="unlimited", rtprio=0)}))
    status, report = doctor_json(bad, "--quick")
    assert status == 1
    assert [check["name"] for check in report["checks"] if check["status"] == "fail"] == \
        ["real-time priority"]
    text = subprocess.run([*TOOL, "doctor", "--quick", "--root", str(bad)], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    assert text.returncode == 1
    assert "FAIL real-time priority" in text.stdout and "     fix: sudo groupadd" in text.stdout


def test_doctor_on_a_virtual_machine_says_its_figures_are_not_representative(tmp_path):
    root = make_tree(tmp_path, dict(GOOD, **{"proc/cpuinfo": "flags\t\t: fpu hypervisor\n"}))
    text = subprocess.run([*TOOL, "doctor", "--quick", "--root", str(root)], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    assert text.returncode == 0  # a warning, not a failure
    assert "not representative" in text.stdout.splitlines()[-2]


def test_doctor_measures_the_timer_and_a_simulated_arm(tmp_path):
    root = make_tree(tmp_path, GOOD)
    status, report = doctor_json(root, "--seconds", "0.3")
    checks = {check["name"]: check for check in report["checks"]}
    # The figures depend on the machine (a busy one fails them): only their presence is certain.
    assert status == (1 if any(check["status"] == "fail" for check in report["checks"]) else 0)
    assert "p99" in checks["timer wake-ups"]["detail"], checks["timer wake-ups"]
    for name in ("round trip", "round trip, loaded"):
        assert checks[name]["status"] in ("pass", "warn", "fail"), checks[name]
        assert "p99" in checks[name]["detail"] and "missed their deadline" in checks[name]["detail"]
    assert "beside" in checks["round trip, loaded"]["detail"]


@pytest.mark.parametrize("seconds", ["0", "-1", "nan", "601"])
def test_doctor_refuses_a_measurement_length_out_of_range(tmp_path, seconds):
    result = subprocess.run([*TOOL, "doctor", "--root", str(make_tree(tmp_path, GOOD)), "--seconds", seconds],
                            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert result.returncode == 2 and "--seconds must be" in result.stderr and not result.stdout


def test_wakeups_are_measured_against_absolute_deadlines():
    figures = doctor.measure_wakeups(0.1)
    assert figures["wakeups"] >= 1
    assert 0 <= figures["p50_us"] <= figures["p99_us"] <= figures["max_us"]
    assert figures["missed"] <= figures["wakeups"]


# ------------------------------------------------------------------ tune


def trevu_tune(root, *extra):
    return subprocess.run([*TOOL, "--json", "tune", "--root", str(root), *extra], capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)


def test_tune_dry_run_lists_the_changes_and_changes_nothing(tmp_path):
    root = make_tree(tmp_path, UNTUNED)
    before = snapshot(root)
    result = trevu_tune(root, "--dry-run")
    assert result.returncode == 0, result.stderr
    changes = json.loads(result.stdout)["changes"]
    assert all(set(change) == {"what", "undo"} for change in changes)
    assert [change["undo"] for change in changes] == [
        "echo 3 > /sys/devices/virtual/workqueue/cpumask",
        "chrt -o -p 0 40",
        "echo powersave > /sys/devices/system/cpu/cpu1/cpufreq/scaling_governor",
        "echo voluntary > /sys/kernel/debug/sched/preempt",
        "echo 16 > /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"]
    assert "CPU 1 only" in changes[0]["what"] and "SCHED_FIFO 50" in changes[1]["what"]
    assert snapshot(root) == before
    # On a machine already set up there is nothing to change.
    good = make_tree(tmp_path / "good", GOOD)
    assert json.loads(trevu_tune(good, "--dry-run").stdout) == {"changes": []}


def test_tune_then_undo_puts_every_setting_back(tmp_path):
    root = make_tree(tmp_path, UNTUNED)
    before = snapshot(root)
    result = trevu_tune(root)
    assert result.returncode == 0, result.stderr
    assert len(json.loads(result.stdout)["changes"]) == 5
    machine = Machine(root)
    assert machine.read("sys/devices/virtual/workqueue/cpumask") == "2"
    assert machine.policy(40) == (1, 50) and machine.policy(41) == (0, 0)  # bound workers stay
    assert machine.read("sys/devices/system/cpu/cpu1/cpufreq/scaling_governor") == "performance"
    assert machine.read("sys/kernel/debug/sched/preempt") == "full"
    assert machine.read("sys/bus/usb-serial/devices/ttyUSB0/latency_timer") == "1"
    state = root / "run" / "trevu-tune.json"
    assert state.stat().st_mode & 0o777 == 0o600
    # The machine now passes what tune sets.
    checks = {check.name: check.status for check in doctor.run(machine, live=False)}
    for name in ("work queue CPUs", "work queue priority", "CPU frequency", "preemption",
                 "USB serial latency"):
        assert checks[name] == "pass", (name, checks)
    # Again: nothing more to change, and the first record of the old values is kept.
    assert json.loads(trevu_tune(root).stdout)["changes"] == []
    result = trevu_tune(root, "--undo")
    assert result.returncode == 0, result.stderr
    assert len(json.loads(result.stdout)["undone"]) == 5
    # "full" reads back as the mode in parentheses on a real kernel: the fake file holds what was written.
    after = snapshot(root)
    assert after.pop("sys/kernel/debug/sched/preempt") == b"voluntary\n"
    before.pop("sys/kernel/debug/sched/preempt")
    assert after == before
    assert json.loads(trevu_tune(root, "--undo").stdout)["undone"] == []


def test_undo_leaves_alone_what_changed_since(tmp_path):
    root = make_tree(tmp_path, UNTUNED)
    assert trevu_tune(root).returncode == 0
    # The worker exited and its id went to another thread, at a priority of its own;
    # someone set the governor by hand; the adapter was unplugged.
    (root / "proc/40/comm").write_text("audio-server\n")
    (root / "proc/40/stat").write_text(stat("audio-server", 1, 50) + "\n")
    governor = root / "sys/devices/system/cpu/cpu1/cpufreq/scaling_governor"
    governor.write_text("schedutil\n")
    (root / "sys/bus/usb-serial/devices/ttyUSB0/latency_timer").unlink()
    result = trevu_tune(root, "--undo")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert sorted(change["undo"] for change in report["left"]) == [
        "chrt -o -p 0 40", "echo 16 > /sys/bus/usb-serial/devices/ttyUSB0/latency_timer",
        "echo powersave > /sys/devices/system/cpu/cpu1/cpufreq/scaling_governor"]
    assert Machine(root).policy(40) == (1, 50) and governor.read_text() == "schedutil\n"
    assert Machine(root).read("sys/devices/virtual/workqueue/cpumask") == "3"
    assert Machine(root).read("sys/kernel/debug/sched/preempt") == "voluntary"
    assert not (root / "run" / "trevu-tune.json").exists()


@pytest.mark.parametrize("plant", ["link", "writable", "directory"])
def test_tune_refuses_a_state_file_it_did_not_write(tmp_path, plant):
    root = make_tree(tmp_path, UNTUNED)
    (root / "run").mkdir()
    state = root / "run" / "trevu-tune.json"
    if plant == "link":
        (tmp_path / "elsewhere.json").write_text('{"changes": []}')
        state.symlink_to(tmp_path / "elsewhere.json")
    elif plant == "writable":
        state.write_text('{"changes": []}')
        state.chmod(0o666)
    else:
        state.mkdir()
    before = snapshot(root)
    for extra in ([], ["--undo"]):
        result = trevu_tune(root, *extra)
        assert result.returncode == 1 and "trevu tune: " in result.stderr, result.stderr
    assert snapshot(root) == before


def test_tuned_puts_back_what_it_changed_only(tmp_path):
    root = make_tree(tmp_path, dict(UNTUNED, **{"sys/devices/virtual/workqueue/cpumask": "2"}))
    before = snapshot(root)
    with tune.tuned(Machine(root)) as changes:
        assert "sys/devices/virtual/workqueue/cpumask" not in [change["path"] for change in changes]
        assert Machine(root).policy(40) == (1, 50)
    after = snapshot(root)
    after.pop("sys/kernel/debug/sched/preempt"), before.pop("sys/kernel/debug/sched/preempt")
    assert after == before


# The machine's own paths in a private mount and PID namespace: /run and the
# /sys directories tune writes to are empty tmpfs, the work queue's mask a
# file of the test's, and /proc shows only the namespace's processes (no
# kernel worker to raise). argv[1] is that file.
_PRIVATE_MACHINE = r"""
import json, os, subprocess, sys

def mount(*args):
    subprocess.run(["mount", *args], check=True, stdin=subprocess.DEVNULL)

mount("--make-rprivate", "/")
mount("-t", "tmpfs", "none", "/run")
for directory in ("/sys/devices/system/cpu", "/sys/kernel/debug", "/sys/bus/usb-serial"):
    if os.path.isdir(directory):
        mount("-t", "tmpfs", "none", directory)
mount("--bind", sys.argv[1], "/sys/devices/virtual/workqueue/cpumask")

def tune(*args):
    result = subprocess.run([sys.executable, "-m", "TrevuHardwareAPI", "--json", "tune", *args],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return result.returncode, json.loads(result.stdout or "null"), result.stderr

out = {"tune": tune()}
with open(sys.argv[1]) as mask:
    out["mask"] = mask.read()
out["state_mode"] = os.stat("/run/trevu-tune.json").st_mode & 0o777
out["undo"] = tune("--undo")
out["state_left"] = os.path.exists("/run/trevu-tune.json")
print("RESULT:" + json.dumps(out), flush=True)
"""


def test_tune_on_the_machines_own_paths_in_a_private_namespace(tmp_path):
    from private_dev import unavailable_reason

    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2 or not os.path.exists("/sys/devices/virtual/workqueue/cpumask"):
        pytest.skip("needs two CPUs and the work queue's mask")
    mask = tmp_path / "cpumask"
    everywhere = "%x" % sum(1 << cpu for cpu in cpus)
    mask.write_text(everywhere + "\n")
    # In a sanitized pass, LeakSanitizer cannot stop the threads of the first
    # process of a PID namespace to scan them (it ends in a "fatal error"): the
    # child keeps the sanitizers but not the leak check.
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    child = subprocess.run(["unshare", "-m", "-p", "-f", "--mount-proc", sys.executable, "-c",
                            _PRIVATE_MACHINE, str(mask)], capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL, env=env)
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT:")]
    assert lines, child.stderr
    out = json.loads(lines[0][len("RESULT:"):])
    status, report, stderr = out["tune"]
    assert status == 0, stderr
    assert [change["undo"] for change in report["changes"]] == [
        "echo %s > /sys/devices/virtual/workqueue/cpumask" % everywhere]
    assert out["mask"] == "%x\n" % (1 << cpus[-1])
    assert out["state_mode"] == 0o600
    status, report, stderr = out["undo"]
    assert status == 0 and len(report["undone"]) == 1, (report, stderr)
    assert mask.read_text() == everywhere + "\n" and not out["state_left"]


def test_tune_asks_for_root_before_it_changes_anything():
    prefix = ()
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv (util-linux) is needed to run as another user")
        prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")
    result = subprocess.run([*prefix, *TOOL, "tune"], capture_output=True, text=True, timeout=120,
                            stdin=subprocess.DEVNULL)
    assert result.returncode == 1 and "run it as root" in result.stderr, result.stderr
    assert result.stdout == ""
    # Looking is allowed.
    result = subprocess.run([*prefix, *TOOL, "--json", "tune", "--dry-run"], capture_output=True, text=True,
                            timeout=120, stdin=subprocess.DEVNULL)
    assert result.returncode == 0 and "changes" in json.loads(result.stdout), result.stderr


def test_tune_that_cannot_record_its_changes_prints_how_to_undo_them(tmp_path):
    root = make_tree(tmp_path / "root", UNTUNED)
    (root / "run").symlink_to(tmp_path / "nowhere")  # reads as no record, cannot be written
    result = trevu_tune(root)
    assert result.returncode == 1
    assert "could not record the changes" in result.stderr
    assert "    echo 3 > /sys/devices/virtual/workqueue/cpumask" in result.stderr.splitlines()
