# trevu doctor: is this machine fit for a 1 kHz servo loop? Each check says
# pass, warn, fail (or skip: nothing to judge) with what it saw and, where
# something is wrong, the command that fixes it and the one that undoes it.
#
# The checks read the kernel's files through a Machine (machine.py), so that
# tests give them a fake tree; the live measurements (timer wake-ups, a
# simulated arm's round trip) run on the machine itself.
import contextlib
import ctypes
import ctypes.util
import errno
import os
import select
import shutil
import subprocess
import sys
import threading
import time

from . import tune
from .machine import CPU_DIR, PREEMPT, SCHED_FIFO, USB_SERIAL, WORKQUEUE_CPUS, Machine, parse_cpu_mask

CAP_IPC_LOCK, CAP_SYS_NICE = 14, 23
LOOP_PRIORITY = tune.LOOP_PRIORITY
MEMLOCK_WANTED = 64 << 20  # room to lock a Python program with the module loaded
DEEP_IDLE_US = 50  # idle states slower to leave than this delay a reply noticeably
PERIOD_NS = 1_000_000  # the loop's 1 kHz
LIMITS_FILE = "/etc/security/limits.d/99-realtime.conf"
TUNE = "sudo trevu tune (undo: sudo trevu tune --undo)"


class Check:
    """One line of the report."""

    def __init__(self, name, status, detail, fix=""):
        assert status in ("pass", "warn", "fail", "skip")
        self.name, self.status, self.detail, self.fix = name, status, detail, fix

    def as_dict(self):
        return {"name": self.name, "status": self.status, "detail": self.detail, "fix": self.fix}


# --------------------------------------------------------------------- the process's rights


def _status_fields(machine):
    fields = {}
    for line in (machine.read("proc/self/status") or "").splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields


def _limit(machine, title):
    """The soft limit of proc/self/limits's row `title`: an int, "unlimited" or None."""
    for line in (machine.read("proc/self/limits") or "").splitlines():
        if line.startswith(title):
            soft = line[len(title):].split()[0]
            return soft if soft == "unlimited" else int(soft)
    return None


def _rights(machine):
    """(is root, capabilities in effect as an int)."""
    fields = _status_fields(machine)
    uid = fields.get("Uid", ["", ""])
    capabilities = fields.get("CapEff", ["0"])
    return len(uid) > 1 and uid[1] == "0", int(capabilities[0], 16)


def check_realtime(machine):
    root, capabilities = _rights(machine)
    if root or capabilities >> CAP_SYS_NICE & 1:
        return Check("real-time priority", "pass", "the loop may run at SCHED_FIFO %d (%s)"
                     % (LOOP_PRIORITY, "root" if root else "CAP_SYS_NICE"))
    limit = _limit(machine, "Max realtime priority")
    if limit == "unlimited" or (limit or 0) >= LOOP_PRIORITY:
        return Check("real-time priority", "pass", "the loop may run at SCHED_FIFO %d (rtprio limit %s)"
                     % (LOOP_PRIORITY, limit))
    fix = ("sudo groupadd -f realtime && sudo usermod -aG realtime \"$USER\" && "
           "echo '@realtime - rtprio 95' | sudo tee %s, then log in again "
           "(undo: sudo rm %s && sudo gpasswd -d \"$USER\" realtime)" % (LIMITS_FILE, LIMITS_FILE))
    if limit:
        return Check("real-time priority", "warn",
                     "the loop runs at SCHED_FIFO %d only (rtprio limit %d, below the loop's %d)"
                     % (limit, limit, LOOP_PRIORITY), fix)
    return Check("real-time priority", "fail", "not allowed: rtprio limit 0, not root, no CAP_SYS_NICE; "
                 "the loop runs at normal priority and any busy program delays it", fix)


def _cgroup_budget(machine):
    """(the cgroup's directory, its cpu.rt_runtime_us) where the kernel keeps
    real-time time per group, else (None, None)."""
    for line in (machine.read("proc/self/cgroup") or "").splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        names = controllers.split(",")
        if controllers and "cpu" not in names:
            continue
        bases = (["sys/fs/cgroup/cpu", "sys/fs/cgroup/cpu,cpuacct"] if controllers
                 else ["sys/fs/cgroup", "sys/fs/cgroup/unified"])
        for base in bases:
            directory = base + path.rstrip("/")
            value = machine.read(directory + "/cpu.rt_runtime_us")
            if value is not None and value.lstrip("-").isdigit():
                return directory, int(value)
    return None, None


