# python -m TrevuHardwareAPI: the command-line tool, as the console script trevu.
import sys

from .cli import main

sys.exit(main())
