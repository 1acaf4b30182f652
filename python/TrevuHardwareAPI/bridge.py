"""Bridges a ServoLoop's RemoteLink to a Zenoh network.

Runs as a process of its own beside the program that drives the arm: it puts
each new state of the loop's outgoing slot on --key as soon as the loop has
written it (it sleeps on the slot's futex, which the loop wakes), and
writes each state that arrives on --peer-key to the incoming slot, where the
loop's RemoteCoupling finds it. The loop never waits for this process, nor
for the network (docs/REMOTE.md says why it is built so).

    trevu bridge --link arm1 --key trevu/arm1 --peer-key trevu/arm2 \\
        --auth /etc/trevu/peers --listen tcp/0.0.0.0:7447
    trevu bridge --link arm2 --key trevu/arm2 --peer-key trevu/arm1 \\
        --auth /etc/trevu/peers --connect tcp/192.168.1.10:7447

(or python -m TrevuHardwareAPI.bridge ...). Whoever reaches the bridge
drives the arm: peers authenticate with --auth (Zenoh's user and password,
from a file both machines hold) or with TLS certificates (--tls-ca,
--tls-cert, --tls-key: each side proves itself to the other); a bridge
without either starts only with --private-network, which says that the
endpoints lie on a network of this set-up's own (loopback, a cable between
the two machines, a network namespace).

Peer to peer by default (one side listens, the other connects); --router
tcp/HOST:7447 goes through a Zenoh router instead. Multicast scouting is off
unless --scouting is given, so that only the endpoints named are reached.
--delay, --jitter and --loss hold back and drop received samples, to try a
coupling against a poor network on a good one.

Received samples are coalesced: the bridge keeps only the newest one that
has not yet been written to the link (Zenoh drops the older ones before they
reach Python), so that a flood costs the bridge, not the loop.

Needs the package eclipse-zenoh (pip install "TrevuHardwareAPI[remote]").
"""
import argparse
import ctypes
import errno
import fcntl
import heapq
import json
import mmap
import os
import platform
import random
import re
import signal
import stat
import struct
import sys
import threading
import time

# --- The shared-memory link (the layout of Servo/RemoteLink.h) -------------

MAGIC = b"TRVLINK1"
VERSION = 1
SIZE = 256
SLOT_SIZE = 96
OUTGOING = 64
INCOMING = 160
CHECK_SEED = 0x5452455655524C4B
# sequence, time, position (3), velocity (3), receive_time, energy_in
PAYLOAD = struct.Struct("<Qd3d3ddd")
WORDS = struct.Struct("<10Q")
READ_ATTEMPTS = 3
# The shortest time between two received samples written to the link, s:
# the loop takes one per cycle at most, a flood would only cost CPU.
RECEIVE_GAP = 0.0002

# The futex the loop wakes after each write of the outgoing slot: the low
# half of that slot's lock word (shared between processes, so not private).
FUTEX_WAIT, FUTEX_WAKE = 0, 1
SYS_FUTEX = {"x86_64": 202, "aarch64": 98, "armv7l": 240, "i686": 240}.get(platform.machine())


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


_LIBC = ctypes.CDLL(None, use_errno=True) if SYS_FUTEX is not None else None


def link_path(name):
    """The file of a link: as RemoteLinkPath in the library."""
    if not name:
        raise ValueError("the link's name is empty")
    if name.startswith("/"):
        return name
    if len(name) > 200 or not re.fullmatch(r"[A-Za-z0-9._-]+", name):
        raise ValueError("the link's name may hold letters, digits, '.', '_' and '-' only "
                         "(or be a path starting with '/')")
    return "/dev/shm/trevu-remote-" + name


def lock_briefly(fd, path):
    """The lock guards a few writes of the header: waits 1 s for it at most."""
    for _ in range(200):
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            time.sleep(0.005)
    raise OSError("could not lock the link %s: another process holds it" % path)


# The write locks (OFD locks, past the file's end) that claim each side's
# writer: the loop's RemoteLink, and the bridge.
LOOP_CLAIM = SIZE
BRIDGE_CLAIM = SIZE + 1
_FLOCK = struct.Struct("hhqqi4x")  # struct flock on Linux (64-bit off_t)


