"""trevu desk in a real headless browser (Debian's chromium and chromedriver,
driven by Selenium), on a simulated arm and handle, and its request guard.

The browser test starts the loop, sees the live values change, runs the force
test and compares the force the page shows with the bytes the simulator's
trace recorded, stops the loop and finds zero force sent last. Every wait is
for a condition, with generous bounds. A screenshot is left in
build/desk.png.
"""
import http.client
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 60.0

pytest.importorskip("viser", reason="the desk extra is not installed (requirements-dev.txt has it)")
websockets_sync = pytest.importorskip("websockets.sync.client")


def wait_for(condition, timeout=WAIT, what="the condition", seen=None):
    """condition()'s first true value; `seen()` says what there was instead."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s%s" % (what, ":\n" + seen() if seen else ""))
        time.sleep(0.05)


class Desk:
    def __init__(self, tmp_path, *args):
        self.ready = tmp_path / "desk-ready.json"
        self.log = open(str(tmp_path / "desk.log"), "wb")
        self.log_path = tmp_path / "desk.log"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "TrevuHardwareAPI", "desk", "--http-port", "0", "--no-browser",
             "--ready-file", str(self.ready), *args],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: self.ready.exists() or self.process.poll() is not None, what="the desk to serve")
        assert self.process.poll() is None, self.output()
        info = json.loads(self.ready.read_text())
        self.url, self.port, self.token = info["url"], info["port"], info["token"]

    def output(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self.log.close()
        return status


@pytest.fixture
def desk(tmp_path):
    started = []

    def start(*args):
        started.append(Desk(tmp_path, *args))
        return started[-1]

    yield start
    for running in started:
        assert running.stop() == 0, running.output()


def forces_sent(trace):
    """The forces of the 0x2A requests in a simulator trace, in order."""
    forces = []
    for line in trace.splitlines():
        match = re.search(r"host> 2A((?: [0-9A-F]{2}){12})", line)
        if match:
            forces.append(struct.unpack("<3f", bytes.fromhex(match.group(1).replace(" ", ""))))
    return forces


@pytest.fixture
def browser():
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip("Debian's chromium and chromium-driver are not installed (./dev setup installs them)")
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    # Selenium's own manager would look for (and download) a driver: both are given.
    os.environ["SE_OFFLINE"] = "true"
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1600,1000", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    # The browser is no code of ours: a sanitized pass's preloaded runtime stays out of it.
    browser_env = {key: value for key, value in os.environ.items()
                   if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=browser_env), options=options)
    driver.set_page_load_timeout(WAIT)
    yield driver
    driver.quit()


def page_text(driver):
    from selenium.webdriver.common.by import By

    return driver.find_element(By.TAG_NAME, "body").text


def click(driver, label):
    from selenium.webdriver.common.by import By

    button = wait_for(lambda: [element for element in driver.find_elements(
        By.XPATH, "//button[normalize-space()=%s]" % json.dumps(label)) if element.is_enabled()],
        what="the button %r" % label)[0]
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'}); arguments[0].click();", button)


def test_the_desk_shows_and_drives_a_simulated_arm_and_handle(simulated, desk, browser):
    arm = simulated("--device", "arm", "--trace")
    handle = simulated("--device", "handle", "--control")
    # A patient reply timeout: on a loaded machine the simulator may answer
    # late, which would stop the loop (rightly) and end the test.
    running = desk("--port", arm.path, "--port", handle.path, "--max-force", "1.0",
                   "--reply-timeout", "2.0")
    browser.get(running.url)
    wait_for(lambda: "Start loop" in page_text(browser), what="the page")
    assert "model 4" in page_text(browser) and "5f3a9c21-7e84-4b6d-a10c-d358e29746b0" in page_text(browser)
    assert "model 5 · hardware 1 · firmware 3" in page_text(browser)

    # Live values: the cycle count and the handle's orientation move on.
    click(browser, "Start loop")
    first = int(wait_for(lambda: re.search(r"cycle (\d+)", page_text(browser)), what="live values")[1])
    wait_for(lambda: int(re.search(r"cycle (\d+)", page_text(browser))[1]) > first + 100,
             what="the cycle count to move on")
    handle_orientation = r"id 0x0542 · orientation (\([^)]*\))"
    wait_for(lambda: re.search(handle_orientation, page_text(browser)), what="the handle's orientation")
    # The simulated handle turns when told to, so the page has the new
    # orientation to show at its next refresh, however slow the machine.
    assert handle.command("quaternion 0 0 0.6 0.8") == "ok"
    wait_for(lambda: (re.search(handle_orientation, page_text(browser)) or [None, None])[1] ==
             "(0.000, 0.000, 0.600, 0.800)", what="the handle to turn", seen=lambda: page_text(browser))
    assert "reader: running" in page_text(browser)

    # The force test: the force the page shows is the force on the wire.
    click(browser, "Apply force")

    def shown_force():
        # While it runs, or once it has ended (a slow page may miss the run).
        match = re.search(r"force test: appl(?:ying|ied) \(([^)]*)\) N(?:, then zero)? · "
                          r"the loop sent \(([^)]*)\) N", page_text(browser))
        if not match:
            return None
        applied, sent = ([float(value) for value in group.split(",")] for group in match.groups())
        return (applied, sent) if any(sent) else None

    # The first refresh may still show the cycle before the test's force.
    applied, shown = wait_for(shown_force, what="the force test", seen=lambda: page_text(browser))
    assert applied == pytest.approx([0.5, 0.0, 0.0], abs=1e-3)
    assert shown == pytest.approx([0.5, 0.0, 0.0], abs=1e-3)  # no effect is on
    wait_for(lambda: any(force == pytest.approx(shown, abs=1e-3) for force in forces_sent(arm.trace())),
             what="the shown force in the simulator's trace")
    (ROOT / "build").mkdir(exist_ok=True)
    browser.save_screenshot(str(ROOT / "build" / "desk.png"))

    # Stop: zero force goes out last.
    click(browser, "Stop loop (zero force)")
    wait_for(lambda: "loop: stopped" in page_text(browser), what="the loop to stop")
    assert forces_sent(arm.trace())[-1] == (0.0, 0.0, 0.0)
    # The page shows the zero that went out, not the last force computed.
    wait_for(lambda: "force (0.000, 0.000, 0.000) N (sent at stop)" in page_text(browser),
             what="the zero sent at stop", seen=lambda: page_text(browser))


def request(port, path="/", host=None, headers=()):
    connection = http.client.HTTPConnection(host or "127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", path, headers=dict(headers))
        response = connection.getresponse()
        return response.status, response.getheader("Set-Cookie"), response.read()
    finally:
        connection.close()


def websocket_status(url, origin, headers=None):
    """None when the handshake succeeded, else the HTTP status it was refused with."""
    from websockets.exceptions import InvalidStatus

    try:
        with websockets_sync.connect(url, origin=origin, additional_headers=headers,
                                     subprotocols=["viser-v%s" % __import__("viser").__version__],
                                     open_timeout=30):
            return None
    except InvalidStatus as error:
        return error.response.status_code


def test_requests_from_another_site_are_refused(simulated, desk):
    running = desk("--port", simulated("--device", "handle").path)
    own = "http://127.0.0.1:%d" % running.port
    path = "/?token=" + running.token  # the token is right: the site is what is refused
    cookie = {"Cookie": "trevu_desk_token=" + running.token}
    assert request(running.port, path)[0] == 200
    assert request(running.port, path, headers={"Origin": own})[0] == 200
    assert request(running.port, path, headers={"Origin": "http://evil.example"})[0] == 403
    # A name rebound to 127.0.0.1 arrives with its own Host.
    assert request(running.port, path, headers={"Host": "evil.example:%d" % running.port})[0] == 403
    socket_url = "ws://127.0.0.1:%d/" % running.port
    assert websocket_status(socket_url, own, cookie) is None
    assert websocket_status(socket_url, "http://evil.example", cookie) == 403
    assert websocket_status(socket_url, None, cookie) == 403


# Any local user can reach loopback: the default address needs the token too.
@pytest.mark.parametrize("host", ["127.0.0.1", "127.0.0.2"])
def test_every_client_needs_the_printed_token(simulated, desk, host):
    running = desk("--port", simulated("--device", "handle").path, "--host", host)
    assert running.token and running.url.endswith("?token=" + running.token)
    assert "token: " + running.token in running.output()
    port = running.port
    assert request(port, host=host)[0] == 403
    assert request(port, "/?token=wrong", host=host)[0] == 403
    status, cookie, _ = request(port, "/?token=" + running.token, host=host)
    assert status == 200 and cookie.startswith("trevu_desk_token=" + running.token)
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    cookie_header = {"Cookie": cookie.split(";")[0]}
    assert request(port, host=host, headers=cookie_header)[0] == 200
    own = "http://%s:%d" % (host, port)
    socket_url = "ws://%s:%d/" % (host, port)
    assert websocket_status(socket_url, own, cookie_header) is None
    assert websocket_status(socket_url, own) == 403
    assert websocket_status(socket_url, "http://evil.example", cookie_header) == 403


class DownloadingClient:
    """Keeps what the desk sends a page to download."""

    def __init__(self):
        self.files = {}

    def send_file_download(self, filename, content, save_immediately=False):
        self.files[filename] = content


def check_downloads(panel):
    import io

    import numpy as np

    client = DownloadingClient()
    panel.download(client, "csv")
    panel.download(client, "npz")
    lines = client.files["trevu-recording.csv"].decode().splitlines()
    assert lines[0] == ("time_s,position_x_m,position_y_m,position_z_m,velocity_x_m_per_s,"
                        "velocity_y_m_per_s,velocity_z_m_per_s,force_x_N,force_y_N,force_z_N")
    assert len(lines) > 10
    assert len(lines[-1].split(",")) == 10
    record = np.load(io.BytesIO(client.files["trevu-recording.npz"]))
    # Two downloads of a running loop: the second holds the cycles of the first and more.
    assert record["position"].shape == (len(record["time"]), 3) and len(record["time"]) >= len(lines) - 1
    assert record["force"][:, 0].max() == pytest.approx(1.0, abs=1e-6)  # the clamped test force


def test_values_from_the_page_never_raise_the_force_past_the_command_line_limit(simulated):
    # The page's messages can be forged: whatever value a slider reports, the
    # desk clamps it to --max-force before it reaches the loop.
    import argparse

    from TrevuHardwareAPI import desk, desk_guard

    arm = simulated("--device", "arm", "--trace")
    holder = {}
    guard = desk_guard.RequestGuard("127.0.0.1", lambda: holder["server"].get_port())
    server = holder["server"] = desk.start_server("127.0.0.1", 0, guard)
    args = argparse.Namespace(max_force=1.0, rate=500.0, record_seconds=2.0, reply_timeout=2.0)
    panel = desk.ArmPanel(server, arm.path, args, "arm")
    try:
        panel.max_force.value = 50.0
        panel.apply_max_force()
        assert panel.loop.max_force == 1.0 and panel.max_force.value == 1.0
        panel.start()
        panel.test_force.value = 50.0
        panel.force_test()
        wait_for(lambda: panel.loop.state()["force"][0] > 0.5, what="the test force")
        wait_for(lambda: any(force[0] > 0.5 for force in forces_sent(arm.trace())),
                 what="the test force in the trace")
        assert max(abs(force[0]) for force in forces_sent(arm.trace())) == pytest.approx(1.0, abs=1e-6)
        # A busy machine may have run only a few cycles by now; the downloads want more.
        wait_for(lambda: len(panel.recording()["time"]) > 10, what="more than ten recorded cycles")
        check_downloads(panel)
    finally:
        panel.close()
        server.stop()
    assert forces_sent(arm.trace())[-1] == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("argument, value", [
    ("--http-port", "70000"), ("--http-port", "-1"), ("--http-port", "80.5"),
    ("--rate", "fast"), ("--rate", "0"), ("--rate", "nan"), ("--rate", "1e9"),
    ("--record-seconds", "-1"), ("--record-seconds", "inf"), ("--record-seconds", "0"),
    ("--reply-timeout", "0"), ("--max-force", "-2"),
])
def test_bad_desk_arguments_end_in_one_line_and_status_2(capsys, argument, value):
    from TrevuHardwareAPI import cli

    with pytest.raises(SystemExit) as ended:
        cli.main(["desk", "--port", "/nonexistent", argument, value])
    assert ended.value.code == 2
    errors = capsys.readouterr().err.splitlines()
    assert "Traceback" not in "\n".join(errors)
    assert errors[-1].startswith("trevu desk: error: argument %s: %s" % (argument, value)), errors


class Headers(dict):
    def get_all(self, name):
        return [self[name]] if name in self else []


@pytest.mark.parametrize("host_header, allowed", [
    ("127.0.0.1:8080", True), ("localhost:8080", True), ("[::1]:8080", True),
    ("192.0.2.7:8080", True),  # an address literal cannot be rebound
    ("evil.example:8080", False), ("evil.example", False), ("127.0.0.1:9999", False),
    ("", False), ("127.0.0.1:80:80", False),
])
def test_listening_everywhere_checks_the_host_too(host_header, allowed):
    from TrevuHardwareAPI import desk_guard

    guard = desk_guard.RequestGuard("0.0.0.0", lambda: 8080, "secret")
    refusal, _ = guard.check(Headers(Host=host_header, Cookie="trevu_desk_token=secret"), "/")
    assert (refusal is None) == allowed, refusal
    assert guard.check(Headers(Host=host_header), "/")[0] is not None  # and the token, always


@pytest.fixture
def desk_server():
    from TrevuHardwareAPI import desk, desk_guard

    holder = {}
    guard = desk_guard.RequestGuard("127.0.0.1", lambda: holder["server"].get_port())
    server = holder["server"] = desk.start_server("127.0.0.1", 0, guard)
    yield server
    server.stop()


def test_a_pages_share_request_makes_no_process_and_no_outside_connection(desk_server, monkeypatch):
    # The page server can open a public tunnel for a page that asks; the desk
    # refuses. Every way to a child process or a non-loopback peer is watched
    # (and blocked, so that a failure here reaches nobody).
    import ipaddress
    import socket

    import msgspec

    attempts = []

    def forbidden(what):
        def refuse(*args, **kwargs):
            attempts.append((what, args))
            raise OSError("blocked by the test: %s" % what)
        return refuse

    for name in ("fork", "forkpty", "posix_spawn", "posix_spawnp"):
        if hasattr(os, name):
            monkeypatch.setattr(os, name, forbidden("os." + name))
    monkeypatch.setattr(subprocess.Popen, "__init__", forbidden("subprocess"))
    original_connect = socket.socket.connect

    def connect(sock, address):
        host = address[0] if isinstance(address, tuple) else None
        if host is not None:
            try:
                loopback = ipaddress.ip_address(host).is_loopback
            except ValueError:
                loopback = host == "localhost"
            if not loopback:
                return forbidden("a connection to %s" % (address,))()
        return original_connect(sock, address)

    monkeypatch.setattr(socket.socket, "connect", connect)
    original_getaddrinfo = socket.getaddrinfo

    def getaddrinfo(host, *args, **kwargs):
        if host not in (None, "localhost", "127.0.0.1", "::1"):
            return forbidden("a lookup of %r" % host)()
        return original_getaddrinfo(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)

    port = desk_server.get_port()
    with websockets_sync.connect("ws://127.0.0.1:%d/" % port, origin="http://127.0.0.1:%d" % port,
                                 subprotocols=["viser-v%s" % __import__("viser").__version__],
                                 open_timeout=30) as connection:
        connection.send(msgspec.msgpack.encode({"type": "ShareUrlRequest"}))
        assert desk_server.share_refusal.event.wait(WAIT), "the share request was not refused"
    # The server's own entry to the feature does nothing either.
    assert desk_server.request_share_url() is None
    assert attempts == [] and desk_server.share_refusal.refused == 1


@pytest.fixture
def arm_panel(simulated, desk_server, tmp_path):
    """An arm panel on a simulated arm behind a link (SIGUSR1 replugs it
    there), with a patient reply timeout."""
    import argparse

    from TrevuHardwareAPI import desk

    link = str(tmp_path / "ttyACM0")
    arm = simulated("--device", "arm", "--trace", "--control", "--link", link)
    args = argparse.Namespace(max_force=1.0, rate=500.0, record_seconds=2.0, reply_timeout=2.0)
    panel = desk.ArmPanel(desk_server, link, args, "arm")
    panel.simulator = arm
    yield panel
    panel.close()


def replug(simulator):
    """Unplugs and replugs the simulated device: the old port is gone."""
    simulator.process.send_signal(signal.SIGUSR1)
    assert select.select([simulator.process.stdout], [], [], WAIT)[0], "no replug"
    return simulator.process.stdout.readline().decode().strip()


def test_the_arm_panel_shows_no_failure_value_as_a_reading(arm_panel):
    arm_panel.read_diagnostics()
    assert "power **on**" in arm_panel.diagnostics.content
    replug(arm_panel.simulator)
    arm_panel.read_diagnostics()
    shown = arm_panel.diagnostics.content
    assert "power **no answer** · temperature **no answer**" in shown, shown
    assert "motor currents no answer" in shown and "base orientation no answer" in shown
    assert "off" not in shown and "0.0 °C" not in shown and "(0.0000, 0.0000" not in shown


@pytest.mark.slow
def test_a_diagnostics_call_that_times_out_shows_no_answer(simulated, desk_server):
    # Replies 1 (wakeup) and 2 (power) come, 3 (temperature) does not: the
    # call returns 0.0 on a stream that has not failed, its stderr line the
    # only sign.
    import argparse

    from TrevuHardwareAPI import desk

    arm = simulated("--device", "arm", "--fault", "silence", "--fault-every", "3")
    args = argparse.Namespace(max_force=1.0, rate=500.0, record_seconds=2.0, reply_timeout=2.0)
    panel = desk.ArmPanel(desk_server, arm.path, args, "arm")  # reads the diagnostics
    try:
        shown = panel.diagnostics.content
        assert "power **on** · temperature **no answer**" in shown, shown
        assert "0.0 °C" not in shown and "base orientation no answer" in shown
        assert panel.identity is not None and not panel.arm.failed
    finally:
        panel.close()


def test_a_failed_loop_says_so_and_starts_again_from_the_page(arm_panel):
    arm_panel.start()
    wait_for(lambda: arm_panel.loop.state()["cycle"] > 10, what="cycles")
    replug(arm_panel.simulator)
    wait_for(lambda: not arm_panel.loop.running, what="the loop to fail")
    arm_panel.refresh()
    assert arm_panel.status.content.startswith("loop: **failed** — %s" % arm_panel.loop.error)
    assert "force: unknown" in arm_panel.live.content and "sent at stop" not in arm_panel.live.content
    # Start opens the (replugged) port again: a new arm, a new loop.
    arm_panel.start()
    assert arm_panel.loop.running and arm_panel.identity is not None
    wait_for(lambda: arm_panel.loop.state()["cycle"] > 10, what="cycles after the restart")
    arm_panel.refresh()
    assert arm_panel.status.content == "loop: **running**"
    arm_panel.stop()
    arm_panel.refresh()
    assert arm_panel.status.content == "loop: **stopped**"
    assert "force (0.000, 0.000, 0.000) N (sent at stop)" in arm_panel.live.content
    assert forces_sent(arm_panel.simulator.trace())[-1] == (0.0, 0.0, 0.0)


def test_the_force_test_shows_its_force_and_the_total_sent_apart(arm_panel):
    # The loop's max force scales the test's 0.5 N down to 0.3 N: the page
    # says both.
    arm_panel.max_force.value = 0.3
    arm_panel.apply_max_force()
    arm_panel.start()
    arm_panel.test_force.value = 0.5
    arm_panel.test_seconds.value = 5.0
    arm_panel.force_test()
    wait_for(lambda: arm_panel.loop.state()["force"][0] > 0.2, what="the test force")
    arm_panel.refresh()
    # (The test may have ended by now on a slow machine: "applied ..., then zero".)
    assert re.fullmatch(r"force test: appl(ying|ied) \(0\.500, 0\.000, 0\.000\) N(, then zero)? · "
                        r"the loop sent \(0\.300, 0\.000, 0\.000\) N in all \(effects included\)",
                        arm_panel.test_text.content), arm_panel.test_text.content
    arm_panel.stop()
    arm_panel.refresh()
    assert arm_panel.test_text.content.startswith("force test: applied (0.500, 0.000, 0.000) N, then zero")


def test_the_arm_panel_follows_an_arm_moved_by_hand(arm_panel):
    arm_panel.start()
    wait_for(lambda: arm_panel.loop.state()["cycle"] > 10, what="cycles")
    assert arm_panel.simulator.command("move -0.12 0.03 0.03") == "ok"
    wait_for(lambda: arm_panel.loop.state()["position"] == pytest.approx([-0.12, 0.03, 0.03], abs=1e-4),
             what="the moved arm", seen=lambda: repr(arm_panel.loop.state()))
    arm_panel.refresh()
    assert "position (-0.1200, 0.0300, 0.0300) m" in arm_panel.live.content


def test_the_3d_view_draws_the_loops_meshes_where_they_are_and_the_proxy(arm_panel):
    import numpy as np

    from TrevuHardwareAPI import effects, shapes

    views = arm_panel.meshes
    # A ring well away from the arm: the proxy follows the arm in free space.
    ring = arm_panel.loop.add(effects.Mesh(*shapes.torus(0.05, 0.01, segments=12, sides=6), 300.0,
                                           position=(0.3, 0.0, -0.2), rotation=(2.0, 0.0, 0.0, 0.0)))
    arm_panel.start()
    assert arm_panel.simulator.command("move -0.12 0.03 0.03") == "ok"
    wait_for(lambda: arm_panel.loop.state().get("proxy") == pytest.approx([-0.12, 0.03, 0.03], abs=1e-4),
             what="the proxy at the moved arm", seen=lambda: repr(arm_panel.loop.state()))
    arm_panel.refresh()
    (_, _, _, handle), = views.shown.values()
    assert np.array_equal(handle.vertices, ring.vertices.astype(np.float32))
    assert np.array_equal(handle.faces, ring.faces)
    assert tuple(handle.position) == pytest.approx((0.3, 0.0, -0.2))
    assert tuple(handle.wxyz) == pytest.approx((1.0, 0.0, 0.0, 0.0))  # the rotation, of unit length
    assert views.proxy.visible and tuple(views.proxy.position) == pytest.approx((-0.12, 0.03, 0.03), abs=1e-4)
    # Placement changes move the same node; a new geometry makes a new one.
    ring.position, ring.scale = (0.25, 0.1, -0.2), 2.0
    arm_panel.refresh()
    assert views.shown[id(ring)][3] is handle and handle.scale == 2.0
    assert tuple(handle.position) == pytest.approx((0.25, 0.1, -0.2))
    ring.set_geometry(*shapes.box(0.02))
    arm_panel.refresh()
    (_, _, _, box), = views.shown.values()
    assert box is not handle and len(box.faces) == 12
    assert handle.name not in arm_panel.server.scene._handle_from_node_name  # the old one is gone
    # Removed from the loop: neither the mesh nor a proxy is drawn.
    arm_panel.loop.remove(ring)
    wait_for(lambda: "proxy" not in arm_panel.loop.state(), what="the proxy to go")
    arm_panel.refresh()
    assert views.shown == {} and box.name not in arm_panel.server.scene._handle_from_node_name
    assert not views.proxy.visible
    # The playground's shapes are meshes too, their tops under the arm.
    arm_panel.shape.value = "sphere"
    arm_panel.apply_effects()
    arm_panel.refresh()
    (sphere, _, _, handle), = views.shown.values()
    assert sphere is arm_panel.effects["shape"] and len(handle.faces) == 5120
    assert tuple(handle.position) == pytest.approx((-0.12, 0.03, -0.02), abs=1e-3)
    arm_panel.shape.value = "none"
    arm_panel.apply_effects()
    arm_panel.refresh()
    assert views.shown == {} and list(arm_panel.loop.effects) == []


def test_the_handle_panel_shows_its_readers_health_and_restarts_it(simulated, desk_server, tmp_path):
    from TrevuHardwareAPI import desk

    link = str(tmp_path / "ttyACM1")
    handle = simulated("--device", "handle", "--link", link)
    panel = desk.HandlePanel(desk_server, link, "handle", offset=(0.3, 0.0, 0.0), reply_timeout=2.0)
    try:
        wait_for(lambda: panel.source.state(), what="a reading")
        panel.refresh()
        assert panel.status.content.startswith("reader: **running** · latest reading ")
        replug(handle)
        wait_for(lambda: panel.source.health()[0] == "failed", what="the reader to fail")
        panel.refresh()
        assert panel.status.content.startswith("reader: **failed** — %s" % panel.source.health()[1])
        assert "Restart reader" in panel.status.content and panel.text.content.startswith("last reading: ")
        panel.restart()
        wait_for(lambda: panel.source.state(), what="a reading after the restart")
        panel.refresh()
        assert panel.status.content.startswith("reader: **running**")
    finally:
        panel.close()


def test_the_arm_panel_records_a_run_to_a_file_and_offers_it_for_download(arm_panel, tmp_path):
    import TrevuHardwareAPI as api

    mcap_reader = pytest.importorskip("mcap.reader")
    arm_panel.record_dir = str(tmp_path / "recordings")
    os.mkdir(arm_panel.record_dir)
    client = DownloadingClient()
    arm_panel.download_file(client)
    assert client.files == {} and "nothing recorded yet" in arm_panel.record_text.content

    # Recording from before the loop starts: the file holds the run from its first cycle.
    arm_panel.start_recording()
    arm_panel.start()
    wait_for(lambda: arm_panel.recorder.stats()["cycles"] >= 200, what="recorded cycles")
    arm_panel.refresh()
    assert arm_panel.record_text.content.startswith("recording: **running**")
    arm_panel.download_file(client)  # not while it is written
    assert client.files == {} and "stop it to download" in arm_panel.record_text.content
    arm_panel.stop()  # the loop, and with it the recording
    assert arm_panel.recorder is None and "recording: **saved**" in arm_panel.record_text.content

    arm_panel.download_file(client)
    [(name, content)] = client.files.items()
    assert name.endswith(".mcap") and os.path.dirname(arm_panel.recorded[0]) == arm_panel.record_dir
    downloaded = tmp_path / name
    downloaded.write_bytes(content)
    read = api.read_recording(downloaded)
    # The loop keeps its last 2 s: on a slow machine the file holds more, ending alike.
    recording = arm_panel.loop.recording()
    rows = len(recording["time"])
    assert len(read["time"]) == arm_panel.recorded[1]["cycles"] >= rows >= 200
    assert len(read["time"]) == arm_panel.loop.stats()["cycles"]  # from the run's first cycle
    for column in ("time", "position", "velocity", "force"):
        assert (read[column][-rows:] == recording[column]).all(), column
    assert read["metadata"]["device"]["uuid"] == str(arm_panel.identity["device_id_ext"])
    assert read["metadata"]["session"] == {"recorded_by": "trevu desk"}
    with open(downloaded, "rb") as file:
        summary = mcap_reader.make_reader(file).get_summary()
    zstd = read["metadata"]["recorder"]["compression"] == "zstd"
    assert {index.compression for index in summary.chunk_indexes} == {"zstd" if zstd else ""}

    # A loop that fails and starts again from the page: the recording of the
    # failed run ends whole, as a file of its own.
    arm_panel.start_recording()
    arm_panel.start()
    wait_for(lambda: arm_panel.recorder.stats()["cycles"] >= 10, what="recorded cycles")
    first = arm_panel.recorded[0]
    replug(arm_panel.simulator)
    wait_for(lambda: not arm_panel.loop.running, what="the loop to fail")
    arm_panel.start()
    assert arm_panel.recorder is None and arm_panel.recorded[0] != first
    assert len(api.read_recording(arm_panel.recorded[0])["time"]) == arm_panel.recorded[1]["cycles"] >= 10
    # Recording on a failed loop would record nothing: Start makes a new one.
    replug(arm_panel.simulator)
    wait_for(lambda: not arm_panel.loop.running, what="the loop to fail again")
    arm_panel.start_recording()
    assert arm_panel.recorder is None and "start the loop first" in arm_panel.record_text.content
