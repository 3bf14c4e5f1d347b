"""Convert CSV documents held in memory into TAVO binary table files, and
read TAVO files back.

The conversion lives in the native extension module ``pytavo._tavo``, the
reader in ``pytavo._reader``::

    import pytavo

    tavo_bytes = pytavo.csv_to_tavo(open("table.csv", "rb").read())
    table = pytavo.read_tavo(tavo_bytes)          # or pytavo.open_tavo("table.tavo")
    pyarrow.table(table); polars.DataFrame(table)  # through the Arrow PyCapsule interface
"""

from importlib import metadata as _metadata

from pytavo._tavo import csv_to_tavo
from pytavo.reader import Column, TavoFile, TavoFormatError, TavoTable, ValueType, open_tavo, read_tavo

try:
    __version__: str = _metadata.version("pytavo")
except _metadata.PackageNotFoundError:  # imported from a checkout that was never installed
    __version__ = "0+unknown"

__all__ = ["Column", "TavoFile", "TavoFormatError", "TavoTable", "ValueType", "csv_to_tavo", "open_tavo",
           "read_tavo"]
