"""Recorder against an arm (and a handle) played on pseudo-terminals: its files
read with the `mcap` package and with `rosbags`, message by message against the
loop's own recording, the index against a time-range query, and a file whose
recording process was killed.
"""
import io
import os
import signal
import struct
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import numpy as np
import pytest

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from helpers import PATIENT, ArmPlayer, FakeDevice, HandlePlayer, wait_until

mcap_reader = pytest.importorskip("mcap.reader")
mcap_stream_reader = pytest.importorskip("mcap.stream_reader")
mcap_records = pytest.importorskip("mcap.records")
rosbags_highlevel = pytest.importorskip("rosbags.highlevel")

ARM_TOPICS = {"/arm/pose": "geometry_msgs/msg/PoseStamped", "/arm/twist": "geometry_msgs/msg/TwistStamped",
              "/arm/wrench": "geometry_msgs/msg/WrenchStamped"}
HANDLE_TOPICS = {"/handle/orientation": "geometry_msgs/msg/QuaternionStamped",
                 "/handle/buttons": "sensor_msgs/msg/Joy"}
STATS_TOPIC = {"/loop/stats": "diagnostic_msgs/msg/DiagnosticArray"}


@pytest.fixture
def player(device):
    arm_player = ArmPlayer(device)
    # Position x counts the requests served, so every cycle differs.
    arm_player.count_in_x = True
    arm_player.velocity = (0.25, -0.5, 1.5)
    yield arm_player
    arm_player.stop()


@pytest.fixture
def loop(arm, player):
    servo = api.ServoLoop(arm, rate_hz=500.0, max_force=100.0, reply_timeout=PATIENT, record_seconds=120.0)
    servo.set_force([1.0, -2.0, 0.5])
    yield servo
    servo.stop()


@pytest.fixture
def handle_side():
    """A second pseudo-terminal for the handle, beside the arm's."""
    fake = FakeDevice()
    player = HandlePlayer(fake, report=True)
    player.quaternion = (0.5, -0.5, 0.5, -0.5)
    player.buttons = 5
    stream = fake.open_stream()
    yield player, stream
    player.stop()
    fake.close()


def recording_of(loop):
    return {name: np.asarray(column) for name, column in loop.recording().items()}


def rows_at_times(recording, times):
    """The rows of the loop's recording at `times` (which it must hold, in order)."""
    at = np.searchsorted(recording["time"], times)
    assert np.array_equal(recording["time"][at], times)
    return at


def rosbags_messages(path):
    """{topic: [deserialized message, ...]}, and each connection's type, read by rosbags."""
    messages, types = {}, {}
    with rosbags_highlevel.AnyReader([Path(path)]) as reader:
        for connection in reader.connections:
            types[connection.topic] = connection.msgtype
        for connection, _, raw in reader.messages():
            messages.setdefault(connection.topic, []).append(reader.deserialize(raw, connection.msgtype))
    return messages, types


def stamp_seconds(message):
    return message.header.stamp.sec + message.header.stamp.nanosec * 1e-9


