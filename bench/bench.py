"""The exchange benchmark: the library against the port's limit and pyserial.

Run it with `./dev bench` (which builds the C++ programs into build/bench and
installs the module first). Every client runs the same exchange, the arm's
end-effector force request (13 bytes out, the 25-byte state reply back),
against the same fast device, `responder`, on a pseudo-terminal:

  limit       C++, raw system calls: write, spin on FIONREAD until the whole
              reply is waiting, one read (build/bench/limit_client)
  library     Python: Morvex3.end_effector_force in a loop
  pyserial    Python: serial.Serial(path, 115200), write 13, read 25

and beside them, to show where the time goes:

  library (C++)                     the library's exchange from C++ (no Python)
  get_end_effector_position(False)  joint exchange plus host kinematics
  joint_torques                     the joint exchange
  reply waiting: Python, C++, raw   a call whose reply is queued before it
                                    starts, so nothing waits on the device:
                                    the client's own cost, layer by layer

The clients run in alternation, several rounds, each round in a rotated
order; the figures are medians over the rounds, and each ratio is taken
within a round before its median is taken. Then callgrind counts the
instructions of one exchange in the library (and of one Python call in the
binding), with the reply already waiting so that the count does not depend on
how long the device takes. Results go to stdout and to bench/results/latest.md.
"""
import argparse
import array
import collections
import contextlib
import datetime
import fcntl
import functools
import math
import os
import platform
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BATCH = 100  # queued replies per batch: 2500 bytes fit the pty's 4096-byte queue


@functools.lru_cache(maxsize=None)
def wire_bytes(build):
    """The zero-force request and the responder's state reply, as the library
    encodes them (`responder --print-exchange`, see bench/Replies.h): the
    Python clients spell no protocol of their own."""
    lines = subprocess.run([str(Path(build) / "responder"), "--print-exchange"], capture_output=True,
                           text=True, check=True).stdout.split()
    return bytes.fromhex(lines[0]), bytes.fromhex(lines[1])


# ---------------------------------------------------------------- measuring


class Run:
    """One client's run: latencies in ns, wall and CPU time of the loop."""

    def __init__(self, latencies, wall_ns, cpu_ns, errors, allocations=None):
        self.latencies = sorted(latencies)
        self.wall_ns = wall_ns
        self.cpu_ns = cpu_ns
        self.errors = errors
        self.allocations = allocations

    @property
    def count(self):
        return len(self.latencies)

    @property
    def rate(self):
        return self.count / (self.wall_ns / 1e9)

    def percentile(self, fraction):
        index = max(0, math.ceil(fraction * self.count) - 1)
        return self.latencies[index] / 1000.0  # microseconds

    @property
    def median_us(self):
        return self.percentile(0.5)

    @property
    def p99_us(self):
        return self.percentile(0.99)

    @property
    def max_us(self):
        return self.latencies[-1] / 1000.0

    @property
    def cpu_per_1000(self):
        return self.cpu_ns / 1e9 / self.count * 1000


def parse_cpp_output(text):
    """The C++ clients' output: a key=value line, then one latency per line."""
    lines = text.split("\n")
    fields = dict(item.split("=") for item in lines[0].split())
    latencies = [int(line) for line in lines[1:] if line]
    allocations = int(fields["allocations"])
    return Run(latencies, int(fields["wall_ns"]), int(fields["cpu_ns"]), int(fields["errors"]),
               None if allocations < 0 else allocations)


def run_cpp(arguments):
    result = subprocess.run(arguments, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (arguments[0], result.stderr.strip()))
    return parse_cpp_output(result.stdout)


def timed_loop(call, arguments, exchanges, warmup):
    """Times `call(*arguments)`; a result unlike the first counts as an error."""
    reference = call(*arguments)
    for _ in range(warmup):
        call(*arguments)
    latencies = array.array("q", bytes(8 * exchanges))
    clock = time.perf_counter_ns
    errors = 0
    cpu_start = time.process_time_ns()
    wall_start = clock()
    if len(arguments) == 1:  # the call as a user's loop writes it
        (argument,) = arguments
        for i in range(exchanges):
            start = clock()
            result = call(argument)
            latencies[i] = clock() - start
            if result != reference:
                errors += 1
    else:
        for i in range(exchanges):
            start = clock()
            result = call(*arguments)
            latencies[i] = clock() - start
            if result != reference:
                errors += 1
    wall = clock() - wall_start
    cpu = time.process_time_ns() - cpu_start
    return Run(latencies, wall, cpu, errors)


