"""The type stubs shipped with the module stay true to the built module.

stubtest checks names, classes and overloads; it cannot see the parameters of
compiled functions, so the signatures pybind11 renders into the docstrings are
compared with the stub here as well.
"""
import ast
import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import TrevuHardwareAPI as api

# Checks of files against the module: the plain pass runs them, once.
pytestmark = pytest.mark.static

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "TrevuHardwareAPI.pyi"
EFFECTS_STUB = ROOT / "python" / "effects.pyi"
# The pure-Python module shapes is typed by a stub too, so that a program using it type-checks.
SHAPES_STUB = ROOT / "python" / "shapes.pyi"
ALLOWLIST = Path(__file__).resolve().parent / "stubtest_allowlist.txt"


def run_mypy_tool(args, cwd):
    pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt has it)")
    return subprocess.run([sys.executable, "-m", *args], cwd=str(cwd), capture_output=True,
                          text=True, timeout=300)


def test_stubtest_finds_no_difference(tmp_path):
    # Run from an empty folder so that only the installed module and stubs count.
    result = run_mypy_tool(["mypy.stubtest", "--allowlist", str(ALLOWLIST), "TrevuHardwareAPI"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_type_check_against_the_stubs(tmp_path):
    # The examples use no deprecated call, and their callbacks fit the base class.
    examples = sorted(str(path) for path in (ROOT / "examples").glob("*.py"))
    result = run_mypy_tool(["mypy", "--check-untyped-defs", "--enable-error-code", "deprecated",
                            "--cache-dir", str(tmp_path / "cache"), *examples], ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_stubs_are_the_checked_in_ones():
    package_dir = Path(api.__file__).parent
    site = package_dir.parent
    for installed in (package_dir / "__init__.pyi", site / "TrevuHardwareAPI-stubs" / "__init__.pyi"):
        assert installed.is_file(), "%s is missing: run ./dev setup" % installed
        assert installed.read_text() == STUB.read_text(), "%s is stale: run ./dev setup" % installed
    for stub in (EFFECTS_STUB, SHAPES_STUB):
        for installed in (package_dir / stub.name, site / "TrevuHardwareAPI-stubs" / stub.name):
            assert installed.is_file() and installed.read_text() == stub.read_text(), (
                "%s is missing or stale: run ./dev setup" % installed)


# --- Signatures rendered by pybind11 against the stub -----------------------

def split_top_level(text, separator=", "):
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif depth == 0 and text.startswith(separator, i):
            parts.append(text[start:i])
            start = i + len(separator)
    parts.append(text[start:])
    return [part for part in parts if part]


def runtime_signatures(name, function):
    """[(parameters, return text)] for each overload, from the docstring."""
    lines = function.__doc__.splitlines()
    pattern = re.compile(r"^(?:\d+\. )?%s\((.*)\) -> (.*)$" % re.escape(name))
    signatures = []
    for line in lines:
        match = pattern.match(line)
        if not match:
            continue
        parameters = []
        for text in split_top_level(match.group(1)):
            head, _, default = text.partition(" = ")
            param_name, _, annotation = head.partition(": ")
            parameters.append((param_name, annotation, bool(default)))
        signatures.append((parameters[1:] if parameters[:1] and parameters[0][0] == "self"
                           else parameters, match.group(2)))
    return signatures


def stub_functions():
    """{qualified name: [ast.FunctionDef, ...]} and the stub's type aliases."""
    tree = ast.parse(STUB.read_text())
    functions, aliases = {}, {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name):
            aliases[node.targets[0].id] = node.value
        elif isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    functions.setdefault(node.name + "." + item.name, []).append(item)
    return functions, aliases


def stub_type(node, aliases):
    """A stub annotation in the words pybind11 uses for it."""

    class Expand(ast.NodeTransformer):
        def visit_Name(self, name):
            if name.id in aliases:
                return self.visit(ast.parse(ast.unparse(aliases[name.id]), mode="eval").body)
            return name

    text = ast.unparse(Expand().visit(ast.parse(ast.unparse(node), mode="eval").body))
    text = text.replace("'", "").replace("Sequence[", "List[")
    # A vector argument also takes arrays; pybind11 knows it as a list.
    text = text.replace("Union[List[float], _FloatArray]", "List[float]")
    text = text.replace("Callable[[LogRecord], object]", "function")  # pybind11's word
    return text


def runtime_type(text):
    return text.replace("TrevuHardwareAPI.", "")


def types_agree(runtime, stub):
    if runtime == "object":  # pybind11 knows nothing better; the stub may
        return True
    if runtime == "bool" and stub == "Literal[False]":  # narrowed: an __exit__ that never swallows
        return True
    if runtime == "tuple":
        return stub.startswith("Tuple[")
    if runtime == "dict":
        return stub.startswith("Dict[str, ") or stub.endswith("Dict")  # a TypedDict
    # A size marker the docstring lacks is an addition, not a difference.
    annotated = re.match(r"^Annotated\[(.*), FixedSize\(\d+\)\]$", stub)
    return stub == runtime or bool(annotated and annotated.group(1) == runtime)


def runtime_callables():
    for name, value in vars(api).items():
        if name.startswith("__"):
            continue
        if isinstance(value, type):
            for member, function in vars(value).items():
                if callable(function) and function.__doc__ and (
                        "%s(self: " % member) in function.__doc__:
                    yield "%s.%s" % (name, member), member, function
        elif callable(value):
            yield name, name, value


@pytest.mark.parametrize("qualified, name, function", [
    pytest.param(*entry, id=entry[0]) for entry in runtime_callables()])
def test_stub_signature_matches_the_rendered_docstring(qualified, name, function):
    functions, aliases = stub_functions()
    assert qualified in functions, "%s is not in the stub" % qualified
    expected = runtime_signatures(name, function)
    stubs = functions[qualified]
    assert len(stubs) == len(expected), "overload count of %s differs" % qualified
    for (parameters, returns), stub in zip(expected, stubs):
        arguments = stub.args
        positional_only = [arg.arg for arg in arguments.posonlyargs]
        stub_parameters = (arguments.posonlyargs + arguments.args)
        if qualified != name:  # drop self
            stub_parameters = stub_parameters[1:]
        assert [arg.arg for arg in stub_parameters] == [
            param_name.replace(" ", "_") for param_name, _, _ in parameters], qualified
        first_default = len(stub_parameters) - len(arguments.defaults)
        for index, ((param_name, annotation, has_default), arg) in enumerate(
                zip(parameters, stub_parameters)):
            # Names pybind11 cannot take as keywords must be positional-only.
            keyword_impossible = " " in param_name or re.match(r"^arg\d+$", param_name)
            assert bool(keyword_impossible) == (arg.arg in positional_only), (qualified, param_name)
            assert (index >= first_default) == has_default, (qualified, param_name)
            assert types_agree(runtime_type(annotation), stub_type(arg.annotation, aliases)), (
                qualified, param_name, annotation, ast.unparse(arg.annotation))
        assert types_agree(runtime_type(returns), stub_type(stub.returns, aliases)), (
            qualified, returns, ast.unparse(stub.returns))


# --- Typing as a program sees it ---------------------------------------------

ARRAY_SCRIPT = """
import logging
from typing import List
import numpy as np
import TrevuHardwareAPI as api

def control(arm: api.Morvex3, handle: api.Handle) -> float:
    position, velocity = arm.end_effector_force(np.array([0.0, 0.0, 1.0]))
    arm.joint_angles(np.zeros(3, dtype=np.float32))
    arm.end_effector_position((0.0, 0.1, 0.2))
    arm.joint_torques([0, 0, 0])
    arm.adjust_own_angles(np.zeros(3))
    arm.angle_offsets = np.zeros(3)
    arm.max_force = 5.0
    with api.SerialStream("/dev/ttyACM0") as stream, api.Morvex3(stream) as other:
        other.close()
    info = arm.device_wakeup_dict()
    status = handle.GetStrovaneStatus()
    logger = logging.getLogger("arm")
    api.set_log_handler(lambda record: logger.warning("%s", record), keep_stderr=True)
    loop = api.ServoLoop(arm, callback=lambda state: logger.info("%d", state["cycle"]))
    loop.set_force(np.zeros(3))
    spring = loop.add(api.effects.Spring(np.array([0.0, 0.0, 0.1]), 200.0))
    spring.point = np.zeros(3)
    rate: float = loop.stats()["rate_hz"] + loop.state()["position"][0]
    return info["device_id"] + status["battery_level"] + position[0] + velocity[0] + rate
"""

# Each line must be refused: (code, the text mypy's message holds).
REFUSED = [
    ('arm.end_effector_force("abc")', "arg-type"),
    ('arm.end_effector_force([None, 0.0, 0.0])', "list-item"),
    ('arm.device_wakeup_dict()["no_such_key"]', "typeddict-item"),
    ('arm.max_force = "5"', "assignment"),
    ('api.ServoLoop(arm).stats()["no_such_key"]', "typeddict-item"),
]


def test_arrays_tuples_and_lists_pass_mypy_and_wrong_values_do_not(tmp_path):
    pytest.importorskip("numpy")
    script = tmp_path / "arrays.py"
    script.write_text(ARRAY_SCRIPT + "\n\ndef refused(arm: api.Morvex3) -> None:\n"
                      + "".join("    %s\n" % line for line, _ in REFUSED))
    result = run_mypy_tool(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                            str(script)], tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    first_refused = ARRAY_SCRIPT.count("\n") + 4
    assert [int(line.split(":")[1]) for line in errors] == list(
        range(first_refused, first_refused + len(REFUSED))), result.stdout
    for line, (_, code) in zip(errors, REFUSED):
        assert line.endswith("[%s]" % code), line


def test_mypy_knows_a_servo_loop_with_block_never_swallows_its_exception(tmp_path):
    # A with block that may swallow would let the code after it run.
    script = tmp_path / "servo.py"
    script.write_text("import TrevuHardwareAPI as api\n\n\n"
                      "def run(arm: api.Morvex3) -> int:\n"
                      "    with api.ServoLoop(arm):\n"
                      "        return 1\n"
                      "    return 2\n")
    result = run_mypy_tool(["mypy", "--strict", "--warn-unreachable", "--cache-dir",
                            str(tmp_path / "cache"), str(script)], tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["7"], result.stdout
    assert errors[0].endswith("[unreachable]"), result.stdout


# --- Docstrings: the stub says what the module says ---------------------------

def live_docstrings(function, name):
    """The docstring of each overload of a compiled function, without the
    signature lines pybind11 writes into it; one entry for a Python function."""
    doc = function.__doc__ or ""
    if doc.startswith("%s(*args, **kwargs)\nOverloaded function.\n" % name):
        parts = re.split(r"\n\d+\. %s\(.*\) -> .*\n" % re.escape(name), doc)[1:]
        return [inspect.cleandoc(part) for part in parts]
    lines = doc.split("\n")
    if re.match(r"^%s\(.*\) -> .*$" % re.escape(name), lines[0]):
        lines = lines[1:]
    return [inspect.cleandoc("\n".join(lines))]


def stub_docstrings(stub, owner):
    """(qualified name, the stub's docstring or None, the live one) for each
    class, function, overload and property of the stub, with `owner` the
    module or class the stub's names live in. A setter shares its property's
    docstring, a default __init__ has none; the stub's own private types
    are passed over."""

    def walk(nodes, owner, prefix):
        overloads = {}
        for node in nodes:
            if not isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                continue
            qualified, doc = prefix + node.name, ast.get_docstring(node, clean=True)
            if isinstance(node, ast.ClassDef):
                target = getattr(owner, node.name, None)
                if target is None and node.name.startswith("_"):
                    continue  # a type of the stub's own (_FloatArray, a TypedDict)
                yield qualified, doc, inspect.cleandoc(target.__doc__ or "")
                yield from walk(node.body, target, qualified + ".")
                continue
            if any(isinstance(decorator, ast.Attribute) and decorator.attr == "setter"
                   for decorator in node.decorator_list):
                continue
            index = overloads[node.name] = overloads.get(node.name, -1) + 1
            static = inspect.getattr_static(owner, node.name)
            if isinstance(static, property):
                yield qualified, doc, inspect.cleandoc(static.__doc__ or "")
                continue
            live = live_docstrings(getattr(owner, node.name), node.name)
            if index >= len(live):
                continue  # one function typed as overloads in the stub: the first has its docstring
            if live[index].startswith("Initialize self.  See help(type(self))"):
                live[index] = ""
            yield qualified, doc, live[index]

    yield from walk(ast.parse(stub.read_text()).body, owner, "")


def paragraphs(text):
    """The paragraphs of a docstring, each with its white space made single
    (the stub wraps its lines where the module may not)."""
    return [" ".join(paragraph.split()) for paragraph in re.split(r"\n\s*\n", text) if paragraph.strip()]


@pytest.mark.parametrize("qualified, stub_doc, live_doc", [
    pytest.param(*entry, id=entry[0])
    for stub, owner in ((STUB, api), (EFFECTS_STUB, api.effects))
    for entry in stub_docstrings(stub, owner)])
def test_stub_docstring_follows_the_live_one(qualified, stub_doc, live_doc):
    # The module's docstring comes first, word for word; the stub may add
    # paragraphs after it for the editor's hover, and may document what the
    # module leaves without a docstring.
    if not live_doc:
        return
    assert stub_doc is not None, "%s has no docstring in the stub; the module's is:\n%s" % (
        qualified, live_doc)
    live = paragraphs(live_doc)
    assert paragraphs(stub_doc)[:len(live)] == live, (
        "%s: the stub's docstring must begin with the module's:\n%s" % (qualified, live_doc))
