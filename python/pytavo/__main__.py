"""``python -m pytavo``: see :mod:`pytavo.cli` (installed as the ``pytavo`` command too)."""

import sys

from pytavo.cli import MODULE_PROG, main

if __name__ == "__main__":
    sys.exit(main(prog=MODULE_PROG))
