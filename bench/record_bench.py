"""The recorder's cost: a servo loop with and without a Recorder on it.

Run it with `./dev bench record` (--quick for a short try). One loop drives a
simulated arm (trevu-simulator, zero force) at each rate of --rates; its
rounds alternate between the loop alone and the loop with a Recorder writing
to a file in --dir (each recorded round a file of its own), --rounds rounds
of each, --seconds each after a warm-up: many short rounds, so that a burst of
the machine's other work spoils a few rounds' p99 rather than the median's.
The report gives per rate the medians
of the achieved rate, overruns and p99 latency of both, their p99 ratio against
the 1.1x target, the cycles the recorder dropped, the writer's CPU time per
message (its thread's CPU time over the messages written, the median of the
rounds), the file's size
per hour, uncompressed and with each chunk compression the module has (zstd,
lz4: the medians of --compressed-rounds rounds each), and the time read_recording takes per cycle for each.
Last, it records a file of 600000 cycles (10 minutes' worth at 1 kHz, recorded
at the fastest rate of --rates so that it takes less time) and times
read_recording on it (--quick scales the largest short file's time instead).
It goes to bench/results/record.md.
"""
import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import TrevuHardwareAPI as api

ROOT = Path(__file__).resolve().parents[1]
LIMIT = 1.1
REPLY_TIMEOUT = 1.0
COMPRESSIONS = ("zstd", "lz4")
TEN_MINUTES_CYCLES = 600000  # at 1 kHz