# ------------------------------------------------------------------ clients


def limit_client(build, path, exchanges, warmup):
    return run_cpp([str(build / "limit_client"), path, str(exchanges), str(warmup)])


def library_cpp(build, path, exchanges, warmup):
    return run_cpp([str(build / "library_driver"), "timed", path, str(exchanges), str(warmup), "force"])


def waiting_cpp(build, path, exchanges, warmup):
    return run_cpp([str(build / "library_driver"), "waiting", str(exchanges), "force"])


def waiting_limit(build, path, exchanges, warmup):
    return run_cpp([str(build / "limit_client"), "waiting", str(exchanges)])


def library_python(method, argument):
    def client(build, path, exchanges, warmup):
        import TrevuHardwareAPI as api

        stream = api.SerialStream(path)
        arm = api.Morvex3(stream)
        bound = getattr(arm, method)
        run = timed_loop(bound, (argument,), exchanges, warmup)
        del bound, arm, stream
        return run

    return client


def pyserial_client(build, path, exchanges, warmup):
    import serial

    port = serial.Serial(path, 115200)
    request, reply = wire_bytes(build)

    def exchange():
        port.write(request)
        return port.read(len(reply))

    try:
        return timed_loop(exchange, (), exchanges, warmup)
    finally:
        port.close()


def fionread(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0)))[0]


def waiting_python(build, path, exchanges, warmup, module=None, client="library"):
    """end_effector_force (or pyserial's exchange) on a pty of our own whose
    replies are queued first.

    The replies go in batches; after each batch the requests are drained from
    the master. Only the calls are timed.
    """
    request, reply = wire_bytes(build)
    request_size, reply_size = len(request), len(reply)
    master, slave = os.openpty()
    tty.setraw(slave)
    port = None
    try:
        if client == "pyserial":
            import serial

            port = serial.Serial(os.ttyname(slave), 115200)

            def call(force):
                port.write(request)
                return port.read(reply_size)
        else:
            api = module or __import__("TrevuHardwareAPI")
            stream = api.SerialStream(os.ttyname(slave))
            arm = api.Morvex3(stream)
            call = arm.end_effector_force
        force = [0.0, 0.0, 0.0]
        latencies = array.array("q", bytes(8 * exchanges))
        clock = time.perf_counter_ns
        wall = cpu = errors = 0
        reference = None
        replies = reply * BATCH
        requests = bytearray(BATCH * request_size)
        done = -BATCH  # one batch of warm-up
        while done < exchanges:
            batch = BATCH if done < 0 else min(BATCH, exchanges - done)
            os.write(master, replies if batch == BATCH else replies[:batch * reply_size])
            deadline = time.monotonic() + 5
            while fionread(slave) < batch * reply_size:
                if time.monotonic() > deadline:
                    raise RuntimeError("queued replies never arrived")
                time.sleep(0.00001)
            if done < 0:
                for _ in range(batch):
                    reference = call(force)
            else:
                cpu_start = time.process_time_ns()
                wall_start = clock()
                for i in range(done, done + batch):
                    start = clock()
                    result = call(force)
                    latencies[i] = clock() - start
                    if result != reference:
                        errors += 1
                wall += clock() - wall_start
                cpu += time.process_time_ns() - cpu_start
            done += batch
            drained = 0
            while drained < batch * request_size:  # into a buffer: no allocation per batch
                drained += os.readv(master, [memoryview(requests)[drained:batch * request_size]])
        return Run(latencies, wall, cpu, errors)
    finally:
        if port is not None:
            port.close()
        os.close(master)
        os.close(slave)


