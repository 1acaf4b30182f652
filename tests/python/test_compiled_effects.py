"""Effects that reach outside the effect: a compiled force law (CompiledEffect)
and a coupling to another loop's arm (Coupling), against arms played on
pseudo-terminals, and the built-in laws with a memory (Friction, Inertia) and
Detents as the wire sees them.

The C laws are compiled at test time with the system's compiler into the
test's own folder.
"""
import ctypes
import gc
import os
import re
import weakref
import shutil
import subprocess
from pathlib import Path

import pytest

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from helpers import PATIENT, ArmPlayer, FakeDevice, wait_until

ROOT = Path(__file__).resolve().parents[2]
INCLUDE = ROOT / "Library" / "include"

# Reads each documented index of the input, so that a wrong layout shows.
LAW_SOURCE = r"""
#include "Trevu/HardwareAPI/Servo/ForceLaw.h"
void law(const double* input, const double* parameters, double* force) {
    force[0] = parameters[0] * input[TREVU_FORCE_LAW_POSITION + 0] + parameters[1];
    force[1] = parameters[2] * input[TREVU_FORCE_LAW_VELOCITY + 1];
    force[2] = input[TREVU_FORCE_LAW_HAS_HANDLE] + input[TREVU_FORCE_LAW_BUTTONS]
               + (input[TREVU_FORCE_LAW_PERIOD] > 0.0019 && input[TREVU_FORCE_LAW_PERIOD] < 0.0021
                  && input[TREVU_FORCE_LAW_TIME] > 0.0 ? parameters[15] : -1.0);
}
void not_finite(const double* input, const double* parameters, double* force) {
    (void)input; (void)parameters;
    force[0] = 1.0 / 0.0 - 1.0 / 0.0;
}
"""


@pytest.fixture(scope="module")
def law_library(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the test's force law")
    folder = tmp_path_factory.mktemp("law")
    source, library = folder / "law.c", folder / "liblaw.so"
    source.write_text(LAW_SOURCE)
    # The compiler is not ours to leak-check: the sanitized pass's preloaded
    # runtime stays out of it.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-I", str(INCLUDE), "-o", str(library),
                    str(source)], check=True, env=env)
    return ctypes.CDLL(str(library))


@pytest.fixture
def second():
    """A second arm, its player and its loop."""
    fake = FakeDevice()
    arm_player = ArmPlayer(fake)
    servo = api.ServoLoop(api.Morvex3(fake.open_stream()), rate_hz=500.0, max_force=100.0,
                          reply_timeout=PATIENT)
    yield servo, arm_player
    servo.stop()
    arm_player.stop()
    fake.close()


def close(actual, expected, tolerance=1e-4):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


# --- CompiledEffect -------------------------------------------------------------

@pytest.mark.parametrize("give", ["ctypes", "int", "cast"])
def test_a_compiled_law_runs_every_cycle_with_its_parameters(loop, player, law_library, give):
    function = law_library.law
    law = {"ctypes": function,
           "int": ctypes.cast(function, ctypes.c_void_p).value,
           "cast": ctypes.cast(function, ctypes.CFUNCTYPE(None, *[ctypes.c_void_p] * 3))}[give]
    player.position, player.velocity = (0.5, 0, 0), (0, 2, 0)
    effect = loop.add(effects.CompiledEffect(law, [4.0, 0.25, -1.5] + [0.0] * 12 + [7.0]))
    assert effect.address == ctypes.cast(function, ctypes.c_void_p).value
    with loop:
        # 4 * 0.5 + 0.25; -1.5 * 2; no handle, period 2 ms, parameter 15.
        assert wait_until(lambda: close(loop.state()["force"], [2.25, -3.0, 7.0]))
        effect.parameters = [1.0]  # the rest become zero
        assert wait_until(lambda: close(loop.state()["force"], [0.5, 0.0, 0.0]))
    assert effect.parameters == [1.0]
    assert player.forces()[-1] == (0.0, 0.0, 0.0)


