"""Convert CSV documents into TAVO binary table files, and read TAVO files back.

The conversion lives in the native extension module ``pytavo._tavo``, the
file converter in ``pytavo._stream`` and the reader in ``pytavo._reader``::

    import pytavo

    tavo_bytes = pytavo.csv_to_tavo(open("table.csv", "rb").read())

Files of any size are converted with ``convert_file``, which streams the
document through the same conversion on several threads::

    pytavo.convert_file("table.csv", "table.tavo")

and read back, into Arrow, polars, DuckDB or pandas::

    table = pytavo.read_tavo(tavo_bytes)          # or pytavo.open_tavo("table.tavo")
    pyarrow.table(table); polars.DataFrame(table)  # through the Arrow PyCapsule interface
"""

from importlib import metadata as _metadata

from pytavo._tavo import csv_to_tavo
from pytavo.file_converter import ConversionSummary, convert_file
from pytavo.reader import Column, TavoFile, TavoFormatError, TavoTable, ValueType, open_tavo, read_tavo
from pytavo.sniff import sniff

try:
    __version__: str = _metadata.version("pytavo")
except _metadata.PackageNotFoundError:  # imported from a checkout that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Column",
    "ConversionSummary",
    "TavoFile",
    "TavoFormatError",
    "TavoTable",
    "ValueType",
    "convert_file",
    "csv_to_tavo",
    "open_tavo",
    "read_tavo",
    "sniff",
]
