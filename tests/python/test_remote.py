"""Teleoperation across processes: RemoteLink, RemoteCoupling and the Zenoh bridge.

The loop tests play the arm on a pseudo-terminal (helpers.ArmPlayer) and play
the bridge by writing the link's incoming slot from the test. The round trips
run two simulated arms (trevu-simulator), two loops and two bridge processes
(tools/zenoh_bridge.py) on loopback, or in two network namespaces the test
makes, with Zenoh's multicast scouting off and every endpoint given.
"""
import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

import pytest

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from helpers import PATIENT, ArmPlayer, wait_until

import zenoh_bridge

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BRIDGE = os.path.join(ROOT, "tools", "zenoh_bridge.py")
SIMULATOR = os.path.join(os.path.dirname(sys.executable), "trevu-simulator")
# For the system's ip: a sanitized run's preloaded runtime would report ip's
# own leaks as a failure of ours.
PLAIN_ENV = {name: value for name, value in os.environ.items()
             if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}


@pytest.fixture
def link(tmp_path):
    with api.RemoteLink(str(tmp_path / "link")) as opened:
        yield opened


@pytest.fixture
def player(device):
    arm_player = ArmPlayer(device)
    yield arm_player
    arm_player.stop()


@pytest.fixture
def loop(arm, player, link):
    servo = api.ServoLoop(arm, rate_hz=500.0, max_force=100.0, reply_timeout=PATIENT, remote=link)
    yield servo
    servo.stop()


# --- The link's file ---------------------------------------------------------

def test_the_file_has_the_documented_layout_and_both_sides_read_each_other(tmp_path):
    path = str(tmp_path / "layout")
    with api.RemoteLink(path) as link:
        assert link.created and link.path == path
        bridge = zenoh_bridge.Link(path)
        bridge.write_incoming(3, 1.25, (0.1, 0.2, 0.3), (1.0, 2.0, 3.0), 0.5)
        incoming = link.incoming()
        assert incoming["sequence"] == 3 and incoming["time"] == 1.25
        assert incoming["position"] == [0.1, 0.2, 0.3] and incoming["velocity"] == [1.0, 2.0, 3.0]
        assert incoming["energy_in"] == 0.5
        assert abs(incoming["receive_time"] - time.monotonic()) < 5.0  # the same clock
        with open(path, "rb") as file:
            data = file.read()
        assert len(data) == 256 and data[:8] == b"TRVLINK1"
        assert struct.unpack_from("<III", data, 8) == (1, 256, 96)
        lock, sequence, sent = struct.unpack_from("<QQd", data, 160)
        assert (lock, sequence, sent) == (2, 3, 1.25)
        assert link.outgoing() is None and bridge.read_outgoing() is None
        bridge.close()
    assert not os.path.exists(path)  # the with block removed what it made


@pytest.mark.parametrize("name, message", [
    ("", "empty"), ("a/b", "letters, digits"), ("a b", "letters, digits")])
def test_bad_link_names_raise_value_error(name, message):
    with pytest.raises(ValueError, match=message):
        api.RemoteLink(name)


def test_a_file_of_another_kind_is_refused(tmp_path):
    path = tmp_path / "other"
    path.write_bytes(b"\xab" * 256)
    with pytest.raises(ValueError, match="not a remote link"):
        api.RemoteLink(str(path))


# --- The coupling in a loop ------------------------------------------------

def coupling_force(loop):
    return loop.state()["force"]


