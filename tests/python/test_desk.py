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
            [sys.executable, "-m", "TrevuHardwareAPI", "desk", "--http-port", "0",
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
    handle = simulated("--device", "handle")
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
    orientation = wait_for(lambda: re.search(handle_orientation, page_text(browser)),
                           what="the handle's orientation")[1]
    wait_for(lambda: re.search(handle_orientation, page_text(browser))[1] != orientation,
             what="the handle to turn")

    # The force test: the force the page shows is the force on the wire.
    click(browser, "Apply force")

    def shown_force():
        match = re.search(r"force test: sent \(([^)]*)\) N", page_text(browser))
        force = [float(value) for value in match[1].split(",")] if match else None
        return force if force and any(force) else None

    # The first refresh may still show the cycle before the test's force.
    shown = wait_for(shown_force, what="the force test", seen=lambda: page_text(browser))
    assert shown == pytest.approx([0.5, 0.0, 0.0], abs=1e-3)
    wait_for(lambda: any(force == pytest.approx(shown, abs=1e-3) for force in forces_sent(arm.trace())),
             what="the shown force in the simulator's trace")
    (ROOT / "build").mkdir(exist_ok=True)
    browser.save_screenshot(str(ROOT / "build" / "desk.png"))

    # Stop: zero force goes out last.
    click(browser, "Stop loop (zero force)")
    wait_for(lambda: "loop: stopped" in page_text(browser), what="the loop to stop")
    assert forces_sent(arm.trace())[-1] == (0.0, 0.0, 0.0)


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
    assert request(running.port)[0] == 200
    assert request(running.port, headers={"Origin": own})[0] == 200
    assert request(running.port, headers={"Origin": "http://evil.example"})[0] == 403
    # A name rebound to 127.0.0.1 arrives with its own Host.
    assert request(running.port, headers={"Host": "evil.example:%d" % running.port})[0] == 403
    socket_url = "ws://127.0.0.1:%d/" % running.port
    assert websocket_status(socket_url, own) is None
    assert websocket_status(socket_url, "http://evil.example") == 403
    assert websocket_status(socket_url, None) == 403


def test_listening_beyond_127_0_0_1_needs_the_printed_token(simulated, desk):
    # 127.0.0.2 is loopback too, but not the default address: the token applies.
    running = desk("--port", simulated("--device", "handle").path, "--host", "127.0.0.2")
    assert running.token and running.url.endswith("?token=" + running.token)
    assert "token: " + running.token in running.output()
    port, host = running.port, "127.0.0.2"
    assert request(port, host=host)[0] == 403
    assert request(port, "/?token=wrong", host=host)[0] == 403
    status, cookie, _ = request(port, "/?token=" + running.token, host=host)
    assert status == 200 and cookie.startswith("trevu_desk_token=" + running.token)
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    cookie_header = {"Cookie": cookie.split(";")[0]}
    assert request(port, host=host, headers=cookie_header)[0] == 200
    own = "http://127.0.0.2:%d" % port
    socket_url = "ws://127.0.0.2:%d/" % port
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
    assert lines[0] == "time,px,py,pz,vx,vy,vz,fx,fy,fz" and len(lines) > 10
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
        check_downloads(panel)
    finally:
        panel.close()
        server.stop()
    assert forces_sent(arm.trace())[-1] == (0.0, 0.0, 0.0)
