"""The serial transport as seen from outside: port settings, writes, reads."""
import fcntl
import os
import struct
import termios

import pytest

import TrevuHardwareAPI as api


def test_port_is_configured_raw_115200_8n1(device):
    stream = device.open_stream()
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(device.master)
    assert (ispeed, ospeed) == (termios.B115200, termios.B115200)
    assert cflag & ~termios.CBAUD == termios.CS8 | termios.CREAD | termios.CLOCAL
    assert iflag == termios.IGNPAR | termios.IGNBRK
    assert (oflag, lflag) == (0, 0)
    assert cc[termios.VMIN] == 0 and cc[termios.VTIME] == 0
    del stream


def test_dtr_is_asserted_where_the_port_supports_it(device):
    stream = device.open_stream()
    try:
        bits = fcntl.ioctl(device.master, termios.TIOCMGET, struct.pack("i", 0))
    except OSError:
        pytest.skip("this pseudo-terminal driver has no modem lines")
    assert struct.unpack("i", bits)[0] & termios.TIOCM_DTR
    del stream


def test_stream_closes_its_port_when_collected(device):
    before = set(os.listdir("/proc/self/fd"))
    stream = device.open_stream()
    assert len(set(os.listdir("/proc/self/fd")) - before) == 1
    del stream
    assert set(os.listdir("/proc/self/fd")) <= before


def test_write_on_a_port_that_failed_to_open_logs_line_53(capfd):
    arm = api.Morvex3(api.SerialStream("/nonexistent/ttyACM0"))
    arm.RequestCurrent()
    err = capfd.readouterr().err
    assert err.startswith("[err] Library/src/SerialStream:53> unable to write '1' bytes to stream: [")
    assert err.count("\n") == 1


@pytest.mark.parametrize("make, line_errno", [
    (lambda folder: folder / "ttyACM0", "[2] No such file or directory"),
    (lambda folder: folder, "[21] Is a directory"),
], ids=["missing", "directory"])
def test_the_failed_opens_errno_is_in_each_write_line(tmp_path, capfd, make, line_errno):
    # The errno of the open, not whatever a later system call left behind.
    arm = api.Morvex3(api.SerialStream(str(make(tmp_path))))
    arm.RequestCurrent()
    arm.RequestCurrent()
    expected = "[err] Library/src/SerialStream:53> unable to write '1' bytes to stream: %s\n" % line_errno
    assert capfd.readouterr().err == expected * 2
