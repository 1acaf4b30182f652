"""The benchmarks run outside the test suite, so a moved helper or example
would break them unnoticed: each script must at least import what it needs and
parse its options as `./dev bench NAME` starts it, and the examples and the
tests' private /dev reach them from their files, with nothing put on sys.path."""
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.static

BENCH = Path(__file__).resolve().parents[2] / "bench"
SCRIPTS = sorted(path.name for path in BENCH.glob("*.py") if path.name != "repository.py")


@pytest.mark.parametrize("script", SCRIPTS)
def test_benchmark_starts(script, tmp_path):
    result = subprocess.run([sys.executable, str(BENCH / script), "--help"], cwd=str(tmp_path),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: ")


LOAD = r"""
import sys
before = list(sys.path)
from repository import EXAMPLES, TESTS, example, private_dev
demo = example("haptic_demo")
assert sys.path == before, sys.path
assert demo.__file__ == str(EXAMPLES / "haptic_demo.py"), demo.__file__
# The example's own import of arm_demo found the one example() loaded first.
assert demo.pick_arm is sys.modules["arm_demo"].pick_arm
assert sys.modules["arm_demo"].__file__ == str(EXAMPLES / "arm_demo.py")
assert private_dev().__file__ == str(TESTS / "private_dev.py")
assert example("python_loop").print_identity is demo.print_identity
print("loaded")
"""


def test_examples_and_the_private_dev_load_from_their_files(tmp_path):
    # A script's own folder is the one entry on sys.path that a bench/ script
    # has; an arm_demo.py in the working folder must not stand in for the example's.
    (tmp_path / "arm_demo.py").write_text("raise SystemExit('the wrong arm_demo')\n")
    result = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r); exec(%r)"
                             % (str(BENCH), LOAD)],
                            cwd=str(tmp_path), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "loaded"
