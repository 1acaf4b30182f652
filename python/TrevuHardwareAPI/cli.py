# The command-line tool: `trevu COMMAND` or `python -m TrevuHardwareAPI COMMAND`.
# Output is for people; --json gives one JSON document per command (one line
# per refresh for watch).
import argparse
import json
import math
import os
import sys
import time

import TrevuHardwareAPI as api

from . import selftest


def _usb(port):
    if port.vid is None:
        return ""
    return "%04x:%04x" % (port.vid, port.pid if port.pid is not None else 0)


def _port_dict(port):
    return {"device": port.device, "kind": port.kind, "links": list(port.links), "vid": port.vid,
            "pid": port.pid, "serial_number": port.serial_number, "manufacturer": port.manufacturer,
            "product": port.product, "interface": port.interface, "in_use": port.in_use}


def _jsonable(value):
    if isinstance(value, dict):
        return {key: _jsonable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(item) for item in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def _emit(document):
    print(json.dumps(_jsonable(document)), flush=True)


def cmd_list(args):
    ports = api.list_ports(dev_root=args.dev)
    if args.json:
        _emit({"ports": [_port_dict(port) for port in ports]})
        return 0
    if not ports:
        print("no serial ports (ttyACM, ttyUSB, rfcomm) in %s" % args.dev)
        return 0
    for port in ports:
        identity = " ".join(part for part in (_usb(port), port.manufacturer or "", port.product or "",
                                               port.serial_number and "serial " + port.serial_number or "")
                            if part)
        print("%-16s %-8s %s%s" % (port.device, port.kind, identity or "(no USB identity)",
                                   "  [in use]" if port.in_use else ""))
        for link in port.links:
            print("    %s" % link)
    return 0


def _found_dict(device):
    info = dict(device.info)
    return {"port": device.port, "kind": device.kind, "identifier": device.identifier,
            "links": list(device.links), "info": info}


def _found_line(device):
    info = device.info
    model = info.get("device_model_number")
    firmware = info.get("firmware_version")
    text = "%-16s %-7s model %s, id 0x%04x, firmware %s" % (
        device.port, device.kind, model if model is not None else "?", info.get("device_id") or 0,
        firmware if firmware is not None else "?")
    if device.identifier is not None:
        text += ", identifier %s" % device.identifier
    return text


def cmd_find(args):
    kinds = tuple(args.kind) if args.kind else ("arm", "handle")
    settled = {}  # port: answered
    devices = api.find_devices(kinds=kinds, timeout=args.timeout, dev_root=args.dev,
                               progress=lambda port, device, done, total: settled.__setitem__(
                                   port, device is not None))
    found = {device.port for device in devices}
    links = {port.device: list(port.links) for port in api.list_ports(dev_root=args.dev)}
    silent = sorted(port for port, answered in settled.items() if not answered and port not in found)
    reasons = args.log.take(silent)
    unanswered = [{"port": port, "links": links.get(port, []), "reason": reasons.get(port)}
                  for port in silent]
    if args.json:
        _emit({"devices": [_found_dict(device) for device in devices], "no_answer": unanswered})
        return 0
    if not devices:
        where = "" if args.dev == "/dev" else " --dev " + args.dev
        print("no device answered in %s (trevu list%s shows the ports; trevu selftest PORT tells why "
              "one is silent)" % (args.dev, where))
    for device in devices:
        print(_found_line(device))
    for port in unanswered:
        print("%-16s %-7s no answer within %.1f s%s" % (
            port["port"], "-", args.timeout, " (%s)" % port["reason"] if port["reason"] else ""))
    return 0


def _probe_or_report(port, args):
    """The probe of `port`; prints its failure and returns None when it went wrong."""
    result = selftest.probe(port)
    failure = selftest.probe_failure(port, result)
    if failure is None:
        return result
    if args.json:
        _emit({"port": port, "error": failure.cause, "fix": failure.fix})
    else:
        print("%s: %s" % (port, failure.cause), file=sys.stderr)
        print("  fix: %s" % failure.fix, file=sys.stderr)
    return None


def _quaternion(values):
    return "(" + ", ".join("%.4f" % value for value in values) + ") (w, x, y, z)"


def _read_handle(handle, mode="auto", seconds=5.0):
    """One whole reading of a handle through a HandleReader (all four
    quaternion components, whichever form the handle answers in), or None."""
    reader = api.HandleReader(handle, rate_hz=50.0, mode=mode, reply_timeout=max(seconds, 0.5))
    with reader:
        deadline = time.monotonic() + seconds
        while reader.state() is None and reader.running and time.monotonic() < deadline:
            time.sleep(0.01)
        return reader.state()


def _handle_status(reading):
    """The fields of a handle reading a person (and --json) sees: each once,
    those the handle's form does not carry left out."""
    status = {"quaternion": list(reading["quaternion"]), "buttons": reading["buttons"],
              "hall_effect_sensor_level": reading["hall_effect_sensor_level"],
              "battery_level": reading["battery_level"], "error_flag": reading["error_flag"]}
    if status["battery_level"] is not None:
        status["battery_level"] = round(status["battery_level"], 3)
    return {key: value for key, value in status.items() if value is not None}


def cmd_info(args):
    result = _probe_or_report(args.port, args)
    if result is None:
        return 1
    document = {"port": args.port, "kind": result.kind}
    if result.kind == "arm":
        with api.Morvex3(api.SerialStream(args.port)) as arm:
            info = arm.device_wakeup_dict()
            firmware = arm.get_firmware_version()
            document.update(
                identity=info, firmware=firmware, firmware_text=selftest.firmware_text(firmware),
                identifier=arm.get_device_id(),
                diagnostics={"power": arm.get_power_status(), "temperature": arm.get_temperature(),
                             "motor_currents": arm.get_motor_currents(),
                             "base_orientation": arm.get_device_orientation()})
    else:
        handle = selftest.StatusHandle(api.SerialStream(args.port))
        with handle:
            handle.SendDeviceWakeup()
            handle.Receive()
            reading = _read_handle(handle)
        document.update(identity=handle.info, status=_handle_status(reading) if reading else None)
    if args.json:
        _emit(document)
        return 0
    print("%s: %s" % (args.port, result.kind))
    identity = document.get("identity") or {}

    def field(name, value):
        print("  %-18s %s" % (name, value))

    if "device_model_number" in identity:
        field("model", identity["device_model_number"])
    if identity.get("device_id") is not None:
        field("device id", "0x%04x" % identity["device_id"])
    if "hardware_version" in identity:
        field("hardware", identity["hardware_version"])
    if "firmware_version" in identity:
        text = document.get("firmware_text") or document.get("firmware")
        field("firmware", "%s%s" % (identity["firmware_version"], ", %s" % text if text else ""))
    if "identifier" in document:
        field("identifier", document["identifier"])
    diagnostics = document.get("diagnostics")
    if diagnostics:
        field("power", "on" if diagnostics["power"] else "off")
        field("temperature", "%.1f C" % diagnostics["temperature"])
        field("motor currents", "(%s) A" % ", ".join("%.3f" % value
                                                     for value in diagnostics["motor_currents"]))
        field("base orientation", _quaternion(diagnostics["base_orientation"]))
    if result.kind == "handle":
        status = document.get("status")
        if status is None:
            field("status", "no reading within 5 s")
        else:
            for line in _handle_lines(status):
                field(*line)
    return 0


def _handle_lines(status):
    """(name, value) lines of a handle's status, with units."""
    lines = [("orientation", _quaternion(status["quaternion"]))]
    if "buttons" in status:
        lines.append(("buttons", "0x%02x" % status["buttons"]))
    lines.append(("hall-effect level", "%d (0 to 31)" % status["hall_effect_sensor_level"]))
    if "battery_level" in status:
        lines.append(("battery", "%.2f V" % status["battery_level"]))
    lines.append(("error flag", status["error_flag"]))
    return lines


def cmd_selftest(args):
    port = args.port
    if port is None:
        devices = api.find_devices(kinds=(args.expect,) if args.expect else ("arm", "handle"))
        if not devices:
            step = selftest.Step("finds a device", False, "", "no device answered on any port",
                                 "plug the device in, or give its port: trevu selftest PORT "
                                 "(trevu list shows the ports)")
            return _report(args, None, [step])
        port = devices[0].port
    limits = selftest.Limits(reply=args.reply_limit_ms / 1000.0, p99_us=args.p99_limit_ms * 1000.0)
    return _report(args, port, selftest.run(port, expect=args.expect, limits=limits,
                                            confirm=lambda plan: _confirm(args, plan)))


def _confirm(args, plan):
    """Says what the force test will do, then whether it may: --yes says
    yes; a person at a terminal is asked; anything else (a script, a pipe)
    leaves the arm still."""
    out = sys.stderr if args.json else sys.stdout
    print(plan, file=out, flush=True)
    if args.yes:
        return True
    if not (sys.stdin.isatty() and out.isatty()):
        print("not asked (no terminal): the force test is skipped; give --yes to run it", file=out,
              flush=True)
        return False
    print("move the arm? [y/N] ", end="", file=out, flush=True)  # stdout stays JSON with --json
    return sys.stdin.readline().strip().lower() in ("y", "yes")


def _report(args, port, steps):
    passed = all(step.passed for step in steps)
    if args.json:
        _emit({"port": port, "passed": passed, "steps": [step.as_dict() for step in steps]})
    else:
        for step in steps:
            mark = "skip" if step.skipped else ("pass" if step.passed else "FAIL")
            print("%-4s %-12s %s" % (mark, step.name, step.detail))
            if not step.passed:
                print("     cause: %s" % step.cause)
                print("     fix:   %s" % step.fix)
        print("selftest %s%s" % ("passed" if passed else "FAILED", " on " + port if port else ""))
    return 0 if passed else 1


def cmd_watch(args):
    result = _probe_or_report(args.port, args)
    if result is None:
        return 1
    if result.kind != "arm":
        return _watch_handle(args)
    arm = api.Morvex3(api.SerialStream(args.port))
    # Nothing sets a force: the loop sends zero every cycle and reads the state.
    loop = api.ServoLoop(arm, rate_hz=args.rate, record_seconds=1.0)
    end = time.monotonic() + args.seconds if args.seconds else None
    tty = sys.stdout.isatty() and not args.json
    try:
        with loop:
            while loop.running and (end is None or time.monotonic() < end):
                time.sleep(0.1)
                state, stats = loop.state(), loop.stats()
                if args.json:
                    _emit({"state": state, "stats": stats})
                    continue
                line = ("pos %s m  vel %s m/s  force %s N  %6.0f Hz  p50 %5.0f us  p99 %5.0f us" % (
                    selftest._vector(state["position"]), selftest._vector(state["velocity"]),
                    selftest._vector(state["force"]), stats["rate_hz"], stats["latency_p50_us"],
                    stats["latency_p99_us"]))
                print(("\r\033[K" + line) if tty else line, end="" if tty else "\n", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        loop.stop()  # zero force, also after Ctrl-C
        arm.close()
        if tty:
            print()
    if loop.error:
        print("the loop stopped: %s" % loop.error, file=sys.stderr)
        return 1
    return 0


def _watch_handle(args):
    """watch on a handle: its readings (HandleReader) until Ctrl-C."""
    handle = api.Handle(api.SerialStream(args.port))
    reader = api.HandleReader(handle, rate_hz=min(args.rate, 200.0))
    end = time.monotonic() + args.seconds if args.seconds else None
    tty = sys.stdout.isatty() and not args.json
    try:
        with reader:
            while reader.running and (end is None or time.monotonic() < end):
                time.sleep(0.1)
                reading, stats = reader.state(), reader.stats()
                if reading is None:
                    continue
                status = _handle_status(reading)
                if args.json:
                    _emit({"state": status, "stats": {"readings": stats["readings"],
                                                      "rate_hz": stats["rate_hz"]}})
                    continue
                line = "  ".join("%s %s" % (name, value) for name, value in _handle_lines(status))
                line += "  %4.0f Hz" % stats["rate_hz"]
                print(("\r\033[K" + line) if tty else line, end="" if tty else "\n", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        reader.stop()
        handle.close()
        if tty:
            print()
    if reader.error:
        print("the reader stopped: %s" % reader.error, file=sys.stderr)
        return 1
    return 0


def cmd_record(args):
    result = _probe_or_report(args.port, args)
    if result is None:
        return 1
    if result.kind != "arm":
        print("%s: a handle; record records an arm's loop" % args.port, file=sys.stderr)
        return 1
    arm = api.Morvex3(api.SerialStream(args.port))
    # Read before the loop takes the port: the arm keeps its identity for the
    # file's metadata.
    arm.device_wakeup()
    # Zero force, as watch: the file holds what the arm did in the user's hand.
    loop = api.ServoLoop(arm, rate_hz=args.rate, record_seconds=1.0)
    recorder = api.Recorder(args.file, loop)
    end = time.monotonic() + args.seconds if args.seconds else None
    try:
        with recorder, loop:
            while (end is None or time.monotonic() < end) and loop.running:
                time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    finally:
        loop.stop()  # zero force, also after Ctrl-C
        recorder.stop()
        arm.close()
    stats = recorder.stats()
    if args.json:
        _emit({"file": args.file, "stats": stats, "error": loop.error})
    else:
        print("%s: %d cycles, %d messages, %d bytes, %d dropped" % (
            args.file, stats["cycles"], stats["messages"], stats["bytes"], stats["dropped"]))
    if loop.error:
        print("the loop stopped: %s" % loop.error, file=sys.stderr)
        return 1
    return 0


def cmd_desk(args):
    try:
        from . import desk
    except ImportError as error:
        print("trevu desk needs the desk extra: pip install 'TrevuHardwareAPI[desk]' (%s)" % error,
              file=sys.stderr)
        return 1
    return desk.main(args)


def cmd_doctor(args):
    from . import doctor
    return doctor.main(args, _emit)


def cmd_tune(args):
    from . import tune
    return tune.main(args, _emit)


def _number(low, high=None, kind=float, low_open=False):
    """An argparse type: a finite number of `kind` from low (excluded with
    low_open) to high (None: no bound), so that a bad value ends in
    argparse's one-line error and exit status 2, not in a traceback or a
    server that never starts."""

    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%s is not a%s number" % (
                text, "" if kind is float else " whole")) from None
        if not (math.isfinite(value) and (value > low if low_open else value >= low) and
                (high is None or value <= high)):
            if high is None:
                raise argparse.ArgumentTypeError("%s must be a number %s %s" % (
                    text, "above" if low_open else "of at least", low))
            raise argparse.ArgumentTypeError("%s must lie between %s%s and %s" % (
                text, low, " (excluded)" if low_open else "", high))
        return value

    return convert


def cmd_bridge(argv):
    from . import bridge  # zenoh is needed only here
    return bridge.main(argv if isinstance(argv, list) else [], prog="trevu bridge")


def build_parser():
    parser = argparse.ArgumentParser(prog="trevu", description="Check, watch and try Trevu devices.")
    parser.add_argument("--json", action="store_true", help="print JSON instead of text")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def command(name, function, help):
        sub = commands.add_parser(name, help=help, description=help)
        sub.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                         help="print JSON instead of text")
        sub.set_defaults(function=function)
        return sub

    def dev_option(sub):
        sub.add_argument("--dev", default="/dev", metavar="DIR",
                         help="the folder whose ports are listed (/dev); a simulator's --link DIR/ttyACM0 "
                              "puts one there")

    sub = command("list", cmd_list, "the serial ports with their kind, links and USB identity (opens nothing)")
    dev_option(sub)
    sub = command("find", cmd_find, "the devices that answer, probed in parallel; the ports that did "
                  "not answer are listed as such")
    dev_option(sub)
    sub.add_argument("--kind", action="append", choices=("arm", "handle"), help="only this kind")
    sub.add_argument("--timeout", type=float, default=3.0, help="seconds each port may take (3)")
    sub = command("info", cmd_info, "identity, firmware and diagnostics of the device on PORT")
    sub.add_argument("port")
    sub = command("selftest", cmd_selftest, "a bounded check of the device on PORT (or the first "
                  "found); exit status 0 only when every step passed")
    sub.add_argument("port", nargs="?")
    sub.add_argument("--expect", choices=("arm", "handle"), help="fail unless this kind answers")
    sub.add_argument("--yes", action="store_true",
                     help="run the arm's force test without asking (it moves the arm: %.1f N per axis); "
                          "without a terminal and without --yes it is skipped" % selftest.TEST_FORCE)
    sub.add_argument("--reply-limit-ms", type=float, default=1000 * selftest.LATE_REPLY,
                     help="a wakeup answered later is late (%(default).0f)")
    sub.add_argument("--p99-limit-ms", type=float, default=selftest.LATENCY_P99_LIMIT_US / 1000,
                     help="the exchanges' p99 latency must stay under this (%(default).0f)")
    sub = command("watch", cmd_watch, "a live view of the arm (zero force) or the handle on PORT until "
                  "Ctrl-C")
    sub.add_argument("port")
    sub.add_argument("--rate", type=_number(1.0, 20000.0), default=1000.0,
                     help="the loop's rate in Hz (1000)")
    sub.add_argument("--seconds", type=_number(0.0), default=None, help="stop after this long")
    sub = command("record", cmd_record, "record the arm on PORT (zero force) to an MCAP file until "
                  "Ctrl-C or --seconds")
    sub.add_argument("port")
    sub.add_argument("file")
    sub.add_argument("--rate", type=_number(1.0, 20000.0), default=1000.0, help="the loop's rate in Hz (1000)")
    sub.add_argument("--seconds", type=_number(0.0), default=None, help="stop after this long")
    command("bridge", cmd_bridge, "carry a RemoteLink over a Zenoh network (trevu bridge --help; "
            "needs the remote extra)")
    sub = command("desk", cmd_desk, "the device desk in the browser")
    sub.add_argument("--port", action="append", help="a device's port (repeatable; default: find them)")
    sub.add_argument("--host", default="127.0.0.1",
                     help="address to listen on (127.0.0.1); every client needs the printed token")
    sub.add_argument("--http-port", type=_number(0, 65535, int), default=8080,
                     help="the page's port (8080; 0: any free)")
    sub.add_argument("--max-force", type=_number(0.0, low_open=True), default=2.0,
                     help="the largest force (N) the page may set (2.0)")
    sub.add_argument("--rate", type=_number(1.0, 20000.0), default=1000.0,
                     help="the servo loop's rate in Hz (1000)")
    sub.add_argument("--record-seconds", type=_number(0.0, 600.0, low_open=True), default=10.0,
                     help="seconds kept for download (10)")
    sub.add_argument("--record-dir",
                     help="where Record to file writes its MCAP files (default: a new private "
                          "folder under the system's temporary folder, kept after the desk ends)")
    sub.add_argument("--reply-timeout", type=_number(0.0, 60.0, low_open=True), default=0.1,
                     help="seconds the loop waits for each reply before it stops with an error "
                     "(0.1); a handle's reader waits as long, at least 0.5")
    sub.add_argument("--no-browser", action="store_true",
                     help="do not open the page in a browser (the address is printed)")
    sub.add_argument("--token", help=argparse.SUPPRESS)  # fixed token, for tests
    sub.add_argument("--ready-file", help=argparse.SUPPRESS)  # written once serving, for tests
    sub = command("doctor", cmd_doctor, "is this machine fit for a 1 kHz loop? pass/warn/fail for each "
                  "check, with its fix; exit status 1 when a check fails")
    sub.add_argument("--quick", action="store_true", help="skip the live measurements")
    sub.add_argument("--seconds", type=float, default=3.0, help="each live measurement's length (3)")
    sub.add_argument("--root", default="/", help=argparse.SUPPRESS)  # a fake /proc and /sys, for tests
    sub = command("tune", cmd_tune, "set the machine up for a servo loop (root); --undo puts it back")
    sub.add_argument("--undo", action="store_true", help="put back what an earlier tune changed")
    sub.add_argument("--dry-run", action="store_true", help="list the changes, change nothing")
    sub.add_argument("--cpu", type=int, help="the CPU for the kernel's unbound work (the last one)")
    sub.add_argument("--root", default="/", help=argparse.SUPPRESS)  # a fake /proc and /sys, for tests
    return parser


