# The package TrevuHardwareAPI: everything of the compiled module _native, under
# the names and in the order it registers them, and pure-Python tools beside
# it (the command-line tool `trevu`: cli.py, selftest.py, desk.py), which are
# imported only when used.
from . import _native


def _reexport(native, namespace):
    namespace["__doc__"] = native.__doc__
    for name, value in vars(native).items():
        if not name.startswith("__") or name == "__version__":
            namespace[name] = value


_reexport(_native, globals())
del _reexport

from .recording import read_recording  # noqa: E402
