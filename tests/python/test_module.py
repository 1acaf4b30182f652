"""The module entry: names, versions, docstrings and the classes without devices."""
import os
import pickle
import re
import subprocess
import sys
import types
from importlib import metadata
from pathlib import Path

import pytest

import TrevuHardwareAPI as api

# The one place the version is written: project() in CMakeLists.txt.
VERSION = re.search(r"^project\([^)]*\bVERSION\s+([0-9][0-9.]*)",
                    (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text(),
                    re.MULTILINE).group(1)


def test_versions_and_docstring():
    assert api.get_cpp_version() == VERSION
    assert api.__version__ == "dev"
    assert api.__doc__ == "Python Implementation of the Trevu Hardware API"


def test_package_version_is_the_library_version():
    assert metadata.version("TrevuHardwareAPI") == VERSION


def test_registration_order():
    # The original names come first, in their order; additions follow them.
    original = [
        "SerialStream", "UUID", "Device", "get_cpp_version", "print_cpp_version",
        "detect_morvex3s", "detect_handles", "detect_wired_handles",
        "detect_wireless_handles", "Morvex3", "Handle",
    ]
    # The package re-exports the compiled module (_native) under its names;
    # its pure-Python tools (cli, selftest, desk) are submodules of their own.
    names = [name for name, value in vars(api).items() if not name.startswith("_")
             and not (isinstance(value, types.ModuleType) and name != "effects")]
    assert names[:len(original)] == original
    assert set(names[len(original):]) == {
        "PortInfo", "FoundDevice", "list_ports", "find_devices", "LogRecord", "set_log_handler",
        "effects", "RemoteLink", "ServoLoop", "ServoLoopError", "HandleReader", "ButtonEvent",
        "Recorder", "read_recording", "get_include", "wakeup_exchange", "status_exchange"}


@pytest.mark.parametrize("function, signature, doc", [
    ("get_cpp_version", "() -> str", "Get the version of the CPP library"),
    ("print_cpp_version", "() -> None", "Print the version of the CPP library"),
    ("detect_morvex3s", "() -> List[str]", "detect available morvex3 devices"),
    ("detect_handles", "() -> List[str]", "detect available handles"),
    ("detect_wired_handles", "() -> List[str]", "detect available wired handles"),
    ("detect_wireless_handles", "() -> List[str]", "detect available wireless handles"),
])
def test_function_docstrings(function, signature, doc):
    assert getattr(api, function).__doc__ == "%s%s\n\n%s\n" % (function, signature, doc)


def test_wakeup_exchange_gives_each_device_its_reply_size_and_model_byte():
    # Tools that probe a port themselves (selftest) read these instead of restating them.
    assert api.wakeup_exchange() == {"request": 0x0A, "replies": {
        0x0B: {"kind": "arm", "size": 22, "model_at": 3, "model": 4},
        0xD0: {"kind": "handle", "size": 7, "model_at": 4, "model": 5},
    }}


def test_status_exchange_gives_both_answers_of_the_handle():
    assert api.status_exchange() == {"request": 0xDA, "message_code": 0xDA, "message_size": 22,
                                     "report_code": 0xDA, "report_size": 20, "report_end": 0xC0}


def test_the_package_keeps_the_names_of_the_compiled_module():
    # Classes name the package as their module: reprs, signatures and pickled
    # references read TrevuHardwareAPI.X, as before the compiled part moved.
    assert api._native.__name__ == "TrevuHardwareAPI._native"
    for name, value in vars(api._native).items():
        if not name.startswith("__"):
            assert getattr(api, name) is value, name
        if isinstance(value, type):
            assert value.__module__ == "TrevuHardwareAPI", name
            assert pickle.loads(pickle.dumps(value)) is value, name
    assert api.effects.Spring.__module__ == "TrevuHardwareAPI.effects"
    assert api.ServoLoopError.__module__ == "TrevuHardwareAPI"


def test_python_dash_m_runs_the_command_line_tool():
    result = subprocess.run([sys.executable, "-m", "TrevuHardwareAPI", "--help"], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0 and "selftest" in result.stdout, result.stderr


def test_print_cpp_version_writes_to_fd_1_not_sys_stdout():
    # Run in a child so the line is seen exactly as the process writes it.
    code = ("import io, sys, TrevuHardwareAPI as api\n"
            "sys.stdout = io.StringIO()\n"
            "assert api.print_cpp_version() is None\n"
            "assert sys.stdout.getvalue() == ''\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True)
    assert result.stdout == ("Library version: %s\n" % VERSION).encode()


def test_class_docstrings_and_signatures():
    assert api.SerialStream.__init__.__doc__ == (
        "__init__(self: TrevuHardwareAPI.SerialStream, arg0: str) -> None\n\n"
        "Initialize the serial stream\n")
    assert api.UUID.bytes.__doc__ == "bytes(self: TrevuHardwareAPI.UUID) -> List[int]\n"
    assert api.Device.__doc__ is None


def test_device_has_no_constructor():
    with pytest.raises(TypeError, match=r"TrevuHardwareAPI\.Device: No constructor defined!$"):
        api.Device()


def test_device_classes_do_not_derive_from_device():
    assert not issubclass(api.Morvex3, api.Device)
    assert not issubclass(api.Handle, api.Device)


def test_uuid_is_a_zero_value_without_equality():
    first, second = api.UUID(), api.UUID()
    assert first.bytes() == [0] * 16
    listing = first.bytes()
    listing[0] = 99
    assert first.bytes() == [0] * 16 and first.bytes() is not first.bytes()
    assert first != second


@pytest.mark.parametrize("arguments", [(), (42,), ("a", "b")])
def test_serial_stream_rejects_bad_arguments(arguments):
    with pytest.raises(TypeError):
        api.SerialStream(*arguments)


@pytest.mark.parametrize("path", ["/nonexistent/ttyACM9", None, os.devnull])
def test_serial_stream_never_raises_for_unusable_paths(path, capfd):
    api.SerialStream(path)
    assert capfd.readouterr().err == ""
