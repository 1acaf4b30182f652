"""The command-line tool (trevu, python -m TrevuHardwareAPI) against simulated devices.

selftest must pass on a working arm and handle, and give each fault its own
diagnosis and a non-zero exit; list and find run in a private /dev
(private_dev.py) whose only ports are links to simulators.
"""
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import TrevuHardwareAPI as api

from private_dev import run_script, unavailable_reason

TOOL = [sys.executable, "-m", "TrevuHardwareAPI"]


def trevu(*args, timeout=120, prefix=()):
    return subprocess.run([*prefix, *TOOL, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


# The machine running the tests may be loaded: the passing checks get bounds a
# real device would not need (the faults keep the defaults).
PATIENT = ("--reply-limit-ms", "2000", "--p99-limit-ms", "2000")


def selftest_json(port, *extra):
    result = trevu("--json", "selftest", port, *extra)
    return result.returncode, json.loads(result.stdout)


@pytest.mark.parametrize("device", [
    ["--device", "arm"], ["--device", "handle"], ["--device", "handle", "--status-report"]],
    ids=["arm", "handle-messages", "handle-report"])
def test_selftest_passes_on_a_working_device(simulated, device):
    port = simulated(*device).path
    status, report = selftest_json(port, "--yes", *PATIENT)
    assert status == 0 and report["passed"], report
    names = [step["name"] for step in report["steps"]]
    if device[1] == "arm":
        assert {"identity", "latency", "force x", "force y", "force z", "state",
                "diagnostics"} <= set(names)
        assert not any(step["skipped"] for step in report["steps"]), report
    else:
        assert {"identity", "answers", "battery", "buttons"} <= set(names)
    # The people's report says the same.
    text = trevu("selftest", port, "--yes", *PATIENT)
    assert text.returncode == 0 and text.stdout.splitlines()[-1] == "selftest passed on " + port


# (simulator arguments, selftest arguments, the failed step, words its cause holds)
FAULTS = [
    (["--fault", "silence"], [], "answers", "silent port"),
    (["--fault", "wrong-code"], [], "answers", "replies malformed: the reply starts with 0xee"),
    (["--fault", "short"], [], "answers", "replies malformed: a short arm reply"),
    (["--fault", "garbage"], [], "answers", "unexpected bytes before the reply"),
    (["--fault", "delay:1500"], [], "answers", "replies late"),
    (["--device", "handle"], ["--expect", "arm"], "identity", "a device of another model"),
]


@pytest.mark.parametrize("simulator_args, extra, step, cause", FAULTS,
                         ids=[case[0][-1] for case in FAULTS])
def test_selftest_names_the_cause_of_each_fault(simulated, simulator_args, extra, step, cause):
    port = simulated(*simulator_args).path
    status, report = selftest_json(port, *extra)
    assert status == 1 and not report["passed"]
    failed = [entry for entry in report["steps"] if not entry["passed"]]
    assert [entry["name"] for entry in failed] == [step], report
    assert cause in failed[0]["cause"] and failed[0]["fix"], failed[0]
    text = trevu("selftest", port, *extra)
    assert text.returncode == 1 and "cause: " in text.stdout and cause in text.stdout


def test_selftest_names_a_port_without_permission(device):
    os.chmod(device.path, 0)
    # Root opens anything: the child runs without the capabilities that let it.
    prefix = ()
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv (util-linux) is needed to drop root's file capabilities")
        prefix = ("setpriv", "--bounding-set=-dac_override,-dac_read_search", "--")
    result = trevu("--json", "selftest", device.path, prefix=prefix)
    report = json.loads(result.stdout)
    assert result.returncode == 1
    assert [step["name"] for step in report["steps"]] == ["opens"]
    assert report["steps"][0]["cause"] == "permission denied on " + device.path
    assert "TROUBLESHOOTING.md" in report["steps"][0]["fix"]


def test_info_gives_identity_and_diagnostics(simulated):
    port = simulated().path
    result = trevu("--json", "info", port)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert info["kind"] == "arm" and info["identity"]["device_model_number"] == 4
    assert info["identifier"] == "5f3a9c21-7e84-4b6d-a10c-d358e29746b0"
    assert info["diagnostics"]["power"] is True
    assert len(info["diagnostics"]["motor_currents"]) == 3
    assert len(info["diagnostics"]["base_orientation"]) == 4


@pytest.mark.parametrize("mode", [[], ["--status-report"]], ids=["messages", "report"])
def test_info_on_a_handle(simulated, mode):
    port = simulated("--device", "handle", *mode).path
    result = trevu("--json", "info", port, timeout=30)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert info["kind"] == "handle" and info["identity"]["device_model_number"] == 5
    assert info["status"]["error_flag"] == 0
    assert ("battery_level" in info["status"]) == bool(mode)


def test_info_on_a_silent_port_fails_fast_with_the_cause(simulated):
    port = simulated("--fault", "silence").path
    result = trevu("info", port, timeout=30)
    assert result.returncode == 1 and "silent port" in result.stderr


def test_watch_shows_the_live_loop_and_ends_with_zero_force(simulated):
    arm = simulated("--trace")
    result = trevu("--json", "watch", arm.path, "--seconds", "1", "--rate", "200")
    assert result.returncode == 0, result.stderr
    frames = [json.loads(line) for line in result.stdout.splitlines()]
    assert frames and frames[-1]["stats"]["cycles"] > frames[0]["stats"]["cycles"]
    assert set(frames[-1]["state"]) >= {"position", "velocity", "force"}
    forces = [line for line in arm.trace().splitlines() if "host> 2A" in line]
    assert forces and forces[-1].endswith("end-effector force (0, 0, 0) N")


def test_record_writes_a_file_that_reads_back(simulated, tmp_path):
    arm = simulated()
    path = tmp_path / "session.mcap"
    result = trevu("--json", "record", arm.path, "--seconds", "1", str(path), "--rate", "200")
    assert result.returncode == 0, result.stderr
    stats = json.loads(result.stdout)["stats"]
    assert stats["cycles"] > 0 and stats["dropped"] == 0 and stats["error"] is None
    recording = api.read_recording(path)
    assert len(recording["time"]) == stats["cycles"]
    assert not recording["force"].any()  # zero force throughout
    # The simulator's default identifier, read before the loop took the port.
    assert recording["metadata"]["device"]["uuid"] == "5f3a9c21-7e84-4b6d-a10c-d358e29746b0"


@pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))
def test_list_and_find_see_the_ports_of_dev(simulated, tmp_path):
    arm = simulated("--device", "arm")
    handle = simulated("--device", "handle")
    script = tmp_path / "trevu.py"
    script.write_text("import sys\nfrom TrevuHardwareAPI.cli import main\nsys.exit(main(sys.argv[1:]))\n")
    links = {"ttyACM0": arm.path, "ttyUSB0": handle.path}

    listed = run_script(links, script, "--json", "list")
    assert listed.returncode == 0, listed.stderr
    ports = json.loads(listed.stdout)["ports"]
    assert sorted((port["device"], port["kind"]) for port in ports) == sorted(
        [(arm.path, "wired"), (handle.path, "wired")])
    assert all(port["links"] for port in ports)

    found = run_script(links, script, "--json", "find")
    assert found.returncode == 0, found.stderr
    devices = {device["kind"]: device for device in json.loads(found.stdout)["devices"]}
    assert devices["arm"]["port"] == arm.path and devices["handle"]["port"] == handle.path
    assert devices["arm"]["identifier"] == "5f3a9c21-7e84-4b6d-a10c-d358e29746b0"
    assert devices["arm"]["info"]["firmware_version"] == 7

    text = run_script(links, script, "find")
    assert arm.path in text.stdout and "arm" in text.stdout and "handle" in text.stdout
    # Without a port, selftest checks the first device found.
    checked = run_script(links, script, "selftest", "--expect", "arm", *PATIENT)
    assert checked.returncode == 0 and checked.stdout.splitlines()[-1] == (
        "selftest passed on " + arm.path), checked.stdout + checked.stderr