class UnsafeLink(PermissionError):
    """The link's file could have been planted or changed by another user."""


class LinkBusy(RuntimeError):
    """Another bridge has the link open."""


def _check_safe(path, status):
    """As the library: a regular file of this user that group and others may
    not write (whoever writes it drives the arm)."""
    if not stat.S_ISREG(status.st_mode):
        reason = "it is not a regular file"
    elif status.st_uid != os.geteuid():
        reason = "it belongs to another user (uid %d)" % status.st_uid
    elif status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        reason = "other users may write it (mode %04o)" % stat.S_IMODE(status.st_mode)
    else:
        return
    raise UnsafeLink("%s is not safe to use as a remote link: %s" % (path, reason))


def _claim(fd, offset):
    """A write lock on one byte past the layout, held by this open file."""
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, _FLOCK.pack(fcntl.F_WRLCK, os.SEEK_SET, offset, 1, 0))
        return True
    except OSError as error:
        if error.errno in (errno.EAGAIN, errno.EACCES):
            return False
        raise


def open_link_file(path):
    """Opens (or makes, owner-only) the file at `path` safely: no symbolic
    link followed, no FIFO waited for, no terminal taken; checked as the
    library checks it. Returns the descriptor."""
    flags = os.O_RDWR | os.O_NOFOLLOW | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        try:
            fd = os.open(path, flags)
        except FileNotFoundError:
            try:
                fd = os.open(path, flags | os.O_CREAT | os.O_EXCL, 0o600)
            except FileExistsError:
                fd = os.open(path, flags)  # the other side was quicker
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise UnsafeLink("%s is not safe to use as a remote link: it is a symbolic link" % path)
        raise
    try:
        _check_safe(path, os.fstat(fd))
    except BaseException:
        os.close(fd)
        raise
    return fd


