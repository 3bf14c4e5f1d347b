"""Shared fixtures of the Python tests.

The tests run against the installed package (scripts/test.sh installs it into
.venv and runs pytest from this directory, so the checkout's python/ never
shadows it).
"""

import importlib.util
import os

import pytest


@pytest.fixture(scope="session")
def tavo():
    """The native module as the package loads it: ``pytavo._tavo``."""
    from pytavo import _tavo

    return _tavo


@pytest.fixture(scope="session")
def fault_module():
    """A separately built ``_tavo`` with test-only fault injection, loaded as a
    top-level module named ``_tavo``.

    Built by scripts/test.sh (CMake option TAVO_FAULT_INJECTION, in build/ci)
    and passed in through TAVO_FAULT_MODULE. Documents that start with
    ``#tavo-inject-fault:<kind>`` throw from where the conversion runs.
    """
    path = os.environ.get("TAVO_FAULT_MODULE")
    if not path:
        pytest.skip("TAVO_FAULT_MODULE is not set (scripts/test.sh builds and sets it)")
    module_spec = importlib.util.spec_from_file_location("_tavo", path)
    assert module_spec is not None and module_spec.loader is not None, path
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module
