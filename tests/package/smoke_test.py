"""The smoke test of ./dev wheel: run by an installed package's interpreter.

    python - VERSION wheel|sdist [C-COMPILER] < tests/package/smoke_test.py

Run from an empty folder, so that only the installed package can be imported.
With a C compiler (its full path: the wheel's PATH holds none), a force law is
compiled against the header the package installs (get_include()) and run by a
servo loop on the installed simulator, which the CLI finds through a link.
"""
import shutil
import sys
from importlib import metadata
from pathlib import Path

import TrevuHardwareAPI as api

version, kind = sys.argv[1], sys.argv[2]
assert api.get_cpp_version() == version, api.get_cpp_version()
assert api.UUID().bytes() == [0] * 16
info = metadata.metadata("TrevuHardwareAPI")
assert info["Version"] == version, info["Version"]
assert info["License-Expression"] == "MIT", info["License-Expression"]
assert info["Summary"] and info["Requires-Python"], "description or Python versions missing"
assert any(str(path).endswith("licenses/LICENSE") for path in metadata.files("TrevuHardwareAPI"))
package_dir = Path(api.__file__).parent
module_dir = package_dir.parent
for stub in ("TrevuHardwareAPI/__init__.pyi", "TrevuHardwareAPI-stubs/__init__.pyi"):
    assert (module_dir / stub).is_file(), stub + " is not installed"
assert api.Morvex3.__module__ == "TrevuHardwareAPI", api.Morvex3.__module__
if kind == "wheel":
    compilers = [name for name in ("cc", "c++", "gcc", "g++", "clang", "cmake") if shutil.which(name)]
    assert not compilers, "compilers on PATH: %s" % compilers
    wheel_file = module_dir / ("trevuhardwareapi-%s.dist-info" % version) / "WHEEL"
    wheel_tags = [line for line in wheel_file.read_text().splitlines() if line.startswith("Tag:")]
    assert wheel_tags and all("manylinux" in tag for tag in wheel_tags), wheel_tags
# The command-line tool, as the console script and as python -m.
import subprocess
for command in ([str(Path(sys.executable).parent / "trevu"), "--help"],
                [sys.executable, "-m", "TrevuHardwareAPI", "--help"]):
    assert "selftest" in subprocess.run(command, capture_output=True, text=True, check=True).stdout
# The network bridge is in the package (Zenoh itself comes with the remote extra).
for command in ([str(Path(sys.executable).parent / "trevu"), "bridge", "--help"],
                [sys.executable, "-m", "TrevuHardwareAPI.bridge", "--help"]):
    assert "--peer-key" in subprocess.run(command, capture_output=True, text=True, check=True).stdout
with api.SerialStream("/nonexistent/ttyACM0") as stream:
    assert stream.failed
assert stream.closed

# The installed simulator, found by the installed CLI through a link in a
# folder of its own, then driven by a force law compiled against the
# installed header.
import ctypes
import json
import tempfile
import time

scripts = Path(sys.executable).parent
header = Path(api.get_include()) / "Trevu" / "HardwareAPI" / "Servo" / "ForceLaw.h"
assert header.is_file() and package_dir in header.parents, header
with tempfile.TemporaryDirectory() as scratch:
    link = Path(scratch) / "dev" / "ttyACM0"
    simulator = subprocess.Popen([str(scripts / "trevu-simulator"), "--device", "arm", "--link", str(link)],
                                 stdout=subprocess.PIPE, text=True)
    try:
        port = simulator.stdout.readline().strip()
        found = subprocess.run([str(scripts / "trevu"), "--json", "find", "--dev", str(link.parent)],
                               capture_output=True, text=True, check=True, timeout=60)
        devices = json.loads(found.stdout)["devices"]
        assert [(device["port"], device["kind"]) for device in devices] == [(port, "arm")], found.stdout
        assert str(link) in devices[0]["links"], devices
        if len(sys.argv) > 3 and sys.argv[3]:
            source, library = Path(scratch) / "law.c", Path(scratch) / "liblaw.so"
            source.write_text('#include "Trevu/HardwareAPI/Servo/ForceLaw.h"\n'
                              "void law(const double* input, const double* p, double* force) {\n"
                              "    (void)input; force[0] = p[0]; force[1] = p[1]; force[2] = p[2];\n}\n")
            # The compiler's own tools (as, ld) are found on the system's PATH,
            # which the wheel's check leaves out of this process's.
            import os
            tools = os.path.dirname(sys.argv[3]) + os.pathsep + os.defpath
            subprocess.run([sys.argv[3], "-shared", "-fPIC", "-I", api.get_include(), "-o", str(library),
                            str(source)], check=True, env=dict(os.environ, PATH=tools))
            from TrevuHardwareAPI import effects
            arm = api.Morvex3(api.SerialStream(port))
            loop = api.ServoLoop(arm, rate_hz=200.0, max_force=5.0, realtime=False, hold_cpu_latency=False,
                                 reply_timeout=2.0)
            loop.add(effects.CompiledEffect(ctypes.CDLL(str(library)).law, [0.25, -0.5, 1.0]))
            def sent():
                return all(abs(a - b) < 1e-9 for a, b in zip(loop.state()["force"], [0.25, -0.5, 1.0]))
            with loop:
                deadline = time.monotonic() + 30
                while not sent() and loop.running and time.monotonic() < deadline:
                    time.sleep(0.01)
                assert sent(), (loop.state(), loop.error)
            arm.close()
    finally:
        simulator.terminate()
        simulator.wait(timeout=30)
    assert not link.exists() and not link.is_symlink(), "the simulator left its link"
print("%s smoke test passed:" % kind, "TrevuHardwareAPI/" + Path(api._native.__file__).name, "version", version)
