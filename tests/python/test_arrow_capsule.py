"""The Arrow C structures behind __arrow_c_schema__ and __arrow_c_stream__,
read through ctypes with no Arrow library: what a consumer sees, the order of
releases a consumer may choose (a child array moved out of its batch and
released last), and that nothing is freed twice or read after release. Runs
in the sanitized interpreter too, where the interop tests do not."""

from __future__ import annotations

import ctypes
import os
import struct

import pytest

import pytavo
from test_reader import bit_array, column_slice, metadata_body, plain, table_slice, tavo_file


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.c_void_p),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))), ("private_data", ctypes.c_void_p)]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.c_void_p), ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))),
    ("private_data", ctypes.c_void_p)]


class ArrowArrayStream(ctypes.Structure):
    _fields_ = [
        ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ArrowSchema))),
        ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ArrowArray))),
        ("get_last_error", ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.c_void_p)),
        ("release", ctypes.CFUNCTYPE(None, ctypes.c_void_p)), ("private_data", ctypes.c_void_p)]


_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_struct(capsule, name: bytes, kind):
    return kind.from_address(_get_pointer(capsule, name))


def metadata_pairs(address: int) -> dict[bytes, bytes]:
    if not address:
        return {}
    (n,) = struct.unpack("<i", ctypes.string_at(address, 4))
    out, p = {}, address + 4
    for _ in range(n):
        (k,) = struct.unpack("<i", ctypes.string_at(p, 4))
        key = ctypes.string_at(p + 4, k)
        p += 4 + k
        (v,) = struct.unpack("<i", ctypes.string_at(p, 4))
        out[key] = ctypes.string_at(p + 4, v)
        p += 4 + v
    return out


FILE = tavo_file(
    metadata_body([("n", 2), ("s", 0x0A)]),
    table_slice(column_slice(plain(2, [1, 0, 3]), [("IsInvalid", bit_array([0, 1, 0]))]),
                column_slice(plain(0x0A, ["ab", "", "c"]))),
    table_slice(column_slice(plain(2, [4])), column_slice(plain(0x0A, ["dé"]))),
)


def test_schema_capsule_describes_the_columns():
    capsule = pytavo.read_tavo(FILE).__arrow_c_schema__()
    schema = capsule_struct(capsule, b"arrow_schema", ArrowSchema)
    assert (schema.format, schema.n_children) == (b"+s", 2)
    fields = [schema.children[i].contents for i in range(2)]
    assert [(f.format, f.name, f.flags) for f in fields] == [(b"i", b"n", 2), (b"u", b"s", 2)]
    assert [metadata_pairs(f.metadata) for f in fields] == [{b"tavo.value_type": b"Int"},
                                                            {b"tavo.value_type": b"String"}]


def read_stream(source) -> list:
    """Every batch of the stream as (length, [(null_count, validity, values)]),
    releasing in the order a consumer that moves children out would."""
    capsule = source.__arrow_c_stream__()
    stream = capsule_struct(capsule, b"arrow_array_stream", ArrowArrayStream)
    schema = ArrowSchema()
    assert stream.get_schema(ctypes.addressof(stream), ctypes.byref(schema)) == 0
    schema.release(ctypes.byref(schema))
    batches = []
    while True:
        batch = ArrowArray()
        assert stream.get_next(ctypes.addressof(stream), ctypes.byref(batch)) == 0
        if not batch.release:
            break
        # Move the string column out of its batch, release the batch, read the
        # moved child afterwards and release it last.
        moved = ArrowArray.from_buffer_copy(batch.children[1].contents)
        batch.children[1].contents.release = ctypes.cast(None, type(moved.release))
        n = batch.children[0].contents
        valid = n.buffers[0]
        ints = list(struct.unpack(f"<{n.length}i", ctypes.string_at(n.buffers[1], 4 * n.length)))
        first = (n.null_count, ctypes.string_at(valid, 1)[0] & ((1 << n.length) - 1) if valid else None, ints)
        length = batch.length
        batch.release(ctypes.byref(batch))
        offsets = struct.unpack(f"<{moved.length + 1}i", ctypes.string_at(moved.buffers[1], 4 * (moved.length + 1)))
        texts = [ctypes.string_at(moved.buffers[2] + offsets[i], offsets[i + 1] - offsets[i]).decode()
                 for i in range(moved.length)] if offsets[-1] else [""] * moved.length
        moved.release(ctypes.byref(moved))
        batches.append((length, [first, (moved.null_count, texts)]))
    stream.release(ctypes.addressof(stream))
    return batches