def test_selftest_leaves_a_port_alone_while_a_servo_loop_drives_it(simulated):
    import TrevuHardwareAPI as api

    port = simulated().path
    arm = api.Morvex3(api.SerialStream(port))
    with api.ServoLoop(arm, rate_hz=200.0, reply_timeout=2.0) as loop:
        status, report = selftest_json(port)
        assert loop.running and loop.error is None
    assert status == 1 and [step["name"] for step in report["steps"]] == ["opens"]
    assert report["steps"][0]["cause"] == "the port is in use: a servo loop drives it"


def sent_forces(simulator):
    """The forces the simulated arm received, in order (from its --trace)."""
    forces = []
    for line in simulator.trace().splitlines():
        match = re.search(r"host> 2A.*end-effector force \(([^)]*)\) N", line)
        if match:
            forces.append(tuple(float(value) for value in match.group(1).split(",")))
    return forces


def test_selftest_says_what_it_will_do_and_moves_the_arm_only_when_told(simulated):
    arm = simulated("--trace")
    # No terminal and no --yes: the plan is told, the arm stays still.
    result = trevu("selftest", arm.path, *PATIENT)
    assert result.returncode == 0, result.stdout
    assert "0.2 N along x, then y, then z" in result.stdout.splitlines()[0]
    assert all(force == (0.0, 0.0, 0.0) for force in sent_forces(arm))
    status, report = selftest_json(arm.path, *PATIENT)
    steps = {step["name"]: step for step in report["steps"]}
    assert status == 0 and all(steps["force " + axis]["skipped"] for axis in "xyz"), report

    status, report = selftest_json(arm.path, "--yes", *PATIENT)
    assert status == 0, report
    forces = sent_forces(arm)
    assert max(max(abs(value) for value in force) for force in forces) <= 0.2 + 1e-6
    assert {(0.2, 0.0, 0.0), (0.0, 0.2, 0.0), (0.0, 0.0, 0.2)} <= set(forces)
    assert forces[-1] == (0.0, 0.0, 0.0)
    steps = {step["name"]: step for step in report["steps"]}
    assert "at rest after" in steps["state"]["detail"]
    speed = max(abs(float(value)) for value in re.search(
        r"velocity \(([^)]*)\)", steps["state"]["detail"]).group(1).split(","))
    assert speed < 0.005


