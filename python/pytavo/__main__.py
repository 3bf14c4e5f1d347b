"""``python -m pytavo``: see :mod:`pytavo.cli`."""

import sys

from pytavo.cli import main

if __name__ == "__main__":
    sys.exit(main())