def test_a_compiled_laws_non_finite_force_sends_zero_and_is_counted(loop, player, law_library):
    loop.add(effects.CompiledEffect(law_library.not_finite))
    with loop:
        assert wait_until(lambda: loop.stats()["nonfinite"] >= 3)
    assert all(force == (0.0, 0.0, 0.0) for force in player.forces())


LAW_TYPE = ctypes.CFUNCTYPE(None, *[ctypes.POINTER(ctypes.c_double)] * 3)


@pytest.mark.parametrize("law, error, message", [
    (lambda: LAW_TYPE(lambda i, p, f: None), TypeError, "ctypes callback made from a Python function"),
    (lambda: ctypes.cast(LAW_TYPE(lambda i, p, f: None), ctypes.CFUNCTYPE(None)), TypeError,
     "ctypes callback made from a Python function"),
    (lambda: (lambda i, p, f: None), TypeError, "law must be a compiled function"),
    (lambda: "law", TypeError, "law must be a compiled function"),
    (lambda: True, TypeError, "law must be a compiled function"),
    (lambda: 0, ValueError, "non-null pointer"),
    (lambda: -5, ValueError, "non-null pointer"),
], ids=["python_callback", "cast_python_callback", "python_function", "string", "bool", "null",
        "negative"])
def test_what_would_run_python_or_nothing_is_refused(law, error, message):
    with pytest.raises(error, match=message):
        effects.CompiledEffect(law())


DOUBLE_P, FLOAT_P = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_float)


def declared(library, argtypes, restype=None):
    """The library's law as a new function object with these declarations."""
    function = library["law"]  # a fresh object: the fixture's own stays as it is
    function.argtypes, function.restype = argtypes, restype
    return function


@pytest.mark.parametrize("make, declaration", [
    (lambda lib: declared(lib, [FLOAT_P] * 3), "void(float*, float*, float*)"),
    (lambda lib: declared(lib, [DOUBLE_P] * 2), "void(double*, double*)"),
    (lambda lib: declared(lib, [DOUBLE_P] * 3, ctypes.c_double), "double(double*, double*, double*)"),
    (lambda lib: declared(lib, None, ctypes.c_double), "double(...)"),
    (lambda lib: ctypes.cast(lib.law, ctypes.CFUNCTYPE(None, DOUBLE_P, ctypes.c_int, DOUBLE_P)),
     "void(double*, int, double*)"),
], ids=["float_pointers", "two_arguments", "returns_double", "restype_only", "cast_with_int"])
def test_a_law_declared_otherwise_is_refused(law_library, make, declaration):
    with pytest.raises(TypeError, match=r"law is declared %s, not void\(const double\*, const double\*, "
                                        r"double\*\)" % re.escape(declaration)):
        effects.CompiledEffect(make(law_library))


def test_a_law_declared_as_the_header_says_is_taken(law_library):
    for law in (declared(law_library, [DOUBLE_P] * 3), declared(law_library, [ctypes.c_void_p] * 3),
                law_library["law"]):  # undeclared: taken on trust
        effect = effects.CompiledEffect(law)
        assert effect.address == ctypes.cast(law_library.law, ctypes.c_void_p).value


def test_the_installed_header_is_the_librarys_and_builds_a_law(tmp_path):
    installed = Path(api.get_include()) / "Trevu" / "HardwareAPI" / "Servo" / "ForceLaw.h"
    assert installed.read_bytes() == (INCLUDE / "Trevu" / "HardwareAPI" / "Servo" / "ForceLaw.h").read_bytes()
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the test's force law")
    (tmp_path / "law.c").write_text(LAW_SOURCE)
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run([compiler, "-shared", "-fPIC", "-I", api.get_include(), "-o", str(tmp_path / "law.so"),
                    str(tmp_path / "law.c")], check=True, env=env)
    assert effects.CompiledEffect(ctypes.CDLL(str(tmp_path / "law.so")).law).address