# name, what it is, the client
CLIENTS = [
    ("limit", "limit: raw system calls (C++)", limit_client),
    ("library", "library: end_effector_force (Python)", library_python("end_effector_force",
                                                                       [0.0, 0.0, 0.0])),
    ("pyserial", "pyserial: write 13, read 25 (Python)", pyserial_client),
    ("library_cpp", "library from C++: end_effector_force", library_cpp),
    ("kinematics", "get_end_effector_position(False) (Python)",
     library_python("get_end_effector_position", False)),
    ("joint_torques", "joint_torques (Python)", library_python("joint_torques", [0.0, 0.0, 0.0])),
    ("waiting_py", "reply waiting: end_effector_force (Python)", waiting_python),
    ("waiting_cpp", "reply waiting: end_effector_force (C++)", waiting_cpp),
    ("waiting_limit", "reply waiting: raw system calls (C++)", waiting_limit),
    ("waiting_pyserial", "reply waiting: pyserial (Python)",
     lambda build, path, exchanges, warmup: waiting_python(build, path, exchanges, warmup,
                                                           client="pyserial")),
]


class Responder:
    """The fast device, started for the run and ended with it; arguments go to
    the responder (a turnaround in microseconds, --clock). With realtime (as
    root), it answers at real-time priority, as a device answers on a
    processor of its own instead of sharing the machine's with the run."""

    def __init__(self, build, *arguments, realtime=False):
        prefix = ["chrt", "-f", "40"] if realtime and os.geteuid() == 0 and shutil.which("chrt") else []
        self.process = subprocess.Popen(prefix + [str(build / "responder")] + [str(a) for a in arguments],
                                        stdout=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            raise RuntimeError("the responder did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


@contextlib.contextmanager
def on_cpus(cpus):
    """Threads and processes started meanwhile from this thread inherit `cpus`."""
    if not cpus:
        yield
        return
    mask = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, mask)


@contextlib.contextmanager
def isolation(enabled):
    """None, or (the loop's CPUs, the others) with the machine set up as
    `trevu tune` does (the kernel's unbound work on the loop's CPU at real-time
    priority, ...), set back at the end."""
    if not enabled:
        yield None, None
        return
    from TrevuHardwareAPI import tune

    cpus = sorted(os.sched_getaffinity(0))
    if os.geteuid() != 0 or len(cpus) < 2:
        raise SystemExit("--isolate needs root and two CPUs or more")
    loop_cpus, others = {cpus[-1]}, set(cpus[:-1])
    mask = os.sched_getaffinity(0)
    with tune.tuned(cpu=cpus[-1]):
        os.sched_setaffinity(0, others)
        try:
            yield loop_cpus, others
        finally:
            os.sched_setaffinity(0, mask)


@contextlib.contextmanager
def busy_thread(on):
    """A pure-Python thread spinning beside the loops while the block runs."""
    if not on:
        yield
        return
    stop = []

    def spin():
        while not stop:
            pass

    thread = threading.Thread(target=spin, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.append(True)
        thread.join()


# ---------------------------------------------------------------- callgrind


class Profile:
    """What one callgrind run counted: self instructions per (object, function),
    calls per (caller, callee) and inclusive instructions per callee."""

    def __init__(self):
        self.total = 0
        self.self_cost = collections.Counter()
        self.calls = collections.Counter()
        self.inclusive = collections.Counter()

    def minus(self, other):
        difference = Profile()
        difference.total = self.total - other.total
        for name in ("self_cost", "calls", "inclusive"):
            counter = getattr(difference, name)
            counter.update(getattr(self, name))
            counter.subtract(getattr(other, name))
        return difference


def parse_callgrind(path):
    profile = Profile()
    names = {"ob": {}, "fn": {}}
    positions = 1
    ob = fn = callee = None
    pending = None  # (callee, count) of a calls= line, whose cost line follows

    def resolve(kind, value):
        match = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not match:
            return value
        if match.group(2) is not None:
            names[kind][match.group(1)] = match.group(2)
        return names[kind][match.group(1)]

    with open(path) as lines:
        for line in lines:
            line = line.rstrip("\n")
            if not line:
                continue
            if line[0].isdigit() or line[0] in "+-*":
                tokens = line.split()
                cost = int(tokens[positions]) if len(tokens) > positions else 0
                if pending is not None:
                    profile.inclusive[pending[0]] += cost
                    profile.calls[(fn, pending[0])] += pending[1]
                    pending = None
                else:
                    profile.self_cost[(ob, fn)] += cost
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                ob = resolve("ob", value)
            elif key == "fn":
                fn = resolve("fn", value)
            elif key == "cob":
                resolve("ob", value)
            elif key == "cfn":
                callee = resolve("fn", value)
            elif key == "calls":
                pending = (callee, int(value.split()[0]))
            elif line.startswith("positions:"):
                positions = len(line.split()[1:])
            elif line.startswith("summary:"):
                profile.total = int(line.split()[1])
    return profile


def callgrind(command, toggle, out_dir, name, env=None):
    out = Path(out_dir) / ("callgrind.%s.out" % name)
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out,
                             "--collect-atstart=no", "--toggle-collect=%s" % toggle] + command,
                            capture_output=True, text=True, timeout=900, env=env)
    if result.returncode != 0:
        raise RuntimeError("callgrind failed: %s" % result.stderr[-2000:])
    return parse_callgrind(out)