def test_only_newer_samples_move_the_coupling_and_stale_ones_fade_it_out(loop, player, link):
    player.position = (0.0, 0.0, 0.0)
    loop.add(effects.RemoteCoupling(100.0, max_age=0.5, passivity="none"))
    with loop:
        assert wait_until(lambda: loop.state()["cycle"] > 2)
        assert coupling_force(loop) == [0.0, 0.0, 0.0]  # no sample yet
        assert loop.stats()["remote_age"] is None

        def settles_at(expected):
            def check():
                link.write_incoming(sequence, [expected / 100.0, 0, 0], [0, 0, 0])
                return coupling_force(loop) == pytest.approx([expected, 0, 0], abs=1e-4)
            return wait_until(check)

        sequence = 10
        assert settles_at(2.0)
        # An older sample (late, reordered) and a duplicate never take over.
        # (The force may fade meanwhile on a loaded machine, but never turns.)
        for late in (9, 10):
            link.write_incoming(late, [-0.05, 0, 0], [0, 0, 0])
            assert wait_until(lambda: loop.stats()["remote_rejected"] >= late - 8)
            force = coupling_force(loop)
            assert 0.0 <= force[0] <= 2.0 + 1e-4 and force[1:] == [0.0, 0.0]
        sequence = 11
        assert settles_at(3.0)
        # No newer sample for longer than max_age: the force fades to nothing.
        assert wait_until(lambda: coupling_force(loop) == [0.0, 0.0, 0.0])
        stats = loop.stats()
        assert stats["remote_gain"] == 0.0 and stats["remote_age"] > 0.5
        sequence = 12
        assert settles_at(1.0)  # and comes back with the next one
    # The loop published its arm's state all along, numbered without gaps.
    outgoing = link.outgoing()
    assert outgoing["sequence"] == loop.stats()["cycles"]
    assert outgoing["position"] == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("passivity", ["none", "time_domain"])
def test_the_passivity_controller_keeps_the_observed_energy_from_going_negative(
        loop, player, link, passivity):
    # The arm moves towards the remote arm's position while the remote side
    # has put no energy in: the coupling would give energy it never received.
    player.position, player.velocity = (0.0, 0.0, 0.0), (0.1, 0.0, 0.0)
    loop.add(effects.RemoteCoupling(200.0, passivity=passivity))
    with loop:
        sequence = [0]

        def feed_and_check():
            sequence[0] += 1
            link.write_incoming(sequence[0], [0.05, 0, 0], [0, 0, 0], energy_in=0.0)
            return loop.stats()["cycles"] > 200
        assert wait_until(feed_and_check)
        stats = loop.stats()
    force = player.forces()[-2]  # the last one before the closing zero
    if passivity == "none":
        assert stats["passivity_energy"] < -0.01  # 10 N at 0.1 m/s for over 0.4 s
        assert stats["passivity_dissipated"] == 0.0
        assert force[0] == pytest.approx(10.0, abs=1e-3)
    else:
        # The controller's damping is limited while the deficit is small;
        # beyond 5 mJ it takes out all that the coupling would give.
        assert -0.005 - 1e-9 <= stats["passivity_energy"] <= 1e-9
        assert stats["passivity_dissipated"] > 0.01
        assert force[0] == pytest.approx(0.0, abs=1e-3)  # all that it would give is damped out


def test_remote_input_energy_lets_the_coupling_act_and_is_published(loop, player, link):
    player.position, player.velocity = (0.0, 0.0, 0.0), (0.1, 0.0, 0.0)
    loop.add(effects.RemoteCoupling(200.0))
    with loop:
        sequence = [0]

        def plenty():
            sequence[0] += 1
            link.write_incoming(sequence[0], [0.05, 0, 0], [0, 0, 0], energy_in=1000.0)
            return coupling_force(loop)[0] == pytest.approx(10.0, abs=1e-3)  # once faded in
        assert wait_until(plenty)
        assert loop.stats()["passivity_dissipated"] == 0.0
        # Pushed back against: the arm's input energy goes out with its state.
        player.velocity = (-0.1, 0.0, 0.0)
        assert wait_until(lambda: link.outgoing()["energy_in"] > 0.001)


