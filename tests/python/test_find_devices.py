"""list_ports() on a fake /dev and sysfs, and find_devices() probing every port at once.

The port tests build a small /dev and /sys of their own and pass them as
dev_root and sys_root. The probing tests give find_devices a fake /dev
(dev_root) whose links point at ptys: trevu-simulator arms, and ServedPorts
(private_dev.py) for handles and silent ports. One test runs in a private
mount namespace to show the defaults look at /dev.
"""
import json
import math
import os
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest

import TrevuHardwareAPI as api
from private_dev import ServedPort, run_script, unavailable_reason

SIMULATOR = shutil.which("trevu-simulator", path=os.pathsep.join(
    [os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
# Info: tool data 1, an unread byte, id low byte 0x05, model 3 (also the id's
# high byte, as the handle sends it), hardware 4, firmware 5.
HANDLE_INFO = bytes([0xD0, 0x01, 0x00, 0x05, 3, 4, 5])
HANDLE_STATUS = bytes([0xDA, 0x42, 0x05]) + bytes(18) + bytes([0])
FIRST_ID = uuid.UUID("11111111-2222-4333-8444-555555555555")
SECOND_ID = uuid.UUID("99999999-8888-4777-a666-555555555555")


# --- list_ports on a fake tree ------------------------------------------------

USB_DEVICE = {"idVendor": "1a86\n", "idProduct": "7523\n", "serial": "A10-77\n",
              "manufacturer": "Trevu Labs\n", "product": "Morvex3 Arm\n"}


def write_tree(root, files):
    """files: path -> text, or ("link", target) for a symbolic link."""
    for path, content in files.items():
        path = root / path
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, tuple):
            os.symlink(content[1], str(path))
        else:
            path.write_text(content)


def usb_port(name, interface_dir, subsystem, device=USB_DEVICE, interface="CDC ACM\n"):
    """Sysfs of a USB tty: class/tty/NAME/device -> the interface (or a port below it)."""
    usb = "sys/devices/pci0/usb1/" + interface_dir.split("/")[0]
    files = {"%s/%s" % (usb, key): value for key, value in device.items()}
    interface_path = "%s/%s" % (usb, interface_dir.split("/")[1])
    if interface is not None:
        files[interface_path + "/interface"] = interface
    device_path = "sys/devices/pci0/usb1/" + interface_dir
    files["sys/bus/%s/.keep" % subsystem] = ""
    files[device_path + "/subsystem"] = ("link", "/ROOT/sys/bus/" + subsystem)
    files["sys/class/tty/%s/device" % name] = ("link", "/ROOT/" + device_path)
    return files


# (dev name, sysfs files, expected kind and USB fields)
PORT_CASES = [
    ("ttyACM0", usb_port("ttyACM0", "1-1/1-1:1.0", "usb"),
     dict(kind="wired", vid=0x1A86, pid=0x7523, serial_number="A10-77", manufacturer="Trevu Labs",
          product="Morvex3 Arm", interface="CDC ACM")),
    ("ttyUSB0", usb_port("ttyUSB0", "1-2/1-2:1.0/ttyUSB0", "usb-serial",
                         device={"idVendor": "0403", "idProduct": "6001"}, interface=None),
     dict(kind="wired", vid=0x0403, pid=0x6001, serial_number=None, manufacturer=None,
          product=None, interface=None)),
    ("ttyACM1", {"sys/bus/platform/.keep": "",
                 "sys/devices/platform/serial1/subsystem": ("link", "/ROOT/sys/bus/platform"),
                 "sys/class/tty/ttyACM1/device": ("link", "/ROOT/sys/devices/platform/serial1")},
     dict(kind="wired", vid=None, pid=None, serial_number=None, manufacturer=None, product=None,
          interface=None)),
    ("rfcomm0", {"sys/class/tty/rfcomm0/dev": "216:0\n"},
     dict(kind="wireless", vid=None, pid=None, serial_number=None, manufacturer=None,
          product=None, interface=None)),
    ("ttyUSB1", {"sys/class/tty/ttyUSB1/device": ("link", "/ROOT/sys/devices/gone")},
     dict(kind="wired", vid=None, pid=None, serial_number=None, manufacturer=None, product=None,
          interface=None)),
]


@pytest.mark.parametrize("name, sysfs, expected", PORT_CASES,
                         ids=["usb-acm", "usb-serial-missing-attributes", "not-usb", "bluetooth",
                              "dangling-sysfs"])
def test_list_ports_reads_kind_and_usb_identity(tmp_path, name, sysfs, expected):
    root = str(tmp_path)
    files = {"dev/" + name: ""}
    for path, content in sysfs.items():
        if isinstance(content, tuple):
            content = ("link", content[1].replace("/ROOT", root))
        files[path] = content
    write_tree(tmp_path, files)
    ports = api.list_ports(dev_root=root + "/dev", sys_root=root + "/sys")
    assert len(ports) == 1
    port = ports[0]
    assert port.device == root + "/dev/" + name
    assert port.links == []
    assert {key: getattr(port, key) for key in expected} == expected


def test_list_ports_gathers_links_and_lists_each_port_once(tmp_path):
    dev = tmp_path / "dev"
    write_tree(tmp_path, {
        "dev/ttyACM0": "", "dev/ttyUSB3": "", "dev/console": "",
        "dev/rfcomm_arm": ("link", str(dev / "ttyACM0")),         # a second candidate name
        "dev/ttyACM9": ("link", str(dev / "gone")),               # dangling: skipped
        "dev/serial/by-id/usb-Trevu_Morvex3_A10-if00": ("link", "../../ttyACM0"),
        "dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0": ("link", "../../ttyACM0"),
        "dev/serial/by-id/usb-stale": ("link", "../../ttyACM7"),
    })
    ports = api.list_ports(dev_root=str(dev), sys_root=str(tmp_path / "no-sys"))
    assert [port.device for port in ports] == [str(dev / "ttyACM0"), str(dev / "ttyUSB3")]
    assert ports[0].links == sorted([str(dev / "rfcomm_arm"),
                                     str(dev / "serial/by-id/usb-Trevu_Morvex3_A10-if00"),
                                     str(dev / "serial/by-path/pci-0000:00:14.0-usb-0:1:1.0")])
    assert ports[1].links == []
    assert ports[1].vid is None


def test_list_ports_of_a_missing_dev_is_empty(tmp_path):
    assert api.list_ports(dev_root=str(tmp_path / "none"), sys_root=str(tmp_path)) == []


# --- find_devices -------------------------------------------------------------


class Simulator:
    """trevu-simulator playing an arm; replug() moves it to a new port."""

    def __init__(self, *options):
        self.process = subprocess.Popen([SIMULATOR, *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, universal_newlines=True)
        self.path = self._next_path()

    def _next_path(self):
        ready = select.select([self.process.stdout], [], [], 10)[0]
        path = self.process.stdout.readline().strip() if ready else ""
        assert path.startswith("/dev/"), "trevu-simulator printed no port"
        return path

    def replug(self):
        self.process.send_signal(signal.SIGUSR1)
        self.path = self._next_path()
        return self.path

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


@pytest.fixture
def devices(tmp_path):
    """A fake /dev (devices.dev) and ways to put devices behind names in it."""
    if SIMULATOR is None:
        pytest.skip("trevu-simulator is not installed: run ./dev setup")
    made = []

    class Devices:
        dev = str(tmp_path / "dev")

        def arm(self, name, *options):
            simulator = Simulator("--link", os.path.join(self.dev, name), *options)
            made.append(simulator)
            return simulator

        def served(self, name, reply=b""):
            port = ServedPort(reply)
            made.append(port)
            os.symlink(port.path, os.path.join(self.dev, name))
            return port

    os.mkdir(Devices.dev)
    yield Devices()
    for device in made:
        device.stop() if isinstance(device, Simulator) else device.close()


def test_answering_ports_are_found_with_their_identity(devices):
    arm = devices.arm("ttyACM0", "--identifier", str(FIRST_ID))
    info_handle = devices.served("ttyUSB0", HANDLE_INFO)
    status_handle = devices.served("rfcomm0", HANDLE_STATUS)
    found = api.find_devices(dev_root=devices.dev)
    assert [(device.port, device.kind) for device in found] == sorted(
        [(arm.path, "arm"), (info_handle.path, "handle"), (status_handle.path, "handle")])
    by_port = {device.port: device for device in found}
    assert by_port[arm.path].identifier == FIRST_ID
    assert by_port[arm.path].info == {"device_id": 0x0301, "device_model_number": 4,
                                      "hardware_version": 2, "firmware_version": 7,
                                      "device_id_ext": FIRST_ID}
    assert by_port[arm.path].links == [os.path.join(devices.dev, "ttyACM0")]
    assert by_port[info_handle.path].identifier is None
    assert by_port[info_handle.path].info == {"device_id": 0x0305, "device_model_number": 3,
                                              "hardware_version": 4, "firmware_version": 5}
    assert by_port[status_handle.path].info == {"device_id": 0x0542, "device_model_number": None,
                                                "hardware_version": None, "firmware_version": None}


@pytest.mark.parametrize("kinds, probed", [
    (("arm",), {"ttyACM0"}),
    (("handle",), {"ttyACM0", "ttyUSB0"}),  # an arm's wakeup reply is no handle's
])
def test_kinds_choose_the_ports_and_probes(devices, kinds, probed):
    arm = devices.arm("ttyACM0")
    handle = devices.served("ttyUSB0", HANDLE_INFO)
    found = api.find_devices(kinds, dev_root=devices.dev)
    assert [device.kind for device in found] == list(kinds)
    assert handle.received() == (b"\x0a" if "ttyUSB0" in probed else b"")
    assert found[0].port == (arm.path if kinds == ("arm",) else handle.path)


@pytest.mark.slow
def test_silent_ports_cost_one_timeout_in_all_and_the_lock_is_released(devices, elapsed):
    arm = devices.arm("ttyACM0")
    handle = devices.served("ttyUSB0", HANDLE_INFO)
    silent = [devices.served(name) for name in ("ttyACM1", "ttyACM2", "rfcomm0")]
    calls, ticks, stop = [], [], threading.Event()

    def tick():
        while not stop.wait(0.01):
            ticks.append(1)

    def progress(port, device, settled, total):
        calls.append((port, device and device.kind, settled, total, threading.get_ident()))

    ticker = threading.Thread(target=tick)
    ticker.start()
    with elapsed() as call:
        found = api.find_devices(timeout=2.0, progress=progress, dev_root=devices.dev)
    stop.set()
    ticker.join()

    assert [device.port for device in found] == sorted([arm.path, handle.path])
    # Each port settled once, on the calling thread; the answers came first.
    assert sorted(call[0] for call in calls) == sorted(
        [arm.path, handle.path] + [port.path for port in silent])
    assert [call[2:4] for call in calls] == [(n, 5) for n in range(1, 6)]
    assert {call[4] for call in calls} == {threading.get_ident()}
    assert {call[1] for call in calls[:2]} == {"arm", "handle"}
    assert [call[1] for call in calls[2:]] == [None] * 3
    for port in silent:
        assert port.received() == b"\x0a"
    # Three silent ports probed one after another would take three timeouts
    # (and the arm probes' drains two more).
    assert 1.9 <= call.seconds < 5.5
    assert len(ticks) >= 10  # another Python thread ran while it waited


def test_the_same_arm_is_found_by_identifier_after_a_replug(devices):
    first = devices.arm("ttyACM0", "--identifier", str(FIRST_ID))
    second = devices.arm("ttyACM1", "--identifier", str(SECOND_ID))
    old_path = first.path
    found = api.find_devices(identifier=FIRST_ID, dev_root=devices.dev)
    assert [d.port for d in found] == [old_path]

    in_use = api.SerialStream(old_path)  # held, as a program holds its port
    new_path = first.replug()
    assert new_path != old_path and not os.path.exists(old_path)
    found = api.find_devices(identifier=str(FIRST_ID), dev_root=devices.dev)
    assert [(d.port, d.identifier) for d in found] == [(new_path, FIRST_ID)]
    assert [d.port for d in api.find_devices(identifier=SECOND_ID, dev_root=devices.dev)] == [
        second.path]
    assert api.find_devices(identifier=uuid.uuid4(), dev_root=devices.dev) == []
    del in_use


@pytest.mark.parametrize("arguments, error", [
    (dict(kinds="arm"), TypeError),
    (dict(kinds=("robot",)), ValueError),
    (dict(kinds=()), ValueError),
    (dict(timeout=0), ValueError),
    (dict(timeout=-1.0), ValueError),
    (dict(timeout=math.nan), ValueError),
    (dict(identifier=42), TypeError),
    (dict(identifier="not-a-uuid"), ValueError),
    (dict(identifier=FIRST_ID, kinds=("handle",)), ValueError),
    (dict(progress=5), TypeError),
])
def test_bad_arguments_raise_before_any_byte_is_sent(devices, arguments, error):
    port = devices.served("ttyUSB0", HANDLE_INFO)
    with pytest.raises(error):
        api.find_devices(dev_root=devices.dev, **arguments)
    assert port.received(settle=0.05) == b""


PRIVATE_DEV_SCRIPT = """
import json, TrevuHardwareAPI as api
ports = api.list_ports()
found = api.find_devices()
print("RESULT:" + json.dumps({"ports": [[p.device, p.kind, p.links] for p in ports],
                              "found": [[d.port, d.kind, str(d.identifier)] for d in found]}))
"""


def test_the_defaults_look_at_dev(devices, tmp_path):
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    arm = devices.arm("ttyACM0")
    script = tmp_path / "find.py"
    script.write_text(PRIVATE_DEV_SCRIPT)
    child = run_script({"ttyACM0": arm.path}, script)
    lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT:")]
    assert lines, child.stdout + child.stderr
    out = json.loads(lines[0][len("RESULT:"):])
    assert out["ports"] == [[arm.path, "wired", ["/dev/ttyACM0"]]]
    assert out["found"] == [[arm.path, "arm", "5f3a9c21-7e84-4b6d-a10c-d358e29746b0"]]


# Drives /dev/ttyACM0 from this process ("drive") or looks at it while another
# process drives it ("look"): what list_ports, find_devices and detect_morvex3s
# make of the driven port.
DRIVEN_PORT_SCRIPT = """
import json, sys, TrevuHardwareAPI as api

def look():
    return {"in_use": {port.device: port.in_use for port in api.list_ports()},
            "found": [device.port for device in api.find_devices(timeout=2.0)],
            "detected": sorted(api.detect_morvex3s())}

out = {}
if sys.argv[1] == "drive":
    loop = api.ServoLoop(api.Morvex3(api.SerialStream("/dev/ttyACM0")), rate_hz=200.0)
    with loop:
        out["driven"] = look()
        out["loop"] = [loop.running, loop.error]
    out["free"] = look()
else:
    out["elsewhere"] = look()
    out["opened"] = not api.SerialStream("/dev/ttyACM0").failed
print("RESULT:" + json.dumps(out))
"""


def test_a_driven_port_is_marked_in_use_and_never_probed(devices, tmp_path):
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    driven, free = devices.arm("ttyACM0"), devices.arm("ttyACM1")
    script = tmp_path / "driven.py"
    script.write_text(DRIVEN_PORT_SCRIPT)
    links = {"ttyACM0": driven.path, "ttyACM1": free.path}

    def run(mode):
        child = run_script(links, script, mode)
        lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT:")]
        assert lines, child.stdout + child.stderr
        return json.loads(lines[0][len("RESULT:"):])

    both = sorted([driven.path, free.path])
    # A loop of the same process: its port is skipped, so no wakeup lands
    # among its forces (its reply would stop the loop with a wrong code).
    out = run("drive")
    assert out["driven"] == {"in_use": {driven.path: True, free.path: False},
                             "found": [free.path], "detected": [free.path]}
    assert out["loop"] == [True, None]
    assert out["free"] == {"in_use": {driven.path: False, free.path: False},
                           "found": both, "detected": both}

    # A loop of another process (this one): its lock marks the port, and the
    # port cannot be opened to be probed.
    stream = api.SerialStream(driven.path)
    with api.ServoLoop(api.Morvex3(stream), rate_hz=200.0) as loop:
        out = run("look")
        assert loop.running and loop.error is None
    assert out == {"elsewhere": {"in_use": {driven.path: True, free.path: False},
                                 "found": [free.path], "detected": [free.path]},
                   "opened": False}
    stream.close()