def per_exchange(command_for, exchanges, toggle, out_dir, name, env=None):
    """Counts of one exchange: the difference between runs of 2n and n
    exchanges over n, so that start-up, warm-up and lazy binding cancel out.
    (callgrind counts calls even where it does not collect instructions.)"""
    small = callgrind(command_for(exchanges), toggle, out_dir, name + "-small", env)
    large = callgrind(command_for(2 * exchanges), toggle, out_dir, name + "-large", env)
    return large.minus(small)


def layer(ob, fn):
    """Which layer a function belongs to, for the instruction breakdown."""
    if fn and "Trevu::HardwareAPI::" in fn and "::Python::" not in fn:
        return "the library (Trevu::HardwareAPI)"
    base = os.path.basename(ob or "")
    if base.startswith("libstdc++"):
        return "libstdc++"
    if base.startswith(("libc.", "libm.")):
        return "libc (system-call wrappers, malloc, locks, maths)"
    if base.startswith("ld-linux"):
        return "dynamic linker"
    if base.startswith(("TrevuHardwareAPI", "_native.")):
        return "the binding and pybind11"
    if "python" in base:
        return "the interpreter (CPython C API)"
    return "the benchmark driver"


SYSTEM_CALLS = {"write": "write", "read": "read", "ioctl": "ioctl", "__gettimeofday_syscall": "gettimeofday",
                "gettimeofday": "gettimeofday", "time": "time"}
ALLOCATORS = ("malloc", "calloc", "realloc")


def summarise(profile, exchanges):
    layers = collections.Counter()
    for (ob, fn), cost in profile.self_cost.items():
        layers[layer(ob, fn)] += cost
    system_calls = collections.Counter()
    allocations = 0
    for (caller, callee), count in profile.calls.items():
        if callee in SYSTEM_CALLS and caller and "Trevu::HardwareAPI::" in caller:
            system_calls[SYSTEM_CALLS[callee]] += count
        if callee in ALLOCATORS:
            allocations += count
    top = collections.Counter()
    for (ob, fn), cost in profile.self_cost.items():
        top[(fn, os.path.basename(ob or ""))] += cost
    return {
        "total": profile.total / exchanges,
        "layers": {name: cost / exchanges for name, cost in layers.items() if cost},
        "system_calls": {name: count / exchanges for name, count in system_calls.items()},
        "allocations": allocations / exchanges,
        "inclusive": {name: cost / exchanges for name, cost in profile.inclusive.items()},
        "calls": profile.calls,
        "top": [(fn, ob, cost / exchanges) for (fn, ob), cost in top.most_common(12)],
    }


def callgrind_library(build, out_dir, exchanges):
    """Instructions per exchange in the library (C++ driver), reply waiting."""
    figures = {}
    for operation in ("force", "kinematics"):
        profile = per_exchange(
            lambda n: [str(build / "library_driver"), "waiting", str(n), operation], exchanges,
            "bench_exchange", out_dir, "library-" + operation)
        figures[operation] = summary = summarise(profile, exchanges)
        turns = sum(count for (caller, callee), count in profile.calls.items()
                    if callee and callee.endswith("SerialStream::Available()"))
        cost = sum(value for name, value in profile.inclusive.items()
                   if name and name.endswith("SerialStream::Available()"))
        summary["poll_turn"] = cost / turns if turns else None
    return figures