def test_the_address_of_a_live_python_callback_is_refused(law_library):
    callback = LAW_TYPE(lambda i, p, f: None)
    address = ctypes.cast(callback, ctypes.c_void_p).value
    for law in (address, LAW_TYPE(address), ctypes.cast(address, LAW_TYPE)):
        with pytest.raises(TypeError, match="the address of a ctypes callback made from a Python function"):
            effects.CompiledEffect(law)
    assert effects.CompiledEffect(ctypes.cast(law_library.law, ctypes.c_void_p).value).address


@pytest.mark.parametrize("parameters, message", [
    ([0.0] * 17, "at most 16"), ([float("nan")], "parameters"), ([float("inf")], "parameters")])
def test_parameters_are_checked(law_library, parameters, message):
    with pytest.raises(ValueError, match=message):
        effects.CompiledEffect(law_library.law, parameters)
    effect = effects.CompiledEffect(law_library.law, [1.0, 2.0])
    with pytest.raises(ValueError, match=message):
        effect.parameters = parameters
    assert effect.parameters == [1.0, 2.0]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="llvmlite keeps its compiler's allocations to the end, which the leak "
                           "check reports")
def test_a_numba_cfunc_is_a_compiled_law(loop, player):
    numba = pytest.importorskip("numba")
    from numba import types

    pointer = types.CPointer(types.float64)

    @numba.cfunc(types.void(pointer, pointer, pointer))
    def law(state, parameters, force):
        force[0] = -parameters[0] * state[1]

    player.position = (0.02, 0, 0)
    loop.add(effects.CompiledEffect(law, [100.0]))
    with loop:
        assert wait_until(lambda: close(loop.state()["force"], [-2.0, 0.0, 0.0]))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="llvmlite keeps its compiler's allocations to the end, which the leak "
                           "check reports")
def test_a_numba_cfunc_of_another_signature_is_refused():
    numba = pytest.importorskip("numba")
    from numba import types

    floats, doubles = types.CPointer(types.float32), types.CPointer(types.float64)

    @numba.cfunc(types.void(floats, floats, floats))
    def single_precision(state, parameters, force):
        force[0] = parameters[0]

    @numba.cfunc(types.void(doubles, doubles))
    def two_arguments(parameters, force):
        force[0] = parameters[0]

    for law, declaration in [(single_precision, "void(float*, float*, float*)"),
                             (two_arguments, "void(double*, double*)")]:
        with pytest.raises(TypeError, match=r"law \(a numba cfunc\) is declared %s" % re.escape(declaration)):
            effects.CompiledEffect(law)


# --- Coupling -------------------------------------------------------------------

def test_a_coupling_pulls_towards_the_other_arm_and_lets_go_when_it_stops(loop, player, second):
    follower, follower_player = second
    player.position, player.velocity = (0.02, 0.0, 0.0), (0.0, 0.0, 0.1)
    coupling = follower.add(effects.Coupling(loop, 100.0, damping=2.0, scale=2.0,
                                             offset=[0.0, 0.01, 0.0]))
    assert coupling.source is loop
    with follower:
        assert wait_until(lambda: follower.state()["cycle"] >= 3)
        assert follower.state()["force"] == [0.0, 0.0, 0.0]  # the other loop has not started
        with loop:
            # target (0.04, 0.01, 0), target velocity (0, 0, 0.2).
            assert wait_until(lambda: close(follower.state()["force"], [4.0, 1.0, 0.4]))
            coupling.offset = [0.0, 0.0, 0.0]
            assert wait_until(lambda: close(follower.state()["force"], [4.0, 0.0, 0.4]))
        assert wait_until(lambda: follower.state()["force"] == [0.0, 0.0, 0.0])
    assert follower_player.forces()[-1] == (0.0, 0.0, 0.0)


