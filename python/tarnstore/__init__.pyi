# Types of tarnstore for type checkers, signatures only: the documentation is the module's own
# docstrings (help(tarnstore)), written once beside the code.

import os
from collections.abc import Callable, Iterator, Sequence
from types import TracebackType
from typing import Any, TypedDict, overload

import numpy as np
import numpy.typing as npt

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

__all__: list[str]

class _RawEvent(TypedDict):
    rawdata: bytes
    pkg_num: int
    event_num: int

class _ParsedEvent(TypedDict):
    data: list[list[float]]
    """Sample values per channel, window by window in the order of ``window_labels``."""
    window_labels: list[list[int]]
    """Labels of the windows each channel's samples came from, in readout order."""
    time: list[list[int]]
    """Position of each value of ``data`` on the channel's time axis."""
    timing: list[list[int]] | None
    """Per-window timing values for models that report them (gralionv1), else None."""

class IterEvents(Iterator[_ParsedEvent]):
    def __init__(self, /, acq: Acquisition) -> None: ...
    def __iter__(self) -> IterEvents: ...
    def __next__(self) -> _ParsedEvent: ...

class EventStream(Iterator[tuple[int, _ParsedEvent]]):
    @property
    def skipped(self) -> list[tuple[int, str]]: ...
    def __iter__(self) -> EventStream: ...
    def __next__(self) -> tuple[int, _ParsedEvent]: ...

class _Arrays(TypedDict):
    index: npt.NDArray[np.int64]
    samples: npt.NDArray[np.float32]
    mask: npt.NDArray[np.bool_]
    time: npt.NDArray[np.int32]
    window_labels: npt.NDArray[np.int32]
    timing: npt.NDArray[np.int64] | None
    skipped: npt.NDArray[np.int64]
    skip_reasons: list[str]

class _PedestalMeasurement(TypedDict):
    pedestals: npt.NDArray[np.float32]
    counts: npt.NDArray[np.int64]
    rms: npt.NDArray[np.float32]
    events: int
    skipped: npt.NDArray[np.int64]
    skip_reasons: list[str]

# Qualified names "acquisition.ParsingError", "acquisition.MetadataError", ...; all derive
# directly from Exception.
class ParsingError(Exception): ...
class MetadataError(Exception): ...
class FullChunkError(Exception): ...
class ExportError(Exception): ...

class Acquisition:
    def __init__(self, /, root: _Path) -> None: ...
    @property
    def is_valid(self) -> bool: ...
    @property
    def path(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def chunk_count(self) -> int: ...
    @property
    def total_size(self) -> int: ...
    @property
    def space(self) -> dict[str, int]: ...
    @property
    def metadata(self) -> Any: ...
    @property
    def params(self) -> Any: ...
    @property
    def readout_metadata(self) -> Any: ...
    @property
    def pedestals_calibration(self) -> Any: ...
    @property
    def adc_to_mv_calibration(self) -> Any: ...
    @property
    def timing_calibration(self) -> Any: ...
    def raw_event(self, /, index: int) -> _RawEvent: ...
    def parsed_event(self, /, index: int) -> _ParsedEvent: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, key: int) -> _ParsedEvent: ...
    @overload
    def __getitem__(self, key: slice) -> list[_ParsedEvent]: ...
    def __iter__(self) -> IterEvents: ...
    def events(self, /, start: int = 0, stop: int | None = None, *, skip_errors: bool = False) -> EventStream: ...
    def arrays(
        self,
        /,
        start: int | None = 0,
        stop: int | None = None,
        *,
        pedestals_correction: bool = False,
        progress: Callable[[int, int], Any] | None = None,
    ) -> _Arrays: ...
    @property
    def has_pedestals(self) -> bool: ...
    def set_pedestals(self, /, pedestals: npt.ArrayLike | _PedestalMeasurement) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> Acquisition: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...

def list_acquisitions(root_dir: _Path) -> list[Acquisition]: ...

def is_acquisition(path: _Path) -> bool: ...

def export_csv(
    acq: Acquisition,
    indices: Sequence[int],
    out_dir: _Path,
    pedestals_correction: bool,
    *,
    progress: Callable[[int, int], Any] | None = None,
    on_skip: Callable[[int, str], Any] | None = None,
) -> None: ...

def export_parquet(
    acq: Acquisition,
    indices: Sequence[int],
    path: _Path,
    pedestals_correction: bool = False,
    *,
    progress: Callable[[int, int], Any] | None = None,
    on_skip: Callable[[int, str], Any] | None = None,
    row_group_rows: int = ...,
) -> str: ...

def compute_pedestals(
    acq: Acquisition,
    start: int | None = 0,
    stop: int | None = None,
    *,
    progress: Callable[[int, int], Any] | None = None,
) -> _PedestalMeasurement: ...

def trust_pickles(trusted: bool = True) -> None: ...
