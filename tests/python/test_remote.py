"""Teleoperation across processes: RemoteLink, RemoteCoupling and the Zenoh bridge.

The loop tests play the arm on a pseudo-terminal (helpers.ArmPlayer) and play
the bridge by writing the link's incoming slot from the test. The round trips
run two simulated arms (trevu-simulator), two loops and two bridge processes
(python -m TrevuHardwareAPI.bridge) on loopback, or in two network namespaces
the test makes, with Zenoh's multicast scouting off and every endpoint given.
A second local user is played by a child process running as nobody.
"""
import gc
import itertools
import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import TrevuHardwareAPI as api
from TrevuHardwareAPI import bridge as zenoh_bridge
from TrevuHardwareAPI import effects
from helpers import PATIENT, ArmPlayer, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BRIDGE = [sys.executable, "-m", "TrevuHardwareAPI.bridge"]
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


@pytest.mark.parametrize("size", [0, 100, 257])
def test_a_link_file_of_another_size_is_refused_and_left_alone(tmp_path, size):
    path = tmp_path / "sized"
    data = (b"TRVLINK1" + struct.pack("<III", 1, 256, 96)).ljust(256, b"\0")
    path.write_bytes(data[:size] if size <= 256 else data + b"\0")
    if size == 0:  # the other side made it and has not yet written its header
        with api.RemoteLink(str(path)) as link:
            assert not link.created and os.path.getsize(path) == 256
        return
    for opener in (open_as_loop, open_as_bridge):
        with pytest.raises(ValueError, match="its size is not 256 bytes"):
            opener(str(path))
    assert os.path.getsize(path) == size


NOBODY = 65534
# The second user's Python: the system's, which any user may run, without a
# sanitized run's preloaded runtime.
SYSTEM_PYTHON = "/usr/bin/python3"

# Plants a file at argv[1] as the second user: "file", a whole link's header
# in a file of its own that anyone may write; "symlink", a link to argv[2].
PLANT = textwrap.dedent("""
    import os, struct, sys
    path, kind, target = sys.argv[1:4]
    if kind == "file":
        fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666)
        os.fchmod(fd, 0o666)
        os.write(fd, (b"TRVLINK1" + struct.pack("<III", 1, 256, 96)).ljust(256, b"\\0"))
        os.close(fd)
    else:
        os.symlink(target, path)
""")

# As the second user, tries to read, write and truncate the link at argv[1];
# prints what the system allowed.
MEDDLE = textwrap.dedent("""
    import os, sys
    path = sys.argv[1]
    allowed = []
    for name, attempt in (("read", lambda: os.close(os.open(path, os.O_RDONLY))),
                          ("write", lambda: os.close(os.open(path, os.O_WRONLY))),
                          ("truncate", lambda: os.truncate(path, 0))):
        try:
            attempt()
            allowed.append(name)
        except PermissionError:
            pass
    print("allowed:" + ",".join(allowed))
""")