@pytest.mark.parametrize("with_handle", [False, True], ids=["arm", "arm_and_handle"])
def test_every_message_is_the_loops_cycle(tmp_path, arm, player, handle_side, with_handle):
    reader = api.HandleReader(handle_side[1], reply_timeout=PATIENT) if with_handle else None
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT, record_seconds=120.0, handle=reader)
    loop.set_force([1.0, -2.0, 0.5])
    path = tmp_path / "session.mcap"
    try:
        if reader is not None:
            reader.start()
            assert wait_until(lambda: reader.state() is not None)
        with loop:
            # Started and stopped while the loop runs: the file holds a
            # stretch of the loop's cycles, from its first to its last.
            assert wait_until(lambda: loop.state()["cycle"] >= 50)
            recorder = api.Recorder(path, loop, reader=reader, metadata={"subject": "7"})
            with recorder:
                assert wait_until(lambda: recorder.stats()["cycles"] >= 600)
            assert wait_until(lambda: loop.state()["cycle"] >= recorder.stats()["cycles"] + 100)
    finally:
        if reader is not None:
            reader.stop()
    stats = recorder.stats()
    assert stats["dropped"] == 0 and stats["error"] is None and not stats["running"]
    recording = recording_of(loop)
    read = api.read_recording(path)
    rows = len(read["time"])
    assert rows == stats["cycles"]
    at = rows_at_times(recording, read["time"])
    assert np.array_equal(at, np.arange(at[0], at[0] + rows))  # no cycle missing
    assert 0 < at[0] and at[-1] < len(recording["time"]) - 1  # started after the first, stopped before the last
    columns = ["position", "velocity", "force"] + (["quaternion", "buttons"] if with_handle else [])
    for column in columns:
        assert np.array_equal(read[column], recording[column][at]), column
    assert ("quaternion" in read) == with_handle
    assert read["metadata"]["session"] == {"subject": "7"}
    assert read["metadata"]["device"]["model"] == "Morvex3"
    assert read["metadata"]["recorder"]["library_version"] == api.get_cpp_version()
    assert float(read["metadata"]["loop"]["rate_hz"]) == 500.0
    assert np.all(np.diff(read["log_time"]) > 0)

    # rosbags, from the file's own schemas: the same values, message by message.
    messages, types = rosbags_messages(path)
    expected_types = dict(ARM_TOPICS, **STATS_TOPIC, **(HANDLE_TOPICS if with_handle else {}))
    assert types == expected_types
    for topic in expected_types:
        if topic != "/loop/stats":
            assert len(messages[topic]) == rows, topic
    for i, row in enumerate(at):
        pose, twist, wrench = (messages[topic][i] for topic in ARM_TOPICS)
        assert stamp_seconds(pose) == pytest.approx(recording["time"][row], abs=1e-9)
        assert pose.header.frame_id == "morvex3_base"
        position = pose.pose.position
        assert [position.x, position.y, position.z] == recording["position"][row].tolist()
        orientation = pose.pose.orientation
        assert (orientation.x, orientation.y, orientation.z, orientation.w) == (0, 0, 0, 1)
        linear = twist.twist.linear
        assert [linear.x, linear.y, linear.z] == recording["velocity"][row].tolist()
        force = wrench.wrench.force
        assert [force.x, force.y, force.z] == recording["force"][row].tolist()
        if with_handle:
            quaternion = messages["/handle/orientation"][i].quaternion
            assert [quaternion.w, quaternion.x, quaternion.y, quaternion.z] == \
                recording["quaternion"][row].tolist()
            buttons = messages["/handle/buttons"][i].buttons.tolist()
            assert buttons == [(int(recording["buttons"][row]) >> bit) & 1 for bit in range(3)]
    status = messages["/loop/stats"][-1].status[0]
    values = {value.key: value.value for value in status.values}
    assert {"rate_hz", "overruns", "latency_p50_us", "latency_p99_us", "latency_max_us", "late_replies",
            "nonfinite", "dropped"} <= set(values)
    assert float(values["rate_hz"]) > 0


def test_the_proxy_is_recorded_in_the_cycles_a_mesh_acted_in(tmp_path, loop, player):
    # A floor under the arm wherever the cycle count takes it in x.
    floor = effects.Mesh([[-1e5, -1.0, 0.0], [1e5, -1.0, 0.0], [1e5, 1.0, 0.0], [-1e5, 1.0, 0.0]],
                         [[0, 1, 2], [0, 2, 3]], 100.0)
    player.position = (0.0, 0.0, 0.01)
    path = tmp_path / "mesh.mcap"
    with loop:
        recorder = api.Recorder(path, loop)
        with recorder:
            for step in ("before", "free", "pressed", "after"):
                if step == "free":
                    loop.add(floor)
                elif step == "pressed":
                    player.position = (0.0, 0.0, -0.002)  # the proxy stays on the floor
                elif step == "after":
                    loop.remove(floor)
                cycles = recorder.stats()["cycles"]
                assert wait_until(lambda: recorder.stats()["cycles"] >= cycles + 50)
    read = api.read_recording(path)
    recording = recording_of(loop)
    at = rows_at_times(recording, read["time"])
    proxy = read["proxy"]
    assert np.array_equal(proxy, recording["proxy"][at], equal_nan=True)
    acted = ~np.isnan(proxy[:, 0])
    assert np.all(np.isnan(proxy[~acted]))
    assert not acted[0] and not acted[-1]
    assert np.array_equal(proxy[acted, :2], read["position"][acted, :2])
    pressed = acted & (read["position"][:, 2] < 0)
    assert pressed.sum() > 10 and np.all(proxy[pressed, 2] == 0.0)
    assert np.array_equal(proxy[acted & ~pressed], read["position"][acted & ~pressed])

    # rosbags, from the file's own schema: one PointStamped per cycle a proxy
    # existed, stamped and framed as that cycle's pose.
    messages, types = rosbags_messages(path)
    assert types["/mesh/proxy"] == "geometry_msgs/msg/PointStamped"
    points = messages["/mesh/proxy"]
    assert len(points) == acted.sum()
    for point, time_s, row in zip(points, read["time"][acted], proxy[acted]):
        assert point.header.frame_id == "morvex3_base"
        assert stamp_seconds(point) == pytest.approx(time_s, abs=1e-9)
        assert [point.point.x, point.point.y, point.point.z] == row.tolist()
    with open(path, "rb") as file:
        log_times = [message.log_time for _, _, message in
                     mcap_reader.make_reader(file).iter_messages(topics=["/mesh/proxy"])]
    assert log_times == read["log_time"][acted].tolist()


