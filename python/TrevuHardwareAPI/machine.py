# What the kernel says about this machine, read from /proc and /sys under a
# root directory (for tests: a tree of fake files), and the few writes that
# trevu tune makes. doctor.py judges the readings; tune.py changes them.
#
# Threads' scheduling: on the real machine (root "/") through the system calls;
# under any other root, in the tree's proc/TID/stat (its policy and priority
# fields), so that a fake tree's thread ids never reach a real thread.
import contextlib
import glob
import gzip
import os
import platform

WORKQUEUE_CPUS = "sys/devices/virtual/workqueue/cpumask"
CPU_DIR = "sys/devices/system/cpu"
USB_SERIAL = "sys/bus/usb-serial/devices"
PREEMPT = "sys/kernel/debug/sched/preempt"

# /proc/PID/stat, counted from the field after "(comm)" (field 3).
_STAT_RT_PRIORITY = 40 - 3
_STAT_POLICY = 41 - 3

POLICIES = {0: "SCHED_OTHER", 1: "SCHED_FIFO", 2: "SCHED_RR", 3: "SCHED_BATCH", 5: "SCHED_IDLE",
            6: "SCHED_DEADLINE"}
SCHED_OTHER, SCHED_FIFO = 0, 1


class Machine:
    """The kernel's files under `root` ("/": this machine)."""

    def __init__(self, root="/"):
        self.root = os.path.abspath(root)
        self.real = self.root == "/"

    def path(self, relative):
        return os.path.join(self.root, relative.lstrip("/"))

    def read(self, relative):
        """The file's text, stripped, or None when it cannot be read."""
        try:
            with open(self.path(relative)) as file:
                return file.read().strip()
        except (OSError, UnicodeDecodeError):
            return None

    def write(self, relative, text):
        with open(self.path(relative), "w") as file:
            file.write(text + "\n")

    def glob(self, pattern):
        """Paths relative to the root, sorted."""
        return sorted(os.path.relpath(path, self.root) for path in glob.glob(self.path(pattern)))

    # ------------------------------------------------------------- processors

    def cpus(self):
        """The online CPUs' numbers."""
        text = self.read(CPU_DIR + "/online")
        if text is None:
            return sorted(os.sched_getaffinity(0)) if self.real else []
        return parse_cpu_list(text)

    def governors(self):
        """{cpu path: (governor, available governors)} for CPUs with frequency scaling."""
        found = {}
        for path in self.glob(CPU_DIR + "/cpu[0-9]*/cpufreq/scaling_governor"):
            available = self.read(os.path.join(os.path.dirname(path), "scaling_available_governors"))
            found[path] = (self.read(path), (available or "").split())
        return found

    def idle_states(self):
        """[(name, exit latency in us, disabled)] of CPU 0's idle states."""
        states = []
        for directory in self.glob(CPU_DIR + "/cpu0/cpuidle/state[0-9]*"):
            latency = self.read(directory + "/latency")
            states.append((self.read(directory + "/name") or os.path.basename(directory),
                           int(latency) if latency and latency.isdigit() else 0,
                           self.read(directory + "/disable") == "1"))
        return states

    # ------------------------------------------------------------- threads

    def threads_named(self, prefix):
        """The ids of the processes whose name starts with `prefix`."""
        found = []
        with contextlib.suppress(OSError):
            for pid in os.listdir(self.path("proc")):
                if pid.isdigit() and (self.read("proc/%s/comm" % pid) or "").startswith(prefix):
                    found.append(int(pid))
        return sorted(found)

    def unbound_workers(self):
        """The kernel's workers of unbound work queues (kworker/uN:M)."""
        return self.threads_named("kworker/u")

    def policy(self, tid):
        """(policy, real-time priority) of the thread, or None when it is gone."""
        if self.real:
            try:
                return os.sched_getscheduler(tid), os.sched_getparam(tid).sched_priority
            except OSError:
                return None
        fields = self._stat_fields(tid)
        if fields is None:
            return None
        return int(fields[_STAT_POLICY]), int(fields[_STAT_RT_PRIORITY])

    def set_policy(self, tid, policy, priority):
        """OSError when the thread is gone or may not be changed."""
        if self.real:
            os.sched_setscheduler(tid, policy, os.sched_param(priority))
            return
        stat = self.read("proc/%d/stat" % tid)
        fields = self._stat_fields(tid)
        if fields is None:
            raise ProcessLookupError("no thread %d" % tid)
        fields[_STAT_POLICY], fields[_STAT_RT_PRIORITY] = str(policy), str(priority)
        self.write("proc/%d/stat" % tid, stat[:stat.rindex(")") + 2] + " ".join(fields))

    def _stat_fields(self, tid):
        stat = self.read("proc/%d/stat" % tid)
        if not stat or ")" not in stat:
            return None
        fields = stat[stat.rindex(")") + 2:].split()
        return fields if len(fields) > _STAT_POLICY else None

    # ------------------------------------------------------------- the kernel

    def kernel_version(self):
        """uname -v (the build's description: SMP PREEMPT_DYNAMIC ...)."""
        if self.real:
            return platform.uname().version
        return self.read("proc/sys/kernel/version") or ""

    def kernel_release(self):
        if self.real:
            return platform.uname().release
        return self.read("proc/sys/kernel/osrelease") or ""

    def config(self):
        """(the kernel's build configuration as {name: value}, where it was read), or (None, None)."""
        boot = "boot/config-" + self.kernel_release()
        text = self.read(boot)
        source = "/" + boot
        if text is None:
            source = "/proc/config.gz"
            try:
                with gzip.open(self.path("proc/config.gz"), "rt") as file:
                    text = file.read()
            except (OSError, EOFError, UnicodeDecodeError):
                return None, None
        options = {}
        for line in text.splitlines():
            if line.startswith("# CONFIG_") and line.endswith(" is not set"):
                options[line.split()[1]] = "n"
                continue
            name, equals, value = line.partition("=")
            if equals and name.startswith("CONFIG_"):
                options[name] = value.strip('"')
        return options, source


def parse_cpu_list(text):
    """"0-2,5" -> [0, 1, 2, 5]."""
    cpus = []
    for part in text.strip().split(","):
        if not part:
            continue
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def parse_cpu_mask(text):
    """The CPUs of a hexadecimal mask such as "3" or "ff,ffffffff"."""
    value = int(text.replace(",", ""), 16)
    return [cpu for cpu in range(value.bit_length()) if value >> cpu & 1]


def cpu_mask(cpus):
    return "%x" % sum(1 << cpu for cpu in cpus)