def as_second_user(code, *args):
    if not os.path.exists(SYSTEM_PYTHON):
        pytest.skip("no system Python for the second user")
    done = subprocess.run([SYSTEM_PYTHON, "-c", code] + list(args), user=NOBODY, group=NOBODY,
                          capture_output=True, text=True, env=PLAIN_ENV, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.fixture
def shared_dir():
    """A sticky folder every user may write, as /dev/shm is."""
    if os.geteuid() != 0:
        pytest.skip("playing a second user needs root")
    path = tempfile.mkdtemp(prefix="trevu-shared-", dir="/tmp")
    os.chmod(path, 0o1777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def open_as_loop(path):
    return api.RemoteLink(path)


def open_as_bridge(path):
    return zenoh_bridge.Link(path)


@pytest.mark.parametrize("opener", [open_as_loop, open_as_bridge], ids=["loop", "bridge"])
@pytest.mark.parametrize("kind, reason", [("file", "belongs to another user"),
                                          ("symlink", "is a symbolic link")])
def test_a_link_file_planted_by_another_user_is_refused(shared_dir, tmp_path, opener, kind, reason):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    path = os.path.join(shared_dir, "planted")
    as_second_user(PLANT, path, kind, str(victim))
    with pytest.raises(PermissionError, match="not safe to use as a remote link: it " + reason):
        opener(path)
    assert victim.read_bytes() == b"precious"  # nothing written through the link


@pytest.mark.parametrize("mode", [0o620, 0o602])
def test_a_link_file_others_may_write_is_refused(tmp_path, mode):
    path = str(tmp_path / "open-to-all")
    with api.RemoteLink(path):
        pass
    with open(path, "wb") as file:  # a whole link, left behind
        file.write((b"TRVLINK1" + struct.pack("<III", 1, 256, 96)).ljust(256, b"\0"))
    os.chmod(path, mode)
    for opener in (open_as_loop, open_as_bridge):
        with pytest.raises(PermissionError, match="other users may write it"):
            opener(path)


def test_a_link_made_here_is_the_owners_alone(shared_dir):
    path = os.path.join(shared_dir, "mine")
    with api.RemoteLink(path) as link:
        assert os.stat(path).st_mode & 0o777 == 0o600
        # Another user can neither read where the arm is, nor write a force,
        # nor shrink the file under the mappings (which would raise SIGBUS).
        assert as_second_user(MEDDLE, path) == "allowed:"
        link.write_incoming(1, [0.0, 0.0, 0.0], [0.0, 0.0, 0.0])
        assert link.incoming()["sequence"] == 1 and os.path.getsize(path) == 256


def test_one_writer_per_link_in_this_process_and_another(tmp_path):
    path = str(tmp_path / "claimed")
    first = api.RemoteLink(path)
    with pytest.raises(RuntimeError, match="one writer per link"):
        api.RemoteLink(path)
    other = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys, TrevuHardwareAPI as api
        try:
            api.RemoteLink(sys.argv[1])
        except RuntimeError as error:
            print(error)
        """), path], capture_output=True, text=True)
    assert other.returncode == 0 and "one writer per link" in other.stdout, other.stderr
    # The bridge's side has a writer of its own: one bridge at a time.
    bridge = zenoh_bridge.Link(path)
    with pytest.raises(zenoh_bridge.LinkBusy, match="one writer per link"):
        zenoh_bridge.Link(path)
    watcher = zenoh_bridge.Link(path, claim=False)  # only reads
    watcher.close()
    bridge.close()
    zenoh_bridge.Link(path).close()
    # Once the first is gone, the link is free again.
    del first
    gc.collect()
    again = api.RemoteLink(path)
    assert not again.created
    again.unlink()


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


def test_a_forged_input_energy_is_believed_no_faster_than_an_arm_puts_energy_in(arm, player, link):
    # A peer claims 1e12 J while the arm moves towards its position: the
    # coupling may give the arm no more than a remote arm under this loop's
    # 3 N limit, moving at 1 m/s at most, could have put in meanwhile.
    player.position, player.velocity = (0.0, 0.0, 0.0), (0.1, 0.0, 0.0)
    loop = api.ServoLoop(arm, rate_hz=500.0, max_force=3.0, reply_timeout=PATIENT, remote=link)
    loop.add(effects.RemoteCoupling(200.0))
    started = time.monotonic()
    with loop:
        sequence = [0]

        def fed():
            sequence[0] += 1
            link.write_incoming(sequence[0], [0.05, 0, 0], [0, 0, 0], energy_in=1e12)
            return loop.stats()["cycles"] > 300
        assert wait_until(fed)
        energy = loop.stats()["passivity_energy"]
    assert 0.0 < energy <= 3.0 * 1.0 * (time.monotonic() - started)


def test_one_huge_sequence_number_does_not_freeze_the_coupling(loop, player, link):
    player.position = (0.0, 0.0, 0.0)
    loop.add(effects.RemoteCoupling(100.0, max_age=0.5, passivity="none"))
    with loop:
        sequence = [0]

        def settles_at(expected):
            def check():
                sequence[0] += 1
                link.write_incoming(sequence[0], [expected / 100.0, 0, 0], [0, 0, 0])
                return coupling_force(loop) == pytest.approx([expected, 0, 0], abs=1e-4)
            return wait_until(check)

        assert settles_at(1.0)
        link.write_incoming(2 ** 64 - 1, [-0.01, 0, 0], [0, 0, 0])  # newer than any
        assert wait_until(lambda: coupling_force(loop)[0] < 0.0)
        assert settles_at(2.0)  # the samples after it move the coupling again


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


_ports_taken = itertools.count()


def free_port():
    """A loopback port nobody listens on, for a bridge to listen on next.

    Not one the kernel picks (bind to port 0): that one may be handed out again
    before the bridge binds it, to an outgoing connection or to another test
    process running beside this one. Ports below the kernel's ephemeral range
    are never handed out; each process walks them from a start of its own."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as limits:
        ephemeral = int(limits.read().split()[0])
    first, count = 10000, max(ephemeral, 11000) - 10000
    for _ in range(count):
        port = first + (os.getpid() * 211 + next(_ports_taken)) % count
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free loopback port below %d" % ephemeral)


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
        self.bridge = start(BRIDGE + ["--link", self.link.path, "--key", key,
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
                 ["--listen", endpoint, "--private-network"])
    second = Side(processes, tmp_path, "second", "trevu/test/arm2", "trevu/test/arm1",
                  ["--connect", endpoint, "--private-network"], bridge_extra=["--delay", "0.02", "--loss", "0.1",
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
    impair = ["--delay", "0.025", "--jitter", "0.005", "--loss", "0.05", "--seed", "2",
              "--auth", credentials(tmp_path)]
    first = Side(processes, tmp_path, "ns-first", "trevu/ns/arm1", "trevu/ns/arm2",
                 ["--listen", endpoint] + impair, prefix=["ip", "netns", "exec", names[0]])
    second = Side(processes, tmp_path, "ns-second", "trevu/ns/arm2", "trevu/ns/arm1",
                  ["--connect", endpoint] + impair, prefix=["ip", "netns", "exec", names[1]])
    run_round_trip(first, second)


# --- Who may reach the bridge ------------------------------------------------

def credentials(tmp_path, line="arm-a:correct-horse-battery", name="peers"):
    """An --auth file, the owner's alone."""
    path = tmp_path / name
    path.write_text("# user:password\n%s\n" % line)
    path.chmod(0o600)
    return str(path)


@pytest.mark.parametrize("extra, message", [
    ([], "peers must authenticate"),
    (["--tls-ca", "ca.pem"], "go together"),
    (["--tls-ca", "ca.pem", "--tls-cert", "c.pem", "--tls-key", "k.pem"], "tls/ one"),
    (["--auth", "world-readable"], "readable by you alone"),
    (["--auth", "missing"], "No such file"),
], ids=["none", "tls_incomplete", "tls_endpoint", "auth_readable", "auth_missing"])
def test_the_bridge_starts_only_with_authentication_or_a_named_private_network(
        tmp_path, capsys, extra, message):
    loose = credentials(tmp_path, name="world-readable")
    os.chmod(loose, 0o644)
    extra = [str(tmp_path / item) if item in ("world-readable", "missing") else item for item in extra]
    with pytest.raises(SystemExit) as exit_info:
        zenoh_bridge.parse_args(["--link", "x", "--key", "a", "--peer-key", "b",
                                 "--listen", "tcp/127.0.0.1:7447"] + extra)
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err
    # Authenticated, or on a network named private: accepted.
    for good in (["--auth", credentials(tmp_path)], ["--private-network"]):
        zenoh_bridge.parse_args(["--link", "x", "--key", "a", "--peer-key", "b",
                                 "--listen", "tcp/127.0.0.1:7447"] + good)


@pytest.mark.parametrize("command", [
    [os.path.join(os.path.dirname(sys.executable), "trevu"), "bridge"],
    [sys.executable, "-m", "TrevuHardwareAPI.bridge"],
], ids=["trevu_bridge", "python_m"])
def test_the_bridge_is_part_of_the_package(command, tmp_path):
    shown = subprocess.run(command + ["--help"], capture_output=True, text=True)
    assert shown.returncode == 0 and "--peer-key" in shown.stdout and "--auth" in shown.stdout
    # A link it must not use: one line, no traceback.
    path = tmp_path / "link"
    path.write_bytes(b"x" * 256)
    path.chmod(0o666)
    refused = subprocess.run(command + ["--link", str(path), "--key", "a", "--peer-key", "b",
                                        "--private-network"], capture_output=True, text=True)
    assert refused.returncode == 1, refused.stderr
    assert "not safe to use as a remote link" in refused.stderr and "Traceback" not in refused.stderr


# Zenoh's runtime keeps what it allocated to the end of the process, which a
# sanitized pass's leak check would report for the test process itself; the
# test runs no native code of ours.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="zenoh sessions in the test process itself under the leak check")
def test_a_flood_reaches_the_bridge_as_its_newest_sample_only():
    need_zenoh()
    import zenoh
    endpoint = "tcp/127.0.0.1:%d" % free_port()
    common = ["--link", "unused", "--key", "a", "--peer-key", "b", "--private-network"]
    receiving = zenoh.open(zenoh_bridge.zenoh_config(
        zenoh, zenoh_bridge.parse_args(common + ["--listen", endpoint])))
    sending = zenoh.open(zenoh_bridge.zenoh_config(
        zenoh, zenoh_bridge.parse_args(common + ["--connect", endpoint])))
    try:
        subscriber = zenoh_bridge.subscribe_newest(zenoh, receiving, "trevu/test/flood")
        # Blocking congestion control: every sample is sent, the last one too.
        publisher = sending.declare_publisher("trevu/test/flood",
                                              congestion_control=zenoh.CongestionControl.BLOCK)
        assert wait_until(lambda: publisher.matching_status.matching)
        count = 5000
        for sequence in range(1, count + 1):
            publisher.put(zenoh_bridge.encode((sequence, 0.0, (0.0,) * 3, (0.0,) * 3, 0.0, 1.0)))
        taken = []

        def newest_taken():
            sample = subscriber.try_recv()
            if sample is not None:
                taken.append(zenoh_bridge.decode(bytes(sample.payload.to_bytes()))[0])
            return bool(taken) and taken[-1] == count
        assert wait_until(newest_taken)
        # Those that arrived between two looks replaced each other.
        assert len(taken) < count // 10 and taken == sorted(taken)
    finally:
        sending.close()
        receiving.close()


def make_certificates(folder):
    """A CA of the test's own and a certificate it signs for each of "a" and
    "b" (for 127.0.0.1)."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl tool is not installed")

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=str(folder),
                       env=PLAIN_ENV)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
            "-keyout", "ca.key", "-out", "ca.pem")
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    for name in ("a", "b"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key",
                "-out", name + ".csr")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", name + ".pem")


def test_two_bridges_with_certificates_of_one_ca_reach_each_other_over_tls(processes, tmp_path):
    need_zenoh()
    make_certificates(tmp_path)
    endpoint = "tls/127.0.0.1:%d" % free_port()

    def tls(name):
        return ["--tls-ca", str(tmp_path / "ca.pem"), "--tls-cert", str(tmp_path / (name + ".pem")),
                "--tls-key", str(tmp_path / (name + ".key"))]

    sides = []
    for name, key, peer_key, endpoint_args in (("a", "trevu/tls/a", "trevu/tls/b", ["--listen", endpoint]),
                                               ("b", "trevu/tls/b", "trevu/tls/a", ["--connect", endpoint])):
        path = str(tmp_path / ("link-" + name))
        bridge = processes(BRIDGE + ["--link", path, "--key", key, "--peer-key", peer_key, "--seconds", "60"]
                           + endpoint_args + tls(name))
        assert bridge.first_line().startswith("bridge"), bridge.output()
        sides.append(zenoh_bridge.Link(path, claim=False))
    sequence = [0]

    def arrived():
        sequence[0] += 1
        sides[0].write_outgoing(sequence[0], time.monotonic(), (0.1, 0.2, 0.3), (0.0, 0.0, 0.0))
        incoming = sides[1].read_incoming()
        return incoming is not None and incoming[2] == (0.1, 0.2, 0.3)
    try:
        assert wait_until(arrived, timeout=30)
    finally:
        for side in sides:
            side.close()


# A peer in the other namespace: opens a Zenoh session towards argv[1] with
# the user and password argv[3], argv[4] (none when empty), and publishes
# forged samples on argv[2] (position x 0.9 m, input energy 1e12 J) once a
# subscriber matches, for argv[5] seconds at most; prints "matched N" or
# "unmatched".
HOSTILE_PEER = textwrap.dedent("""
    import json, struct, sys, time
    import zenoh
    endpoint, key, user, password, seconds = sys.argv[1:6]
    config = zenoh.Config()
    config.insert_json5("mode", json.dumps("peer"))
    config.insert_json5("connect/endpoints", json.dumps([endpoint]))
    config.insert_json5("scouting/multicast/enabled", "false")
    config.insert_json5("transport/unicast/lowlatency", "true")
    config.insert_json5("transport/unicast/qos/enabled", "false")
    if user:
        config.insert_json5("transport/auth/usrpwd/user", json.dumps(user))
        config.insert_json5("transport/auth/usrpwd/password", json.dumps(password))
    session = zenoh.open(config)
    publisher = session.declare_publisher(key)
    end = time.monotonic() + float(seconds)
    while not publisher.matching_status.matching and time.monotonic() < end:
        time.sleep(0.01)
    if not publisher.matching_status.matching:
        print("unmatched", flush=True)
    else:
        sent = 0
        for sequence in range(1, 2001):
            publisher.put(struct.pack("<4sQd3d3dd", b"TRV1", sequence, time.monotonic(),
                                      0.9, 0.0, 0.0, 0.0, 0.0, 0.0, 1e12))
            sent += 1
        print("matched %d" % sent, flush=True)
    session.close()
""")


@pytest.mark.slow
def test_a_peer_without_the_credentials_reaches_nothing(processes, tmp_path, two_namespaces):
    need_zenoh()
    names, addresses = two_namespaces
    endpoint = "tcp/%s:7447" % addresses[0]
    peers = credentials(tmp_path)
    with api.RemoteLink(str(tmp_path / "guarded")) as link:
        bridge = processes(BRIDGE + ["--link", link.path, "--key", "trevu/ns/a", "--peer-key",
                                     "trevu/ns/b", "--listen", endpoint, "--auth", peers],
                           prefix=["ip", "netns", "exec", names[0]])
        assert bridge.first_line().startswith("bridge"), bridge.output()

        def peer(user, password, seconds):
            return subprocess.run(["ip", "netns", "exec", names[1], sys.executable, "-c", HOSTILE_PEER,
                                   endpoint, "trevu/ns/b", user, password, str(seconds)],
                                  capture_output=True, text=True, timeout=120)

        # The right credentials reach the arm: the bridge writes what they send.
        honest = peer("arm-a", "correct-horse-battery", 30)
        assert honest.stdout.strip() == "matched 2000", honest.stderr
        assert wait_until(lambda: (link.incoming() or {}).get("sequence") == 2000), bridge.output()
        link.write_incoming(1, [0.0, 0.0, 0.0], [0.0, 0.0, 0.0])  # a mark to see any other write
        # No credentials, or wrong ones: never even matched, and nothing written.
        for user, password in (("", ""), ("arm-a", "wrong")):
            hostile = peer(user, password, 5)
            assert hostile.stdout.strip() == "unmatched", (hostile.stdout, hostile.stderr)
        assert link.incoming()["sequence"] == 1 and link.incoming()["position"] == [0.0, 0.0, 0.0]