def check_rt_budget(machine):
    runtime = machine.read("proc/sys/kernel/sched_rt_runtime_us")
    period = machine.read("proc/sys/kernel/sched_rt_period_us")
    if runtime is None:
        return Check("real-time budget", "skip", "unknown: no /proc/sys/kernel/sched_rt_runtime_us")
    if int(runtime) == 0:
        return Check("real-time budget", "fail", "sched_rt_runtime_us is 0: no real-time thread may run",
                     "echo 950000 | sudo tee /proc/sys/kernel/sched_rt_runtime_us (undo: echo 0 | sudo "
                     "tee /proc/sys/kernel/sched_rt_runtime_us)")
    directory, budget = _cgroup_budget(machine)
    if budget == 0:
        path = "/" + directory + "/cpu.rt_runtime_us"
        return Check("real-time budget", "fail",
                     "this process's control group has no real-time time (%s is 0): SCHED_FIFO is "
                     "refused even to root" % path,
                     "echo 100000 | sudo tee %s (each parent group needs at least as much; undo: echo 0 "
                     "| sudo tee %s), or run the program outside that group" % (path, path))
    whole = "unlimited" if int(runtime) < 0 else "%s us of every %s us" % (runtime, period)
    group = "" if directory is None else ", this control group %s" % (
        "without a limit of its own" if budget < 0 else "%d us" % budget)
    return Check("real-time budget", "pass", "real-time threads may run %s%s" % (whole, group))


def check_memlock(machine):
    root, capabilities = _rights(machine)
    limit = _limit(machine, "Max locked memory")
    if root or capabilities >> CAP_IPC_LOCK & 1 or limit == "unlimited":
        return Check("memory locking", "pass", "a program may lock all its memory (mlockall) against "
                     "page faults in the loop")
    if limit is None:
        return Check("memory locking", "skip", "unknown: no /proc/self/limits")
    fix = ("echo '@realtime - memlock unlimited' | sudo tee -a %s, then log in again (undo: remove that "
           "line)" % LIMITS_FILE)
    if limit >= MEMLOCK_WANTED:
        return Check("memory locking", "pass", "a program may lock %d MiB (mlockall)" % (limit >> 20))
    return Check("memory locking", "warn", "a program may lock only %d KiB: not enough to keep a Python "
                 "program's memory from being paged out under memory pressure" % (limit >> 10), fix)


# --------------------------------------------------------------------- the kernel


_CONFIG_PREEMPT = {"CONFIG_PREEMPT_NONE": "none", "CONFIG_PREEMPT_VOLUNTARY": "voluntary",
                   "CONFIG_PREEMPT": "full", "CONFIG_PREEMPT_LAZY": "lazy"}


def preemption(machine):
    """(the preemption model in use or None, where that was read)."""
    current, _ = tune.preempt_modes(machine.read(PREEMPT))
    if current:
        return current, "/" + PREEMPT
    if machine.read("sys/kernel/realtime") == "1":
        return "rt", "/sys/kernel/realtime"
    version = machine.kernel_version()
    if "PREEMPT_RT" in version:
        return "rt", "uname -v"
    if "PREEMPT_DYNAMIC" in version:
        for word in (machine.read("proc/cmdline") or "").split():
            if word.startswith("preempt="):
                return word.split("=", 1)[1], "the kernel's command line"
        options, source = machine.config()
        for option, mode in _CONFIG_PREEMPT.items():
            if options and options.get(option) == "y":
                return mode, "the boot default in " + source
        return None, None
    if "PREEMPT" in version.split():
        return "full", "uname -v"
    options, source = machine.config()
    if options:
        if options.get("CONFIG_PREEMPT_VOLUNTARY") == "y":
            return "voluntary", source
        if options.get("CONFIG_PREEMPT_NONE") == "y":
            return "none", source
    return None, None