def test_find_and_list_look_in_the_folder_given(simulated, tmp_path):
    dev = tmp_path / "dev"
    arm = simulated("--link", str(dev / "ttyACM0"))
    silent = simulated("--fault", "silence", "--link", str(dev / "ttyACM1"))
    listed = trevu("--json", "list", "--dev", str(dev))
    assert sorted(port["device"] for port in json.loads(listed.stdout)["ports"]) == sorted(
        [arm.path, silent.path])

    found = trevu("--json", "find", "--dev", str(dev), "--timeout", "3")
    assert found.returncode == 0, found.stderr
    document = json.loads(found.stdout)
    assert [(device["port"], device["links"]) for device in document["devices"]] == [
        (arm.path, [str(dev / "ttyACM0")])]
    assert [(port["port"], port["links"]) for port in document["no_answer"]] == [
        (silent.path, [str(dev / "ttyACM1")])]

    text = trevu("find", "--dev", str(dev), "--timeout", "3")
    lines = text.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith(arm.path) and " arm " in lines[0]
    assert lines[1].startswith(silent.path) and "no answer within 3.0 s" in lines[1]
    assert "[err]" not in text.stdout


def test_info_shows_each_field_once_with_units(simulated):
    result = trevu("info", simulated().path)
    assert result.returncode == 0, result.stderr
    fields = [line.split(None, 1)[0] for line in result.stdout.splitlines()[1:]]
    assert len(fields) == len(set(fields)), result.stdout
    assert "firmware           7, sim-fw-01.07.002" in result.stdout
    assert result.stdout.count("5f3a9c21-7e84-4b6d-a10c-d358e29746b0") == 1
    assert re.search(r"motor currents +\(-?\d+\.\d{3}, -?\d+\.\d{3}, -?\d+\.\d{3}\) A", result.stdout)
    document = json.loads(trevu("--json", "info", simulated().path).stdout)
    assert document["firmware_text"] == "sim-fw-01.07.002"
    assert document["firmware"] == "73696d2d-6677-2d30-312e-30372e303032"


