"""Convert CSV documents held in memory into TAVO binary table files.

The conversion itself lives in the native extension module ``pytavo._tavo``;
this package re-exports its one function::

    import pytavo

    tavo_bytes = pytavo.csv_to_tavo(open("table.csv", "rb").read())

Files of any size are converted with ``convert_file``, which streams the
document through the same conversion on several threads::

    pytavo.convert_file("table.csv", "table.tavo")
"""

from importlib import metadata as _metadata

from pytavo._tavo import csv_to_tavo
from pytavo.file_converter import ConversionSummary, convert_file
from pytavo.reader import Column, TavoFormatError, TavoTable, ValueType, read_tavo

try:
    __version__: str = _metadata.version("pytavo")
except _metadata.PackageNotFoundError:  # imported from a checkout that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Column",
    "ConversionSummary",
    "TavoFormatError",
    "TavoTable",
    "ValueType",
    "convert_file",
    "csv_to_tavo",
    "read_tavo",
]
