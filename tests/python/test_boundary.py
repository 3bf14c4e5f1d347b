"""The one fault class of the three native modules: every module raises the same
TavoInternalError, derived directly from BaseException; _tavo keeps its one
attribute and does not expose it."""

import pytavo._reader as reader_module
import pytavo._stream as stream_module
import pytavo._tavo as tavo_module


def test_one_fault_class_for_every_module():
    fault = stream_module.TavoInternalError
    assert reader_module.TavoInternalError is fault
    assert fault.__bases__ == (BaseException,)
    assert fault.__name__ == "TavoInternalError"
    assert fault.__module__ == "pytavo._tavo"
    assert not hasattr(tavo_module, "TavoInternalError")