def test_a_recording_without_a_mesh_has_no_proxy_topic(tmp_path, loop):
    path = tmp_path / "plain.mcap"
    with loop:
        recorder = api.Recorder(path, loop)
        with recorder:
            assert wait_until(lambda: recorder.stats()["cycles"] >= 20)
    assert "proxy" not in api.read_recording(path)
    assert np.all(np.isnan(recording_of(loop)["proxy"]))


def recorder_or_skip(path, loop, compression):
    try:
        return api.Recorder(path, loop, compression=compression)
    except ValueError as error:
        if "not built into" not in str(error):
            raise
        pytest.skip(str(error))


@pytest.mark.parametrize("compression", [None, "zstd", "lz4"])
def test_the_summary_and_the_index_answer_a_time_range(tmp_path, loop, compression):
    path = tmp_path / "session.mcap"
    with recorder_or_skip(str(path), loop, compression) as recorder:
        loop.start()
        # Enough cycles for several chunks (one at least every half second).
        assert wait_until(lambda: recorder.stats()["chunks"] >= 3, timeout=30.0)
        loop.stop()
    with open(path, "rb") as file:
        reader = mcap_reader.make_reader(file, validate_crcs=True)  # every chunk's records
        header = reader.get_header()
        summary = reader.get_summary()
        everything = [(channel.topic, message.log_time, message.data)
                      for _, channel, message in reader.iter_messages()]
        assert header.profile == "ros2"
        assert {schema.encoding for schema in summary.schemas.values()} == {"ros2msg"}
        assert {channel.message_encoding for channel in summary.channels.values()} == {"cdr"}
        assert {channel.topic: summary.schemas[channel.schema_id].name
                for channel in summary.channels.values()} == dict(ARM_TOPICS, **STATS_TOPIC)
        cycles = recorder.stats()["cycles"]
        counts = {summary.channels[id].topic: count
                  for id, count in summary.statistics.channel_message_counts.items()}
        assert {topic: counts[topic] for topic in ARM_TOPICS} == {topic: cycles for topic in ARM_TOPICS}
        assert summary.statistics.message_count == len(everything)
        assert summary.statistics.chunk_count == len(summary.chunk_indexes) == recorder.stats()["chunks"]
        assert len(summary.chunk_indexes) >= 3
        assert {index.compression for index in summary.chunk_indexes} == {compression or ""}
        if compression:
            # Over the whole file: a chunk closed on time with a few cycles in it
            # (the last one, or one on a busy machine) compresses less.
            compressed = sum(index.compressed_size for index in summary.chunk_indexes)
            assert compressed < sum(index.uncompressed_size for index in summary.chunk_indexes) / 2
        # Messages are CDR: little-endian encapsulation header first.
        assert all(data[:4] == b"\x00\x01\x00\x00" for _, _, data in everything)

        # A range that cuts through chunks: exactly the messages inside it.
        times = sorted(log_time for _, log_time, _ in everything)
        start, end = times[len(times) // 5], times[len(times) * 3 // 4]
        in_range = [(topic, log_time, data) for _, channel, message in
                    reader.iter_messages(starting_at=start, ending_before=end)
                    for topic, log_time, data in [(channel.topic, message.log_time, message.data)]]
        expected = [entry for entry in everything if start <= entry[1] < end]
        assert sorted(in_range) == sorted(expected)
        assert 0 < len(in_range) < len(everything)

    read = api.read_recording(path)
    recording = recording_of(loop)
    assert len(read["time"]) == cycles == len(recording["time"])
    for column in ("time", "position", "velocity", "force"):
        assert np.array_equal(read[column], recording[column]), column


@pytest.mark.parametrize("compression", ["zstd", "lz4"])
def test_compressed_chunks_read_by_rosbags_as_the_loop_recorded_them(tmp_path, loop, compression):
    path = tmp_path / "session.mcap"
    with recorder_or_skip(path, loop, compression) as recorder:
        with loop:
            assert wait_until(lambda: recorder.stats()["chunks"] >= 2, timeout=30.0)
    recording = recording_of(loop)
    messages, _ = rosbags_messages(path)
    rows = recorder.stats()["cycles"]
    assert rows == len(recording["time"]) and len(messages["/arm/pose"]) == rows
    for name, topic, field in (("position", "/arm/pose", lambda m: m.pose.position),
                               ("velocity", "/arm/twist", lambda m: m.twist.linear),
                               ("force", "/arm/wrench", lambda m: m.wrench.force)):
        values = [[v.x, v.y, v.z] for v in map(field, messages[topic])]
        assert np.array_equal(np.array(values, dtype=np.float32), recording[name]), name
    assert [stamp_seconds(m) for m in messages["/arm/pose"]] == pytest.approx(recording["time"], abs=1e-9)


def test_read_recording_names_the_module_lz4_chunks_need(tmp_path, loop, monkeypatch):
    path = tmp_path / "session.mcap"
    with recorder_or_skip(path, loop, "lz4") as recorder:
        with loop:
            assert wait_until(lambda: recorder.stats()["cycles"] >= 10)
    monkeypatch.setitem(sys.modules, "lz4", None)  # as if it were not installed
    monkeypatch.setitem(sys.modules, "lz4.frame", None)
    with pytest.raises(ValueError, match="compressed with lz4: install lz4"):
        api.read_recording(path)


def test_the_metadata_has_the_identity_the_arm_read_before(tmp_path, simulated):
    identifier = "0123456789abcdef0011223344556677"
    simulator = simulated("--identifier", identifier, "--trace")
    stream = api.SerialStream(simulator.path)
    arm = api.Morvex3(stream)
    identity = arm.device_wakeup_dict()
    firmware = arm.get_firmware_version()
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT)
    path = tmp_path / "session.mcap"
    try:
        with loop:
            # Made beside the running loop: the identity comes from the arm
            # object, not from another exchange with the device.
            assert wait_until(lambda: loop.state()["cycle"] >= 20)
            with api.Recorder(path, loop) as recorder:
                assert wait_until(lambda: recorder.stats()["cycles"] >= 20)
    finally:
        stream.close()
    device = api.read_recording(path)["metadata"]["device"]
    assert device["uuid"] == str(identity["device_id_ext"]) == str(uuid.UUID(identifier))
    assert device["identity"] == "wakeup reply"
    for key in ("device_id", "device_model_number", "hardware_version", "firmware_version"):
        assert device[key] == str(identity[key]), key
    assert device["queried_firmware_version"] == str(firmware)
    assert "queried_device_id" not in device  # never asked
    assert loop.stats()["resyncs"] == 0
    wakeups = [line for line in simulator.trace().splitlines() if "host> 0A" in line]
    assert len(wakeups) == 1