@pytest.mark.parametrize("call, message", [
    (lambda servo, arm, link: api.ServoLoop(arm).add(effects.RemoteCoupling(100)), "remote="),
    (lambda servo, arm, link: [servo.add(effects.RemoteCoupling(100)) for _ in range(2)],
     "at most one"),
    (lambda servo, arm, link: effects.RemoteCoupling(100, passivity="wave"), "passivity"),
    (lambda servo, arm, link: effects.RemoteCoupling(100, max_age=0.0), "max_age"),
    (lambda servo, arm, link: effects.RemoteCoupling(100, scale=float("nan")), "scale"),
    (lambda servo, arm, link: link.write_incoming(0, [0, 0, 0], [0, 0, 0]), "sequence"),
], ids=["no_link", "two_couplings", "passivity", "max_age", "scale", "sequence_zero"])
def test_misuse_raises_value_error_before_anything_is_sent(arm, device, link, call, message):
    servo = api.ServoLoop(arm, remote=link)
    assert servo.remote is link
    with pytest.raises(ValueError, match=message):
        call(servo, arm, link)
    assert device.written(wait=0.01) == b""


def test_the_effect_shows_and_changes_its_parameters():
    coupling = effects.RemoteCoupling(100, damping=2, scale=0.5, offset=[0.01, 0, 0])
    coupling.passivity = "none"
    coupling.offset = [0, 0, 0.02]
    assert repr(coupling) == ("RemoteCoupling(stiffness=100.0, damping=2.0, scale=0.5, "
                              "offset=[0.0, 0.0, 0.02], max_age=0.1, passivity='none')")


# --- Round trips through the bridge ------------------------------------------

