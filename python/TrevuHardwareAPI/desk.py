# trevu desk: the devices in the browser, served on this computer by viser
# (which ships its own client; nothing is fetched from the internet).
#
# An arm is driven by the native ServoLoop; the page's thread only reads its
# snapshots (state(), stats(), recording()) a few times a second and hands
# parameters over through the loop's own calls, so the page never slows the
# loop. Every request reaches viser through desk_guard.RequestGuard first, and
# viser's share feature (a public tunnel) is refused: the desk connects
# nowhere and starts no process.
import io
import json
import math
import os
import signal
import sys
import tempfile
import threading
import time

import numpy as np
import viser
import viser._messages as viser_messages
import websockets.asyncio.server

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects, shapes

from . import desk_guard, selftest

# The page's refresh: each one makes the browser redraw its plots and 3D view,
# which on a small machine competes with the loop's reply path for the CPUs
# (bench/desk_bench.py); five a second still reads as live.
REFRESH_HZ = 5.0
HISTORY_SECONDS = 10.0
PLOT_POINTS = 400
# A box around the arm's reach from its base, for orientation in the view (m).
WORKSPACE_CENTER = (0.0, 0.0, 0.0)
WORKSPACE_SIZE = (0.3, 0.3, 0.3)
AXES = "xyz"
COLORS = ("#d33", "#3a3", "#36d")


NO_ANSWER = "no answer"
# The recording's columns, with their units.
CSV_HEADER = ",".join(["time_s"] + ["%s_%s_%s" % (name, axis, unit) for name, unit in (
    ("position", "m"), ("velocity", "m_per_s"), ("force", "N")) for axis in AXES])


class CallFailures:
    """`with CallFailures(port) as failures:` counts the library's "[err]"
    lines about `port` while the block runs (a call's lines reach the handler
    before it returns), still writing them to stderr. A call that timed out
    returns its failure value (zeros, False) on a stream that has not failed:
    its line is the only sign. The desk's process sets no log handler of its
    own, so the default goes back once no block is open."""

    _lock = threading.Lock()
    _open = []

    def __init__(self, port):
        self.port = port
        self.count = 0

    @classmethod
    def _deliver(cls, record):
        with cls._lock:
            watching = list(cls._open)
        for watch in watching:
            if record.port == watch.port:
                watch.count += 1

    def __enter__(self):
        with CallFailures._lock:
            if not CallFailures._open:
                api.set_log_handler(CallFailures._deliver, keep_stderr=True)
            CallFailures._open.append(self)
        return self

    def __exit__(self, *exc):
        with CallFailures._lock:
            CallFailures._open.remove(self)
            if not CallFailures._open:
                api.set_log_handler(None)
        return False


def _vector(values, digits=3):
    return "(" + ", ".join("%.*f" % (digits, value) for value in values) + ")"


# Seconds since the loop started, not dates.
SCALES = {"x": {"time": False}}


def _series(names, unit):
    return ({"label": "t (s)"},) + tuple(
        {"label": "%s %s" % (name, unit), "stroke": color, "width": 1.5}
        for name, color in zip(names, COLORS))


# The playground's shapes: (vertices, faces, where the shape's centre lies
# from the arm), each with its top 1 cm below the arm (the torus: its tube's).
SHAPES = {
    "sphere": lambda: shapes.icosphere(0.04, 4) + ((0.0, 0.0, 0.05),),
    "torus": lambda: shapes.torus(0.05, 0.015) + ((0.05, 0.0, 0.025),),
    "box": lambda: shapes.box(0.06) + ((0.0, 0.0, 0.04),),
}


def _wireframe(center, size):
    corners = np.array([[center[i] + size[i] / 2 * sign[i] for i in range(3)] for sign in
                        [(x, y, z) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]])
    edges = [(a, b) for a in range(8) for b in range(a + 1, 8) if bin(a ^ b).count("1") == 1]
    return np.array([[corners[a], corners[b]] for a, b in edges], dtype=np.float32)