EXPECTED = [(3, [(1, 0b101, [1, 0, 3]), (0, ["ab", "", "c"])]), (1, [(0, None, [4]), (0, ["dé"])])]


def test_stream_of_a_table_and_of_an_opened_file(tmp_path):
    assert read_stream(pytavo.read_tavo(FILE)) == EXPECTED
    path = tmp_path / "t.tavo"
    path.write_bytes(FILE)
    opened = pytavo.open_tavo(path)
    assert read_stream(opened) == EXPECTED
    opened.close()
    try:
        opened.__arrow_c_stream__()
    except ValueError as e:
        assert "closed" in str(e)
    else:
        raise AssertionError("a closed file gave a stream")


def test_stream_reports_a_malformed_slice(tmp_path):
    path = tmp_path / "bad.tavo"
    path.write_bytes(FILE[:-8] + FILE[-3:])
    capsule = pytavo.open_tavo(path).__arrow_c_stream__()
    stream = capsule_struct(capsule, b"arrow_array_stream", ArrowArrayStream)
    results = []
    for _ in range(2):
        batch = ArrowArray()
        results.append(stream.get_next(ctypes.addressof(stream), ctypes.byref(batch)))
        if batch.release:
            batch.release(ctypes.byref(batch))
    assert results[0] == 0 and results[1] != 0
    assert stream.get_last_error(ctypes.addressof(stream)).startswith(b"invalid TAVO file at byte ")



def first_slice_then_rest(opened, how: str):
    """Decodes the first slice (none for "read"), then gives a function that
    reads the rest and returns the fault's (message, offset or None)."""
    if how == "stream":
        capsule = opened.__arrow_c_stream__()
        stream = capsule_struct(capsule, b"arrow_array_stream", ArrowArrayStream)
        batch = ArrowArray()
        assert stream.get_next(ctypes.addressof(stream), ctypes.byref(batch)) == 0 and batch.release
        batch.release(ctypes.byref(batch))

        def rest(keep=capsule):  # the capsule owns the stream
            batch = ArrowArray()
            assert stream.get_next(ctypes.addressof(stream), ctypes.byref(batch)) != 0
            assert not batch.release
            error = stream.get_last_error(ctypes.addressof(stream)).decode()
            stream.release(ctypes.addressof(stream))
            return error, None

        return rest
    if how == "iter_slices":
        slices = opened.iter_slices()
        next(slices)
        read = lambda: list(slices)  # noqa: E731
    else:
        read = opened.read

    def rest():
        with pytest.raises(pytavo.TavoFormatError) as caught:
            read()
        return str(caught.value), caught.value.offset

    return rest


@pytest.mark.parametrize("how", ["iter_slices", "stream", "read"])
def test_a_file_cut_short_while_open_is_refused_before_its_next_slice(tmp_path, how):
    # Reading the lost pages of a mapped file would end the process (SIGBUS):
    # the reader looks at the file's size before each slice.
    path = tmp_path / "t.tavo"
    path.write_bytes(FILE)
    cut = len(FILE) - 10
    with pytavo.open_tavo(path) as opened:
        rest = first_slice_then_rest(opened, how)
        os.truncate(path, cut)
        message, offset = rest()
    assert message == (f"invalid TAVO file at byte {cut}: the file was cut to {cut} bytes while open "
                       f"(it had {len(FILE)})")
    assert offset in (cut, None)