@pytest.mark.parametrize("mode", [[], ["--status-report"]], ids=["messages", "report"])
def test_a_handles_info_and_watch_give_its_whole_reading(simulated, mode):
    port = simulated("--device", "handle", *mode).path
    status = json.loads(trevu("--json", "info", port, timeout=30).stdout)["status"]
    assert len(status["quaternion"]) == 4 and "device_id" not in status
    text = trevu("info", port, timeout=30).stdout
    assert text.count("device id") == 1 and re.search(r"orientation +\((-?\d\.\d{4}(, )?){4}\)", text)
    if mode:
        assert re.search(r"battery +\d\.\d\d V", text)
    watched = trevu("--json", "watch", port, "--seconds", "1")
    assert watched.returncode == 0, watched.stderr
    frames = [json.loads(line) for line in watched.stdout.splitlines()]
    assert frames and all(len(frame["state"]["quaternion"]) == 4 for frame in frames)
    assert frames[-1]["stats"]["readings"] > 0


def test_watch_ends_quietly_when_its_reader_goes_away(simulated):
    arm = simulated("--trace")
    watch = subprocess.Popen([*TOOL, "--json", "watch", arm.path, "--rate", "200"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    json.loads(watch.stdout.readline())  # as head -1 would, then go away
    watch.stdout.close()
    assert watch.wait(timeout=120) == 128 + 13
    assert watch.stderr.read() == b""
    watch.stderr.close()
    assert sent_forces(arm)[-1] == (0.0, 0.0, 0.0)


def test_watch_ends_when_the_arm_goes_away_and_its_stderr_lines_follow_the_output(simulated):
    arm = simulated()
    watch = subprocess.Popen([*TOOL, "--json", "watch", arm.path, "--rate", "200"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first = watch.stdout.readline()
    arm.stop()  # unplugged: the loop stops with an error, and watch with it
    rest = watch.stdout.read()
    assert watch.wait(timeout=120) == 1
    watch.stdout.close()
    lines = [first] + rest.splitlines()
    frames = [index for index, line in enumerate(lines) if line.startswith("{")]
    assert frames == list(range(len(frames))), lines  # no other line among the frames
    assert any("trevu watch: " in line for line in lines[len(frames):]), lines


def read_until(fd, marker, patience=120):
    """What a terminal's master side reads until `marker` shows (or the other side closes)."""
    import select

    seen = b""
    while marker not in seen:
        if not select.select([fd], [], [], patience)[0]:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the other side closed
            break
        if not chunk:
            break
        seen += chunk
    return seen.decode(errors="replace")


@pytest.mark.parametrize("answer, moved", [("y", True), ("n", False)], ids=["yes", "no"])
def test_selftest_asks_a_person_at_a_terminal(simulated, answer, moved):
    import pty

    arm = simulated("--trace")
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen([*TOOL, "selftest", arm.path, *PATIENT], stdin=slave, stdout=slave,
                                   stderr=slave, close_fds=True)
        os.close(slave)
        asked = read_until(master, b"[y/N] ")
        assert "0.2 N along x, then y, then z" in asked and asked.endswith("move the arm? [y/N] "), asked
        os.write(master, answer.encode() + b"\n")
        report = read_until(master, b"selftest passed")
        assert process.wait(timeout=120) == 0, report
    finally:
        os.close(master)
    assert ("pass force x" in report) == moved and ("skip force x" in report) == (not moved), report
    assert any(force != (0.0, 0.0, 0.0) for force in sent_forces(arm)) == moved
