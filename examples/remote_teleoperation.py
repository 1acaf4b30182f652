#!/usr/bin/env python3
"""Remote teleoperation: one arm follows another across processes or machines.

Run one side per machine (or both on one, in two shells). Each side drives
its arm with a ServoLoop whose RemoteCoupling pulls it towards the other
arm's latest state, which arrives through a RemoteLink that a bridge process
(trevu bridge, started here) keeps in step with the network. The
leader has a guide spring that leads it round a small circle, standing in for
the operator's hand (--no-guide leaves it to your hand); the follower
follows, and pushes back when held.

    # machine A (10.0.0.1): the leader, listening; peers.txt (mode 600, on
    # both machines) holds a user:password line both bridges present
    python examples/remote_teleoperation.py leader --listen tcp/0.0.0.0:7447 --auth peers.txt
    # machine B: the follower, connecting
    python examples/remote_teleoperation.py follower --connect tcp/10.0.0.1:7447 --auth peers.txt
    # both on one machine with simulated arms, in one command (on loopback)
    python examples/remote_teleoperation.py both --simulate

Needs eclipse-zenoh (pip install "TrevuHardwareAPI[remote]"). docs/REMOTE.md
tells how it works and what to open in a firewall.
"""
import argparse
import math
import os
import socket
import subprocess
import sys
import time

import TrevuHardwareAPI as api
from TrevuHardwareAPI import effects
from teleoperation import start_simulators, stop_simulators

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BRIDGE = [sys.executable, "-m", "TrevuHardwareAPI.bridge"]
GUIDE_STIFFNESS = 200.0  # N/m
GUIDE_PERIOD = 2.0       # s per round of the circle
KEYS = {"leader": "trevu/remote/leader", "follower": "trevu/remote/follower"}


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("role", choices=("leader", "follower", "both"),
                        help="this side's role; both: two processes on this machine")
    parser.add_argument("--port", help="serial port of the arm (default: the first found)")
    parser.add_argument("--simulate", action="store_true",
                        help="start a simulated arm (trevu-simulator) for each side")
    parser.add_argument("--listen", action="append", default=[], help="Zenoh endpoint to listen on")
    parser.add_argument("--connect", action="append", default=[], help="Zenoh endpoint to connect to")
    parser.add_argument("--router", action="append", default=[], help="Zenoh router endpoint")
    parser.add_argument("--auth", help="the bridges' user:password file (trevu bridge --help)")
    parser.add_argument("--private-network", action="store_true",
                        help="no authentication: the network is this set-up's own")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of the run (default 5)")
    parser.add_argument("--rate", type=float, default=1000.0, help="servo loop rate in Hz")
    parser.add_argument("--stiffness", type=float, default=150.0, help="coupling N/m (default 150)")
    parser.add_argument("--damping", type=float, default=1.5, help="coupling N s/m (default 1.5)")
    parser.add_argument("--passivity", choices=("time_domain", "none"), default="time_domain")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="extra one-way delay the bridge adds to received samples, s")
    parser.add_argument("--loss", type=float, default=0.0,
                        help="fraction of received samples the bridge drops")
    parser.add_argument("--radius", type=float, default=0.01, help="guide circle radius in m")
    parser.add_argument("--no-guide", action="store_true", help="no guide: move the leader by hand")
    parser.add_argument("--max-force", type=float, default=3.0, help="force limit in N (default 3)")
    parser.add_argument("--reply-timeout", type=float, default=0.1,
                        help="seconds a cycle waits for the arm's reply (default 0.1)")
    args = parser.parse_args(argv)
    if args.seconds <= 0:
        parser.error("--seconds must be positive")
    return args


def run_both(args, argv):
    """Leader and follower as two processes of this machine, on loopback."""
    with socket.socket() as probe:  # a port nobody listens on
        probe.bind(("127.0.0.1", 0))
        endpoint = "tcp/127.0.0.1:%d" % probe.getsockname()[1]
    rest = [a for a in (argv if argv is not None else sys.argv[1:]) if a != "both"]
    if not args.auth:
        rest.append("--private-network")  # loopback of this machine
    leader = subprocess.Popen([sys.executable, __file__, "leader", "--listen", endpoint] + rest)
    follower = subprocess.Popen([sys.executable, __file__, "follower", "--connect", endpoint] + rest)
    codes = [leader.wait(), follower.wait()]
    return max(codes)