def check_preemption(machine):
    mode, source = preemption(machine)
    if mode is None:
        return Check("preemption", "skip", "unknown (uname -v: %s)" % machine.kernel_version())
    if mode in ("full", "rt", "lazy"):
        return Check("preemption", "pass", "%s (%s)" % ("PREEMPT_RT" if mode == "rt" else mode, source))
    detail = ("%s (%s): a real-time thread waits until the kernel code running on its CPU gives way, "
              "milliseconds under load" % (mode, source))
    if machine.read(PREEMPT) is not None:
        fix = "%s, or echo full | sudo tee /%s (undo: echo %s | sudo tee /%s)" % (TUNE, PREEMPT, mode,
                                                                                   PREEMPT)
    elif "PREEMPT_DYNAMIC" in machine.kernel_version():
        fix = ("add preempt=full to GRUB_CMDLINE_LINUX in /etc/default/grub, sudo update-grub, reboot "
               "(undo: remove it, update-grub, reboot); or at once: sudo mount -t debugfs none "
               "/sys/kernel/debug && echo full | sudo tee /%s (undo: echo %s | sudo tee /%s)"
               % (PREEMPT, mode, PREEMPT))
    else:
        fix = ("install a kernel built with CONFIG_PREEMPT or PREEMPT_RT (Debian: sudo apt-get install "
               "linux-image-rt-amd64) and boot it (undo: boot the previous kernel)")
    return Check("preemption", "warn", detail, fix)


