"""Read, parse and export acquisition directories."""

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
    """Iterator over events in an acquisition

    Not a module attribute: obtained with ``iter(acquisition)``. Stops at the first event that
    cannot be fetched or parsed; calling ``next`` again retries that event.
    """

    def __init__(self, /, acq: Acquisition) -> None: ...
    def __iter__(self) -> IterEvents: ...
    def __next__(self) -> _ParsedEvent: ...

class EventStream(Iterator[tuple[int, _ParsedEvent]]):
    """Parsed events with their indices; see `Acquisition.events`. Not a module attribute."""

    @property
    def skipped(self) -> list[tuple[int, str]]:
        """(index, reason) of every event left out so far (with skip_errors)."""
    def __iter__(self) -> EventStream: ...
    def __next__(self) -> tuple[int, _ParsedEvent]: ...

class _Arrays(TypedDict):
    index: npt.NDArray[np.int64]
    """Acquisition index of each row."""
    samples: npt.NDArray[np.float32]
    """[events, channels, positions]: values in record order, NaN where none."""
    mask: npt.NDArray[np.bool_]
    """Like samples: True where samples has no value (numpy.ma convention)."""
    time: npt.NDArray[np.int32]
    """Like samples: each value's time, -1 where none."""
    window_labels: npt.NDArray[np.int32]
    """[events, channels, windows]: -1 where no window was read."""
    timing: npt.NDArray[np.int64] | None
    """Like window_labels (-1 where none) for models with timing, else None."""
    skipped: npt.NDArray[np.int64]
    """Indices of the events left out."""
    skip_reasons: list[str]
    """Why each of them was left out."""

# Qualified names "acquisition.ParsingError", "acquisition.MetadataError", ...; all derive
# directly from Exception.
class ParsingError(Exception): ...
class MetadataError(Exception): ...
class FullChunkError(Exception): ...
class ExportError(Exception): ...

class Acquisition:
    """Python wrapper around an acquisition directory handle."""

    def __init__(self, /, root: _Path) -> None:
        """Open an acquisition directory.

        Raises:
            FileNotFoundError: "Invalid path" when ``root`` is not an acquisition.
            OSError: when "metadata.yml" cannot be read.
            acquisition.MetadataError: when the metadata cannot be processed.
        """
    @property
    def is_valid(self) -> bool:
        """Check if the folder is a valid acquisition."""
    @property
    def path(self) -> str:
        """Get the path to the acquisition directory."""
    @property
    def name(self) -> str:
        """Get the name of the acquisition."""
    @property
    def chunk_count(self) -> int:
        """Get the number of chunks in the acquisition"""
    @property
    def total_size(self) -> int:
        """Bytes of every file in the acquisition directory (apparent sizes)."""
    @property
    def space(self) -> dict[str, int]:
        """Bytes the files take: {"used": apparent sizes with each chunk counted up to the end of its content, "allocated": blocks the file system set aside}."""
    @property
    def metadata(self) -> Any:
        """Read the metadata from the acquisition."""
    @property
    def params(self) -> Any:
        """Get acquisition params."""
    @property
    def readout_metadata(self) -> Any:
        """Read the readout metadata from the acquisition."""
    @property
    def pedestals_calibration(self) -> Any:
        """Read pedestals calibration from the acquisition."""
    @property
    def adc_to_mv_calibration(self) -> Any:
        """Read ADC to mV calibration from the acquisition."""
    @property
    def timing_calibration(self) -> Any:
        """Read timing calibration from the acquisition."""
    def raw_event(self, /, index: int) -> _RawEvent:
        """Fetch a raw event as `bytes`."""
    def parsed_event(self, /, index: int) -> _ParsedEvent:
        """Fetch a parsed event. Requires `tarnlink` to be installed."""
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, key: int) -> _ParsedEvent: ...
    @overload
    def __getitem__(self, key: slice) -> list[_ParsedEvent]: ...
    def __iter__(self) -> IterEvents: ...
    def events(self, /, start: int = 0, stop: int | None = None, *, skip_errors: bool = False) -> EventStream:
        """Iterate over ``(index, event)``; with ``skip_errors`` events that cannot be read or
        parsed are left out and listed in the iterator's ``skipped``, else they raise."""
    def arrays(
        self,
        /,
        start: int | None = 0,
        stop: int | None = None,
        *,
        pedestals_correction: bool = False,
        progress: Callable[[int, int], Any] | None = None,
    ) -> _Arrays:
        """Events start .. stop - 1 (resolved like a slice) as NumPy arrays, filled without the
        interpreter lock; events left out are listed in ``skipped`` and ``skip_reasons``."""
    @property
    def has_pedestals(self) -> bool:
        """Whether the acquisition holds pedestals that correction can use."""
    def close(self) -> None:
        """Close the chunk files this object keeps open; reading events afterwards raises ValueError."""
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> Acquisition: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...

def list_acquisitions(root_dir: _Path) -> list[Acquisition]:
    """List all acquisitions in a directory."""

def is_acquisition(path: _Path) -> bool:
    """Check if a folder is a valid acquisition."""

def export_csv(
    acq: Acquisition,
    indices: Sequence[int],
    out_dir: _Path,
    pedestals_correction: bool,
    *,
    progress: Callable[[int, int], Any] | None = None,
    on_skip: Callable[[int, str], Any] | None = None,
) -> None:
    """Export events to "{name} (chunk {k}).csv" files, 1000 events per file.

    Releases the interpreter lock for the whole export. ``progress(done, total)`` is called
    about ten times a second and at the end, ``on_skip(index, reason)`` for each event left
    out. Ctrl+C (or an exception from a callback) stops the export once the file in progress
    holds the events read so far, and is then raised.
    """

def export_parquet(
    acq: Acquisition,
    indices: Sequence[int],
    path: _Path,
    pedestals_correction: bool = False,
    *,
    progress: Callable[[int, int], Any] | None = None,
    on_skip: Callable[[int, str], Any] | None = None,
    row_group_rows: int = ...,
) -> str:
    """Export events to one Parquet file (``path``, or ``"{name}.parquet"`` in an existing
    directory ``path``) with the CSV export's rows as typed columns; returns the file's path.
    Needs pyarrow (``pip install '.[parquet]'``)."""

def trust_pickles(trusted: bool = True) -> None:
    """Load misc data with Python's full unpickler (``True``) or only as plain data (``False``).

    Only for files from a trusted source: unpickling can run arbitrary code. The environment
    variable ``TARN_TRUST_PICKLES=1`` has the same effect as ``trust_pickles(True)``.
    """
