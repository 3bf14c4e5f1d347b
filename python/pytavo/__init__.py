"""Convert CSV documents into TAVO binary table files, and read TAVO files back.

The conversion lives in the native extension module ``pytavo._tavo``, the
file converter in ``pytavo._stream``, the reader in ``pytavo._reader`` and
the writer from Arrow data in ``pytavo._write``::

    import pytavo

    tavo_bytes = pytavo.csv_to_tavo(open("table.csv", "rb").read())

Other dialects (a tab or semicolon separator, no header, comment lines,
Windows-1252 or UTF-16 text, ...) are read by ``convert(data, **options)``::

    tavo_bytes = pytavo.convert(open("table.txt", "rb").read(), separator=";")

Files of any size are converted with ``convert_file``, which streams the
document through the same conversion on several threads::

    pytavo.convert_file("table.csv", "table.tavo")

and read back, into Arrow, polars, DuckDB or pandas::

    table = pytavo.read_tavo(tavo_bytes)          # or pytavo.open_tavo("table.tavo")
    pyarrow.table(table); polars.DataFrame(table)  # through the Arrow PyCapsule interface

checked without writing anything, for the column types and the cells that
would not fit::

    summary = pytavo.inspect("table.csv")          # a ConversionSummary

and written from any Arrow data::

    pytavo.write_tavo(polars_frame, "table.tavo")
"""

from importlib import metadata as _metadata

from pytavo._tavo import csv_to_tavo
from pytavo.conversion import ColumnReport, ConversionOptions, convert
from pytavo.dry_run import inspect
from pytavo.file_converter import ConversionSummary, convert_file
from pytavo.reader import Column, TavoFile, TavoFormatError, TavoTable, ValueType, open_tavo, read_tavo
from pytavo.scan import scan_tavo
from pytavo.sniff import sniff
from pytavo.writer import WriteSummary, write_tavo

try:
    __version__: str = _metadata.version("pytavo")
except _metadata.PackageNotFoundError:  # imported from a checkout that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Column",
    "ColumnReport",
    "ConversionOptions",
    "ConversionSummary",
    "TavoFile",
    "TavoFormatError",
    "TavoTable",
    "ValueType",
    "WriteSummary",
    "convert",
    "convert_file",
    "csv_to_tavo",
    "inspect",
    "open_tavo",
    "read_tavo",
    "scan_tavo",
    "sniff",
    "write_tavo",
]