def test_the_metadata_says_when_the_identity_is_unknown(tmp_path, loop):
    path = tmp_path / "session.mcap"
    with api.Recorder(path, loop):
        pass
    device = api.read_recording(path)["metadata"]["device"]
    assert device["uuid"] == device["firmware_version"] == "unknown"
    assert device["identity"].startswith("unknown")


# A child process records from an arm played on a pty of its own, says when two
# chunks are whole on disk, and waits to be killed.
KILLED_RECORDER = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, {tests!r})
    import TrevuHardwareAPI as api
    from helpers import PATIENT, ArmPlayer, FakeDevice, wait_until
    device = FakeDevice()
    player = ArmPlayer(device)
    player.count_in_x = True
    arm = api.Morvex3(device.open_stream())
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT)
    recorder = api.Recorder({path!r}, loop)
    recorder.start()
    loop.start()
    assert wait_until(lambda: recorder.stats()["chunks"] >= 2, timeout=60.0)
    print("ready", flush=True)
    while True:
        time.sleep(1.0)
""")


def test_a_killed_recording_reads_up_to_its_last_whole_chunk(tmp_path):
    path = tmp_path / "killed.mcap"
    tests = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", KILLED_RECORDER.format(tests=tests, path=str(path))],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    assert child.returncode == -signal.SIGKILL
    data = path.read_bytes()
    assert not data.endswith(b"\x89MCAP0\r\n")  # no summary, no footer

    read = api.read_recording(path)
    rows = len(read["time"])
    assert rows > 0
    # Whole cycles, one after another, each with the position the player sent.
    x = read["position"][:, 0]
    assert np.array_equal(np.diff(x), np.ones(rows - 1, dtype=np.float32))
    assert np.all(np.diff(read["time"]) > 0)

    # The mcap package's streaming reader gets the same messages, then the cut.
    stream = mcap_stream_reader.StreamReader(io.BytesIO(data), skip_magic=False)
    poses = []
    try:
        for record in stream.records:
            if isinstance(record, mcap_records.Message) and record.channel_id == 0:
                poses.append(record)
    except Exception:  # the record cut short
        pass
    assert len(poses) == rows
    assert [pose.log_time for pose in poses] == read["log_time"].tolist()


@pytest.mark.parametrize("arguments, error", [
    ({"compression": "LZ4"}, ValueError),
    ({"compression": "gzip"}, ValueError),
    ({"compression": 3}, ValueError),
    ({"reader": "a handle"}, TypeError),
])
def test_refused_arguments(tmp_path, loop, arguments, error):
    with pytest.raises(error):
        api.Recorder(tmp_path / "x.mcap", loop, **arguments)


def test_a_reader_that_is_not_the_loops_is_refused(tmp_path, loop, handle_side):
    reader = api.HandleReader(handle_side[1], reply_timeout=PATIENT)
    with pytest.raises(ValueError, match="HandleReader given to the loop"):
        api.Recorder(tmp_path / "x.mcap", loop, reader=reader)


def test_one_recorder_per_loop_and_one_recording_per_recorder(tmp_path, loop):
    first = api.Recorder(tmp_path / "first.mcap", loop)
    second = api.Recorder(tmp_path / "second.mcap", loop)
    with first:
        with pytest.raises(ValueError, match="recorder already"):
            second.start()
    with pytest.raises(ValueError, match="records once"):
        first.start()
    with second:  # free again
        pass
    first.stop()  # harmless when stopped
    # Both files are whole (with no cycle: the loop never ran).
    for name in ("first.mcap", "second.mcap"):
        with open(tmp_path / name, "rb") as file:
            summary = mcap_reader.make_reader(file).get_summary()
        assert summary.statistics.message_count == 0
        assert len(api.read_recording(tmp_path / name)["time"]) == 0


def test_a_file_that_cannot_be_created_raises(tmp_path, loop):
    with pytest.raises(OSError, match="cannot create"):
        api.Recorder(tmp_path / "missing" / "x.mcap", loop)


def test_a_recorder_never_started_leaves_a_whole_file(tmp_path, loop):
    recorder = api.Recorder(tmp_path / "idle.mcap", loop)
    del recorder
    with open(tmp_path / "idle.mcap", "rb") as file:
        assert mcap_reader.make_reader(file).get_summary().statistics.message_count == 0


def test_read_recording_refuses_other_files(tmp_path):
    path = tmp_path / "not.mcap"
    path.write_bytes(b"time,x\n")
    with pytest.raises(ValueError, match="not an MCAP file"):
        api.read_recording(path)


@pytest.mark.parametrize("compression", [None, "zstd", "lz4"])
def test_a_replayed_recording_gives_the_same_forces_again(tmp_path, loop, simulated, compression):
    loop.add(api.effects.Spring([0.5, 0.0, 0.0], 20.0, damping=0.5))
    path = tmp_path / "session.mcap"
    with recorder_or_skip(path, loop, compression) as recorder:
        with loop:
            assert wait_until(lambda: recorder.stats()["cycles"] >= 300)
    original = api.read_recording(path)

    forces = []
    for _ in range(2):
        arm = simulated("--replay", str(path))
        stream = api.SerialStream(arm.path)
        replay = api.ServoLoop(api.Morvex3(stream), rate_hz=500.0, max_force=100.0, reply_timeout=PATIENT)
        replay.add(api.effects.Spring([0.5, 0.0, 0.0], 20.0, damping=0.5))
        replay.set_force([1.0, -2.0, 0.5])  # as the loop fixture's
        with replay:
            assert wait_until(lambda: replay.state()["cycle"] >= 200)
        recording = recording_of(replay)
        stream.close()
        # The recorded states, one a request, in order (the last one held once
        # they are used up); the force law gives the same forces.
        rows = min(len(recording["time"]), len(original["time"]))
        assert rows >= 200
        assert np.array_equal(recording["position"][:rows], original["position"][:rows])
        assert np.array_equal(recording["velocity"][:rows], original["velocity"][:rows])
        assert np.array_equal(recording["force"][:rows], original["force"][:rows])
        assert (recording["position"][rows:] == original["position"][-1]).all()
        forces.append(recording["force"][:rows])
    assert np.array_equal(forces[0][:len(forces[1])], forces[1][:len(forces[0])])


def _chunk(records, uncompressed_size, compression=b"zstd"):
    """A chunk record of the format's layout around `records` (stored as given)."""
    body = (struct.pack("<QQQI", 0, 0, uncompressed_size, 0) + struct.pack("<I", len(compression)) + compression
            + struct.pack("<Q", len(records)) + records)
    return b"\x06" + struct.pack("<Q", len(body)) + body