def callgrind_binding(build, out_dir, exchanges):
    """Instructions per Python call inside pybind11's dispatcher, reply waiting.

    Uses the module built in build/bench/trevu, which keeps its symbols.
    """
    env = dict(os.environ, PYTHONPATH=str(build / "trevu"))
    profile = per_exchange(
        lambda n: [sys.executable, str(Path(__file__).resolve()), "--build", str(build), "--probe-binding",
                   str(n)], exchanges,
        "pybind11::cpp_function::dispatcher*", out_dir, "binding", env)
    summary = summarise(profile, exchanges)
    def inclusive(*prefixes):
        return sum(cost for name, cost in summary["inclusive"].items() if name and name.startswith(prefixes))

    summary["gil"] = inclusive("PyEval_SaveThread", "PyEval_RestoreThread")
    steps = [
        ("the exchange itself (Morvex3::end_effector_force)",
         inclusive("Trevu::HardwareAPI::Devices::Morvex3::end_effector_force")),
        ("argument: the list converted to a std::vector<float> (list_caster::load)",
         inclusive("pybind11::detail::list_caster<std::vector<float")),
        ("result: two lists of three floats in a tuple (ToTuple)",
         inclusive("Trevu::HardwareAPI::Python::(anonymous namespace)::ToTuple")),
        ("self: finding the registered Morvex3 type (type_caster_generic, a hash of the type's name)",
         inclusive("pybind11::detail::type_caster_generic::type_caster_generic")),
        ("releasing and taking back the interpreter lock", summary["gil"]),
        ("pybind11's call record freed (function_call destructor)",
         inclusive("pybind11::detail::function_call::~function_call")),
    ]
    steps.append(("the rest: the dispatcher, freeing the vector, reference counts",
                  summary["total"] - sum(cost for _, cost in steps)))
    summary["steps"] = steps
    return summary


def probe_binding(build, exchanges):
    """Run under callgrind: calls whose replies are already waiting."""
    import TrevuHardwareAPI

    if not TrevuHardwareAPI.__file__.startswith(os.environ.get("PYTHONPATH", "?")):
        raise RuntimeError("the probe must use the module of the benchmark build")
    waiting_python(build, None, exchanges, 0, module=TrevuHardwareAPI)


# ---------------------------------------------------------------- reporting


def percentile(ordered, fraction):
    """The value at `fraction` (0..1) of a sorted list."""
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def describe_load():
    try:
        return "load average %s" % " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        return "load average unknown"


def command_line():
    """How this run was asked for, as `./dev bench` takes it."""
    arguments, skip = [], False
    for argument in sys.argv[1:]:
        if skip:
            skip = False
        elif argument == "--build":
            skip = True
        elif not argument.startswith("--build="):
            arguments.append(argument)
    return " ".join(["./dev bench"] + arguments)


def git_commit():
    try:
        return subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
    except OSError:
        return "?"