def test_a_coupling_is_checked_and_keeps_its_source_alive(arm, player):
    with pytest.raises(TypeError, match="source must be a TrevuHardwareAPI.ServoLoop"):
        effects.Coupling(arm, 100.0)
    with pytest.raises(ValueError, match="stiffness"):
        effects.Coupling(api.ServoLoop(arm), -1.0)
    coupling = effects.Coupling(api.ServoLoop(arm, rate_hz=250.0), 100.0)
    gc.collect()
    assert coupling.source.rate_hz == 250.0


def test_a_loop_coupled_to_itself_is_refused(loop, second):
    other, _ = second
    with pytest.raises(ValueError, match="a loop cannot be coupled to its own arm"):
        loop.add(effects.Coupling(loop, 100.0))
    assert loop.effects == []
    coupling = other.add(effects.Coupling(loop, 100.0))  # the other way round is a coupling
    assert other.effects == [coupling]


def test_two_loops_coupled_both_ways_are_collected(arm, player):
    other = FakeDevice()
    try:
        leader = api.ServoLoop(arm)
        follower = api.ServoLoop(api.Morvex3(other.open_stream()))
        leader.add(effects.Coupling(follower, 10.0))
        follower.add(effects.Coupling(leader, 10.0))
        gone = [weakref.ref(leader), weakref.ref(follower)]
        del leader, follower
        gc.collect()
        assert [ref() for ref in gone] == [None, None]
    finally:
        other.close()


# --- Laws with a memory, and detents, on the wire -------------------------------

@pytest.mark.parametrize("make, position, velocity, expected", [
    # Started where the arm is, the stick spring holds no force; the viscous part acts.
    (lambda: effects.Friction(2.0, viscous=4.0), (0.3, 0, 0), (0.5, 0, 0), (-2.0, 0, 0)),
    (lambda: effects.Inertia(0.5), (0, 0, 0), (0.2, 0, 0), (0.0, 0, 0)),  # a steady velocity
    (lambda: effects.Detents([[0, 0, 0], [0.1, 0, 0]], 0.02, 100.0), (0.09, 0, 0), (0, 0, 0),
     (0.5625, 0, 0)),
], ids=["friction", "inertia", "detents"])
def test_each_new_law_sends_its_force(loop, player, make, position, velocity, expected):
    player.position, player.velocity = position, velocity
    loop.add(make())
    with loop:
        player.wait_for(5)
        assert close(loop.state()["force"], expected)


def test_friction_holds_the_arm_where_it_stopped(loop, player):
    friction = loop.add(effects.Friction(2.0, stiffness=1000.0))
    with loop:
        player.wait_for(3)
        player.position = (0.001, 0.0, 0.0)  # 1 mm: sticking
        assert wait_until(lambda: close(loop.state()["force"], [-1.0, 0.0, 0.0]))
        player.position = (0.05, 0.0, 0.0)  # far: slipping at the Coulomb force
        assert wait_until(lambda: close(loop.state()["force"], [-2.0, 0.0, 0.0]))
        friction.coulomb = 1.0
        assert wait_until(lambda: close(loop.state()["force"], [-1.0, 0.0, 0.0]))


@pytest.mark.parametrize("make, message", [
    (lambda: effects.Friction(-1.0), "coulomb"),
    (lambda: effects.Friction(1.0, stiffness=0.0), "stiffness"),
    (lambda: effects.Inertia(1.0, cutoff_hz=0.0), "cutoff_hz"),
    (lambda: effects.Detents([[0, 0, 0]] * 9, 0.01, 1.0), "at most 8"),
    (lambda: effects.Detents([[0, 0]], 0.01, 1.0), "points"),
], ids=["coulomb", "stiffness", "cutoff", "too_many_points", "short_point"])
def test_new_laws_check_their_parameters(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_detents_points_round_trip():
    detents = effects.Detents([[0, 0, 0]], 0.01, 50.0)
    detents.points = [[0.1, 0.2, 0.3], [0, 0, 1]]
    assert detents.points == [[0.1, 0.2, 0.3], [0.0, 0.0, 1.0]]
    assert "Detents(points=" in repr(detents)