class MeshViews:
    """The 3D view of a loop's effects.Mesh effects: each mesh placed as the
    loop places it (position, rotation, scale), and the proxy as a small ball
    where the loop's state has it. A mesh's vertices and faces go to the page
    once, and again only when set_geometry gave it new ones."""

    COLOR = (120, 160, 200)
    PROXY_COLOR = (40, 170, 90)

    def __init__(self, scene, root):
        self.scene, self.root = scene, root
        self.shown = {}  # id(effect): (effect, vertices, faces, handle)
        self.made = 0
        self.proxy = scene.add_icosphere(root + "/proxy", radius=0.005, color=self.PROXY_COLOR, visible=False)

    def show(self, added, state):
        shown = {}
        for effect in added:
            if not isinstance(effect, effects.Mesh):
                continue
            vertices, faces = effect.vertices, effect.faces
            old = self.shown.pop(id(effect), None)
            if old is not None and old[0] is effect and old[1] is vertices and old[2] is faces:
                handle = old[3]
            else:
                if old is not None:
                    old[3].remove()
                self.made += 1
                handle = self.scene.add_mesh_simple(
                    "%s/mesh%d" % (self.root, self.made), vertices.astype(np.float32),
                    faces.astype(np.uint32), color=self.COLOR, opacity=0.6, flat_shading=True)
            rotation = np.asarray(effect.rotation, dtype=np.float64)
            handle.position = tuple(effect.position)
            handle.wxyz = tuple(rotation / np.linalg.norm(rotation))
            handle.scale = effect.scale
            shown[id(effect)] = (effect, vertices, faces, handle)
        for old in self.shown.values():  # removed from the loop
            old[3].remove()
        self.shown = shown
        proxy = state.get("proxy") if state else None
        if proxy is not None:
            self.proxy.position = tuple(proxy)
        if self.proxy.visible != (proxy is not None):
            self.proxy.visible = proxy is not None