def check_timer(machine):
    options, source = machine.config()
    if options is None:
        return Check("timer frequency", "skip", "unknown: neither /boot/config-%s nor /proc/config.gz"
                     % machine.kernel_release())
    if options.get("CONFIG_HIGH_RES_TIMERS") == "n":
        return Check("timer frequency", "fail", "no high-resolution timers (%s): the loop's deadlines "
                     "round to the tick" % source, "a kernel built with CONFIG_HIGH_RES_TIMERS=y")
    hz = options.get("CONFIG_HZ")
    if hz is None or not hz.isdigit():
        return Check("timer frequency", "skip", "unknown: no CONFIG_HZ in %s" % source)
    if int(hz) >= 250:
        return Check("timer frequency", "pass", "%s Hz tick (%s); the loop's deadlines use "
                     "high-resolution timers" % (hz, source))
    return Check("timer frequency", "warn", "%s Hz tick (%s): normal-priority work, such as a Python "
                 "program's other threads, is shared out in %d ms steps" % (hz, source, 1000 // int(hz)),
                 "a kernel built with CONFIG_HZ=1000 (a low-latency or real-time kernel package)")


def check_governor(machine):
    governors = machine.governors()
    if not governors:
        return Check("CPU frequency", "pass", "no frequency scaling exposed (cpufreq): nothing to set")
    slow = {path.split("/")[4]: governor for path, (governor, available) in governors.items()
            if governor != "performance"}
    if not slow:
        return Check("CPU frequency", "pass", "performance governor on all %d CPUs" % len(governors))
    old = sorted(set(slow.values()))[0]
    return Check("CPU frequency", "warn", "%s: governor %s; a CPU that slows down between cycles "
                 "answers late" % (", ".join(sorted(slow)), ", ".join(sorted(set(slow.values())))),
                 "%s, or echo performance | sudo tee /%s/cpu*/cpufreq/scaling_governor (undo: echo %s "
                 "| sudo tee /%s/cpu*/cpufreq/scaling_governor)" % (TUNE, CPU_DIR, old, CPU_DIR))


def check_idle(machine):
    deep = [(name, latency) for name, latency, disabled in machine.idle_states()
            if not disabled and latency > DEEP_IDLE_US]
    if not deep:
        return Check("idle states", "pass", "no enabled idle state slower to leave than %d us"
                     % DEEP_IDLE_US)
    states = ", ".join("%s %d us" % state for state in deep)
    if os.access(machine.path("dev/cpu_dma_latency"), os.W_OK):
        return Check("idle states", "pass", "%s; the loop keeps the CPUs out of them while it runs "
                     "(/dev/cpu_dma_latency)" % states)
    return Check("idle states", "warn", "%s, and the loop may not hold /dev/cpu_dma_latency: a CPU woken "
                 "from deep idle answers late" % states,
                 "echo 'KERNEL==\"cpu_dma_latency\", GROUP=\"realtime\", MODE=\"0660\"' | sudo tee "
                 "/etc/udev/rules.d/99-cpu-latency.rules && sudo udevadm trigger (undo: sudo rm "
                 "/etc/udev/rules.d/99-cpu-latency.rules && sudo udevadm trigger), or run as root")


def virtual_machine(machine):
    """The hypervisor's name ("a hypervisor" when unnamed), or None on bare metal."""
    kind = machine.read("sys/hypervisor/type")
    if kind:
        return kind
    for line in (machine.read("proc/cpuinfo") or "").splitlines():
        if line.startswith("flags") and "hypervisor" in line.split(":", 1)[-1].split():
            return "a hypervisor"
    return None


def steal_share(machine):
    """The share of CPU time stolen by the hypervisor since boot, or None."""
    for line in (machine.read("proc/stat") or "").splitlines():
        fields = line.split()
        if fields and fields[0] == "cpu" and len(fields) > 8:
            times = [int(value) for value in fields[1:9]]
            return times[7] / sum(times) if sum(times) else 0.0
    return None


def check_vm(machine):
    kind = virtual_machine(machine)
    steal = steal_share(machine)
    stolen = "" if steal is None else "; %.1f%% of the CPU time stolen since boot" % (100 * steal)
    if kind is None:
        if steal:
            return Check("virtual machine", "warn", "no hypervisor flag, yet steal time%s" % stolen,
                         "run haptics on the machine itself")
        return Check("virtual machine", "pass", "none%s" % stolen)
    return Check("virtual machine", "warn", "running under %s%s: the figures here are not representative "
                 "of the hardware, whose processors the hypervisor shares out" % (kind, stolen),
                 "run haptics on the machine itself, not in a virtual machine")


def check_workqueue(machine):
    mask = machine.read(WORKQUEUE_CPUS)
    if mask is None:
        return Check("work queue CPUs", "skip", "unknown: no /%s" % WORKQUEUE_CPUS)
    cpus, online = parse_cpu_mask(mask), machine.cpus()
    if len(online) < 2:
        return Check("work queue CPUs", "pass", "one CPU: nothing to separate")
    if len(set(cpus) & set(online)) <= 1:
        return Check("work queue CPUs", "pass", "the kernel's unbound work on CPU %s (mask %s)"
                     % (",".join(map(str, cpus)), mask))
    return Check("work queue CPUs", "warn", "the kernel's unbound work, which carries every byte of a "
                 "serial port, may run on CPUs %s (mask %s) beside any busy program"
                 % (",".join(map(str, cpus)), mask),
                 "%s, or echo %s | sudo tee /%s (undo: echo %s | sudo tee /%s)"
                 % (TUNE, tune.cpu_mask([online[-1]]), WORKQUEUE_CPUS, mask, WORKQUEUE_CPUS))


def check_workers(machine):
    workers = machine.unbound_workers()
    policies = [policy for policy in map(machine.policy, workers) if policy is not None]
    if not policies:
        return Check("work queue priority", "skip", "no unbound workers (kworker/u*) seen")
    normal = [policy for policy in policies if policy[0] != SCHED_FIFO]
    above = [policy for policy in policies if policy[0] == SCHED_FIFO and policy[1] >= LOOP_PRIORITY]
    fix = ("%s; by hand: for pid in $(pgrep '^kworker/u'); do sudo chrt -f -p %d \"$pid\"; done (undo: the "
           "same with chrt -o -p 0)" % (TUNE, tune.WORKER_PRIORITY))
    if normal:
        return Check("work queue priority", "warn", "%d of %d unbound workers (kworker/u*) at normal "
                     "priority: a busy program delays the device's replies" % (len(normal), len(policies)),
                     fix)
    if above:
        return Check("work queue priority", "warn", "%d unbound workers at SCHED_FIFO %d or above: they "
                     "may delay the loop itself" % (len(above), LOOP_PRIORITY), fix)
    return Check("work queue priority", "pass", "all %d unbound workers at real-time priority below the "
                 "loop's" % len(policies))


def check_latency_timer(machine):
    timers = {path.split("/")[-2]: machine.read(path)
              for path in machine.glob(USB_SERIAL + "/*/latency_timer")}
    if not timers:
        return Check("USB serial latency", "skip", "no USB serial adapter with a latency timer (ttyUSB)")
    slow = {port: value for port, value in timers.items() if value and value.isdigit() and int(value) > 1}
    if not slow:
        return Check("USB serial latency", "pass",
                     ", ".join("%s %s ms" % item for item in sorted(timers.items())))
    port, value = sorted(slow.items())[0]
    return Check("USB serial latency", "warn", "%s: the adapter holds received bytes up to that long"
                 % ", ".join("%s %s ms" % item for item in sorted(slow.items())),
                 "%s, or echo 1 | sudo tee /%s/%s/latency_timer (undo: echo %s | sudo tee /%s/%s/"
                 "latency_timer)" % (TUNE, USB_SERIAL, port, value, USB_SERIAL, port))


STATIC_CHECKS = (check_realtime, check_rt_budget, check_memlock, check_preemption, check_timer,
                 check_governor, check_idle, check_vm, check_workqueue, check_workers, check_latency_timer)


# --------------------------------------------------------------------- live measurements


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def _percentiles(values):
    ordered = sorted(values)

    def at(fraction):
        return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")

    return at(0.5), at(0.99), ordered[-1] if ordered else float("nan")


def _realtime_thread(priority):
    """Raises the calling thread to SCHED_FIFO `priority` (or the rtprio limit
    when lower); returns the priority it got, 0 when refused."""
    limit = os.sched_get_priority_max(os.SCHED_FIFO)
    with contextlib.suppress(OSError, ValueError):
        import resource
        soft, _ = resource.getrlimit(resource.RLIMIT_RTPRIO)
        if os.geteuid() != 0 and soft != resource.RLIM_INFINITY:
            limit = min(limit, soft)
    for wanted in (min(priority, limit), priority):
        if wanted < 1:
            continue
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(wanted))
            return wanted
        except OSError:
            pass
    return 0


