"""Leak checking for Python processes of the sanitized test pass (./dev sanitize).

Installed beside the sanitized module, so every Python process of that pass
imports it at start-up. It runs LeakSanitizer's check when the interpreter
begins to shut down, while every module is still alive, instead of at process
exit: by then the interpreter and third-party extensions (numpy, imported by
matplotlib, is one) have dropped objects they never release, which would be
reported as leaks although they are none of this project's. A leak of the
module's own (a native object or a Python reference it lost) is unreachable
either way and is reported. The check runs once; LeakSanitizer then skips its
check at exit.
"""
import atexit
import ctypes

try:
    _check_leaks = ctypes.CDLL(None).__lsan_do_leak_check
except AttributeError:  # no sanitizer runtime in this process
    pass
else:
    atexit.register(_check_leaks)
