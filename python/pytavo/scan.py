"""Lazy reading of TAVO files from polars: ``scan_tavo(path)``.

Built on polars' IO-plugin interface (``polars.io.plugins.register_io_source``):
polars tells the source which columns a query uses, how many rows it needs at
most, and the predicate it filters by.  Only the columns asked for are decoded
(the others are skipped in every slice), only the slices holding the first
``n_rows`` rows are read, and the predicate is applied to each batch as it is
decoded.  A batch gathers whole slices up to ``BATCH_BYTES`` of the file's
bytes of the columns read, past polars' batch size (only a hint): polars pays
for every batch it is handed, and memory stays bounded by a batch and the
slices in flight.  polars is needed only when ``scan_tavo`` is called.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

from pytavo.reader import ValueType, _threads, open_tavo

__all__ = ["scan_tavo"]

#: The file bytes of the columns read that one batch handed to polars spans at most.
BATCH_BYTES = 64 << 20


def _polars_type(pl: Any, value_type: ValueType) -> Any:
    return {
        ValueType.Bool: pl.Boolean,
        ValueType.Int: pl.Int32,
        ValueType.Long: pl.Int64,
        ValueType.Float: pl.Float32,
        ValueType.Double: pl.Float64,
        ValueType.Opaque64A: pl.UInt64,
        ValueType.Opaque64B: pl.UInt64,
        ValueType.Opaque64C: pl.UInt64,
        ValueType.Opaque64D: pl.UInt64,
        ValueType.String: pl.String,
        ValueType.Binary: pl.Binary,
        ValueType.Opaque128: pl.Binary,
    }[value_type]


def scan_tavo(path: str | os.PathLike[str], *, threads: int | None = None) -> Any:
    """A ``polars.LazyFrame`` over the TAVO file at ``path`` (requires polars).

    Column projection and row limits reach the reader, which decodes only
    those columns and only the slices holding those rows; predicates are
    applied to each slice as it is read.  ``threads`` decode slices at once
    (by default the usable CPUs).  The file is opened when the frame is
    made (so a missing or malformed file fails at once) and again whenever a
    query runs.
    """
    import polars as pl
    from polars.io.plugins import register_io_source

    n_threads = _threads(threads)
    with open_tavo(path, threads=1) as opened:
        schema_list = opened.schema
    names = [name for name, _ in schema_list]
    if len(set(names)) != len(names):
        repeated = sorted({n for n in names if names.count(n) > 1})
        raise ValueError(f"column names repeat ({repeated!r}), which a polars frame cannot hold; "
                         "read the file with open_tavo(...).rename_columns(...) instead")
    schema = {name: _polars_type(pl, vt) for name, vt in schema_list}
    target = os.fspath(path)

    def source(with_columns: list[str] | None, predicate: Any, n_rows: int | None,
               batch_size: int | None) -> Iterator[Any]:
        with open_tavo(target, threads=n_threads) as f:
            columns = with_columns
            if columns is not None and not columns and names:
                # polars asks for no column when it only counts rows: read the
                # cheapest one, then drop it.
                columns = [names[0]]
            positions = None if columns is None else [names.index(c) for c in columns]
            batches = f._native.iter_slices(positions, f.threads, 0, n_rows, 0, BATCH_BYTES)
            for native in batches:
                df = pl.DataFrame(native)
                if with_columns is not None and not with_columns:
                    df = df.select([])
                if predicate is not None:
                    df = df.filter(predicate)
                yield df

    return register_io_source(source, schema=schema, explain_name="TAVO", explain_detail=target)