def measure_wakeups(seconds, priority=LOOP_PRIORITY):
    """Sleeps to absolute deadlines 1 ms apart (clock_nanosleep, TIMER_ABSTIME)
    for `seconds` on a thread at SCHED_FIFO `priority` where allowed.
    Returns {"priority", "p50_us", "p99_us", "max_us", "missed", "wakeups"}."""
    libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    sleep = libc.clock_nanosleep
    sleep.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(_Timespec), ctypes.c_void_p]
    result = {}

    def run():
        got = _realtime_thread(priority)
        late = []
        deadline = time.clock_gettime_ns(time.CLOCK_MONOTONIC) + PERIOD_NS
        end = deadline + int(seconds * 1e9)
        when = _Timespec()
        while deadline < end:
            when.tv_sec, when.tv_nsec = divmod(deadline, 1_000_000_000)
            # 1: TIMER_ABSTIME; a signal ends the sleep early with EINTR, the deadline stays.
            while sleep(time.CLOCK_MONOTONIC, 1, ctypes.byref(when), None) == errno.EINTR:
                pass
            now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            late.append(now - deadline)
            deadline += PERIOD_NS
            if now > deadline:  # missed whole periods: take up the grid after now
                deadline += (now - deadline) // PERIOD_NS * PERIOD_NS + PERIOD_NS
        p50, p99, worst = _percentiles(late)
        result.update(priority=got, p50_us=p50 / 1e3, p99_us=p99 / 1e3, max_us=worst / 1e3,
                      missed=sum(1 for value in late if value > PERIOD_NS), wakeups=len(late))

    thread = threading.Thread(target=run, name="trevu-doctor-timer")
    thread.start()
    thread.join()
    return result


def simulator_program():
    return shutil.which("trevu-simulator", path=os.pathsep.join(
        [os.path.dirname(sys.executable), os.environ.get("PATH", "")]))


@contextlib.contextmanager
def simulated_arm():
    """The port of a trevu-simulator arm, at real-time priority where allowed
    (a real device answers on a processor of its own)."""
    program = simulator_program()
    if program is None:
        raise RuntimeError("trevu-simulator not found beside this Python or on PATH")
    process = subprocess.Popen([program, "--device", "arm"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        with contextlib.suppress(OSError):
            os.sched_setscheduler(process.pid, os.SCHED_FIFO, os.sched_param(60))
        ready = select.select([process.stdout], [], [], 30)[0]
        path = process.stdout.readline().decode().strip() if ready else ""
        if not path:
            raise RuntimeError("trevu-simulator printed no port")
        yield path
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()


@contextlib.contextmanager
def synthetic_load():
    """One process per CPU that keeps it busy at normal priority."""
    processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL)
                 for _ in range(os.cpu_count() or 1)]
    try:
        yield len(processes)
    finally:
        for process in processes:
            process.kill()
        for process in processes:
            process.wait()


