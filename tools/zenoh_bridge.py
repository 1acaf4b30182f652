#!/usr/bin/env python3
"""The network bridge of a RemoteLink, kept here for scripts of a clone: it is
the package's TrevuHardwareAPI.bridge (trevu bridge ...), which see."""
import sys

from TrevuHardwareAPI.bridge import *  # noqa: F401,F403
from TrevuHardwareAPI.bridge import main

if __name__ == "__main__":
    sys.exit(main())
