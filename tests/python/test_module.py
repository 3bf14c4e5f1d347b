"""The boundary of the native module: call shapes, argument conversion and its
messages, introspection, initialisation, and how failures surface."""

import importlib
import importlib.util
import inspect
import subprocess
import sys

import pytest

import pytavo

DOC = b"a\n1\n"

# a: one Int column with one data row, converted with the default arguments.
FILE_106 = bytes.fromhex(
    "91 4C 01 01 00 91 4C 02 01 00 00 00 0C 00 00 00 54 61 62 6C 65 43 6F 6C 75 6D 6E 73"
    " 02 01 01 00 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 4E 61 6D 65 0A 00 08 00 00"
    " 00 44 61 74 61 54 79 70 65 0C 00 01 01 00 00 00 61 01 01 00 00 00 02 91 4C 03 01 00"
    " 00 00 91 4C 04 01 02 01 00 00 00 01 00 00 00 00 00 00 00 91 4C 05"
)

DOC_LINES = [
    "Convert CSV bytes to TAVO bytes.",
    "",
    "Args:",
    "    csv_bytes: Raw UTF-8 encoded CSV data (with header row).",
    "    chunk_size: Number of rows per TAVO table slice (default 10 000).",
    "    sample_rows: Number of rows to sample for column type inference (default 1 000).",
    "",
    "Returns:",
    "    TAVO file contents as bytes.",
    "",
    "Raises:",
    "    ValueError: If the CSV cannot be parsed or the TAVO cannot be written.",
]

MISSING = "csv_to_tavo() missing 1 required positional argument: 'csv_bytes'"


def not_bytes(type_name):
    return f"argument 'csv_bytes': '{type_name}' object cannot be converted to 'PyBytes'"


def not_integer(parameter, type_name):
    return f"argument '{parameter}': '{type_name}' object cannot be interpreted as an integer"


class Index:
    """An object that only the index protocol turns into an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    """An object whose __index__ raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class Holder:
    class Payload:
        """A nested class: its qualified name differs from its plain name."""


class CustomTypeError(TypeError):
    pass


def int_rows(count, tail=b""):
    return b"n\n" + b"".join(b"%d\n" % i for i in range(count)) + tail


