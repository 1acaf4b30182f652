"""Python callbacks that misbehave: one that raises, one whose arguments the
program keeps, one that calls back into its own handle. The handle stays
usable and no message is lost or corrupted."""
import gc

import pytest

import TrevuHardwareAPI as api
from helpers import RecordingHandle, status_message


def test_a_callback_that_raises_leaves_the_handle_usable(device, stream):
    class Flaky(api.Handle):
        def __init__(self, stream):
            api.Handle.__init__(self, stream)
            self.calls = 0

        def OnReceiveHandleStatusMessage(self, device_id, *rest):
            self.calls += 1
            if device_id % 2:
                raise ValueError("odd device %d" % device_id)

    handle = Flaky(stream)
    for device_id in range(200):
        device.reply(status_message(device_id=device_id, user_data=(7, 9)))
        if device_id % 2:
            with pytest.raises(ValueError, match="odd device %d" % device_id):
                handle.Receive()
        else:
            assert handle.Receive() == 23
    assert handle.calls == 200
    assert device.waiting() == 0


def test_callback_arguments_kept_by_the_program_stay_valid(device, stream):
    handle = RecordingHandle(stream)
    device.reply(status_message(device_id=0x1234, hall=5, user_data=[1, 2, 3]) + status_message(user_data=list(range(255))))
    assert handle.Receive() == 24
    first = handle.messages[0]
    assert handle.Receive() == 21 + 255
    gc.collect()
    # The lists of the first call are the program's own, untouched by the second.
    assert first[1] == [1.0, 0.0, 0.0, 0.0] and first[5] == [1, 2, 3]
    assert handle.messages[1][5] == list(range(255))
    first[5].append(4)
    assert handle.messages[0][5] == [1, 2, 3, 4]


def test_a_callback_may_call_back_into_its_own_handle(device, stream):
    class Nested(api.Handle):
        def __init__(self, stream):
            api.Handle.__init__(self, stream)
            self.seen = []

        def OnReceiveHandleInfo(self, *args):
            self.seen.append(("info",) + args)
            self.seen.append(("inner receive", self.Receive()))

        def OnReceiveHandleStatusMessage(self, device_id, *rest):
            self.seen.append(("status", device_id))
            if device_id == 1:
                self.RequestStatus()
                self.seen.append(("report", self.GetStrovaneStatus()["battery_level"]))
            elif device_id == 2:
                # Called from inside this very override, the hook counts as a call
                # of the base method (the binding's rule for super() calls), which
                # has no implementation: the nested message is refused, not lost.
                try:
                    self.Receive()
                except RuntimeError as error:
                    self.seen.append(("nested status refused", str(error)))

    report = bytearray(18)
    report[16] = 200  # battery 3.0 + 200 * 0.005
    handle = Nested(stream)
    device.reply(b"\xD0\x00\x00\x07\x00\x01\x02" + status_message(device_id=1, user_data=(7, 9))
                  + b"\xDA" + bytes(report) + b"\x00"
                  + status_message(device_id=2, user_data=(7, 9)) + status_message(device_id=3, user_data=(7, 9)))
    assert handle.Receive() == 6
    assert handle.Receive() == 23
    assert handle.seen == [
        ("info", 0, 7, 0, 1, 2), ("status", 1), ("report", pytest.approx(4.0)),
        ("inner receive", 23), ("status", 2),
        ("nested status refused",
         'Tried to call pure virtual function "API::Devices::Handle::OnReceiveHandleStatusMessage"'),
    ]
    assert device.written() == b"\xDA"
    assert device.waiting() == 0
