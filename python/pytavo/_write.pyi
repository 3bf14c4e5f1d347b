"""Type stubs for the native module ``pytavo._write`` (the engine of ``pytavo.write_tavo``)."""

from typing import Any

class TavoInternalError(BaseException): ...

def write(data: Any, target_fd: int, chunk_size: int, target_name: str | None = None) -> tuple[int, int, int]:
    """Write the rows of ``data`` (an ``arrow_array_stream`` capsule, or a
    pair of ``arrow_schema`` and ``arrow_array`` capsules) to ``target_fd`` as
    a TAVO file; returns ``(rows, slices, bytes)``."""
