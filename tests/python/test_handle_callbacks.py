"""Receive callbacks overridden from Python: arguments, errors, recursion, set-up."""
import pytest

import TrevuHardwareAPI as api
import helpers


PURE_VIRTUAL = ('Tried to call pure virtual function '
                '"API::Devices::Handle::OnReceiveHandleStatusMessage"')

INFO = bytes.fromhex("D0 01 AA 34 12 05 06")
ERROR = bytes.fromhex("DF 34 12 05")


def status_message(user_data=b"\x07\x09", quaternion=(0.5, -0.25, 1.0, -2.0)):
    return helpers.status_message(0xA1B2, quaternion, error_flag=4, hall=17, user_data=user_data)


class StatusOnly(api.Handle):
    """Overrides only the one callback a subclass must override, positional-only."""

    def __init__(self, stream):
        super().__init__(stream)
        self.calls = []

    def OnReceiveHandleStatusMessage(self, a, b, c, d, e, f, /):
        self.calls.append((a, b, c, d, e, f))


class NoOverrides(api.Handle):
    pass


def test_status_override_gets_positional_arguments_with_new_lists(device, stream):
    handle = StatusOnly(stream)
    device.reply(status_message() + status_message(b"", (0.0, 0.0, 0.0, 1.0)))
    assert handle.Receive() == 23
    assert handle.calls == [(0xA1B2, [0.5, -0.25, 1.0, -2.0], 4, 17, 2, [7, 9])]
    first_quaternion, first_user_data = handle.calls[0][1], handle.calls[0][5]
    first_quaternion.append("kept by the callee")
    assert handle.Receive() == 21
    assert handle.calls[1] == (0xA1B2, [0.0, 0.0, 0.0, 1.0], 4, 17, 0, [])
    assert handle.calls[1][1] is not first_quaternion
    assert handle.calls[1][5] is not first_user_data
    assert first_quaternion[-1] == "kept by the callee"


@pytest.mark.parametrize("reply, expected", [(INFO, 6), (ERROR, 3)])
def test_replies_without_an_override_reach_no_python_code(device, stream, reply, expected):
    handle = StatusOnly(stream)
    device.reply(reply)
    assert handle.Receive() == expected
    assert handle.calls == []


def test_missing_status_override_raises_the_pure_virtual_error(device, stream):
    handle = NoOverrides(stream)
    device.reply(INFO + ERROR + status_message() + ERROR)
    assert handle.Receive() == 6
    assert handle.Receive() == 3
    with pytest.raises(RuntimeError) as error:
        handle.Receive()
    assert str(error.value) == PURE_VIRTUAL
    # The status message was consumed: the next call reads the next message.
    assert handle.Receive() == 3
    assert device.waiting() == 0


def test_base_status_method_called_from_the_override_raises_the_pure_virtual_error(
        device, stream):
    class CallsBase(api.Handle):
        calls = 0

        def OnReceiveHandleStatusMessage(self, *args):
            self.calls += 1
            super().OnReceiveHandleStatusMessage(*args)

    handle = CallsBase(stream)
    device.reply(status_message())
    with pytest.raises(RuntimeError) as error:
        handle.Receive()
    assert str(error.value) == PURE_VIRTUAL
    assert handle.calls == 1


def test_super_from_an_info_override_returns_none_without_recursion(device, stream):
    class CallsSuper(StatusOnly):
        def OnReceiveHandleInfo(self, *args):
            self.calls.append(("info", args, super().OnReceiveHandleInfo(*args)))

    handle = CallsSuper(stream)
    device.reply(INFO)
    assert handle.Receive() == 6
    assert handle.calls == [("info", (1, 0x1234, 0x12, 5, 6), None)]


def test_override_exception_reaches_the_caller_of_receive(device, stream):
    class Raises(StatusOnly):
        def OnReceiveHandleErrorResponse(self, device_id, error_code):
            raise ValueError("handle error %d" % error_code)

    handle = Raises(stream)
    device.reply(ERROR + INFO)
    with pytest.raises(ValueError, match="^handle error 5$"):
        handle.Receive()
    assert handle.Receive() == 6  # the error response was consumed


def test_override_with_the_wrong_parameter_count_raises_type_error(device, stream):
    class WrongArity(StatusOnly):
        def OnReceiveHandleInfo(self, tool_data_remaining, device_id):
            pass

    handle = WrongArity(stream)
    device.reply(INFO + ERROR)
    with pytest.raises(TypeError):
        handle.Receive()
    assert handle.Receive() == 3