# (id, args, kwargs, exception type, exact message)
CALL_ERRORS = [
    ("no-argument", (), {}, TypeError, MISSING),
    ("only-chunk-size", (), {"chunk_size": 5}, TypeError, MISSING),
    ("only-keywords-but-csv", (), {"sample_rows": 5, "chunk_size": 5}, TypeError, MISSING),
    ("four-positional", (DOC, 1, 2, 3), {}, TypeError,
     "csv_to_tavo() takes from 1 to 3 positional arguments but 4 were given"),
    ("five-positional", (DOC, 1, 2, 3, 4), {}, TypeError,
     "csv_to_tavo() takes from 1 to 3 positional arguments but 5 were given"),
    ("too-many-before-keywords", (DOC, 1, 2, 3), {"bogus": 1}, TypeError,
     "csv_to_tavo() takes from 1 to 3 positional arguments but 4 were given"),
    ("unknown-keyword", (DOC,), {"chunk": 1}, TypeError,
     "csv_to_tavo() got an unexpected keyword argument 'chunk'"),
    ("keyword-case-matters", (DOC,), {"Chunk_size": 1}, TypeError,
     "csv_to_tavo() got an unexpected keyword argument 'Chunk_size'"),
    ("unknown-keyword-before-missing", (), {"bogus": 1}, TypeError,
     "csv_to_tavo() got an unexpected keyword argument 'bogus'"),
    ("chunk-size-twice", (DOC, 5), {"chunk_size": 5}, TypeError,
     "csv_to_tavo() got multiple values for argument 'chunk_size'"),
    ("csv-bytes-twice", (DOC,), {"csv_bytes": DOC}, TypeError,
     "csv_to_tavo() got multiple values for argument 'csv_bytes'"),
    ("keywords-in-given-order-1", (DOC, 5), {"chunk_size": 5, "bogus": 1}, TypeError,
     "csv_to_tavo() got multiple values for argument 'chunk_size'"),
    ("keywords-in-given-order-2", (DOC, 5), {"bogus": 1, "chunk_size": 5}, TypeError,
     "csv_to_tavo() got an unexpected keyword argument 'bogus'"),
    ("str", ("a\n1\n",), {}, TypeError, not_bytes("str")),
    ("bytearray", (bytearray(DOC),), {}, TypeError, not_bytes("bytearray")),
    ("memoryview", (memoryview(DOC),), {}, TypeError, not_bytes("memoryview")),
    ("none-as-csv", (None,), {}, TypeError, not_bytes("NoneType")),
    ("qualified-type-name", (Holder.Payload(),), {}, TypeError, not_bytes("Holder.Payload")),
    ("csv-bytes-checked-first", ("x", None, None), {}, TypeError, not_bytes("str")),
    ("chunk-size-none", (DOC, None), {}, TypeError, not_integer("chunk_size", "NoneType")),
    ("chunk-size-float", (DOC, 1.5), {}, TypeError, not_integer("chunk_size", "float")),
    ("chunk-size-str", (DOC,), {"chunk_size": "10"}, TypeError, not_integer("chunk_size", "str")),
    ("sample-rows-none", (DOC, 1, None), {}, TypeError, not_integer("sample_rows", "NoneType")),
    ("sample-rows-float", (DOC,), {"sample_rows": 2.0}, TypeError,
     not_integer("sample_rows", "float")),
    ("chunk-size-checked-first", (DOC, None, None), {}, TypeError,
     not_integer("chunk_size", "NoneType")),
    ("index-returns-non-int", (DOC, Index("7")), {}, TypeError,
     "argument 'chunk_size': __index__ returned non-int (type str)"),
    # Errors other than TypeError pass through unchanged, without the prefix.
    ("chunk-size-negative", (DOC, -1), {}, OverflowError, "can't convert negative int to unsigned"),
    ("chunk-size-2-64", (DOC, 2**64), {}, OverflowError, "int too big to convert"),
    ("sample-rows-negative", (DOC, 1, -(2**70)), {}, OverflowError,
     "can't convert negative int to unsigned"),
    ("sample-rows-2-64", (DOC,), {"sample_rows": 2**64}, OverflowError, "int too big to convert"),
    ("index-negative", (DOC, Index(-5)), {}, OverflowError, "can't convert negative int to unsigned"),
    ("index-raises-value-error", (DOC, Raising(ValueError("nope"))), {}, ValueError, "nope"),
    # Only TypeError itself is rewritten; its subclasses are not.
    ("index-raises-type-error-subclass", (DOC, 1, Raising(CustomTypeError("custom"))), {},
     CustomTypeError, "custom"),
]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [case[1:] for case in CALL_ERRORS],
    ids=[case[0] for case in CALL_ERRORS],
)
def test_call_errors(tavo, args, kwargs, error, message):
    with pytest.raises(BaseException) as caught:
        tavo.csv_to_tavo(*args, **kwargs)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert caught.value.args == (message,)


@pytest.mark.parametrize("parameter", ["chunk_size", "sample_rows"])
def test_type_error_rewrite_keeps_the_cause(tavo, parameter):
    root = KeyError("root")
    original = TypeError("inner")
    original.__cause__ = root
    with pytest.raises(TypeError) as caught:
        tavo.csv_to_tavo(DOC, **{parameter: Raising(original)})
    assert type(caught.value) is TypeError
    assert caught.value.args == (f"argument '{parameter}': inner",)
    assert caught.value.__cause__ is root


def test_type_error_rewrite_without_cause(tavo):
    with pytest.raises(TypeError) as caught:
        tavo.csv_to_tavo(DOC, Raising(TypeError("plain")))
    assert str(caught.value) == "argument 'chunk_size': plain"
    assert caught.value.__cause__ is None


def test_result_is_exact_bytes(tavo):
    result = tavo.csv_to_tavo(DOC)
    assert type(result) is bytes
    assert result == FILE_106


def test_the_106_byte_file(tavo):
    assert len(FILE_106) == 106
    assert tavo.csv_to_tavo(b"a\n1\n") == FILE_106
    assert pytavo.csv_to_tavo(b"a\n1\n", 10000, 1000) == FILE_106


