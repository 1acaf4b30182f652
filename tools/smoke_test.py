"""The smoke test of ./dev wheel: run by an installed package's interpreter.

    python - VERSION wheel|sdist < tools/smoke_test.py

Run from an empty folder, so that only the installed package can be imported.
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
print("%s smoke test passed:" % kind, "TrevuHardwareAPI/" + Path(api._native.__file__).name, "version", version)