class ArmPanel:
    """One arm: its identity, the loop's live values, plots, diagnostics, the
    force test, the effects playground and the recording."""

    def __init__(self, server, port, args, name):
        self.server, self.port, self.limit, self.args = server, port, args.max_force, args
        self.lock = threading.RLock()  # the page's own state, never taken by the loop
        self.test_until = 0.0
        self.test_force = None  # the force test's own force while it runs
        self.test_sent = None
        self.stopped_by_page = False
        self.start_error = None
        self.diagnostics_failed = False
        self.history = []  # (time, rate, p99) of the refreshes
        self.effects = {}
        self.shape_kind = None
        # Record to file: a Recorder on the loop while it records, then the
        # finished file, which the page offers for download.
        self.recorder = None
        self.recorded = None  # (path, stats) of the last finished file
        self.record_path = None  # the file being recorded
        self.record_dir = getattr(args, "record_dir", None)
        self.open_arm()
        gui, scene = server.gui, server.scene
        root = "/%s" % name

        with gui.add_folder("Arm %s" % port):
            self.identity_text = gui.add_markdown(self.identity_markdown())
            self.start_button = gui.add_button("Start loop", color="green")
            self.stop_button = gui.add_button("Stop loop (zero force)", color="red")
            self.status = gui.add_markdown("loop: **stopped**")
            self.live = gui.add_markdown("")
        with gui.add_folder("Plots"):
            empty = tuple(np.zeros(2) for _ in range(4))
            self.position_plot = gui.add_uplot(empty, _series(AXES, "m"), title="position (m)",
                                               aspect=2.0, scales=SCALES)
            self.velocity_plot = gui.add_uplot(empty, _series(AXES, "m/s"), title="velocity (m/s)",
                                               aspect=2.0, scales=SCALES)
            self.force_plot = gui.add_uplot(empty, _series(AXES, "N"), title="force (N)", aspect=2.0,
                                            scales=SCALES)
            self.timing_plot = gui.add_uplot(tuple(np.zeros(2) for _ in range(3)), (
                {"label": "t (s)"}, {"label": "rate (Hz)", "stroke": COLORS[0], "scale": "Hz"},
                {"label": "p99 (us)", "stroke": COLORS[2], "scale": "us"}),
                title="loop rate and p99 latency", aspect=2.0,
                scales={"x": {"time": False}, "Hz": {"auto": True}, "us": {"auto": True}},
                axes=({}, {"scale": "Hz"}, {"scale": "us", "side": 1}))
        with gui.add_folder("Diagnostics"):
            self.diagnostics = gui.add_markdown("")
            self.diagnostics_button = gui.add_button("Read diagnostics (loop stopped)")
        with gui.add_folder("Force test"):
            self.test_axis = gui.add_dropdown("axis", AXES, initial_value="x")
            self.test_force = gui.add_slider("force (N)", -self.limit, self.limit, 0.05,
                                             min(0.5, self.limit))
            self.test_seconds = gui.add_slider("seconds", 0.5, 5.0, 0.5, 2.0)
            self.test_button = gui.add_button("Apply force")
            self.test_text = gui.add_markdown("force test: idle")
        with gui.add_folder("Effects"):
            self.max_force = gui.add_slider("max force (N)", 0.0, self.limit, 0.05, self.limit,
                                            hint="at most %.2f N (--max-force)" % self.limit)
            self.wall_on = gui.add_checkbox("wall (floor at height)", False)
            self.wall_height = gui.add_slider("wall height (m)", -0.15, 0.15, 0.005, -0.05)
            self.wall_stiffness = gui.add_slider("wall stiffness (N/m)", 0.0, 2000.0, 10.0, 500.0)
            self.spring_on = gui.add_checkbox("spring (to where it is)", False)
            self.spring_stiffness = gui.add_slider("spring stiffness (N/m)", 0.0, 500.0, 5.0, 100.0)
            self.damper_on = gui.add_checkbox("damper", False)
            self.damping = gui.add_slider("damping (N·s/m)", 0.0, 20.0, 0.5, 2.0)
            self.shape = gui.add_dropdown("shape (under where it is)", ("none",) + tuple(SHAPES),
                                          initial_value="none")
            self.shape_stiffness = gui.add_slider("shape stiffness (N/m)", 0.0, 2000.0, 10.0, 500.0)
        with gui.add_folder("Recording"):
            gui.add_markdown("the last %.0f s of the loop" % args.record_seconds)
            self.csv_button = gui.add_button("Download CSV")
            self.npz_button = gui.add_button("Download NumPy .npz")
            gui.add_markdown("or the whole session, to an MCAP file (robotics viewers open it)")
            self.record_button = gui.add_button("Record to file", color="green")
            self.record_stop_button = gui.add_button("Stop recording")
            self.record_text = gui.add_markdown("recording: **off**")
            self.mcap_button = gui.add_button("Download recording (.mcap)")

        scene.add_grid(root + "/grid", width=0.4, height=0.4, cell_size=0.05, section_size=0.1,
                       position=(0.0, 0.0, WORKSPACE_CENTER[2] - WORKSPACE_SIZE[2] / 2))
        scene.add_line_segments(root + "/workspace", _wireframe(WORKSPACE_CENTER, WORKSPACE_SIZE),
                                (150, 150, 150), thickness=0.001)
        scene.add_frame(root + "/base", axes_length=0.05, axes_radius=0.002)
        self.effector = scene.add_icosphere(root + "/effector", radius=0.008, color=(230, 120, 20))
        self.force_line = scene.add_line_segments(root + "/force", np.zeros((1, 2, 3), np.float32),
                                                  (200, 30, 30), thickness=0.003)
        self.wall_box = scene.add_box(root + "/wall", (90, 140, 220), (0.3, 0.3, 0.002), opacity=0.35,
                                      visible=False)
        self.meshes = MeshViews(scene, root)

        self.start_button.on_click(lambda _: self.start())
        self.stop_button.on_click(lambda _: self.stop())
        self.diagnostics_button.on_click(lambda _: self.read_diagnostics())
        self.test_button.on_click(lambda _: self.force_test())
        self.csv_button.on_click(lambda event: self.download(event.client, "csv"))
        self.npz_button.on_click(lambda event: self.download(event.client, "npz"))
        self.record_button.on_click(lambda _: self.start_recording())
        self.record_stop_button.on_click(lambda _: self.stop_recording())
        self.mcap_button.on_click(lambda event: self.download_file(event.client))
        self.max_force.on_update(lambda _: self.apply_max_force())
        for control in (self.wall_on, self.wall_height, self.wall_stiffness, self.spring_on,
                        self.spring_stiffness, self.damper_on, self.damping, self.shape,
                        self.shape_stiffness):
            control.on_update(lambda _: self.apply_effects())
        self.read_diagnostics()

    # --- The device: opened here, and again when a loop that failed restarts.
    def open_arm(self):
        """A fresh stream, arm and loop on the port: a failed stream stays
        failed, so restarting after a failure starts from the port."""
        self.arm = api.Morvex3(api.SerialStream(self.port))
        with CallFailures(self.port) as failures:
            identity = self.arm.device_wakeup_dict()
        # A call that failed returns zeros, which are no identity.
        self.identity = None if self.arm.failed or failures.count else identity
        self.loop = api.ServoLoop(self.arm, rate_hz=self.args.rate, max_force=self.limit,
                                  record_seconds=self.args.record_seconds,
                                  reply_timeout=getattr(self.args, "reply_timeout", 0.1))
        self.effects = {}

    def identity_markdown(self):
        if self.identity is None:
            return "identity: **no answer** (Start loop tries the port again)"
        return "model %d · id 0x%04x · hardware %d · firmware %d  \nidentifier `%s`" % (
            self.identity["device_model_number"], self.identity["device_id"],
            self.identity["hardware_version"], self.identity["firmware_version"],
            self.identity["device_id_ext"])

    def reopen(self):
        # The recorder holds the old loop (and its claim on the arm): its file
        # ends here.
        self.stop_recording()
        self.loop.stop()
        self.arm.close()
        self.loop = None  # its claim on the arm goes with it
        self.open_arm()
        self.diagnostics_failed = False
        self.identity_text.content = self.identity_markdown()
        self.apply_max_force()
        self.apply_effects()

    # --- Controls: all of them reach the loop through its own calls.
    def start(self):
        with self.lock:
            if self.loop.running:
                return
            if self.needs_reopen():
                self.reopen()
            self.stopped_by_page = False
            self.test_until = 0.0
            self.loop.set_force([0.0, 0.0, 0.0])
            try:
                self.loop.start()
            except RuntimeError as error:  # another program holds the arm
                self.start_error = str(error)
                return
            self.start_error = None
            self.history.clear()

    def needs_reopen(self):
        """True when Start must open the port again (a new arm and loop)."""
        return bool(self.loop.error or self.arm.failed or self.identity is None or self.diagnostics_failed)

    def stop(self):
        with self.lock:
            if self.test_until:
                self.end_force_test()
            self.loop.set_force([0.0, 0.0, 0.0])
            self.stopped_by_page = self.loop.running
            self.loop.stop()
            # A file holds one run of the loop (a restarted loop counts its
            # time from zero again).
            self.stop_recording()

    def apply_max_force(self):
        # The page's value is a request: the command line's limit bounds it.
        value = float(self.max_force.value)
        allowed = min(max(value, 0.0), self.limit) if math.isfinite(value) else 0.0
        if allowed != value:
            self.max_force.value = allowed
        self.loop.max_force = max(allowed, 1e-6)

    def force_test(self):
        axis = AXES.index(self.test_axis.value) if self.test_axis.value in AXES else 0
        force = [0.0, 0.0, 0.0]
        magnitude = float(self.test_force.value)
        force[axis] = max(-self.limit, min(self.limit, magnitude)) if math.isfinite(magnitude) else 0.0
        seconds = max(0.1, min(5.0, float(self.test_seconds.value)))
        with self.lock:
            if not self.loop.running:
                self.test_text.content = "force test: start the loop first"
                return
            self.loop.set_force(force)
            self.test_force = force
            self.test_sent = None  # what the loop sent, once a refresh has seen it
            self.test_until = time.monotonic() + seconds
            self.test_text.content = "force test: applying %s N" % _vector(force)

    def end_force_test(self):
        """The test's own force is off (the caller set zero): the page says
        what it applied and, apart, the last total the loop sent with it."""
        self.test_until = 0.0
        self.test_text.content = "force test: applied %s N, then zero%s" % (
            _vector(self.test_force), " · the loop sent %s N in all (effects included)" % (
                _vector(self.test_sent)) if self.test_sent else "")
        self.test_force = None

    def apply_effects(self):
        with self.lock:
            wanted = {}
            if self.wall_on.value:
                wanted["wall"] = (float(self.wall_height.value), float(self.wall_stiffness.value))
            if self.spring_on.value:
                wanted["spring"] = float(self.spring_stiffness.value)
            if self.damper_on.value:
                wanted["damper"] = float(self.damping.value)
            if self.shape.value in SHAPES:
                wanted["shape"] = (self.shape.value, float(self.shape_stiffness.value))
            for name in list(self.effects):
                if name not in wanted:
                    self.loop.remove(self.effects.pop(name))
            if "wall" in wanted:
                height, stiffness = wanted["wall"]
                wall = self.effects.get("wall")
                if wall is None:
                    wall = self.effects["wall"] = self.loop.add(
                        effects.Plane([0.0, 0.0, height], [0.0, 0.0, 1.0], stiffness))
                wall.point, wall.stiffness = [0.0, 0.0, height], stiffness
            if "spring" in wanted:
                spring = self.effects.get("spring")
                if spring is None:
                    point = list(self.loop.state()["position"])
                    spring = self.effects["spring"] = self.loop.add(
                        effects.Spring(point, wanted["spring"]))
                spring.stiffness = wanted["spring"]
            if "damper" in wanted:
                damper = self.effects.get("damper")
                if damper is None:
                    damper = self.effects["damper"] = self.loop.add(effects.Damper(wanted["damper"]))
                damper.damping = wanted["damper"]
            if "shape" in wanted:
                kind, stiffness = wanted["shape"]
                shape = self.effects.get("shape")
                if shape is not None and self.shape_kind != kind:
                    self.loop.remove(self.effects.pop("shape"))
                    shape = None
                if shape is None:
                    vertices, faces, below = SHAPES[kind]()
                    position = [p - b for p, b in zip(self.loop.state()["position"], below)]
                    shape = self.effects["shape"] = self.loop.add(
                        effects.Mesh(vertices, faces, stiffness, position=position))
                    self.shape_kind = kind
                shape.stiffness = stiffness
            self.wall_box.visible = "wall" in wanted
            if "wall" in wanted:
                self.wall_box.position = (0.0, 0.0, wanted["wall"][0])

    def read_diagnostics(self):
        with self.lock:
            if self.loop.running:
                self.diagnostics.content = "stop the loop to read the diagnostics (the loop owns the arm)"
                return
            # A call that fails returns zeros or False, which are no reading.
            # After one that did, the others are not asked: each would wait
            # out its own timeout.
            shown = []
            failed = self.arm.failed
            for call, show in ((self.arm.get_power_status, lambda on: "on" if on else "off"),
                               (self.arm.get_temperature, lambda celsius: "%.1f °C" % celsius),
                               (self.arm.get_motor_currents, lambda amperes: "%s A" % _vector(amperes)),
                               (self.arm.get_device_orientation, lambda wxyz: _vector(wxyz, 4))):
                if not failed:
                    with CallFailures(self.port) as failures:
                        value = call()
                    failed = self.arm.failed or failures.count > 0
                shown.append(NO_ANSWER if failed else show(value))
            self.diagnostics.content = (
                "power **%s** · temperature **%s**  \nmotor currents %s  \nbase orientation %s%s" % (
                    tuple(shown) + ("  \nthe arm did not answer: Start loop opens its port again"
                                    if failed else "",)))
            self.diagnostics_failed = failed

    def recording(self):
        record = self.loop.recording()
        return {key: np.asarray(record[key]) for key in ("time", "position", "velocity", "force")}

    def download(self, client, kind):
        record = self.recording()
        if kind == "npz":
            buffer = io.BytesIO()
            np.savez(buffer, **record)
            client.send_file_download("trevu-recording.npz", buffer.getvalue(), save_immediately=True)
            return
        columns = np.column_stack([record["time"], record["position"], record["velocity"],
                                   record["force"]])
        buffer = io.StringIO()
        buffer.write(CSV_HEADER + "\n")
        np.savetxt(buffer, columns, delimiter=",", fmt="%.6g")
        client.send_file_download("trevu-recording.csv", buffer.getvalue().encode(),
                                  save_immediately=True)

    # --- Record to file: the Recorder's own thread writes; the page only
    # starts, stops and reads its stats.
    def start_recording(self):
        with self.lock:
            if self.recorder is not None:
                return
            if not self.loop.running and self.needs_reopen():
                # Start makes a new loop: a recorder on this one would record nothing.
                self.record_text.content = "recording: **not started** — start the loop first (it opens " \
                                           "the port again)"
                return
            if self.record_dir is None:
                # Private (0700), so no other user can swap the file under it.
                self.record_dir = tempfile.mkdtemp(prefix="trevu-desk-")
            # A new name for each file (the recorder replaces a file of its name).
            stem = os.path.join(self.record_dir, "trevu-%s-%s" % (
                time.strftime("%Y%m%d-%H%M%S"), os.path.basename(self.port)))
            path, number = stem + ".mcap", 1
            while os.path.lexists(path):
                number += 1
                path = "%s-%d.mcap" % (stem, number)
            try:
                recorder = self.make_recorder(path)
                recorder.start()
            except (OSError, ValueError) as error:
                self.record_text.content = "recording: **not started** — %s" % error
                return
            self.recorder, self.record_path = recorder, path
            self.record_text.content = "recording: **running** `%s`" % path

    def make_recorder(self, path):
        metadata = {"recorded_by": "trevu desk"}
        try:
            return api.Recorder(path, self.loop, compression="zstd", metadata=metadata)
        except ValueError as error:
            if "not built into" not in str(error):
                raise
        return api.Recorder(path, self.loop, metadata=metadata)

    def stop_recording(self):
        with self.lock:
            recorder, self.recorder = self.recorder, None
            if recorder is None:
                return
            try:
                recorder.stop()
            except OSError as error:
                self.record_text.content = "recording: **failed** — %s" % error
                self.recorded = None
                return
            self.recorded = (self.record_path, recorder.stats())
            self.record_text.content = self.recorded_markdown()
            print("trevu desk: recorded %s" % self.record_path, flush=True)

    def recorded_markdown(self):
        path, stats = self.recorded
        return "recording: **saved** `%s` · %d cycles · %.1f MB · %d dropped" % (
            path, stats["cycles"], stats["bytes"] / 1e6, stats["dropped"])

    def download_file(self, client):
        with self.lock:
            if self.recorder is not None:
                self.record_text.content = "recording: **running** — stop it to download the file"
                return
            if self.recorded is None:
                self.record_text.content = "recording: **off** — nothing recorded yet (Record to file)"
                return
            path = self.recorded[0]
        try:
            with open(path, "rb") as file:
                content = file.read()
        except OSError as error:
            self.record_text.content = "recording: **cannot read** `%s` — %s" % (path, error.strerror)
            return
        client.send_file_download(os.path.basename(path), content, save_immediately=True)

    def show_recording(self):
        recorder = self.recorder
        if recorder is None:
            return
        stats = recorder.stats()
        text = "recording: **running** `%s` · %d cycles · %.1f MB · %d dropped" % (
            self.record_path, stats["cycles"], stats["bytes"] / 1e6, stats["dropped"])
        if stats["error"]:
            text = "recording: **failed** — %s" % stats["error"]
        if self.record_text.content != text:
            self.record_text.content = text

    # --- The view: snapshots only.
    def refresh(self):
        with self.lock:
            loop = self.loop
            running = loop.running
            if self.test_until and (time.monotonic() >= self.test_until or not running):
                if running:
                    loop.set_force([0.0, 0.0, 0.0])
                self.end_force_test()
            testing = bool(self.test_until)
            stopped_by_page = self.stopped_by_page
            self.show_recording()
        error = loop.error
        if running:
            self.status.content = "loop: **running**"
        elif self.start_error:
            self.status.content = "loop: **not started** — %s" % self.start_error
        elif error:
            self.status.content = "loop: **failed** — %s  \n(Start loop opens the port again)" % error
        else:
            self.status.content = "loop: **stopped**"
        if not running:
            self.show_stopped(error, stopped_by_page)
            self.meshes.show(loop.effects, None)
            return
        state, stats = loop.state(), loop.stats()
        self.meshes.show(loop.effects, state)
        position, velocity, force = state["position"], state["velocity"], state["force"]
        if testing and any(force):
            self.test_sent = force
            self.test_text.content = (
                "force test: applying %s N · the loop sent %s N in all (effects included)" % (
                    _vector(self.test_force), _vector(force)))
        self.live.content = (
            "cycle %d · %.0f Hz · p50 %.0f us · p99 %.0f us · overruns %d  \n"
            "position %s m  \nvelocity %s m/s  \nforce %s N" % (
                state["cycle"], stats["rate_hz"], stats["latency_p50_us"], stats["latency_p99_us"],
                stats["overruns"], _vector(position, 4), _vector(velocity), _vector(force)))
        self.effector.position = tuple(position)
        self.force_line.points = np.array([[position, [p + 0.02 * f for p, f in zip(position, force)]]],
                                          dtype=np.float32)
        now = state["time"]
        self.history.append((now, stats["rate_hz"], stats["latency_p99_us"]))
        self.history = [entry for entry in self.history if entry[0] > now - HISTORY_SECONDS]
        record = self.loop.recording(HISTORY_SECONDS)
        times = np.asarray(record["time"])
        if len(times) >= 2:
            step = max(1, len(times) // PLOT_POINTS)
            t = times[::step]
            for plot, key in ((self.position_plot, "position"), (self.velocity_plot, "velocity"),
                              (self.force_plot, "force")):
                values = np.asarray(record[key])[::step]
                plot.data = (t,) + tuple(values[:, axis].astype(np.float64) for axis in range(3))
        if len(self.history) >= 2:
            history = np.array(self.history)
            self.timing_plot.data = (history[:, 0], history[:, 1], history[:, 2])

    def show_stopped(self, error, stopped_by_page):
        """The live values of a loop that no longer runs: the zero its stop
        sent, not the last force it computed."""
        if error:
            force = "force: unknown — the loop failed; the zero it sends on the way out may not " \
                    "have reached the arm"
        elif stopped_by_page or self.loop.stats()["cycles"]:
            force = "force %s N (sent at stop)" % _vector([0.0, 0.0, 0.0])
        else:
            force = "force: none sent yet"
        text = "loop not running  \n" + force
        if self.live.content != text:
            self.live.content = text
            self.force_line.points = np.zeros((1, 2, 3), np.float32)

    def close(self):
        self.stop()
        self.stop_recording()
        self.arm.close()


class HandleSource:
    """The handle's latest state as a dict (time, quaternion, buttons,
    hall_effect_sensor_level, battery_level, error_flag, device_id, age):
    from the module's HandleReader where it has one, otherwise from a thread
    of the documented calls. The one place that knows which."""

    def __init__(self, port, reply_timeout=0.5):
        self.port = port
        if hasattr(api, "HandleReader"):
            self.stream = api.SerialStream(port)
            self.reader = api.HandleReader(self.stream, rate_hz=50.0, mode="auto",
                                           reply_timeout=reply_timeout)
            self.reader.start()
            return
        self.reader = None
        self.mode = selftest.status_mode(port)
        self.handle = selftest.StatusHandle(api.SerialStream(port))
        self.latest = {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._poll, name="handle poll", daemon=True)
        self.thread.start()

    def _poll(self):
        while not self.stopping.wait(0.05):
            self.handle.RequestStatus()
            if self.mode == "report":
                report = self.handle.GetStrovaneStatus()
                state = dict(report, quaternion=None, w=report["quaternion"])
            else:
                self.handle.status = None
                if self.handle.Receive() < 0 or self.handle.status is None:
                    continue
                state = dict(self.handle.status, buttons=None, battery_level=None)
            state["time"] = time.monotonic()
            self.latest = state

    def health(self):
        """("running", None), ("stopped", None) or ("failed", why)."""
        if self.reader is not None:
            if self.reader.running:
                return "running", None
            return ("failed", self.reader.error) if self.reader.error else ("stopped", None)
        return ("running", None) if self.thread.is_alive() else ("stopped", None)

    def state(self):
        if self.reader is not None:
            return self.reader.state()
        state = dict(self.latest)
        if state:
            state["age"] = time.monotonic() - state["time"]
        return state

    def close(self):
        if self.reader is not None:
            self.reader.stop()
            self.stream.close()  # the port, for a reader started after this one
            return
        self.stopping.set()
        self.thread.join(timeout=6.0)
        self.handle.close()


class HandlePanel:
    # A reading older than this, from a reader that runs, is shown as late.
    LATE_SECONDS = 1.0

    def __init__(self, server, port, name, offset, identity=None, reply_timeout=0.5):
        self.port, self.reply_timeout = port, reply_timeout
        self.lock = threading.Lock()
        self.source = HandleSource(port, reply_timeout)
        root = "/%s" % name
        with server.gui.add_folder("Handle %s" % port):
            if identity:
                server.gui.add_markdown("model %s · hardware %s · firmware %s" % (
                    identity.get("device_model_number"), identity.get("hardware_version"),
                    identity.get("firmware_version")))
            self.status = server.gui.add_markdown("reader: **starting**")
            self.text = server.gui.add_markdown("waiting for the handle")
            self.restart_button = server.gui.add_button("Restart reader")
        self.frame = server.scene.add_frame(root, axes_length=0.06, axes_radius=0.003, position=offset)
        server.scene.add_box(root + "/body", (60, 60, 60), (0.03, 0.03, 0.12), opacity=0.8)
        self.restart_button.on_click(lambda _: self.restart())

    def restart(self):
        """A fresh reader on a fresh stream: a failed stream stays failed."""
        with self.lock:
            self.source.close()
            self.source = HandleSource(self.port, self.reply_timeout)

    def refresh(self):
        with self.lock:
            source = self.source
        health, error = source.health()
        state = source.state()
        age = state.get("age") if state else None
        status = "reader: **%s**" % health
        if error:
            status += " — %s" % error
        if age is not None:
            status += " · latest reading %.2f s old" % age
        if health != "running":
            status += "  \n(Restart reader opens the port again)"
        elif age is not None and age > self.LATE_SECONDS:
            status += " (late)"
        if self.status.content != status:
            self.status.content = status
        if not state:
            return
        quaternion = state.get("quaternion")
        if quaternion and len(quaternion) == 4 and all(math.isfinite(q) for q in quaternion):
            norm = math.sqrt(sum(q * q for q in quaternion)) or 1.0
            self.frame.wxyz = tuple(q / norm for q in quaternion)
        buttons = state.get("buttons")
        battery = state.get("battery_level")
        self.text.content = (
            "%sid 0x%04x · orientation %s  \nbuttons %s · battery %s · sensor level %s · error flag %s"
            % ("" if health == "running" else "last reading: ",
               state.get("device_id") or 0, _vector(quaternion, 3) if quaternion else
               "w %.3f" % state.get("w", float("nan")),
               "0x%02x" % buttons if buttons is not None else "—",
               "%.2f V" % battery if battery is not None else "—",
               state.get("hall_effect_sensor_level"), state.get("error_flag")))

    def close(self):
        with self.lock:
            self.source.close()


class ShareRefusal:
    """viser's page can ask its server for a public address: a tunnel through
    an outside service, run by child processes. The desk makes none: the
    request is answered by this handler alone, and the server's own calls for
    it do nothing."""

    def __init__(self, server):
        self.refused = 0
        self.event = threading.Event()  # set at each refusal (for tests)
        try:
            socket_server = server._websock_server
            for message in (viser_messages.ShareUrlRequest, viser_messages.ShareUrlDisconnect):
                socket_server._incoming_handlers.pop(message, None)
            socket_server.register_handler(viser_messages.ShareUrlRequest, self.refuse)
        except AttributeError as error:
            raise RuntimeError("the share feature of viser %s could not be turned off (%s)" % (
                viser.__version__, error)) from None
        # Whatever else may reach them.
        server.request_share_url = lambda *args, **kwargs: None
        server.disconnect_share_url = lambda *args, **kwargs: None

    def refuse(self, client_id, message):
        self.refused += 1
        print("trevu desk: refused a page's request for a public address", file=sys.stderr, flush=True)
        self.event.set()


def start_server(host, port, guard):
    """viser's server with the guard in front of its request handling (viser
    starts websockets' server while it is constructed, so websockets' serve
    is wrapped for exactly that time) and its share feature refused
    (server.share_refusal)."""
    original = websockets.asyncio.server.serve
    installed = []

    def guarded_serve(*args, process_request=None, **kwargs):
        installed.append(True)
        return original(*args, process_request=guard.wrap(process_request), **kwargs)

    websockets.asyncio.server.serve = guarded_serve
    try:
        server = viser.ViserServer(host=host, port=port, verbose=False)
    finally:
        websockets.asyncio.server.serve = original
    if not installed:
        server.stop()
        raise RuntimeError("the request guard could not be put in front of viser %s" % viser.__version__)
    try:
        server.share_refusal = ShareRefusal(server)
    except RuntimeError:
        server.stop()
        raise
    return server


def devices_of(args):
    """[(port, kind, identity)] from --port, or from find_devices(); the
    identity of a handle as its info message gives it (an arm's panel reads
    its own)."""
    if args.port:
        found = []
        for port in args.port:
            result = selftest.probe(port)
            failure = selftest.probe_failure(port, result)
            if failure is not None:
                print("%s: %s (%s)" % (port, failure.cause, failure.fix), file=sys.stderr)
                continue
            identity = None
            if result.kind == "handle":  # 0xD0, tool data, -, id low byte, model, hardware, firmware
                data = result.data
                identity = {"device_model_number": data[4], "hardware_version": data[5],
                            "firmware_version": data[6]}
            found.append((port, result.kind, identity))
        return found
    return [(device.port, device.kind, device.info) for device in api.find_devices()]


def open_browser(url):
    """The page in the user's browser, as notebook servers do, where there is
    a graphical session (a text browser would take over the terminal)."""
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return
    import webbrowser

    def run():
        try:
            webbrowser.open(url)
        except Exception:  # no browser: the printed address is enough
            pass

    threading.Thread(target=run, name="open browser", daemon=True).start()


def main(args):
    # Every client needs the token, on loopback too: any local user can reach
    # 127.0.0.1.
    token = getattr(args, "token", None) or desk_guard.new_token()
    if args.max_force <= 0 or not math.isfinite(args.max_force):
        print("--max-force must be a positive number of newtons", file=sys.stderr)
        return 2
    devices = devices_of(args)
    holder = {}
    guard = desk_guard.RequestGuard(args.host, lambda: holder["server"].get_port(), token)
    server = start_server(args.host, args.http_port, guard)
    holder["server"] = server
    server.gui.configure_theme(control_layout="fixed", control_width="large", show_logo=False,
                               show_share_button=False)
    server.initial_camera.position = (0.45, -0.45, 0.35)
    server.initial_camera.look_at = (0.0, 0.0, 0.0)
    server.initial_camera.up = (0.0, 0.0, 1.0)
    server.initial_camera.near = 0.01
    server.gui.add_markdown("**Trevu desk** · %s" % (
        ", ".join("%s on %s" % (kind, port) for port, kind, _ in devices) or
        "no device answered (trevu selftest PORT tells why)"))
    panels = []
    try:
        for index, (port, kind, identity) in enumerate(devices):
            name = "device%d" % index
            if kind == "arm":
                panels.append(ArmPanel(server, port, args, name))
            else:
                # A patient loop (--reply-timeout) makes a patient reader too.
                panels.append(HandlePanel(server, port, name, offset=(0.25 + 0.1 * index, 0.0, 0.0),
                                          identity=identity,
                                          reply_timeout=max(0.5, getattr(args, "reply_timeout", 0.1))))
        shown = "localhost" if args.host in ("0.0.0.0", "::") else args.host
        url = "http://%s:%d/" % ("[%s]" % shown if ":" in shown else shown, server.get_port())
        url += "?token=" + token
        print("trevu desk on %s (Ctrl-C to stop)" % url, flush=True)
        print("token: %s (the page needs it: open the address above)" % token, flush=True)
        if args.ready_file:
            with open(args.ready_file + ".tmp", "w") as ready:
                json.dump({"url": url, "port": server.get_port(), "token": token}, ready)
            os.replace(args.ready_file + ".tmp", args.ready_file)
        if not getattr(args, "no_browser", False):
            open_browser(url)

        def terminate(signum, frame):
            raise KeyboardInterrupt

        signal.signal(signal.SIGTERM, terminate)
        try:
            while True:
                started = time.monotonic()
                for panel in panels:
                    panel.refresh()
                time.sleep(max(0.0, 1.0 / REFRESH_HZ - (time.monotonic() - started)))
        except KeyboardInterrupt:
            pass
    finally:
        for panel in panels:
            panel.close()  # an arm's loop stops with zero force
        server.stop()
    return 0