def test_bytes_subclass_is_accepted(tavo):
    class Payload(bytes):
        pass

    assert tavo.csv_to_tavo(Payload(DOC)) == FILE_106


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(DOC),
        lambda f: f(DOC, 10000, 1000),
        lambda f: f(csv_bytes=DOC),
        lambda f: f(DOC, sample_rows=1000),
        lambda f: f(csv_bytes=DOC, sample_rows=1000, chunk_size=10000),
        lambda f: f(sample_rows=1000, csv_bytes=DOC),
    ],
    ids=["positional", "all-positional", "keyword", "mixed", "all-keywords", "keywords-reordered"],
)
def test_call_shapes_that_succeed(tavo, call):
    assert call(tavo.csv_to_tavo) == FILE_106


def test_default_chunk_size_is_10000(tavo):
    document = int_rows(10001)
    default = tavo.csv_to_tavo(document)
    assert default == tavo.csv_to_tavo(document, 10000)
    assert default != tavo.csv_to_tavo(document, 10001)


def test_default_sample_rows_is_1000(tavo):
    # Row 1001 does not fit an Int column: the default sample must stop before it.
    document = int_rows(1000, tail=b"x\n")
    default = tavo.csv_to_tavo(document)
    assert default == tavo.csv_to_tavo(document, sample_rows=1000)
    assert default != tavo.csv_to_tavo(document, sample_rows=1001)


@pytest.mark.parametrize(
    "given, meant",
    [(True, 1), (Index(7), 7)],
    ids=["true-is-1", "index-7"],
)
def test_integer_conversion_of_chunk_size(tavo, given, meant):
    document = int_rows(10)
    result = tavo.csv_to_tavo(document, given)
    assert result == tavo.csv_to_tavo(document, meant)
    assert result != tavo.csv_to_tavo(document, meant + 1)


@pytest.mark.parametrize(
    "given, meant", [(True, 1), (Index(7), 7)], ids=["true-is-1", "index-7"]
)
def test_integer_conversion_of_sample_rows(tavo, given, meant):
    # The row after the first `meant` rows does not fit an Int column.
    document = int_rows(meant, tail=b"x\n")
    result = tavo.csv_to_tavo(document, sample_rows=given)
    assert result == tavo.csv_to_tavo(document, sample_rows=meant)
    assert result != tavo.csv_to_tavo(document, sample_rows=meant + 1)


def test_all_ones_is_a_valid_count(tavo):
    top = 2**64 - 1
    assert tavo.csv_to_tavo(DOC, top, top) == FILE_106
    assert tavo.csv_to_tavo(DOC, Index(top), sample_rows=Index(top)) == FILE_106


@pytest.mark.parametrize(
    "document, message",
    [
        (b"a,b\nx,\xff\n",
         "CSV parse error: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: "
         "invalid UTF-8 in field 1 near byte index 0"),
        (b"a,\xff\n",
         "CSV header error: CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: "
         "invalid UTF-8 in field 1 near byte index 0"),
    ],
    ids=["data-row", "header"],
)
def test_conversion_errors_are_value_errors(tavo, document, message):
    with pytest.raises(BaseException) as caught:
        tavo.csv_to_tavo(document)
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)
    # The module is fine afterwards.
    assert tavo.csv_to_tavo(DOC) == FILE_106


@pytest.mark.parametrize("document", [DOC, b"a,\xff\n"], ids=["valid", "invalid-utf8"])
def test_chunk_size_zero_is_rejected(tavo, document):
    with pytest.raises(BaseException) as caught:
        tavo.csv_to_tavo(document, 0)
    assert type(caught.value) is ValueError
    assert caught.value.args == ("chunk_size must be at least 1",)


def test_sample_rows_zero_is_valid(tavo):
    assert isinstance(tavo.csv_to_tavo(DOC, 1, 0), bytes)


# ---------------------------------------------------------------------------
# Introspection


def test_module_attributes(tavo):
    assert tavo.__name__ == "pytavo._tavo"
    assert tavo.__doc__ == ""
    assert type(tavo.__all__) is list
    assert tavo.__all__ == ["csv_to_tavo"]
    assert {name for name in vars(tavo) if not name.startswith("__")} == {"csv_to_tavo"}
    assert pytavo.csv_to_tavo is tavo.csv_to_tavo