class _LibraryLog:
    """The library's stderr lines during a command, held by the log bridge
    so that none lands in the middle of the command's output: a command may
    take those it explains (find: why a port was silent); the rest follow
    its output on stderr."""

    def __init__(self):
        self.records = []

    def __call__(self, record):
        self.records.append(record)

    def take(self, ports):
        """{port: the message of its last line} for `ports`, those lines
        taken out."""
        ports = set(ports)
        taken = {}
        for record in self.records:
            if record.port in ports:
                taken[record.port] = "%s: [%d] %s" % (record.message, record.errno,
                                                      os.strerror(record.errno)) if record.errno else (
                    record.message)
        self.records = [record for record in self.records if record.port not in ports]
        return taken

    def flush(self, command):
        """Writes the lines not taken to stderr, a repeated line once with its count."""
        lines = {}
        for record in self.records:
            lines[str(record)] = lines.get(str(record), 0) + 1
        self.records = []
        for line, count in lines.items():
            print("trevu %s: %s%s" % (command, line, " (%d times)" % count if count > 1 else ""),
                  file=sys.stderr)


def _quiet_stdout():
    """After a broken pipe: stdout goes nowhere, so that nothing (not even
    the interpreter's last flush) complains about the reader that left."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["bridge"]:  # its options are its own
        return cmd_bridge(argv[1:])
    args = build_parser().parse_args(argv)
    args.log = _LibraryLog()
    if args.command != "desk":  # the desk serves on, and shows the library's lines as they come
        api.set_log_handler(args.log)
    try:
        return args.function(args)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of the output went away (trevu watch | head): end quietly,
        # with the status of a program that SIGPIPE ended.
        _quiet_stdout()
        return 128 + 13
    except (RuntimeError, OSError) as error:  # a port in use, a vanished device
        print("trevu %s: %s" % (args.command, error), file=sys.stderr)
        return 1
    finally:
        if args.command != "desk":
            api.set_log_handler(None)
            args.log.flush(args.command)


if __name__ == "__main__":
    sys.exit(main())
