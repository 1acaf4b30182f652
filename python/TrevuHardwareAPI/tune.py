# trevu tune: sets a machine up for a servo loop and puts it back.
#
# Every byte between a serial port (or a pseudo-terminal) and the loop passes
# through the kernel's unbound work queue, whose workers run at normal priority
# on any CPU: a busy desktop delays the device's replies although the loop runs
# at real-time priority. The set-up keeps that work on one CPU, at a real-time
# priority below the loop's (80) and the handle reader's (70), asks for the
# performance governor and full preemption where the kernel offers them, and
# lets USB serial adapters hand over each byte at once.
#
# A change is a record {"kind", "path", "old", "new", "what", "undo"}: applying
# writes "new", undoing writes "old" back. What was applied is kept in a state
# file (/run/trevu-tune.json: gone at reboot, like the settings themselves) for
# `trevu tune --undo`.
import contextlib
import json
import os
import re
import stat
import sys
import time

from .machine import (PREEMPT, SCHED_FIFO, USB_SERIAL, WORKQUEUE_CPUS, Machine, POLICIES,
                      cpu_mask, parse_cpu_mask)

STATE = "run/trevu-tune.json"
WORKER_PRIORITY = 50  # below the handle reader's 70 and the servo loop's 80
LOOP_PRIORITY = 80


def default_cpu(machine):
    """The CPU that takes the kernel's unbound work: the last one (the loop's, by habit)."""
    cpus = machine.cpus()
    return cpus[-1] if cpus else None


def preempt_modes(text):
    """("full", ["none", "voluntary", "full"]) from "none voluntary (full)"."""
    modes = [mode.strip("()") for mode in (text or "").split()]
    current = re.search(r"\((\w+)\)", text or "")
    if current is None and len(modes) == 1:  # a kernel that lists only the mode in use
        return modes[0], modes
    return (current.group(1) if current else None), modes


def plan(machine, cpu=None, workers=None):
    """The changes that would set `machine` up, as records (nothing is written).
    `workers`: the unbound workers' ids (default: those running now)."""
    changes = []
    cpu = default_cpu(machine) if cpu is None else cpu
    mask = machine.read(WORKQUEUE_CPUS)
    if mask is not None and cpu is not None and len(machine.cpus()) > 1:
        wanted = cpu_mask([cpu])
        if parse_cpu_mask(mask) != [cpu]:
            changes.append(_write(WORKQUEUE_CPUS, mask, wanted,
                                  "the kernel's unbound work on CPU %d only (mask %s, was %s)"
                                  % (cpu, wanted, mask)))
    for tid in machine.unbound_workers() if workers is None else workers:
        policy = machine.policy(tid)
        if policy is None or policy == (SCHED_FIFO, WORKER_PRIORITY):
            continue
        name = machine.read("proc/%d/comm" % tid) or "?"
        changes.append({"kind": "thread", "path": tid, "old": list(policy),
                        "new": [SCHED_FIFO, WORKER_PRIORITY],
                        "what": "%s (%d) at SCHED_FIFO %d (was %s %d)"
                                % (name, tid, WORKER_PRIORITY, POLICIES.get(policy[0], policy[0]),
                                   policy[1]),
                        "undo": "chrt %s -p %d %d" % (_chrt_flag(policy[0]), policy[1], tid)})
    for path, (governor, available) in machine.governors().items():
        if governor != "performance" and "performance" in available:
            changes.append(_write(path, governor, "performance",
                                  "%s: performance governor (was %s)"
                                  % (path.split("/")[4], governor)))
    current, modes = preempt_modes(machine.read(PREEMPT))
    if current in ("none", "voluntary") and "full" in modes:
        changes.append(_write(PREEMPT, current, "full", "full preemption (was %s)" % current))
    for path in machine.glob(USB_SERIAL + "/*/latency_timer"):
        value = machine.read(path)
        if value and value.isdigit() and int(value) > 1:
            changes.append(_write(path, value, "1", "%s: USB serial latency timer 1 ms (was %s ms)"
                                  % (path.split("/")[-2], value)))
    return changes


def _write(path, old, new, what):
    return {"kind": "file", "path": path, "old": old, "new": new, "what": what,
            "undo": "echo %s > /%s" % (old, path)}


def _chrt_flag(policy):
    return {0: "-o", 1: "-f", 2: "-r", 3: "-b", 5: "-i"}.get(policy, "-o")


def apply(machine, change):
    """Makes one change; OSError when the kernel refuses."""
    if change["kind"] == "file":
        machine.write(change["path"], change["new"])
    else:
        machine.set_policy(change["path"], *change["new"])


def _holds(machine, path, value):
    """True while the file still says what tune wrote to it."""
    current = machine.read(path)
    if current is None:
        return False  # gone: an adapter unplugged, a CPU offline
    if path == PREEMPT:
        return preempt_modes(current)[0] == value
    if path == WORKQUEUE_CPUS:
        return parse_cpu_mask(current) == parse_cpu_mask(value)
    return current == value


def undo(machine, change):
    """Puts one change back. A setting that is gone, or that someone else has
    changed since, is left alone (a thread's id may now be another thread's).
    Returns False when it was left alone."""
    if change["kind"] == "file":
        if not _holds(machine, change["path"], change["new"]):
            return False
        machine.write(change["path"], change["old"])
        return True
    tid = change["path"]
    if not (machine.read("proc/%d/comm" % tid) or "").startswith("kworker/u") or \
            machine.policy(tid) != tuple(change["new"]):
        return False
    machine.set_policy(tid, *change["old"])
    return True


