"""Compares the stubs of the native modules with the installed, built modules
(mypy's stubtest; scripts/test.sh's `stubtest` step runs it).

    python scripts/stubtest_native.py [STUBTEST OPTION...] MODULE...

The reader's classes (Table, File, SliceIterator) are no attributes of
``pytavo._reader``: their instances come only from read(), open() and
File.iter_slices(), so the stubs mark them ``@type_check_only``, and stubtest
would then check no more than their absence. Here their methods are compared
too, against the types of real instances.
"""

from __future__ import annotations

import os
import sys
import tempfile
from collections.abc import Iterator
from typing import Any

from mypy import stubtest

READER = "pytavo._reader"


def reader_classes() -> dict[str, type]:
    """The runtime types of the reader's classes, by their names in the stub."""
    from pytavo import _reader, csv_to_tavo

    data = csv_to_tavo(b"a\n1\n")
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "one.tavo")
        with open(path, "wb") as f:
            f.write(data)
        file = _reader.open(path)
        try:
            return {"Table": type(_reader.read(data)), "File": type(file), "SliceIterator": type(file.iter_slices())}
        finally:
            file.close()


_test_module = stubtest.test_module


def test_module(module_name: str) -> Iterator[Any]:
    yield from _test_module(module_name)
    if module_name != READER:
        return
    stub = stubtest.get_stub(module_name)
    assert stub is not None  # the module's own check above reports a missing stub and stops the run
    for name, runtime in reader_classes().items():
        symbol = stub.names.get(name)
        if symbol is None or symbol.node is None:
            yield stubtest.Error([module_name, name], "is not in the stub", stubtest.MISSING, runtime)
            continue
        # As the target of an alias, a type-check-only class is compared member by member.
        yield from stubtest.verify_typeinfo(symbol.node, runtime, [module_name, name], is_alias_target=True)


stubtest.test_module = test_module

if __name__ == "__main__":
    sys.exit(stubtest.main())
