"""The repository's own Python files that the benchmarks use, imported from
their files: the examples whose loops and scenes they measure, and the private
/dev of the tests (tests/python/private_dev.py).

The examples are programs that import each other by name (`from arm_demo
import ...`), as a script's own folder allows. `example` loads the examples
that one imports from examples/ first, so no folder goes on sys.path and no
module of the same name elsewhere can stand in for them.
"""
import ast
import importlib.machinery
import sys
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
TESTS = ROOT / "tests" / "python"


def load(name, path):
    """The module `name` made from the file `path` (once per process)."""
    path = Path(path).resolve()
    loaded = sys.modules.get(name)
    if loaded is not None:
        if Path(getattr(loaded, "__file__", "") or "").resolve() != path:
            raise ImportError("%s is already imported from %s, not %s"
                              % (name, getattr(loaded, "__file__", "?"), path))
        return loaded
    loader = importlib.machinery.SourceFileLoader(name, str(path))
    module = types.ModuleType(name)
    module.__file__ = str(path)
    module.__loader__ = loader
    sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def _imported_examples(path):
    """The names of the examples that the file at `path` imports."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and not node.level and node.module:
            names.add(node.module.split(".")[0])
    return sorted(name for name in names if (EXAMPLES / (name + ".py")).is_file())


def example(name, _loading=()):
    """examples/NAME.py as a module, with the examples it imports."""
    if name in _loading:
        raise ImportError("the examples import each other in a circle: %s"
                          % " -> ".join(_loading + (name,)))
    path = EXAMPLES / (name + ".py")
    for imported in _imported_examples(path):
        example(imported, _loading + (name,))
    return load(name, path)


def private_dev():
    """The tests' private /dev (tests/python/private_dev.py): simulated ports
    shown to a child process under /dev in a mount namespace of its own."""
    return load("private_dev", TESTS / "private_dev.py")