def measure_round_trip(seconds, loaded=False):
    """A ServoLoop at 1 kHz against a simulated arm for `seconds`, alone or beside
    a synthetic load: {"p50_us", "p99_us", "max_us", "missed", "cycles", "rate_hz",
    "realtime", "error"}."""
    import TrevuHardwareAPI as api

    with simulated_arm() as port, api.Morvex3(api.SerialStream(port)) as arm:
        arm.device_wakeup()
        with synthetic_load() if loaded else contextlib.nullcontext():
            loop = api.ServoLoop(arm, rate_hz=1000.0, record_seconds=0.1)
            loop.start()
            try:
                end = time.monotonic() + seconds
                while loop.running and time.monotonic() < end:
                    time.sleep(0.05)
                stats = loop.stats()
            finally:
                loop.stop()
    return {"p50_us": stats["latency_p50_us"], "p99_us": stats["latency_p99_us"],
            "max_us": stats["latency_max_us"], "missed": stats["overruns"], "cycles": stats["cycles"],
            "rate_hz": stats["rate_hz"], "realtime": stats["realtime"], "error": loop.error}


def _not_representative(vm):
    return "; on a virtual machine, not representative" if vm else ""


def check_wakeups(seconds, vm):
    figures = measure_wakeups(seconds)
    detail = ("%s: late by p50 %.0f us, p99 %.0f us, max %.0f us; %d of %d wake-ups a period late%s" % (
        "SCHED_FIFO %d" % figures["priority"] if figures["priority"] else "normal priority",
        figures["p50_us"], figures["p99_us"], figures["max_us"], figures["missed"], figures["wakeups"],
        _not_representative(vm)))
    if figures["p99_us"] > 500:
        status = "fail"
    elif figures["p99_us"] > 100 or figures["missed"]:
        status = "warn"
    else:
        status = "pass"
    fix = "" if status == "pass" else "see the checks above; %s" % TUNE
    return Check("timer wake-ups", status, detail, fix)


def check_round_trip(seconds, vm, loaded, alone=None):
    name = "round trip, loaded" if loaded else "round trip"
    try:
        figures = measure_round_trip(seconds, loaded)
    except (RuntimeError, OSError) as error:
        return Check(name, "skip", "could not run a simulated arm: %s" % error), None
    detail = ("1 kHz loop on a simulated arm%s: p50 %.0f us, p99 %.0f us, max %.0f us; %d of %d cycles "
              "missed their deadline; %.0f Hz%s%s" % (
                  " beside %d busy processes" % (os.cpu_count() or 1) if loaded else "",
                  figures["p50_us"], figures["p99_us"], figures["max_us"], figures["missed"],
                  figures["cycles"], figures["rate_hz"], "" if figures["realtime"] else
                  " at normal priority", _not_representative(vm)))
    if figures["error"]:
        return Check(name, "fail", detail + "; the loop stopped: %s" % figures["error"], TUNE), figures
    cycles = max(figures["cycles"], 1)
    if figures["rate_hz"] < 950 or figures["missed"] > cycles // 10 or figures["p99_us"] > 1000:
        status = "fail"
    elif figures["missed"] > cycles // 100 or figures["p99_us"] > 300 or \
            (alone is not None and figures["p99_us"] > 2 * max(alone["p99_us"], 50)):
        status = "warn"
    else:
        status = "pass"
    return Check(name, status, detail, "" if status == "pass" else "see the checks above; " + TUNE), figures


def run(machine=None, live=True, seconds=3.0):
    """The checks, in order; the live ones (skipped unless `live`) take `seconds` each."""
    machine = machine or Machine()
    checks = [check(machine) for check in STATIC_CHECKS]
    vm = virtual_machine(machine) is not None
    if not live:
        return checks + [Check(name, "skip", "not measured (--quick)")
                         for name in ("timer wake-ups", "round trip", "round trip, loaded")]
    checks.append(check_wakeups(seconds, vm))
    check, alone = check_round_trip(seconds, vm, loaded=False)
    checks.append(check)
    checks.append(check_round_trip(seconds, vm, loaded=True, alone=alone)[0])
    return checks


def main(args, emit):
    if not 0 < args.seconds <= 600:  # NaN included
        print("trevu doctor: --seconds must be above 0 and at most 600", file=sys.stderr)
        return 2
    checks = run(Machine(args.root), live=not args.quick, seconds=args.seconds)
    failed = any(check.status == "fail" for check in checks)
    if args.json:
        emit({"checks": [check.as_dict() for check in checks]})
        return 1 if failed else 0
    for check in checks:
        print("%-4s %-20s %s" % (check.status.upper() if check.status in ("warn", "fail") else check.status,
                                 check.name, check.detail))
        if check.fix:
            print("     fix: %s" % check.fix)
    if virtual_machine(Machine(args.root)):
        print("a virtual machine: the figures here are not representative of the hardware")
    print("doctor: %s" % ("a check FAILED" if failed else "no check failed"))
    return 1 if failed else 0