def report(rounds, settings, turnaround_us, load_before, load_after, grind_library, grind_binding):
    out = []
    w = out.append
    w("# Exchange benchmark")
    w("")
    w("Command: `%s` (%s). %s, commit %s, %s, %d cores, %s." % (
        command_line(), settings, datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), git_commit(),
        platform.platform(), os.cpu_count(), "Python %s" % platform.python_version()))
    w("Machine load: %s before, %s after (figures are noisy on a shared machine; the ratios are "
      "taken within each round)." % (load_before, load_after))
    w("")
    w("Exchange: the end-effector force request and its state reply, against `bench/responder` on a "
      "pseudo-terminal, which answers %s. Medians over %d rounds run in alternation."
      % ("%d µs after each request" % turnaround_us if turnaround_us else "as fast as it can",
         len(rounds)))
    w("")
    w("| client | exchanges/s | median µs | p99 µs | max µs | CPU s / 1000 | errors |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for name, label, _ in CLIENTS:
        runs = [r[name] for r in rounds if name in r]
        if not runs:
            continue
        w("| %s | %.0f | %.1f | %.1f | %.0f | %.4f | %d |" % (
            label, median([r.rate for r in runs]), median([r.median_us for r in runs]),
            median([r.p99_us for r in runs]), median([r.max_us for r in runs]),
            median([r.cpu_per_1000 for r in runs]), sum(r.errors for r in runs)))
    w("")

    def ratio(numerator, denominator, attribute):
        values = [getattr(r[numerator], attribute) / getattr(r[denominator], attribute) for r in rounds
                  if numerator in r and denominator in r]
        return median(values), min(values), max(values)

    w("| ratio (median of the rounds' own ratios) | value | range over rounds | target | met |")
    w("|---|---:|---:|---|---|")
    rows = [
        ("library rate / limit rate", ratio("library", "limit", "rate"), ">= 0.9", lambda v: v >= 0.9),
        ("library p99 / limit p99", ratio("library", "limit", "p99_us"), "<= 1.5", lambda v: v <= 1.5),
        ("library median / limit median (latency; steadier than the rates under load)",
         ratio("library", "limit", "median_us"), "", None),
        ("library rate / pyserial rate", ratio("library", "pyserial", "rate"), ">= 3", lambda v: v >= 3),
        ("limit rate / pyserial rate (the ceiling of the ratio above)", ratio("limit", "pyserial", "rate"),
         "", None),
        ("pyserial median / library median (latency)", ratio("pyserial", "library", "median_us"), "", None),
        ("pyserial / library, both with the reply waiting (the clients' own cost, median latency)",
         ratio("waiting_pyserial", "waiting_py", "median_us"), "", None),
        ("library from C++ rate / limit rate", ratio("library_cpp", "limit", "rate"), "", None),
    ]
    for label, (value, low, high), target, check in rows:
        w("| %s | %.2f | %.2f to %.2f | %s | %s |" % (label, value, low, high, target,
                                                       "" if check is None else ("yes" if check(value)
                                                                                 else "NO")))
    w("")
    def part(name, minus=None):
        return median([r[name].median_us - (r[minus].median_us if minus else 0) for r in rounds])

    w("Where one exchange's time goes (median latencies, each difference taken within a round):")
    w("")
    w("| part | µs |")
    w("|---|---:|")
    w("| the device and the pty's round trip (limit minus limit with the reply waiting) | %.2f |"
      % part("limit", "waiting_limit"))
    w("| write, FIONREAD, one read: the least any client pays (limit, reply waiting) | %.2f |"
      % part("waiting_limit"))
    w("| the library in C++ beyond that: header read then payload read (one more FIONREAD and read), "
      "the stream layers (library from C++ minus limit, both with the reply waiting) | %.2f |"
      % part("waiting_cpp", "waiting_limit"))
    w("| the Python call: argument and result conversion, interpreter lock (Python minus C++, both "
      "with the reply waiting) | %.2f |" % part("waiting_py", "waiting_cpp"))
    w("| sum | %.2f |" % (part("limit", "waiting_limit") + part("waiting_py")))
    w("| measured: library (Python) against the responder | %.2f |" % part("library"))
    w("")
    allocations = [r[n].allocations for r in rounds for n in ("library_cpp", "waiting_cpp")
                   if r[n].allocations is not None]
    total_exchanges = sum(r[n].count for r in rounds for n in ("library_cpp", "waiting_cpp"))
    w("Heap allocations inside the library's exchanges (C++ driver, malloc replaced): %d in %d "
      "exchanges." % (sum(allocations), total_exchanges))
    w("")
    if grind_library:
        force, kinematics = grind_library["force"], grind_library["kinematics"]
        w("## Instructions per exchange in the library (callgrind, reply already waiting)")
        w("")
        w("The C++ driver's exchanges, user space only (the kernel's share is not counted); "
          "repeatable on any machine. System calls and allocations are counted as calls made "
          "by the library's functions.")
        w("")
        w("| | end_effector_force | get_end_effector_position(False) |")
        w("|---|---:|---:|")
        w("| instructions, all | %.0f | %.0f |" % (force["total"], kinematics["total"]))
        for name in sorted(set(force["layers"]) | set(kinematics["layers"])):
            w("| of which %s | %.0f | %.0f |" % (name, force["layers"].get(name, 0),
                                                 kinematics["layers"].get(name, 0)))
        w("| heap allocations | %.2f | %.2f |" % (force["allocations"], kinematics["allocations"]))
        for name in sorted(set(force["system_calls"]) | set(kinematics["system_calls"])):
            w("| calls to %s | %.2f | %.2f |" % (name, force["system_calls"].get(name, 0),
                                                 kinematics["system_calls"].get(name, 0)))
        if force["poll_turn"]:
            w("")
            w("One turn of the busy wait (`SerialStream::Available` with its ioctl wrapper): %.0f "
              "instructions." % force["poll_turn"])
        w("")
        w("Most expensive functions of end_effector_force (self instructions per exchange):")
        w("")
        w("| function | object | instructions |")
        w("|---|---|---:|")
        for fn, ob, cost in force["top"][:8]:
            w("| `%s` | %s | %.0f |" % ((fn or "?")[:110], ob, cost))
        w("")
    if grind_binding:
        w("## Instructions per Python call of end_effector_force (callgrind, reply already waiting)")
        w("")
        w("Counted inside pybind11's dispatcher: argument conversion, the exchange with the "
          "interpreter lock released, result conversion. The interpreter's own call overhead "
          "(method lookup, building the argument list, the call itself) is outside.")
        w("")
        w("| step (inclusive) | instructions |")
        w("|---|---:|")
        w("| all | %.0f |" % grind_binding["total"])
        for name, cost in grind_binding["steps"]:
            w("| %s | %.0f |" % (name, cost))
        w("| heap allocations (malloc, calloc, realloc) per call | %.2f |" % grind_binding["allocations"])
        w("")
        w("| layer (self) | instructions |")
        w("|---|---:|")
        for name, cost in sorted(grind_binding["layers"].items(), key=lambda item: -item[1]):
            w("| %s | %.0f |" % (name, cost))
        w("")
        w("Most expensive functions (self instructions per call):")
        w("")
        w("| function | object | instructions |")
        w("|---|---|---:|")
        for fn, ob, cost in grind_binding["top"]:
            w("| `%s` | %s | %.0f |" % ((fn or "?")[:110], ob, cost))
        w("")
    return "\n".join(out)


# --------------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench",
                        help="folder of the built C++ programs (default build/bench)")
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--exchanges", type=int, default=20000, help="per client and round")
    parser.add_argument("--warmup", type=int, default=500)
    parser.add_argument("--quick", action="store_true", help="3 rounds of 2000 exchanges, for trying out")
    parser.add_argument("--turnaround-us", type=int, default=0,
                        help="the device's time between request and reply (default 0: at once)")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--callgrind-exchanges", type=int, default=2000)
    parser.add_argument("--output", type=Path, default=ROOT / "bench" / "results" / "latest.md")
    parser.add_argument("--probe-binding", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.probe_binding:
        probe_binding(args.build, args.probe_binding)
        return 0
    if args.quick:
        args.rounds, args.exchanges, args.warmup, args.callgrind_exchanges = 3, 2000, 200, 500

    load_before = describe_load()
    responder = Responder(args.build, args.turnaround_us)
    rounds = []
    try:
        for index in range(args.rounds):
            shift = index % len(CLIENTS)
            order = CLIENTS[shift:] + CLIENTS[:shift]
            results = {}
            for name, label, client in order:
                if responder.process.poll() is not None:
                    raise RuntimeError("the responder has stopped")
                results[name] = client(args.build, responder.path, args.exchanges, args.warmup)
            rounds.append(results)
            print("round %d/%d: limit %.0f/s, library %.0f/s, pyserial %.0f/s" % (
                index + 1, args.rounds, results["limit"].rate, results["library"].rate,
                results["pyserial"].rate), file=sys.stderr)
    finally:
        responder.stop()
    load_after = describe_load()

    grind_library = grind_binding = None
    if not args.no_callgrind:
        if shutil.which("valgrind") is None:
            print("valgrind not found: no instruction counts", file=sys.stderr)
        else:
            print("callgrind: counting instructions", file=sys.stderr)
            with tempfile.TemporaryDirectory() as out_dir:
                grind_library = callgrind_library(args.build, out_dir, args.callgrind_exchanges)
                grind_binding = callgrind_binding(args.build, out_dir, args.callgrind_exchanges)

    settings = "%d rounds of %d exchanges per client" % (args.rounds, args.exchanges)
    if args.turnaround_us:
        settings += ", device turnaround %d µs" % args.turnaround_us
    text = report(rounds, settings, args.turnaround_us, load_before, load_after, grind_library, grind_binding)
    print(text)
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(text + "\n")
    print("\nwritten to %s" % args.output.relative_to(ROOT) if args.output.is_relative_to(ROOT)
          else args.output, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
