"""Reading back the MCAP files that TrevuHardwareAPI.Recorder writes.

A small reader of its own for the files the recorder writes, so that reading
back needs numpy and nothing else (and, for chunks compressed with zstd, one of
the zstd modules: compression.zstd, backports.zstd or zstandard; for chunks
compressed with lz4, the lz4 module). It reads the records in file
order and stops at the end of the data or at a record cut short (a file whose
recorder was killed reads up to its last whole chunk).
"""
import struct

_MAGIC = b"\x89MCAP0\r\n"
_CHANNEL = 0x04
_MESSAGE = 0x05
_CHUNK = 0x06
_METADATA = 0x0C
_DATA_END = 0x0F
_FOOTER = 0x02

_ARM_TOPICS = ("/arm/pose", "/arm/twist", "/arm/wrench")
_HANDLE_TOPICS = ("/handle/orientation", "/handle/buttons")
_PROXY_TOPIC = "/mesh/proxy"


def _string(data, at):
    (size,) = struct.unpack_from("<I", data, at)
    return bytes(data[at + 4:at + 4 + size]).decode("utf-8"), at + 4 + size


def _string_map(data, at):
    (size,) = struct.unpack_from("<I", data, at)
    end = at + 4 + size
    at += 4
    result = {}
    while at < end:
        key, at = _string(data, at)
        value, at = _string(data, at)
        result[key] = value
    return result, end


def _records(data, at, end):
    """(opcode, content) of each whole record in data[at:end]."""
    while at + 9 <= end:
        opcode = data[at]
        (size,) = struct.unpack_from("<Q", data, at + 1)
        if at + 9 + size > end:
            return  # cut short
        yield opcode, memoryview(data)[at + 9:at + 9 + size]
        at += 9 + size


def _zstd_decompress(data, size):
    for module in ("compression.zstd", "backports.zstd"):
        try:
            zstd = __import__(module, fromlist=["decompress"])
        except ImportError:
            continue
        return zstd.decompress(data)
    try:
        import zstandard
    except ImportError:
        raise ValueError("the recording's chunks are compressed with zstd: install backports.zstd "
                         "or zstandard to read them") from None
    return zstandard.ZstdDecompressor().decompress(data, max_output_size=size)


def _lz4_decompress(data):
    try:
        import lz4.frame
    except ImportError:
        raise ValueError("the recording's chunks are compressed with lz4: install lz4 to read them") from None
    return lz4.frame.decompress(data)


def _cdr_stamp(payload):
    """The header's stamp in ns, and the offset of the field after it."""
    sec, nanosec, frame_size = struct.unpack_from("<iII", payload, 4)
    at = 16 + frame_size
    return sec * 1000000000 + nanosec, at


def _align(at, size):
    # CDR aligns from the end of the 4-byte encapsulation header.
    return at + (-(at - 4) % size)


def _doubles(payload, at, count):
    at = _align(at, 8)
    return struct.unpack_from("<%dd" % count, payload, at)


def _joy_buttons(payload, at):
    at = _align(at, 4)
    (axes,) = struct.unpack_from("<I", payload, at)
    at += 4 + 4 * axes
    (count,) = struct.unpack_from("<I", payload, at)
    values = struct.unpack_from("<%di" % count, payload, at + 4)
    return sum(1 << bit for bit, value in enumerate(values) if value)