def main(argv=None):
    args = parse_args(argv)
    if args.role == "both":
        return run_both(args, argv)
    simulators = []
    if args.simulate:
        simulators, ports = start_simulators(1)
        port = ports[0]
    elif args.port:
        port = args.port
    else:
        found = api.find_devices(kinds=("arm",))
        if not found:
            sys.exit("no arm found: pass --port, or try --simulate")
        port = found[0].port
    peer = "follower" if args.role == "leader" else "leader"
    bridge = None
    try:
        arm = api.Morvex3(api.SerialStream(port))
        arm.device_wakeup()
        home, _ = arm.get_end_effector_position(True)
        with api.RemoteLink("example-%s-%d" % (args.role, os.getpid())) as link:
            command = BRIDGE + ["--link", link.path, "--key", KEYS[args.role],
                       "--peer-key", KEYS[peer], "--seconds", str(args.seconds + 5.0),
                       "--delay", str(args.delay), "--loss", str(args.loss)]
            for option in ("listen", "connect", "router"):
                for endpoint in getattr(args, option):
                    command += ["--" + option, endpoint]
            command += ["--auth", args.auth] if args.auth else []
            command += ["--private-network"] if args.private_network else []
            bridge = subprocess.Popen(command, stdout=subprocess.PIPE, universal_newlines=True)
            print("%s: %s" % (args.role, bridge.stdout.readline().strip() if bridge.stdout else ""))
            loop = api.ServoLoop(arm, rate_hz=args.rate, max_force=args.max_force,
                                 reply_timeout=args.reply_timeout, record_seconds=0.0, remote=link)
            # Arms of one model share a workspace: each is pulled towards the
            # other's position as it is (offset= and scale= map one onto the
            # other where they differ).
            loop.add(effects.RemoteCoupling(args.stiffness, damping=args.damping,
                                            passivity=args.passivity, max_age=0.5))
            guide = None
            if args.role == "leader" and not args.no_guide:
                guide = loop.add(effects.Spring(home, GUIDE_STIFFNESS))
            apart = []  # this arm's distance from the other's latest state, m
            with loop:
                start = time.monotonic()
                while loop.running and time.monotonic() - start < args.seconds:
                    time.sleep(0.01)
                    other = link.incoming()
                    if other is not None and loop.state()["cycle"] > 0:
                        apart.append(math.dist(loop.state()["position"], other["position"]))
                    if guide is not None:
                        angle = 2.0 * math.pi * (time.monotonic() - start) / GUIDE_PERIOD
                        guide.point = [home[0] + args.radius * (math.cos(angle) - 1.0),
                                       home[1] + args.radius * math.sin(angle), home[2]]
            stats = loop.stats()
            print("%s: %d cycles at %.0f Hz, %d remote samples applied, %d rejected, passivity "
                  "energy %.4f J, dissipated %.4f J" % (
                      args.role, stats["cycles"], stats["rate_hz"], stats["remote_samples"],
                      stats["remote_rejected"], stats["passivity_energy"],
                      stats["passivity_dissipated"]), flush=True)
            if apart:
                print("%s: %.2f mm rms from the other arm's latest state, %.2f mm at most" % (
                    args.role, 1e3 * math.sqrt(sum(d * d for d in apart) / len(apart)),
                    1e3 * max(apart)), flush=True)
            if loop.error:
                print("%s: the servo loop stopped: %s" % (args.role, loop.error), file=sys.stderr)
                return 1
        return 0
    finally:
        if bridge is not None:
            bridge.terminate()
            bridge.wait(timeout=10)
            if bridge.stdout:
                bridge.stdout.close()
        stop_simulators(simulators)


if __name__ == "__main__":
    sys.exit(main())