def apply_all(machine, cpu=None):
    """Applies the set-up; returns (changes made, [(change, error)] refused)."""
    done, refused = [], []
    first = plan(machine, cpu, workers=[])
    for change in first:
        try:
            apply(machine, change)
            done.append(change)
        except OSError as error:
            refused.append((change, error))
    if machine.real and any(change["path"] == WORKQUEUE_CPUS for change in done):
        time.sleep(0.2)  # the pools for the new mask start their workers
    for change in plan(machine, cpu):
        if change["kind"] != "thread":
            continue
        try:
            apply(machine, change)
            done.append(change)
        except OSError as error:
            refused.append((change, error))
    return done, refused


def undo_all(machine, changes):
    """Puts `changes` back, the last first; returns [(change, error or None, undone)]."""
    results = []
    for change in reversed(changes):
        try:
            results.append((change, None, undo(machine, change)))
        except OSError as error:
            results.append((change, error, False))
    return results


@contextlib.contextmanager
def tuned(machine=None, cpu=None):
    """The set-up while the block runs, put back after it (the state file is
    left alone): for benchmarks. Yields the changes made."""
    machine = machine or Machine()
    done, _ = apply_all(machine, cpu)
    try:
        yield done
    finally:
        undo_all(machine, done)


# ------------------------------------------------------------------ state file


def read_state(machine):
    """The changes recorded by an earlier tune, [] when none. ValueError when
    the file is not one this tool wrote (a link, another owner, writable by others)."""
    path = machine.path(STATE)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return []
    except OSError as error:
        raise ValueError("%s: %s" % (path, error.strerror))
    with os.fdopen(fd) as file:
        status = os.fstat(file.fileno())
        if not stat.S_ISREG(status.st_mode) or status.st_uid != os.geteuid() or status.st_mode & 0o022:
            raise ValueError("%s is not this tool's (owner %d, mode %o): remove it if it is stale"
                             % (path, status.st_uid, status.st_mode & 0o777))
        try:
            return json.load(file)["changes"]
        except (ValueError, KeyError, TypeError):
            raise ValueError("%s is damaged: remove it after putting the settings back by hand "
                             "(docs/MACHINE.md)" % path)


def write_state(machine, changes):
    """Writes the state file whole (a new file renamed over the old), or removes it when empty."""
    path = machine.path(STATE)
    if not changes:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = "%s.%d" % (path, os.getpid())
    with contextlib.suppress(FileNotFoundError):
        os.unlink(temporary)  # left by a run that died with this process id
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "w") as file:
            json.dump({"changes": changes}, file, indent=1)
            file.flush()
            os.fsync(file.fileno())
        os.rename(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


# ------------------------------------------------------------------ the command


def public(change):
    return {"what": change["what"], "undo": change["undo"]}


def main(args, emit):
    """trevu tune [--undo] [--dry-run] [--cpu N]; `emit` prints a JSON document."""
    machine = Machine(args.root)
    if machine.real and os.geteuid() != 0 and not args.dry_run:
        print("trevu tune changes the kernel's settings: run it as root (sudo trevu tune); "
              "trevu tune --dry-run shows what it would change", file=sys.stderr)
        return 1
    try:
        recorded = read_state(machine)
    except ValueError as error:
        print("trevu tune: %s" % error, file=sys.stderr)
        return 1
    if args.undo:
        return _undo(machine, recorded, args, emit)
    cpus = machine.cpus()
    if args.cpu is not None and args.cpu not in cpus:
        print("trevu tune: no CPU %d (online: %s)" % (args.cpu, ", ".join(map(str, cpus))),
              file=sys.stderr)
        return 1
    if args.dry_run:
        changes = plan(machine, args.cpu)
        if args.json:
            emit({"changes": [public(change) for change in changes]})
        else:
            for change in changes:
                print("would set %s\n    undo: %s" % (change["what"], change["undo"]))
            if not changes:
                print("nothing to change")
        return 0
    done, refused = apply_all(machine, args.cpu)
    try:
        write_state(machine, recorded + done)
    except OSError as error:
        print("trevu tune: could not record the changes in /%s (%s); undo them by hand:\n%s"
              % (STATE, error, "\n".join("    " + change["undo"] for change in reversed(done))),
              file=sys.stderr)
        return 1
    if args.json:
        emit({"changes": [public(change) for change in done],
              "refused": [dict(public(change), error=str(error)) for change, error in refused],
              "state": "/" + STATE})
    else:
        for change in done:
            print("set %s" % change["what"])
        for change, error in refused:
            print("could not set %s: %s" % (change["what"], error))
        if not done and not refused:
            print("nothing to change")
        if recorded or done:
            print("recorded in /%s; trevu tune --undo puts it back" % STATE)
    return 1 if refused else 0


def _undo(machine, recorded, args, emit):
    if args.dry_run:
        if args.json:
            emit({"changes": [public(change) for change in reversed(recorded)]})
        else:
            for change in reversed(recorded):
                print("would undo %s: %s" % (change["what"], change["undo"]))
        return 0
    results = undo_all(machine, recorded)
    failed = [change for change, error, _ in results if error is not None]
    # What could not be put back stays recorded for another try.
    write_state(machine, [change for change in recorded if change in failed])
    if args.json:
        emit({"undone": [public(change) for change, error, done in results if done],
              "left": [public(change) for change, error, done in results if error is None and not done],
              "failed": [dict(public(change), error=str(error)) for change, error, _ in results
                         if error is not None]})
    else:
        for change, error, done in results:
            if error is not None:
                print("could not undo %s: %s (by hand: %s)" % (change["what"], error, change["undo"]))
            elif done:
                print("undid %s" % change["what"])
            else:
                print("left %s alone: it is gone or was changed since" % change["what"])
        if not results:
            print("nothing to undo (no /%s)" % STATE)
    return 1 if failed else 0
