"""docs/API.md is what tools/gen_api_reference.py makes of the built module."""
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

# Checks of files against the module: the plain pass runs them, once.
pytestmark = pytest.mark.static

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "gen_api_reference.py"


@pytest.fixture(scope="module")
def tool():
    found = importlib.util.spec_from_file_location("gen_api_reference", TOOL)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_committed_reference_matches_the_module(tool):
    committed = (ROOT / "docs" / "API.md").read_text()
    assert committed == tool.render(), (
        "docs/API.md is out of date: run .venv/bin/python tools/gen_api_reference.py")


def test_every_callable_has_its_wire_and_lock_entry(tool, monkeypatch):
    entries = dict(tool.ENTRIES)
    del entries["Morvex3.end_effector_force"]
    entries["Morvex3.no_such_method"] = {}
    monkeypatch.setattr(tool, "ENTRIES", entries)
    with pytest.raises(SystemExit, match=r"no entry for \['Morvex3\.end_effector_force'\]"
                                         r".*without a callable: \['Morvex3\.no_such_method'\]"):
        tool.render()


def test_signatures_come_from_the_docstrings(tool):
    import TrevuHardwareAPI as api

    text = tool.render()
    # Overloads are listed one signature per line, without pybind11's header.
    assert "SendForce(*args, **kwargs)" not in text
    assert "SendForce(self, ForceX: float = 0, ForceY: float = 0, ForceZ: float = 0) -> None" in text
    first_line = api.Morvex3.end_effector_force.__doc__.splitlines()[0]
    assert first_line.replace("self: TrevuHardwareAPI.Morvex3", "self") in text


@pytest.mark.parametrize("content, status", [("old\n", 1), (None, 0)])
def test_check_mode_exits_1_for_a_stale_page(tool, tmp_path, content, status):
    page = tmp_path / "API.md"
    page.write_text(tool.render() if content is None else content)
    result = subprocess.run([sys.executable, str(TOOL), "--check", "--output", str(page)],
                            capture_output=True, text=True)
    assert result.returncode == status, result.stderr
    if status:
        assert "run .venv/bin/python tools/gen_api_reference.py" in result.stderr
