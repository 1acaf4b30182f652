"""Device detection end to end: simulated devices behind links in a private /dev.

Each test runs the detection functions in a child process whose /dev holds
only the links the test names (see private_dev.py); the devices are ptys
served from this process.
"""
import os
import re
import signal
import threading
import time

import pytest

import TrevuHardwareAPI as api
from private_dev import (DETECTION_FUNCTIONS, ServedPort, run_detection, run_script,
                         unavailable_reason)

WAKEUP = b"\x0a"
HANDLE_INFO = bytes([0xD0, 0x01, 0x00, 2, 3, 4, 5])
HANDLE_STATUS = bytes([0xDA]) + bytes(20) + bytes([2]) + b"\x55\x66"  # 2 bytes of user data
HANDLE_ERROR = bytes([0xDF, 0x01, 0x00, 9])
CANDIDATE = re.compile("ttyACM|ttyUSB|rfcomm")


def arm_reply(model):
    """The arm's wakeup reply: code 0x0B and its 21-byte identity record."""
    return bytes([0x0B, 0x34, 0x12, model, 2, 7]) + bytes(range(0xA0, 0xB0))


def enumeration_order(out, links):
    """The link targets of the candidate names, in the child's listing order."""
    return [links[name] for name in out["listing"] if CANDIDATE.search(name)]


@pytest.fixture
def detect():
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    return run_detection


@pytest.fixture
def serve():
    """Makes ServedPorts; all are closed after the test."""
    ports = []

    def make(reply=b"", delay=0.0):
        port = ServedPort(reply, delay)
        ports.append(port)
        return port

    yield make
    for port in ports:
        port.close()


def test_no_candidate_ports_give_empty_lists_at_once(detect):
    out = detect({"ttyS0": "/dev/null", "console": "/dev/null", "TTYUSB0": "/dev/null"})
    for name in DETECTION_FUNCTIONS:
        assert out[name]["result"] == [], name
        assert out[name]["seconds"] < 2.5, name  # a single probe would take seconds


@pytest.mark.parametrize("model, listed", [(4, True), (3, False)])
def test_arm_is_listed_only_for_model_4(detect, serve, model, listed):
    arm = serve(arm_reply(model))
    out = detect({"ttyACM0": arm.path}, ["detect_morvex3s"])
    assert out["detect_morvex3s"]["result"] == ([arm.path] if listed else [])
    assert arm.received() == WAKEUP


def test_arm_behind_usb_or_rfcomm_names_is_never_probed(detect, serve):
    usb_arm, rfcomm_arm = serve(arm_reply(4)), serve(arm_reply(4))
    out = detect({"ttyUSB0": usb_arm.path, "rfcomm0": rfcomm_arm.path}, ["detect_morvex3s"])
    assert out["detect_morvex3s"]["result"] == []
    assert usb_arm.received() == b""
    assert rfcomm_arm.received() == b""


@pytest.mark.parametrize("reply, listed", [
    (HANDLE_INFO, True),
    (HANDLE_STATUS, True),
    (HANDLE_ERROR, False),
], ids=["info-D0", "status-DA", "error-DF"])
def test_handle_is_listed_for_info_or_status_not_error(detect, serve, reply, listed):
    handle = serve(reply)
    out = detect({"ttyUSB0": handle.path}, ["detect_handles"])
    assert out["detect_handles"]["result"] == ([handle.path] if listed else [])
    assert handle.received() == WAKEUP


def test_each_handle_function_probes_only_its_kinds(detect, serve):
    acm, usb, rfcomm = serve(HANDLE_INFO), serve(HANDLE_INFO), serve(HANDLE_INFO)
    links = {"ttyACM0": acm.path, "ttyUSB0": usb.path, "rfcomm0": rfcomm.path}
    out = detect(links, ["detect_wired_handles", "detect_wireless_handles", "detect_handles"])
    assert out["detect_wired_handles"]["result"] == [usb.path]
    assert out["detect_wireless_handles"]["result"] == [rfcomm.path]
    assert out["detect_handles"]["result"] == enumeration_order(out, links)
    # One wakeup per probe: ttyACM is probed by detect_handles alone.
    assert acm.received() == WAKEUP
    assert usb.received() == WAKEUP * 2
    assert rfcomm.received() == WAKEUP * 2