def test_function_introspection(tavo):
    function = tavo.csv_to_tavo
    assert function.__name__ == "csv_to_tavo"
    assert function.__qualname__ == "csv_to_tavo"
    assert function.__module__ == "pytavo._tavo"
    assert function.__self__ is tavo
    assert function.__text_signature__ == "(csv_bytes, chunk_size=10000, sample_rows=1000)"
    assert function.__doc__ == "\n".join(DOC_LINES)

    signature = inspect.signature(function)
    assert str(signature) == "(csv_bytes, chunk_size=10000, sample_rows=1000)"
    parameters = list(signature.parameters.values())
    assert [p.name for p in parameters] == ["csv_bytes", "chunk_size", "sample_rows"]
    assert {p.kind for p in parameters} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert [p.default for p in parameters] == [inspect.Parameter.empty, 10000, 1000]


def test_top_level_module_names(fault_module):
    assert fault_module.__name__ == "_tavo"
    assert fault_module.__doc__ == ""
    assert fault_module.__all__ == ["csv_to_tavo"]
    assert fault_module.csv_to_tavo.__module__ == "_tavo"
    assert fault_module.csv_to_tavo.__self__ is fault_module


def test_only_the_entry_point_is_exported(tavo):
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", tavo.__file__], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit__tavo"]


# ---------------------------------------------------------------------------
# Initialisation


def test_entry_point_run_again_gives_the_same_module(tavo):
    module_spec = tavo.__spec__
    del sys.modules["pytavo._tavo"]
    try:
        again = importlib.import_module("pytavo._tavo")
        assert again is tavo
        assert importlib.util.module_from_spec(module_spec) is tavo
        assert module_spec.loader.create_module(module_spec) is tavo
    finally:
        sys.modules["pytavo._tavo"] = tavo
    assert tavo.__all__ == ["csv_to_tavo"]
    assert tavo.csv_to_tavo(DOC) == FILE_106


def test_second_interpreter_is_refused(tavo):
    import _interpreters as interpreters

    interpreter = interpreters.create("legacy")
    try:
        code = f"import sys\nsys.path[:] = {sys.path!r}\nimport pytavo._tavo\n"
        failure = interpreters.run_string(interpreter, code)
    finally:
        interpreters.destroy(interpreter)
    assert failure is not None, "the module imported in a second interpreter"
    assert failure.type.__name__ == "ImportError"
    assert failure.msg.startswith("_tavo does not support sub-interpreters"), failure.msg
    # The first interpreter keeps working.
    assert tavo.csv_to_tavo(DOC) == FILE_106


# ---------------------------------------------------------------------------
# Internal faults (a module built with fault injection)

INJECT = b"#tavo-inject-fault:"


def test_out_of_memory_becomes_memory_error(fault_module):
    with pytest.raises(MemoryError):
        fault_module.csv_to_tavo(INJECT + b"bad_alloc")
    assert fault_module.csv_to_tavo(DOC) == FILE_106


@pytest.mark.parametrize(
    "kind, message",
    [
        (b"logic_error", "injected fault: index 7 outside 3 cells"),
        (b"empty_message", "internal fault in csv_to_tavo"),
        (b"not_an_exception_object", "internal fault in csv_to_tavo"),
    ],
)
def test_internal_fault_becomes_the_fault_class(fault_module, kind, message):
    caught = None
    try:
        fault_module.csv_to_tavo(INJECT + kind)
    except Exception as error:  # noqa: BLE001 - the point: this clause must not match
        pytest.fail(f"an internal fault was caught by 'except Exception': {error!r}")
    except BaseException as fault:  # noqa: BLE001
        caught = fault
    assert caught is not None, "no exception was raised"
    fault_class = type(caught)
    assert fault_class.__name__ == "TavoInternalError"
    assert fault_class.__module__ == "_tavo"
    assert fault_class.__bases__ == (BaseException,)
    assert caught.args == (message,)
    # The module stays usable, and the class is the same for every fault.
    assert fault_module.csv_to_tavo(DOC) == FILE_106
    with pytest.raises(fault_class):
        fault_module.csv_to_tavo(INJECT + b"logic_error")


def test_conversion_error_is_not_a_fault(fault_module):
    with pytest.raises(BaseException) as caught:
        fault_module.csv_to_tavo(b"a,\xff\n")
    assert type(caught.value) is ValueError