def test_override_runs_on_the_thread_that_called_receive(device, stream):
    import threading

    class Threads(StatusOnly):
        def OnReceiveHandleErrorResponse(self, *args):
            self.calls.append((threading.get_ident(), args))

    handle = Threads(stream)
    device.reply(ERROR)
    worker = threading.Thread(target=handle.Receive)
    worker.start()
    worker.join(15)
    assert handle.calls == [(worker.ident, (0x1234, 5))]


def test_subclass_init_must_call_handle_init(stream):
    class ForgetsBase(api.Handle):
        def __init__(self, stream):
            self.stream = stream

    with pytest.raises(TypeError):
        ForgetsBase(stream)


def test_callback_methods_on_a_plain_handle_do_nothing(device, handle):
    assert handle.OnReceiveHandleInfo(1, 2, 3, 4, 5) is None
    assert handle.OnReceiveHandleStatusMessage(1, [0.0] * 4, 0, 0, 2, [7, 9]) is None
    assert handle.OnReceiveHandleErrorResponse(0xFFFF, 255) is None
    assert device.written(wait=0.1) == b""


def test_callback_methods_on_a_subclass_reach_its_overrides(stream):
    class Overrides(StatusOnly):
        def OnReceiveHandleErrorResponse(self, *args):
            self.calls.append(args)

    handle = Overrides(stream)
    api.Handle.OnReceiveHandleErrorResponse(handle, 7, 8)
    api.Handle.OnReceiveHandleStatusMessage(handle, 1, (0.0, 1.0, 2.0, 3.0), 2, 3, 1, [4, 5])
    assert handle.calls == [(7, 8), (1, [0.0, 1.0, 2.0, 3.0], 2, 3, 1, [4])]


def test_callback_methods_without_a_status_override_raise_the_pure_virtual_error(stream):
    with pytest.raises(RuntimeError) as error:
        NoOverrides(stream).OnReceiveHandleStatusMessage(1, [0.0] * 4, 0, 0, 0, [])
    assert str(error.value) == PURE_VIRTUAL


@pytest.mark.parametrize(
    "method, args",
    [
        ("OnReceiveHandleInfo", (256, 1, 1, 1, 1)),
        ("OnReceiveHandleInfo", (1, 65536, 1, 1, 1)),
        ("OnReceiveHandleStatusMessage", (-1, [0.0] * 4, 0, 0, 0, [])),
        ("OnReceiveHandleStatusMessage", (1, [0.0] * 4, 0, 0, 1, [256])),
        ("OnReceiveHandleErrorResponse", (1, 256)),
    ],
)
def test_callback_method_arguments_out_of_range_are_type_errors(handle, method, args):
    with pytest.raises(TypeError):
        getattr(handle, method)(*args)


@pytest.mark.parametrize(
    "args",
    [(1, [0.0] * 3, 0, 0, 0, []), (1, [0.0] * 5, 0, 0, 0, []), (1, [0.0] * 4, 0, 0, 3, [1, 2])],
    ids=["short-quaternion", "long-quaternion", "short-user-data"],
)
def test_status_callback_method_with_mismatched_sequences_is_a_value_error(handle, args):
    with pytest.raises(ValueError):
        handle.OnReceiveHandleStatusMessage(*args)


def test_record_hooks_are_not_visible_from_python():
    names = [name for name in dir(api.Handle) if name.startswith("OnReceive")]
    assert sorted(names) == ["OnReceiveHandleErrorResponse", "OnReceiveHandleInfo",
                             "OnReceiveHandleStatusMessage"]


def test_handle_methods_and_docstrings():
    expected = [
        ("__init__", None),
        ("SendDeviceWakeup", None),
        ("SendHandleState", "send handle state"),
        ("RequestStatus", "request handle status"),
        ("OnReceiveHandleInfo", "OnReceiveHandleInfo"),
        ("OnReceiveHandleStatusMessage", "OnReceiveHandleStatusMessage"),
        ("OnReceiveHandleErrorResponse", "OnReceiveHandleErrorResponse"),
        ("Receive", "Receive data from the handle"),
        ("GetStrovaneStatus", "Get the most recent Strovane informations"),
    ]
    assert api.Handle.__doc__ == "The strovane handle class"
    assert [name for name in vars(api.Handle) if name in dict(expected)] == [n for n, _ in expected]
    for name, doc in expected:
        if doc is not None:
            assert doc in getattr(api.Handle, name).__doc__.splitlines()
    receive_doc = api.Handle.Receive.__doc__
    assert receive_doc.index("Receive data from the handle") < receive_doc.index(
        "[DEPRECATED] Receive current and return current")