def test_arm_on_acm_port_is_not_taken_for_a_handle(detect, serve):
    arm = serve(arm_reply(4))
    out = detect({"ttyACM0": arm.path}, ["detect_handles"])
    assert out["detect_handles"]["result"] == []
    assert arm.received() == WAKEUP


def test_handles_are_listed_in_enumeration_order_duplicates_kept(detect, serve):
    first, second = serve(HANDLE_INFO), serve(HANDLE_INFO)
    # Two names for the first handle: it is probed, and listed, twice.
    links = {"ttyUSB0": first.path, "ttyUSB1": second.path, "rfcomm_first": first.path}
    out = detect(links, ["detect_handles"])
    assert out["detect_handles"]["result"] == enumeration_order(out, links)
    assert sorted(out["detect_handles"]["result"]) == sorted([first.path, first.path, second.path])


@pytest.mark.slow
def test_arms_answering_after_the_limit_are_not_listed_and_each_probe_is_waited_for(detect, serve):
    first, second = serve(arm_reply(4), delay=4.0), serve(arm_reply(4), delay=4.0)
    out = detect({"ttyACM0": first.path, "ttyACM1": second.path}, ["detect_morvex3s"])
    assert out["detect_morvex3s"]["result"] == []
    for arm in (first, second):
        assert arm.received() == WAKEUP
        assert arm.waiting() == 0  # the probe read the late reply before it ended
    # Each 3 s limit passed, yet the next port was probed only once the late
    # probe had ended, and the call returned only after the last one.
    earlier, later = sorted(first.wakeup_times + second.wakeup_times)
    assert later - earlier >= 3.9
    assert 7.8 <= out["detect_morvex3s"]["seconds"] < 60


def test_dangling_candidate_link_raises_runtime_error(detect):
    out = detect({"ttyACM0": "/dev/no-such-port", "ttyUSB0": "/dev/null"})
    for name in DETECTION_FUNCTIONS:
        assert out[name]["error"] == "RuntimeError", name
        assert "ttyACM0" in out[name]["message"], name


@pytest.mark.parametrize("name", DETECTION_FUNCTIONS)
def test_detection_functions_take_no_arguments(name):
    with pytest.raises(TypeError):
        getattr(api, name)("/dev")


INTERRUPTED_DETECTION = """
import os, signal, sys, time
import TrevuHardwareAPI as api
# A process started in the background inherits SIGINT ignored, and Python then
# keeps it so: this one must feel Ctrl-C however the suite was started.
signal.signal(signal.SIGINT, signal.default_int_handler)
with open(sys.argv[1] + ".tmp", "w") as pid_file:
    pid_file.write(str(os.getpid()))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
start = time.monotonic()
try:
    api.detect_morvex3s()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted after %.2f s" % (time.monotonic() - start), flush=True)
"""


def test_ctrl_c_ends_detection_during_a_silent_probe(detect, serve, tmp_path):
    silent = serve()
    script, pid_path = tmp_path / "detect.py", tmp_path / "pid"
    script.write_text(INTERRUPTED_DETECTION)

    def interrupt_once_probed():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if silent.wakeup_times and pid_path.exists():
                os.kill(int(pid_path.read_text()), signal.SIGINT)
                return
            time.sleep(0.01)

    interrupter = threading.Thread(target=interrupt_once_probed)
    interrupter.start()
    child = run_script({"ttyACM0": silent.path}, script, str(pid_path))
    interrupter.join()
    # A silent port costs 10-12 s; the interrupt ends it within about 0.1 s.
    match = re.match(r"interrupted after ([\d.]+) s$", child.stdout.strip())
    assert match, child.stdout + child.stderr
    assert float(match.group(1)) < 5.0
    assert "timeout" not in child.stderr