_MAGIC = b"\x89MCAP0\r\n"


@pytest.mark.parametrize("content, message", [
    (b"not a recording", "is not an MCAP file"),
    # A chunk that says it holds a terabyte is not allocated.
    (_MAGIC + _chunk(b"\0" * 16, 1 << 40), "larger than a recorder writes"),
    # Chunks inside chunks (none in a real file) are not followed down.
    (_MAGIC + _chunk(_chunk(_chunk(b"", 0, b""), 0, b""), 0, b""), "holds no recorded cycle"),
])
def test_the_simulator_refuses_a_file_that_is_no_recording(tmp_path, content, message):
    path = tmp_path / "not.mcap"
    path.write_bytes(content)
    executable = os.path.join(os.path.dirname(sys.executable), "trevu-simulator")
    result = subprocess.run([executable, "--replay", str(path)], capture_output=True, text=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    assert result.returncode == 1
    assert message in result.stderr


def test_record_shortcut_records_each_run_whole(tmp_path, arm, player):
    path = tmp_path / "run.mcap"
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT, record_seconds=120.0, record=path)
    assert loop.recorder_stats() is None
    for _ in range(2):  # the second run replaces the first one's file
        with loop:
            assert wait_until(lambda: loop.state()["cycle"] >= 100)
        stats = loop.recorder_stats()
        assert not stats["running"] and stats["dropped"] == 0 and stats["error"] is None
        recording = recording_of(loop)
        read = api.read_recording(path)
        assert stats["cycles"] == len(read["time"]) == len(recording["time"])
        for column in ("time", "position", "velocity", "force"):
            assert np.array_equal(read[column], recording[column]), column


def test_record_shortcut_to_a_file_that_cannot_be_made_does_not_start(tmp_path, arm, player):
    loop = api.ServoLoop(arm, rate_hz=500.0, reply_timeout=PATIENT, record=tmp_path / "missing" / "x.mcap")
    with pytest.raises(OSError, match="cannot create"):
        loop.start()
    assert not loop.running