def start_simulator():
    executable = shutil.which("trevu-simulator", path=os.pathsep.join(
        [os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    if executable is None:
        raise SystemExit("trevu-simulator is not installed (./dev setup)")
    process = subprocess.Popen([executable], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    if not select.select([process.stdout], [], [], 10)[0]:
        raise RuntimeError("trevu-simulator printed no port")
    return process, process.stdout.readline().decode().strip()


def recorder_cpu_seconds():
    """CPU time of the recorder's writer thread so far (it names itself
    trevu-recorder): the scheduler's nanoseconds where the kernel keeps them,
    else user and system time in clock ticks (too coarse for a short round)."""
    for task in Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() != "trevu-recorder":
                continue
            try:
                return int((task / "schedstat").read_text().split()[0]) / 1e9
            except (OSError, ValueError, IndexError):
                fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime
        except OSError:
            continue
    return 0.0


def measure(loop, seconds, warmup):
    time.sleep(warmup)
    loop.reset_stats()
    time.sleep(seconds)
    if not loop.running:
        raise RuntimeError("the loop stopped: %s" % loop.error)
    return dict(loop.stats(), cpu=recorder_cpu_seconds())


def run_rate(port, rate, options, directory):
    stream = api.SerialStream(port)
    arm = api.Morvex3(stream)
    loop = api.ServoLoop(arm, rate_hz=rate, reply_timeout=REPLY_TIMEOUT)
    alone, recorded, files = [], [], []
    with loop:
        for round_number in range(options.rounds):
            alone.append(measure(loop, options.seconds, options.warmup))
            path = Path(directory) / ("record-%d-%d.mcap" % (rate, round_number))
            recorder = api.Recorder(path, loop)
            with recorder:
                figures = measure(loop, options.seconds, options.warmup)
            stats = recorder.stats()
            figures.update(dropped=stats["dropped"], messages=stats["messages"], bytes=stats["bytes"],
                           recorded_cycles=stats["cycles"],
                           recorded_seconds=options.seconds + options.warmup)
            recorded.append(figures)
            files.append((path, stats["cycles"]))
        # A few rounds more per compression: its size, and its writer's cost.
        compressed = {}
        for compression in COMPRESSIONS:
            runs = []
            for round_number in range(options.compressed_rounds):
                path = Path(directory) / ("record-%d-%s-%d.mcap" % (rate, compression, round_number))
                try:
                    recorder = api.Recorder(path, loop, compression=compression)
                except ValueError:  # not built into this module
                    break
                with recorder:
                    figures = measure(loop, options.seconds, options.warmup)
                stats = recorder.stats()
                runs.append(dict(figures, bytes=stats["bytes"], messages=stats["messages"],
                                 recorded_seconds=options.seconds + options.warmup, path=path,
                                 cycles=stats["cycles"]))
            if runs:
                compressed[compression] = runs
    stream.close()
    return alone, recorded, files, compressed


def record_cycles(port, rate, cycles, path):
    """A file of `cycles` cycles recorded at `rate`, uncompressed."""
    stream = api.SerialStream(port)
    loop = api.ServoLoop(api.Morvex3(stream), rate_hz=rate, reply_timeout=REPLY_TIMEOUT)
    recorder = api.Recorder(path, loop)
    started = time.monotonic()
    with recorder, loop:
        while recorder.stats()["cycles"] < cycles:
            if not loop.running:
                raise RuntimeError("the loop stopped: %s" % loop.error)
            time.sleep(0.2)
    stream.close()
    return recorder.stats()["cycles"], time.monotonic() - started


def time_reading(path, repeats=1):
    """Cycles read, and the best time of `repeats` reads (the first read of a
    short file also pays for what the first call loads)."""
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        read = api.read_recording(path)
        best = min(best, time.perf_counter() - started)
    return len(read["time"]), best


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def cpu_median(runs):
    """The writer's CPU µs per message, the median over rounds (a round in which
    the machine's host took the processor from the writer counts that time too)."""
    return statistics.median(run["cpu"] * 1e6 / max(1, run["messages"]) for run in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rates", type=float, nargs="+", default=[1000.0, 4000.0])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--compressed-rounds", type=int, default=3)
    parser.add_argument("--warmup", type=float, default=0.5)
    parser.add_argument("--dir", help="where the files go (default: a temporary folder)")
    parser.add_argument("--quick", action="store_true", help="one round of 2 s each")
    options = parser.parse_args()
    if options.quick:
        options.rounds, options.seconds, options.compressed_rounds = 1, 2.0, 1

    simulator, port = start_simulator()
    lines = []
    try:
        with tempfile.TemporaryDirectory(dir=options.dir) as directory:
            lines += ["# Recorder benchmark", "",
                      "`./dev bench record`: %d rounds of %.0f s per condition, alternating, on %d CPUs "
                      "(trevu-simulator on a pty, zero force)."
                      % (options.rounds, options.seconds, os.cpu_count() or 1),
                      "Load average when it started: %.1f (other work on the machine shows in both "
                      "conditions alike, and in their spread)." % os.getloadavg()[0], "",
                      "| rate | condition | achieved Hz | overruns | p99 µs | p99 ratio | dropped | "
                      "writer CPU µs/message | MB per hour |",
                      "|---|---|---|---|---|---|---|---|---|"]
            compressed_lines = []
            reading_lines = []
            spread_lines = []
            largest = None
            for rate in options.rates:
                alone, recorded, files, compressed = run_rate(port, rate, options, directory)
                p99_alone, p99_recorded = median(alone, "latency_p99_us"), median(recorded, "latency_p99_us")
                ratio = p99_recorded / p99_alone if p99_alone else float("nan")
                cpu_per_message = cpu_median(recorded)
                per_hour = median(recorded, "bytes") / median(recorded, "recorded_seconds") * 3600 / 1e6
                lines.append("| %g Hz | alone | %.1f | %g | %.0f | | | | |"
                             % (rate, median(alone, "rate_hz"), median(alone, "overruns"), p99_alone))
                lines.append("| %g Hz | recorder | %.1f | %g | %.0f | %.2f (%s) | %d | %.2f | %.0f |"
                             % (rate, median(recorded, "rate_hz"), median(recorded, "overruns"), p99_recorded,
                                ratio, "within 1.1x" if ratio <= LIMIT else "above 1.1x",
                                sum(run["dropped"] for run in recorded), cpu_per_message, per_hour))
                for name, runs in (("alone", alone), ("recorder", recorded)):
                    spread_lines.append("| %g Hz | %s | %s |" % (rate, name, ", ".join(
                        "%.0f" % run["latency_p99_us"] for run in runs)))
                compressed_lines.append("| %g Hz | none | %.0f | %.2f | %.0f |" % (
                    rate, per_hour, cpu_per_message, p99_recorded))
                for compression, runs in compressed.items():
                    compressed_lines.append("| %g Hz | %s | %.0f | %.2f | %.0f |" % (
                        rate, compression, median(runs, "bytes") / median(runs, "recorded_seconds") * 3600 / 1e6,
                        cpu_median(runs),
                        median(runs, "latency_p99_us")))
                for name, (path, cycles) in [("none", files[-1])] + [
                        (compression, (runs[-1]["path"], runs[-1]["cycles"]))
                        for compression, runs in compressed.items()]:
                    read_cycles, seconds = time_reading(path, repeats=3)
                    assert read_cycles == cycles
                    reading_lines.append("| %g Hz | %s | %d | %.1f | %.2f |" % (
                        rate, name, cycles, path.stat().st_size / 1e6, seconds / max(1, cycles) * 1e6))
                for path, cycles in files:
                    if largest is None or cycles > largest[1]:
                        largest = (path, cycles)
            lines += ["", "The p99 of each round, in the order they ran (the two conditions alternate; "
                      "the medians above are of these):", "", "| rate | condition | p99 µs by round |",
                      "|---|---|---|"]
            lines += spread_lines
            lines += ["", "File size per hour and writer cost by chunk compression (none: the medians above; "
                      "each compression: the medians of %d rounds):" % options.compressed_rounds, "",
                      "| rate | compression | MB per hour | writer CPU µs/message | p99 µs |", "|---|---|---|---|---|"]
            lines += compressed_lines
            lines += ["", "read_recording of each condition's file (the best of three reads):", "",
                      "| rate | compression | cycles | MB | µs a cycle |", "|---|---|---|---|---|"]
            lines += reading_lines
            if options.quick:
                path, cycles = largest
                read_cycles, seconds = time_reading(path)
                assert read_cycles == cycles
                per_cycle = seconds / max(1, cycles)
                lines += ["", "read_recording: %d cycles (%.1f MB) in %.3f s: %.2f µs a cycle, so about %.0f s "
                          "for a 10-minute file at 1 kHz (%d cycles; scaled, --quick)."
                          % (cycles, path.stat().st_size / 1e6, seconds, per_cycle * 1e6,
                             per_cycle * TEN_MINUTES_CYCLES, TEN_MINUTES_CYCLES)]
            else:
                rate = max(options.rates)
                path = Path(directory) / "ten-minutes.mcap"
                cycles, took = record_cycles(port, rate, TEN_MINUTES_CYCLES, path)
                read_cycles, seconds = time_reading(path)
                assert read_cycles == cycles
                lines += ["", "read_recording of a 10-minute file at 1 kHz: %d cycles (%.1f MB, recorded at "
                          "%g Hz in %.0f s) in %.2f s (%.2f µs a cycle)."
                          % (cycles, path.stat().st_size / 1e6, rate, took, seconds, seconds / cycles * 1e6)]
    finally:
        simulator.terminate()
        simulator.wait()
    report = "\n".join(lines) + "\n"
    print(report)
    if not options.quick:
        (ROOT / "bench" / "results" / "record.md").write_text(report)


if __name__ == "__main__":
    sys.exit(main())
