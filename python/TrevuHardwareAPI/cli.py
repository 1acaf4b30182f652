# The command-line tool: `trevu COMMAND` or `python -m TrevuHardwareAPI COMMAND`.
# Output is for people; --json gives one JSON document per command (one line
# per refresh for watch).
import argparse
import json
import math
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
    ports = api.list_ports()
    if args.json:
        _emit({"ports": [_port_dict(port) for port in ports]})
        return 0
    if not ports:
        print("no serial ports (ttyACM, ttyUSB, rfcomm)")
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
    devices = api.find_devices(kinds=kinds, timeout=args.timeout)
    if args.json:
        _emit({"devices": [_found_dict(device) for device in devices]})
        return 0
    if not devices:
        print("no device answered (trevu list shows the ports; trevu selftest PORT tells why one is "
              "silent)")
        return 0
    for device in devices:
        print(_found_line(device))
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


def cmd_info(args):
    result = _probe_or_report(args.port, args)
    if result is None:
        return 1
    document = {"port": args.port, "kind": result.kind}
    if result.kind == "arm":
        with api.Morvex3(api.SerialStream(args.port)) as arm:
            info = arm.device_wakeup_dict()
            document.update(
                identity=info, firmware=arm.get_firmware_version(), identifier=arm.get_device_id(),
                diagnostics={"power": arm.get_power_status(), "temperature": arm.get_temperature(),
                             "motor_currents": arm.get_motor_currents(),
                             "base_orientation": arm.get_device_orientation()})
    else:
        report = selftest.status_mode(args.port) == "report"
        handle = selftest.StatusHandle(api.SerialStream(args.port))
        with handle:
            handle.SendDeviceWakeup()
            handle.Receive()
            handle.RequestStatus()
            if report:  # battery and buttons come with the status report only
                handle.status = dict(handle.GetStrovaneStatus())
            else:
                handle.Receive()
            document.update(identity=handle.info, status=handle.status)
    if args.json:
        _emit(document)
        return 0
    print("%s: %s" % (args.port, result.kind))
    for key, value in document.get("identity", {}).items() if document.get("identity") else []:
        print("  %-22s %s" % (key, value))
    for key in ("firmware", "identifier"):
        if key in document:
            print("  %-22s %s" % (key, document[key]))
    diagnostics = document.get("diagnostics")
    if diagnostics:
        print("  %-22s %s" % ("power", "on" if diagnostics["power"] else "off"))
        print("  %-22s %.1f C" % ("temperature", diagnostics["temperature"]))
        print("  %-22s %s A" % ("motor currents", selftest._vector(diagnostics["motor_currents"])))
        print("  %-22s %s" % ("base orientation", selftest._vector(diagnostics["base_orientation"])))
    if document.get("status"):
        for key, value in document["status"].items():
            print("  %-22s %s" % (key, value))
    return 0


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
    return _report(args, port, selftest.run(port, expect=args.expect, limits=limits))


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
        print("%s: a handle; watch shows an arm (trevu desk shows a handle)" % args.port, file=sys.stderr)
        return 1
    arm = api.Morvex3(api.SerialStream(args.port))
    # Nothing sets a force: the loop sends zero every cycle and reads the state.
    loop = api.ServoLoop(arm, rate_hz=args.rate, record_seconds=1.0)
    end = time.monotonic() + args.seconds if args.seconds else None
    tty = sys.stdout.isatty() and not args.json
    try:
        with loop:
            while end is None or time.monotonic() < end:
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


def cmd_desk(args):
    try:
        from . import desk
    except ImportError as error:
        print("trevu desk needs the desk extra: pip install 'TrevuHardwareAPI[desk]' (%s)" % error,
              file=sys.stderr)
        return 1
    return desk.main(args)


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

    command("list", cmd_list, "the serial ports with their kind, links and USB identity (opens nothing)")
    sub = command("find", cmd_find, "the devices that answer, probed in parallel")
    sub.add_argument("--kind", action="append", choices=("arm", "handle"), help="only this kind")
    sub.add_argument("--timeout", type=float, default=3.0, help="seconds each port may take (3)")
    sub = command("info", cmd_info, "identity, firmware and diagnostics of the device on PORT")
    sub.add_argument("port")
    sub = command("selftest", cmd_selftest, "a bounded check of the device on PORT (or the first "
                  "found); exit status 0 only when every step passed")
    sub.add_argument("port", nargs="?")
    sub.add_argument("--expect", choices=("arm", "handle"), help="fail unless this kind answers")
    sub.add_argument("--reply-limit-ms", type=float, default=1000 * selftest.LATE_REPLY,
                     help="a wakeup answered later is late (%(default).0f)")
    sub.add_argument("--p99-limit-ms", type=float, default=selftest.LATENCY_P99_LIMIT_US / 1000,
                     help="the exchanges' p99 latency must stay under this (%(default).0f)")
    sub = command("watch", cmd_watch, "a live view of the arm on PORT until Ctrl-C (zero force)")
    sub.add_argument("port")
    sub.add_argument("--rate", type=float, default=1000.0, help="the loop's rate in Hz (1000)")
    sub.add_argument("--seconds", type=float, default=None, help="stop after this long")
    command("bridge", cmd_bridge, "carry a RemoteLink over a Zenoh network (trevu bridge --help; "
            "needs the remote extra)")
    sub = command("desk", cmd_desk, "the device desk in the browser")
    sub.add_argument("--port", action="append", help="a device's port (repeatable; default: find them)")
    sub.add_argument("--host", default="127.0.0.1",
                     help="address to listen on (127.0.0.1); any other needs the printed token")
    sub.add_argument("--http-port", type=int, default=8080, help="the page's port (8080; 0: any free)")
    sub.add_argument("--max-force", type=float, default=2.0,
                     help="the largest force (N) the page may set (2.0)")
    sub.add_argument("--rate", type=float, default=1000.0, help="the servo loop's rate in Hz (1000)")
    sub.add_argument("--record-seconds", type=float, default=10.0, help="seconds kept for download (10)")
    sub.add_argument("--reply-timeout", type=float, default=0.1,
                     help="seconds the loop waits for each reply before it stops with an error (0.1)")
    sub.add_argument("--token", help=argparse.SUPPRESS)  # fixed token, for tests
    sub.add_argument("--ready-file", help=argparse.SUPPRESS)  # written once serving, for tests
    return parser


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["bridge"]:  # its options are its own
        return cmd_bridge(argv[1:])
    args = build_parser().parse_args(argv)
    try:
        return args.function(args)
    except KeyboardInterrupt:
        return 130
    except (RuntimeError, OSError) as error:  # a port in use, a vanished device
        print("trevu %s: %s" % (args.command, error), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
