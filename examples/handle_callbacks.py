#!/usr/bin/env python3
"""Receive the handle's messages through the callbacks of a Handle subclass.

Handle.Receive() reads one message from the handle and calls the matching
method: OnReceiveHandleInfo, OnReceiveHandleStatusMessage or
OnReceiveHandleErrorResponse. A subclass overrides the ones it cares about
(OnReceiveHandleStatusMessage is required). This example wakes the handle,
stores a few bytes of user data on it and then polls its status.

    python examples/handle_callbacks.py --port /dev/rfcomm0 --count 5 --message hello
"""
import argparse
import sys

import TrevuHardwareAPI as api
from ports import find_handle


class PrintingHandle(api.Handle):
    """Prints every message that Receive() delivers."""

    def __init__(self, stream):
        api.Handle.__init__(self, stream)  # required when a subclass defines __init__
        self.device_id = 0

    def OnReceiveHandleInfo(self, tool_data_remaining, device_id, model, hardware, firmware):
        self.device_id = device_id
        print("info: id %d, model %d, hardware %d, firmware %d, tool data %d"
              % (device_id, model, hardware, firmware, tool_data_remaining))

    def OnReceiveHandleStatusMessage(self, device_id, quaternion, error_flag, hall_level,
                                     user_data_length, user_data):
        # quaternion: 4 floats; user_data: user_data_length ints (0-255), both new lists.
        print("status: quaternion %s  hall %d  error flag %d  user data %r"
              % (" ".join("%.4f" % q for q in quaternion), hall_level, error_flag,
                 bytes(user_data).decode("ascii", "replace")))

    def OnReceiveHandleErrorResponse(self, device_id, error_code):
        print("error response from %d: code %d" % (device_id, error_code))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", help="serial port of the handle (default: search /dev)")
    parser.add_argument("--count", type=int, default=3, help="status requests (default 3)")
    parser.add_argument("--message", default="hi", help="user data to store (at most 255 bytes)")
    args = parser.parse_args(argv)

    port = find_handle(args.port)
    stream = api.SerialStream(port)
    handle = PrintingHandle(stream)

    # Requests only write; Receive() reads the answer and calls the callback.
    handle.SendDeviceWakeup()
    if handle.Receive() < 0:  # -1: nothing (or nothing known) arrived within 5 s
        sys.exit("%s: the handle did not answer the wakeup" % port)

    # Send the state for this handle: its device id and the user data bytes.
    data = list(args.message.encode("utf-8"))[:255]
    handle.SendHandleState(handle.device_id, len(data), data)

    received = 0
    for _ in range(args.count):
        handle.RequestStatus()
        size = handle.Receive()  # payload bytes read: 21 + user data for a status
        if size < 0:
            print("no answer to the status request", file=sys.stderr)
            break
        received += 1
    print("received %d answers to %d status requests" % (received, args.count))
    return 0 if received == args.count else 1


if __name__ == "__main__":
    sys.exit(main())