def read_recording(path):
    """read_recording(path: Union[str, os.PathLike[str]]) -> dict

    Read a file written by Recorder into numpy arrays, as ServoLoop.recording()
    gives them: "time" (s since the loop's start), "position", "velocity",
    "force" (three columns each), with a handle "quaternion" (w, x, y, z) and
    "buttons"; with a /mesh/proxy topic (a Mesh acted while it recorded)
    "proxy" (three columns, NaN in cycles without one); and "log_time" (ns
    since the epoch) and "metadata" (the file's metadata records, by name). A
    file cut short reads up to its last whole chunk."""
    import numpy as np

    with open(path, "rb") as file:
        data = file.read()
    if not data.startswith(_MAGIC):
        raise ValueError("%s is not an MCAP file" % (path,))
    topics = {}
    columns = {topic: [] for topic in _ARM_TOPICS + _HANDLE_TOPICS}
    log_times = []
    proxies = {}  # by stamp: a cycle's proxy, when it had one
    metadata = {}

    def message(content):
        channel, _sequence, log_time = struct.unpack_from("<HIQ", content, 0)
        topic = topics.get(channel)
        if topic not in columns and topic != _PROXY_TOPIC:
            return
        payload = bytes(content[22:])
        stamp, at = _cdr_stamp(payload)
        if topic == _PROXY_TOPIC:
            proxies[stamp] = _doubles(payload, at, 3)
            return
        if topic == "/handle/buttons":
            value = _joy_buttons(payload, at)
        elif topic == "/handle/orientation":
            x, y, z, w = _doubles(payload, at, 4)
            value = (w, x, y, z)
        else:
            value = _doubles(payload, at, 3)
        if topic == "/arm/pose":
            log_times.append((stamp, log_time))
        columns[topic].append(value)

    for opcode, content in _records(data, len(_MAGIC), len(data)):
        if opcode == _CHANNEL:
            (channel,) = struct.unpack_from("<H", content, 0)
            topic, _ = _string(content, 4)
            topics[channel] = topic
        elif opcode == _MESSAGE:
            message(content)
        elif opcode == _CHUNK:
            (size,) = struct.unpack_from("<Q", content, 16)
            compression, at = _string(content, 28)
            (records_size,) = struct.unpack_from("<Q", content, at)
            records = bytes(content[at + 8:at + 8 + records_size])
            if compression == "zstd":
                records = _zstd_decompress(records, size)
            elif compression == "lz4":
                records = _lz4_decompress(records)
            elif compression:
                raise ValueError("chunks compressed with %r are not read here" % compression)
            for inner, inner_content in _records(records, 0, len(records)):
                if inner == _MESSAGE:
                    message(inner_content)
                elif inner == _CHANNEL:
                    (channel,) = struct.unpack_from("<H", inner_content, 0)
                    topics[channel] = _string(inner_content, 4)[0]
        elif opcode == _METADATA:
            name, at = _string(content, 0)
            metadata[name] = _string_map(content, at)[0]
        elif opcode in (_DATA_END, _FOOTER):
            break

    handle = "/handle/orientation" in topics.values()
    used = _ARM_TOPICS + (_HANDLE_TOPICS if handle else ())
    # One message of each topic per cycle, written together; a cycle that a
    # cut split counts only where all of it is in.
    rows = min(len(columns[topic]) for topic in used)
    result = {
        "time": np.array([stamp for stamp, _ in log_times[:rows]], dtype=np.int64).astype(np.float64) / 1e9,
        "log_time": np.array([log_time for _, log_time in log_times[:rows]], dtype=np.int64),
        "position": np.array(columns["/arm/pose"][:rows], dtype=np.float32).reshape(rows, 3),
        "velocity": np.array(columns["/arm/twist"][:rows], dtype=np.float32).reshape(rows, 3),
        "force": np.array(columns["/arm/wrench"][:rows], dtype=np.float32).reshape(rows, 3),
        "metadata": metadata,
    }
    if handle:
        result["quaternion"] = np.array(columns["/handle/orientation"][:rows], dtype=np.float32).reshape(rows, 4)
        result["buttons"] = np.array(columns["/handle/buttons"][:rows], dtype=np.uint8)
    if _PROXY_TOPIC in topics.values():
        nan = (float("nan"),) * 3
        result["proxy"] = np.array([proxies.get(stamp, nan) for stamp, _ in log_times[:rows]],
                                   dtype=np.float32).reshape(rows, 3)
    return result