class Link:
    """The bridge's side of a RemoteLink: reads the outgoing slot, writes the
    incoming one (one writer: calls to write_incoming take a lock, and with
    claim=True no other bridge may open the link until this one is closed;
    claim=False only watches, as benchmarks do beside a bridge)."""

    def __init__(self, name, claim=True):
        self.path = link_path(name)
        fd = open_link_file(self.path)
        try:
            if claim and not _claim(fd, BRIDGE_CLAIM):
                raise LinkBusy("another bridge has the link %s open: one writer per link" % self.path)
            lock_briefly(fd, self.path)  # as the library: the header is whole once unlocked
            try:
                size = os.fstat(fd).st_size
                if size == 0:
                    os.ftruncate(fd, SIZE)
                elif size != SIZE:
                    raise ValueError("%s is not a remote link (its size is not 256 bytes)" % self.path)
                self._map = mmap.mmap(fd, SIZE)
                if size == 0:
                    self._map[0:20] = MAGIC + struct.pack("<III", VERSION, SIZE, SLOT_SIZE)
                elif self._map[0:8] != MAGIC or struct.unpack_from("<I", self._map, 8)[0] != VERSION:
                    self._map.close()
                    raise ValueError("%s is not a remote link of version 1" % self.path)
            finally:
                fcntl.flock(fd, fcntl.LOCK_UN)
        except BaseException:
            os.close(fd)
            raise
        # The descriptor stays open: it holds the claim (mmap keeps a
        # duplicate of its own, which holds no flock: it was let go above).
        self._fd = fd
        # The lock words are stored with one aligned 8-byte store each.
        self._words = memoryview(self._map).cast("Q")
        self._write_lock = threading.Lock()
        self._futex = None
        if _LIBC is not None:
            self._futex = ctypes.c_uint32.from_buffer(self._map, OUTGOING)

    def outgoing_mark(self):
        """The outgoing slot's lock word now: pass it to wait_outgoing after
        reading the slot, so that a write in between is not slept through."""
        return self._words[OUTGOING // 8] & 0xFFFFFFFF

    def wait_outgoing(self, mark, timeout):
        """Sleeps until the loop writes the outgoing slot after `mark` was
        taken, or `timeout` seconds (without the futex: sleeps 1 ms at most)."""
        if self._futex is None:
            time.sleep(min(timeout, 0.001))
            return
        seconds = max(0.0, timeout)
        limit = _Timespec(int(seconds), int((seconds - int(seconds)) * 1e9))
        # ctypes lets go of the interpreter lock for the call.
        _LIBC.syscall(SYS_FUTEX, ctypes.byref(self._futex), FUTEX_WAIT, ctypes.c_uint32(mark),
                      ctypes.byref(limit), None, 0)

    def _wake_outgoing(self):
        if self._futex is not None:
            _LIBC.syscall(SYS_FUTEX, ctypes.byref(self._futex), FUTEX_WAKE, 0x7FFFFFFF, None, None, 0)

    def read_outgoing(self):
        """(sequence, time, position, velocity, receive_time, energy_in), or None."""
        return self._read(OUTGOING)

    def read_incoming(self):
        return self._read(INCOMING)

    def write_incoming(self, sequence, sent_time, position, velocity, energy_in):
        """Writes a received sample, stamped with this machine's time now."""
        self._write(INCOMING, (sequence, sent_time, *position, *velocity, time.monotonic(),
                               energy_in))

    def write_outgoing(self, sequence, sent_time, position, velocity, energy_in=0.0):
        """The loop's side, for benchmarks and tests without a loop."""
        self._write(OUTGOING, (sequence, sent_time, *position, *velocity, sent_time, energy_in))
        self._wake_outgoing()

    def _write(self, offset, values):
        with self._write_lock:
            payload = PAYLOAD.pack(*values)
            check = CHECK_SEED
            for word in WORDS.unpack(payload):
                check ^= word
            index = offset // 8
            lock = self._words[index] | 1
            self._words[index] = lock
            self._map[offset + 8:offset + 88] = payload
            self._words[index + 11] = check
            self._words[index] = (lock + 1) & 0xFFFFFFFFFFFFFFFF

    def _read(self, offset):
        index = offset // 8
        for _ in range(READ_ATTEMPTS):
            before = self._words[index]
            if before & 1:
                continue
            payload = self._map[offset + 8:offset + 88]
            check = self._words[index + 11]
            if self._words[index] != before:
                continue
            expected = CHECK_SEED
            for word in WORDS.unpack(payload):
                expected ^= word
            if check != expected:
                continue
            values = PAYLOAD.unpack(payload)
            if values[0] == 0:
                return None
            return values[0], values[1], values[2:5], values[5:8], values[8], values[9]
        return None

    def close(self):
        self._futex = None  # its export of the mapping ends with it
        self._words.release()
        self._map.close()
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


# --- Samples on the network ------------------------------------------------

# magic, sequence, sender's time, position, velocity, sender's input energy
WIRE = struct.Struct("<4sQd3d3dd")
WIRE_MAGIC = b"TRV1"


def encode(sample):
    sequence, sent_time, position, velocity, _, energy_in = sample
    return WIRE.pack(WIRE_MAGIC, sequence, sent_time, *position, *velocity, energy_in)


def decode(data):
    if len(data) != WIRE.size:
        return None
    values = WIRE.unpack(data)
    if values[0] != WIRE_MAGIC:
        return None
    return values[1], values[2], values[3:6], values[6:9], values[9]


class DelayLine:
    """Holds received samples for delay +- jitter seconds (jitter may reorder
    them) and drops a fraction `loss`, then hands them on from a thread."""

    def __init__(self, deliver, delay, jitter, loss, seed):
        self._deliver = deliver
        self._delay, self._jitter, self._loss = delay, jitter, loss
        self._random = random.Random(seed)
        self._queue = []
        self._count = 0
        self._cond = threading.Condition()
        self._stop = False
        self.dropped = 0
        self._thread = None
        if delay > 0 or jitter > 0:
            self._thread = threading.Thread(target=self._run, daemon=True)
            self._thread.start()

    def put(self, sample):
        with self._cond:
            if self._loss > 0 and self._random.random() < self._loss:
                self.dropped += 1
                return
            if self._thread is None:
                self._deliver(sample)
                return
            hold = self._delay + self._random.uniform(-self._jitter, self._jitter)
            self._count += 1
            heapq.heappush(self._queue, (time.monotonic() + max(0.0, hold), self._count, sample))
            self._cond.notify()

    def _run(self):
        with self._cond:
            while not self._stop:
                if not self._queue:
                    self._cond.wait(0.1)
                    continue
                due = self._queue[0][0] - time.monotonic()
                if due > 0:
                    self._cond.wait(due)
                    continue
                _, _, sample = heapq.heappop(self._queue)
                self._deliver(sample)

    def close(self):
        with self._cond:
            self._stop = True
            self._cond.notify()
        if self._thread is not None:
            self._thread.join()


# --- The bridge -------------------------------------------------------------

def zenoh_config(zenoh, args):
    config = zenoh.Config()
    if args.router:
        config.insert_json5("mode", json.dumps("client"))
        config.insert_json5("connect/endpoints", json.dumps(args.router))
    else:
        config.insert_json5("mode", json.dumps("peer"))
        if args.connect:
            config.insert_json5("connect/endpoints", json.dumps(args.connect))
    config.insert_json5("listen/endpoints", json.dumps(args.listen))
    config.insert_json5("scouting/multicast/enabled", json.dumps(bool(args.scouting)))
    if not args.batching:
        # Zenoh's low-latency transport sends each message as it comes,
        # without its queues and batches (both sides must have it, else they
        # agree on the usual one); it needs QoS off.
        config.insert_json5("transport/unicast/lowlatency", json.dumps(True))
        config.insert_json5("transport/unicast/qos/enabled", json.dumps(False))
    if not args.scouting:
        config.insert_json5("scouting/gossip/enabled", json.dumps(False))
    if args.auth:
        user, password = read_credentials(args.auth)[0]
        config.insert_json5("transport/auth/usrpwd/user", json.dumps(user))
        config.insert_json5("transport/auth/usrpwd/password", json.dumps(password))
        config.insert_json5("transport/auth/usrpwd/dictionary_file", json.dumps(os.path.abspath(args.auth)))
    if args.tls_ca:
        # Mutual TLS: each side shows its certificate, signed by the CA both
        # trust, whether it listens or connects.
        tls = {"root_ca_certificate": os.path.abspath(args.tls_ca),
               "listen_certificate": os.path.abspath(args.tls_cert),
               "listen_private_key": os.path.abspath(args.tls_key),
               "connect_certificate": os.path.abspath(args.tls_cert),
               "connect_private_key": os.path.abspath(args.tls_key),
               "enable_mtls": True}
        for key, value in tls.items():
            config.insert_json5("transport/link/tls/" + key, json.dumps(value))
    return config


def subscribe_newest(zenoh, session, key):
    """A subscriber on `key` that holds the newest sample not yet taken with
    recv() or try_recv(), and no other: Zenoh drops the older ones before
    they reach Python."""
    return session.declare_subscriber(key, zenoh.handlers.RingChannel(1))


def read_credentials(path):
    """The user:password lines of an --auth file, which must be the caller's
    own and readable by nobody else (it holds the peers' passwords)."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise ValueError("--auth %s is not a regular file" % path)
        if status.st_uid != os.geteuid() or status.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
            raise ValueError("--auth %s must be yours and readable by you alone (chmod 600)" % path)
        with os.fdopen(os.dup(fd), "r", encoding="utf-8") as file:
            text = file.read()
    finally:
        os.close(fd)
    credentials = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        user, colon, password = line.partition(":")
        if not colon or not user or not password:
            raise ValueError("--auth %s: each line must be user:password" % path)
        credentials.append((user, password))
    if not credentials:
        raise ValueError("--auth %s holds no user:password line" % path)
    return credentials


def _tls_endpoints(endpoints):
    return all(endpoint.startswith(("tls/", "quic/")) for endpoint in endpoints)


def parse_args(argv, prog=None):
    parser = argparse.ArgumentParser(prog=prog, description=__doc__.split("\n\n")[0])
    parser.add_argument("--link", required=True,
                        help="the RemoteLink's name (as given to RemoteLink(name))")
    parser.add_argument("--key", required=True, help="Zenoh key this arm's states go out on")
    parser.add_argument("--peer-key", required=True, help="Zenoh key of the other arm's states")
    parser.add_argument("--listen", action="append", default=[],
                        help="endpoint to listen on, e.g. tcp/0.0.0.0:7447 (repeatable)")
    parser.add_argument("--connect", action="append", default=[],
                        help="endpoint of a peer to connect to, e.g. tcp/10.0.0.2:7447 (repeatable)")
    parser.add_argument("--router", action="append", default=[],
                        help="go through the Zenoh router at this endpoint (client mode)")
    parser.add_argument("--batching", action="store_true",
                        help="Zenoh's usual transport with queues, batches and priorities, instead "
                             "of its low-latency one")
    parser.add_argument("--scouting", action="store_true",
                        help="let Zenoh find peers by multicast scouting (off by default)")
    parser.add_argument("--auth", metavar="FILE",
                        help="peers authenticate with Zenoh's user and password: FILE holds "
                             "user:password lines (yours, mode 600); this bridge presents the "
                             "first and admits only peers that present one of them")
    parser.add_argument("--tls-ca", metavar="FILE",
                        help="mutual TLS on tls/ endpoints: the certificate of the CA that signs "
                             "both sides' certificates")
    parser.add_argument("--tls-cert", metavar="FILE", help="this side's certificate (with --tls-ca)")
    parser.add_argument("--tls-key", metavar="FILE", help="this side's private key (with --tls-ca)")
    parser.add_argument("--private-network", action="store_true",
                        help="no authentication: the endpoints lie on a network of this set-up's "
                             "own (loopback, a cable between the two machines, a network "
                             "namespace), where whoever reaches the bridge may drive the arm")
    parser.add_argument("--rate", type=float, default=None,
                        help="publish at most this many states a second, Hz (default: each state "
                             "as soon as the loop writes it)")
    parser.add_argument("--latency", action="store_true",
                        help="at the end, print the one-way latency of the samples received "
                             "(arrival less the sender's time: both sides on one machine only)")
    parser.add_argument("--seconds", type=float, default=None,
                        help="stop after this long (default: run until interrupted)")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="hold each received sample this long before the loop sees it, s")
    parser.add_argument("--jitter", type=float, default=0.0,
                        help="vary that hold by up to this much either way (reorders samples), s")
    parser.add_argument("--loss", type=float, default=0.0,
                        help="drop this fraction of received samples (0..1)")
    parser.add_argument("--seed", type=int, default=None, help="seed of --jitter and --loss")
    args = parser.parse_args(argv)
    if args.rate is not None and not 0.0 < args.rate <= 20000.0:
        parser.error("--rate must be positive and at most 20000")
    if args.seconds is not None and args.seconds <= 0:
        parser.error("--seconds must be positive")
    if args.delay < 0 or args.jitter < 0:
        parser.error("--delay and --jitter must not be negative")
    if not 0.0 <= args.loss < 1.0:
        parser.error("--loss must lie in [0, 1)")
    if args.router and (args.listen or args.connect):
        parser.error("--router excludes --listen and --connect")
    tls = [args.tls_ca, args.tls_cert, args.tls_key]
    if any(tls) and not all(tls):
        parser.error("--tls-ca, --tls-cert and --tls-key go together")
    if args.tls_ca and not _tls_endpoints(args.listen + args.connect + args.router):
        parser.error("with --tls-ca every endpoint must be a tls/ one, e.g. tls/10.0.0.1:7447")
    if not (args.auth or args.tls_ca or args.private_network):
        parser.error("peers must authenticate (--auth FILE, or --tls-ca/--tls-cert/--tls-key), or "
                     "--private-network must say that the network is this set-up's own: whoever "
                     "reaches the bridge drives the arm")
    if args.auth:
        try:
            read_credentials(args.auth)
        except (OSError, ValueError) as error:
            parser.error(str(error))
    try:
        link_path(args.link)
    except ValueError as error:
        parser.error(str(error))
    return args


def main(argv=None, prog=None):
    args = parse_args(argv, prog)
    try:
        import zenoh
    except ImportError:
        sys.exit("the bridge needs eclipse-zenoh: pip install 'TrevuHardwareAPI[remote]'")
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())

    try:
        link = Link(args.link)
    except (OSError, ValueError, RuntimeError) as error:  # unsafe, busy, of another kind
        print("bridge: %s" % error, file=sys.stderr)
        return 1
    counts = {"published": 0, "received": 0, "invalid": 0}

    latencies = []

    def deliver(sample):
        link.write_incoming(*sample)
        if args.latency and len(latencies) < 10 ** 6:
            latencies.append(time.monotonic() - sample[1])

    delay_line = DelayLine(deliver, args.delay, args.jitter, args.loss, args.seed)

    def receive(subscriber):
        # The ring of one keeps only the newest sample not yet taken: Zenoh
        # drops the older ones before they reach Python, so that a flood of
        # samples costs neither this thread nor the loop more than a steady
        # stream does. Writes to the link are spaced by RECEIVE_GAP at least.
        last_write = 0.0
        while not stop.is_set():
            try:
                sample = subscriber.recv()
            except Exception:  # undeclared at the end
                return
            decoded = decode(bytes(sample.payload.to_bytes()))
            if decoded is None:
                counts["invalid"] += 1
                continue
            counts["received"] += 1
            pause = last_write + RECEIVE_GAP - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            delay_line.put(decoded)
            last_write = time.monotonic()

    session = zenoh.open(zenoh_config(zenoh, args))
    receiver = None
    try:
        # Express: each sample goes out at once, unbatched; a newer one
        # replaces it anyway, so a congested link drops rather than queues.
        publisher = session.declare_publisher(args.key, express=True,
                                              congestion_control=zenoh.CongestionControl.DROP,
                                              priority=zenoh.Priority.REAL_TIME)
        subscriber = subscribe_newest(zenoh, session, args.peer_key)
        receiver = threading.Thread(target=receive, args=(subscriber,), name="bridge-receive",
                                    daemon=True)
        receiver.start()
        print("bridge %s: %s -> %s, %s -> %s" % (link.path, "outgoing", args.key, args.peer_key,
                                                 "incoming"), flush=True)
        # Each state goes out as soon as the loop has written it: the bridge
        # sleeps on the outgoing slot's futex, which the loop wakes.
        gap = 0.0 if args.rate is None else 1.0 / args.rate
        end = None if args.seconds is None else time.monotonic() + args.seconds
        last = 0
        last_put = -gap
        while not stop.is_set():
            now = time.monotonic()
            if end is not None and now >= end:
                break
            if now - last_put < gap:
                stop.wait(gap - (now - last_put))
                continue
            mark = link.outgoing_mark()
            sample = link.read_outgoing()
            if sample is not None and sample[0] != last:
                last = sample[0]
                publisher.put(encode(sample))
                counts["published"] += 1
                last_put = now
                continue
            link.wait_outgoing(mark, 0.1 if end is None else min(0.1, end - now))
        # The subscriber goes with the session: its receiving thread holds
        # it in recv(), which the session's end interrupts.
        publisher.undeclare()
    finally:
        stop.set()
        session.close()
        if receiver is not None:
            receiver.join(timeout=5.0)
        delay_line.close()
        link.close()
    print("bridge %s: published %d, received %d, dropped %d, invalid %d" % (
        args.key, counts["published"], counts["received"], delay_line.dropped, counts["invalid"]),
        flush=True)
    if args.latency:
        ordered = sorted(latencies)
        figures = {"samples": len(ordered)}
        if ordered:
            figures.update(median_us=ordered[len(ordered) // 2] * 1e6,
                           p99_us=ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))] * 1e6)
        print("latency " + json.dumps(figures), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
