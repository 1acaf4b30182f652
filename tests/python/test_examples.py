"""The examples run against the simulated devices and say what they should.

Each example runs as a user would start it, in a child process, with --port
pointing at a trevu-simulator pty; without --port it must find the device
itself, which is tried in a private /dev (see private_dev.py).
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from private_dev import run_script, unavailable_reason

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SIMULATOR = shutil.which("trevu-simulator", path=os.pathsep.join(
    [os.path.dirname(sys.executable), os.environ.get("PATH", "")]))

pytestmark = pytest.mark.skipif(SIMULATOR is None,
                                reason="trevu-simulator is not installed: run ./dev setup")


@pytest.fixture
def simulator():
    """start(*options) launches a simulated device and returns its port path."""
    processes = []

    def start(*options):
        process = subprocess.Popen([SIMULATOR, *options], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, universal_newlines=True)
        processes.append(process)
        ready = select.select([process.stdout], [], [], 10)[0]
        path = process.stdout.readline().strip() if ready else ""
        assert path.startswith("/dev/"), "trevu-simulator %s did not start" % " ".join(options)
        return path

    yield start
    for process in processes:
        process.terminate()
        process.wait(timeout=10)
        process.stdout.close()


def run_example(name, *args, timeout=120):
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          universal_newlines=True)


# (example, simulator options, example arguments, patterns the output must hold)
CASES = [
    ("find_devices.py", ["--device", "arm"], [],
     [r"Morvex3 arm, id \d+, hardware \d+, firmware \d+, serial [0-9a-f-]{36}"]),
    ("find_devices.py", ["--device", "handle"], ["--device", "handle"],
     [r"handle, id \d+, model \d+, hardware \d+, firmware \d+"]),
    ("control_loop.py", ["--device", "arm"], ["--seconds", "0.5"],
     [r"centre at x", r"control loop: [1-9]\d* cycles in"]),
    # With the reference pose 0 0 0 the computed position is the model's zero
    # pose, whatever pose the arm stood in.
    ("python_loop.py", ["--device", "arm"], ["--seconds", "0.5", "--busy-thread"],
     [r"model 4", r"summary", r"cycles\s+[1-9]\d* in", r"busy thread\s+\d"]),
    ("calibration.py", ["--device", "arm"], ["--pose", "0", "0", "0"],
     [r"measured joint angles", r"computed, after\s+-?0\.0000\s+0\.0245\s+-0\.118[56] m",
      r"calibrated: the current pose now reads as joint angles 0 0 0 deg"]),
    # The C law alone, or it and numba's where numba is installed (not under
    # the sanitizers: llvmlite's allocations kept to the end read as leaks).
    ("compiled_effect.py", ["--device", "arm"],
     ["--seconds", "1"] + (["--no-numba"] if "libasan" in os.environ.get("LD_PRELOAD", "") else []),
     [r"C\s+law\s+[1-9]\d* cycles at \d+ Hz, \d+ overrunning, latency p99 \d+ us, 0 non-finite, "
      r"arm up to \d+\.\d mm from its start"]),
    ("touch_mesh.py", ["--device", "arm"], ["--seconds", "1", "--shading"],
     [r"icosphere of 1280 triangles \(0 degenerate\)", r"swapped in a sphere of 320 triangles",
      r"[1-9]\d* cycles at \d+ Hz"]),
    ("touch_mesh.py", ["--device", "arm"], ["--seconds", "1", "--shape", "torus"],
     [r"torus of 2304 triangles \(0 degenerate\)", r"swapped in a torus of 576 triangles",
      r"[1-9]\d* cycles at \d+ Hz"]),
    # Without --file: the block it writes as an STL file, in mm, loaded back
    # closed, and the arm pushed onto it.
    ("touch_mesh_file.py", ["--device", "arm"], ["--seconds", "2"],
     [r"block\.stl: 12 triangles, 8 vertices, closed, 60 x 40 x 20 mm",
      r"placed with scale 0\.001, its highest face 10 mm below the start \(0 degenerate triangles\)",
      r"[1-9]\d* cycles at \d+ Hz, \d+ overrunning; in contact in [1-9]\d* of \d+ status lines"]),
    ("diagnostics.py", ["--device", "arm"], ["--repeat", "2", "--interval", "0"],
     [r"device id:\s+[0-9a-f-]{36}", r"firmware version:\s+[0-9a-f-]{36}",
      r"reading 2: motor currents .* power (on|off)  temperature -?\d+\.\d"]),
    ("handle_callbacks.py", ["--device", "handle"], ["--count", "2", "--message", "hello"],
     [r"info: id \d+, model", r"status: quaternion( -?\d\.\d{4}){4}  hall \d+  error flag 0  "
      r"user data 'hello'", r"received 2 answers to 2 status requests"]),
    # Now and then a report's data needs an escape byte and it cannot be
    # decoded from the 19 bytes read, so only most of them need to arrive.
    ("status_report.py", ["--device", "handle", "--status-report"], ["--count", "3"],
     [r"report \d: device \d+  buttons \S+\s+hall\s+\d+  battery [34]\.\d{3} V",
      r"read [1-3] of 3 status reports"]),
]


@pytest.mark.parametrize("example, options, args, patterns", CASES,
                         ids=["%s-%s" % (case[0][:-3], case[1][1]) for case in CASES])
def test_example_runs_against_the_simulator(simulator, example, options, args, patterns):
    port = simulator(*options)
    result = run_example(example, "--port", port, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    for pattern in patterns:
        assert re.search(pattern, result.stdout), (pattern, result.stdout)
    # A healthy exchange logs nothing: every "[err]" line means a failed read or write.
    assert "[err]" not in result.stderr, result.stderr


@pytest.mark.parametrize("name, unit, make, expected", [
    ("cube.obj", "m", lambda shapes: shapes.box(0.06), "12 triangles, 8 vertices, closed, 60 x 60 x 60 mm"),
    # Half a box: an open shell, which the example says it is and still touches.
    ("half.stl", "cm", lambda shapes: (shapes.box(6.0)[0], shapes.box(6.0)[1][:6]),
     "6 triangles, 8 vertices, open \\(only its outside is solid\\), 60 x 60 x 60 mm"),
])
def test_touch_mesh_file_loads_a_file_of_the_users(simulator, tmp_path, name, unit, make, expected):
    trimesh = pytest.importorskip("trimesh",
                                  reason="the mesh extra is not installed (requirements-dev.txt has it)")
    from TrevuHardwareAPI import shapes

    path = tmp_path / name
    trimesh.Trimesh(*make(shapes), process=False).export(str(path))
    port = simulator("--device", "arm")
    result = run_example("touch_mesh_file.py", "--port", port, "--file", str(path), "--unit", unit,
                         "--seconds", "0.5")
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(re.escape(name) + ": " + expected, result.stdout), result.stdout
    assert "[err]" not in result.stderr, result.stderr


@pytest.mark.slow
def test_control_loop_stops_when_the_arm_falls_silent(simulator):
    # Replies 1 and 2 (wakeup, first force) arrive, the third does not.
    port = simulator("--device", "arm", "--fault", "silence", "--fault-every", "3")
    result = run_example("control_loop.py", "--port", port, "--seconds", "30")
    assert result.returncode != 0
    assert "the arm stopped answering after 1 cycles" in result.stderr
    assert "timeout waiting for header code" in result.stderr


@pytest.fixture
def private_dev():
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    return lambda links, name, *args: run_script(links, EXAMPLES / name, *args)


def test_find_devices_without_port_lists_what_detection_finds(simulator, private_dev):
    arm = simulator("--device", "arm")
    handle = simulator("--device", "handle")
    result = private_dev({"ttyACM0": arm, "ttyUSB0": handle}, "find_devices.py")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "arms: [%r]" % arm in result.stdout
    assert "handles: [%r]" % handle in result.stdout
    assert re.search(r"%s: Morvex3 arm, id \d+" % re.escape(arm), result.stdout)
    assert re.search(r"%s: handle, id \d+" % re.escape(handle), result.stdout)


def test_find_devices_reports_an_empty_dev(private_dev):
    result = private_dev({}, "find_devices.py")
    assert result.returncode == 1
    assert "arms: none" in result.stdout and "handles: none" in result.stdout
    assert "no device found" in result.stderr


@pytest.mark.parametrize("example, options, args, pattern", [
    ("control_loop.py", ["--device", "arm"], ["--seconds", "0.2"], r"control loop: \d+ cycles"),
    ("calibration.py", ["--device", "arm"], [], r"calibrated:"),
    ("diagnostics.py", ["--device", "arm"], [], r"reading 1:"),
    ("handle_callbacks.py", ["--device", "handle"], ["--count", "1"], r"received 1 answers"),
    ("status_report.py", ["--device", "handle", "--status-report"], ["--count", "3"],
     r"read [1-3] of 3 status reports"),
])
def test_example_without_port_uses_the_detected_device(simulator, private_dev, example, options,
                                                       args, pattern):
    port = simulator(*options)
    link = "ttyACM0" if "arm" in options else "rfcomm0"
    result = private_dev({link: port}, example, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(pattern, result.stdout), result.stdout


@pytest.mark.parametrize("discover", [False, True], ids=["handle_port", "discovered"])
def test_haptic_demo_shows_the_handle_and_clutches_its_push(simulator, request, tmp_path, discover):
    arm, handle = simulator("--device", "arm"), simulator("--device", "handle", "--status-report")
    args = ["--seconds", "1.5", "--plot", str(tmp_path / "demo.png"), "--reply-timeout", "2"]
    if discover:  # one find_devices() call finds the arm and the handle beside it
        result = request.getfixturevalue("private_dev")(
            {"ttyACM0": arm, "ttyUSB0": handle}, "haptic_demo.py", *args)
    else:
        result = run_example("haptic_demo.py", "--port", arm, "--handle-port", handle, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "handle on %s: the push acts while button 0 is held" % handle in result.stdout
    assert re.search(r"handle \((.\d\.\d{3} ?){4}\)  buttons [0-7]", result.stdout), result.stdout
    assert re.search(r"handle\s+[1-9]\d* readings .* form report", result.stdout), result.stdout
    assert re.search(r"clutch\s+button 0 held in \d+% of the recorded cycles", result.stdout)
    assert (tmp_path / "demo.png").stat().st_size > 0
    assert "[err]" not in result.stderr, result.stderr


def test_replug_example_finds_its_arm_again_on_the_new_port(tmp_path):
    dev = tmp_path / "dev"
    dev.mkdir()
    simulator = subprocess.Popen([SIMULATOR, "--link", str(dev / "ttyACM0"), "--identifier",
                                  "0123456789abcdef0123456789abcdef"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, universal_newlines=True)
    # The port path comes once the link is in place.
    first_port = simulator.stdout.readline().strip()
    example = subprocess.Popen([sys.executable, str(EXAMPLES / "replug.py"), "--dev", str(dev),
                                "--seconds", "3", "--wait", "20"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True)
    try:
        line = example.stdout.readline()
        assert line == "found arm 01234567-89ab-cdef-0123-456789abcdef on %s\n" % first_port, (
            line + example.stderr.read())
        simulator.send_signal(signal.SIGUSR1)
        second_port = simulator.stdout.readline().strip()
        stdout, stderr = example.communicate(timeout=60)
    finally:
        example.kill()
        simulator.terminate()
        simulator.wait(timeout=10)
        simulator.stdout.close()
    assert example.returncode == 0, stdout + stderr
    assert "lost arm 01234567-89ab-cdef-0123-456789abcdef on %s" % first_port in stdout
    assert "back on %s" % second_port in stdout
    assert re.search(r"\d+ cycles, 1 replug\(s\)", stdout), stdout


def test_teleoperation_couples_two_arms_on_two_simulators(simulator):
    first, second = simulator("--device", "arm"), simulator("--device", "arm")
    # The simulators share the machine with the test run: a patient reply timeout.
    result = run_example("teleoperation.py", "--port", first, "--port", second, "--seconds", "2",
                         "--reply-timeout", "2")
    assert result.returncode == 0, result.stdout + result.stderr
    for number in (1, 2):
        assert re.search(r"arm %d\s+[1-9]\d* cycles, \d+ Hz of the set 1000 Hz" % number,
                         result.stdout), result.stdout
    assert re.search(r"tracking\s+arms apart by \d+\.\d+ mm rms", result.stdout), result.stdout
    # The guide leads the first arm round its circle and the coupling pulls the
    # second after it (by how much depends on the machine's load: no bound here).
    travel = re.search(r"arm 1 up to (\d+\.\d) mm from its start, arm 2 up to (\d+\.\d) mm",
                       result.stdout)
    assert travel and float(travel.group(1)) > 1.0 and float(travel.group(2)) > 1.0, result.stdout
    assert "[err]" not in result.stderr, result.stderr


def test_remote_teleoperation_couples_two_processes_through_two_bridges():
    pytest.importorskip("zenoh", reason="eclipse-zenoh is not installed (requirements-dev.txt has it)")
    result = run_example("remote_teleoperation.py", "both", "--simulate", "--seconds", "2",
                         "--reply-timeout", "2")
    assert result.returncode == 0, result.stdout + result.stderr
    for role in ("leader", "follower"):
        applied = re.search(r"%s: [1-9]\d* cycles at \d+ Hz, ([1-9]\d*) remote samples applied" % role,
                            result.stdout)
        assert applied, result.stdout
        assert re.search(r"%s: \d+\.\d+ mm rms from the other arm" % role, result.stdout), result.stdout


def test_tool_pose_prints_the_arm_and_the_handle_live(simulator):
    arm, handle = simulator("--device", "arm"), simulator("--device", "handle", "--status-report")
    result = run_example("tool_pose.py", "--port", arm, "--handle-port", handle, "--seconds", "1.5")
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"arm( +-?\d+\.\d){3} mm  handle w x y z( +-?\d\.\d{4}){4}  buttons [0-7]",
                     result.stdout), result.stdout
    assert re.search(r"handle: [1-9]\d* readings \(\d+ a second\), 0 rejected, form report",
                     result.stdout), result.stdout
    assert "[err]" not in result.stderr, result.stderr


def test_clutched_teleoperation_couples_the_arms_only_while_the_button_is_held():
    # --simulate holds button 0 through the middle third of the run.
    result = run_example("clutched_teleoperation.py", "--simulate", "--seconds", "4.5",
                         "--reply-timeout", "2")
    assert result.returncode == 0, result.stdout + result.stderr
    engaged = re.search(r"(\d+\.\d\d) s  clutch engaged \(button 0 pressed\)", result.stdout)
    released = re.search(r"(\d+\.\d\d) s  clutch released \(button 0 released\)", result.stdout)
    assert engaged and released, result.stdout
    assert float(engaged.group(1)) < float(released.group(1)), result.stdout
    assert re.search(r"handle\s+[1-9]\d* readings .* form report, 2 button changes", result.stdout)
    moved = {}
    for phase in ("held", "released"):
        line = re.search(r"clutch %s\s+(\d+\.\d) s: arm 2 moved\s+\d+\.\d mm "
                         r"\(\s*(\d+\.\d) mm/s\), arm 1\s+\d+\.\d mm" % phase, result.stdout)
        assert line and float(line.group(1)) > 0.5, result.stdout
        moved[phase] = float(line.group(2))
    # The guide leads arm 1 all along; arm 2 follows only while the clutch is held.
    assert moved["held"] > 2.0 * moved["released"], result.stdout
    assert "[err]" not in result.stderr, result.stderr