def need_zenoh():
    pytest.importorskip("zenoh", reason="eclipse-zenoh is not installed (requirements-dev.txt has it)")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Process:
    """A child process whose output goes to a file; stopped after the test."""

    def __init__(self, command, log_path, prefix=()):
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.process = subprocess.Popen(list(prefix) + list(command), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=self._log)

    def first_line(self, timeout=20.0):
        import select
        if not select.select([self.process.stdout], [], [], timeout)[0]:
            return ""
        return self.process.stdout.readline().decode().strip()

    def output(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self._log.close()


@pytest.fixture
def processes(tmp_path):
    started = []

    def start(command, prefix=()):
        started.append(Process(command, str(tmp_path / ("process-%d.log" % len(started))), prefix))
        return started[-1]

    yield start
    for process in reversed(started):
        process.stop()


class Side:
    """A simulated arm, its loop coupled through a link, and its bridge."""

    def __init__(self, start, tmp_path, name, key, peer_key, bridge_args, prefix=(),
                 bridge_extra=()):
        simulator = start([SIMULATOR, "--device", "arm"], prefix)
        port = simulator.first_line()
        assert port.startswith("/dev/"), simulator.output()
        self.arm = api.Morvex3(api.SerialStream(port))
        assert self.arm.device_wakeup()[1] == 4
        self.home, _ = self.arm.get_end_effector_position(True)
        self.link = api.RemoteLink(str(tmp_path / name))
        self.loop = api.ServoLoop(self.arm, rate_hz=500.0, max_force=3.0, reply_timeout=PATIENT,
                                  record_seconds=0.0, remote=self.link)
        self.coupling = self.loop.add(effects.RemoteCoupling(150.0, damping=1.5, max_age=0.5))
        self.bridge = start([sys.executable, BRIDGE, "--link", self.link.path, "--key", key,
                             "--peer-key", peer_key, "--rate", "500", "--seconds", "60"]
                            + list(bridge_args) + list(bridge_extra), prefix)

    def position(self):
        return self.loop.state()["position"]


def run_round_trip(first, second):
    """Pushes the first arm away with a constant force and returns how far each
    arm went from its start once the second has followed."""
    assert first.bridge.first_line().startswith("bridge"), first.bridge.output()
    assert second.bridge.first_line().startswith("bridge"), second.bridge.output()
    # The arms start at the same home pose: the couplings hold them together.
    push = first.loop.add(effects.ConstantForce([0.0, 0.0, 0.0]))
    with first.loop, second.loop:
        assert wait_until(lambda: first.loop.stats()["remote_samples"] > 50
                          and second.loop.stats()["remote_samples"] > 50, timeout=30), (
            first.bridge.output(), second.bridge.output(), first.loop.stats(), second.loop.stats())
        push.force = [0.0, 0.0, 1.0]

        def followed():
            return (first.position()[2] - first.home[2] > 0.002
                    and second.position()[2] - second.home[2] > 0.002)
        assert wait_until(followed, timeout=30), (first.position(), second.position(),
                                                  second.loop.stats())
        stats = [first.loop.stats(), second.loop.stats()]
    assert first.loop.error is None and second.loop.error is None
    for side in stats:
        assert side["passivity_energy"] >= -0.005 - 1e-6  # passive, within its tolerance
    return stats


def test_two_arms_follow_each_other_through_two_bridges_on_loopback(processes, tmp_path):
    need_zenoh()
    port = free_port()
    endpoint = "tcp/127.0.0.1:%d" % port
    first = Side(processes, tmp_path, "first", "trevu/test/arm1", "trevu/test/arm2",
                 ["--listen", endpoint])
    second = Side(processes, tmp_path, "second", "trevu/test/arm2", "trevu/test/arm1",
                  ["--connect", endpoint], bridge_extra=["--delay", "0.02", "--loss", "0.1",
                                                         "--jitter", "0.005", "--seed", "1"])
    run_round_trip(first, second)


def netns_unavailable():
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "the ip tool (iproute2) is not installed"
    probe = subprocess.run(["ip", "netns", "list"], capture_output=True, env=PLAIN_ENV)
    if probe.returncode != 0:
        return "ip netns is unavailable: %s" % probe.stderr.decode(errors="replace").strip()
    return None


@pytest.fixture
def two_namespaces():
    """Two network namespaces joined by a veth pair, 10.77.x.1 and 10.77.x.2;
    removed after the test whatever happened."""
    reason = netns_unavailable()
    if reason:
        pytest.skip(reason)
    tag = "%d" % (os.getpid() % 100000)
    names = ["trevu-a-" + tag, "trevu-b-" + tag]
    veth = ["tva" + tag, "tvb" + tag]
    subnet = "10.77.%d" % (os.getpid() % 250)
    made = []

    def ip(*args, namespace=None):
        prefix = ["ip", "netns", "exec", namespace] if namespace else []
        subprocess.run(prefix + ["ip"] + list(args), check=True, capture_output=True, env=PLAIN_ENV)

    try:
        for name in names:
            ip("netns", "add", name)
            made.append(name)
        ip("link", "add", veth[0], "netns", names[0], "type", "veth", "peer", "name", veth[1], "netns",
           names[1])
        for index, (name, device) in enumerate(zip(names, veth)):
            ip("addr", "add", "%s.%d/24" % (subnet, index + 1), "dev", device, namespace=name)
            ip("link", "set", device, "up", namespace=name)
            ip("link", "set", "lo", "up", namespace=name)
        yield names, ["%s.1" % subnet, "%s.2" % subnet]
    finally:
        for name in made:  # deleting a namespace deletes its end of the pair, and so both
            subprocess.run(["ip", "netns", "delete", name], capture_output=True, env=PLAIN_ENV)


def test_two_arms_follow_each_other_across_two_network_namespaces(processes, tmp_path,
                                                                   two_namespaces):
    need_zenoh()
    names, addresses = two_namespaces
    endpoint = "tcp/%s:7447" % addresses[0]
    # A 50 ms round trip with 5 % loss, made by the bridges' delay lines.
    impair = ["--delay", "0.025", "--jitter", "0.005", "--loss", "0.05", "--seed", "2"]
    first = Side(processes, tmp_path, "ns-first", "trevu/ns/arm1", "trevu/ns/arm2",
                 ["--listen", endpoint] + impair, prefix=["ip", "netns", "exec", names[0]])
    second = Side(processes, tmp_path, "ns-second", "trevu/ns/arm2", "trevu/ns/arm1",
                  ["--connect", endpoint] + impair, prefix=["ip", "netns", "exec", names[1]])
    run_round_trip(first, second)
