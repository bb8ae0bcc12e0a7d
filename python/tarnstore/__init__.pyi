"""Read, parse and export acquisition directories."""

import os
from collections.abc import Iterator, Sequence
from typing import Any, TypedDict, overload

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

def list_acquisitions(root_dir: _Path) -> list[Acquisition]:
    """List all acquisitions in a directory."""

def is_acquisition(path: _Path) -> bool:
    """Check if a folder is a valid acquisition."""

def export_csv(acq: Acquisition, indices: Sequence[int], out_dir: _Path, pedestals_correction: bool) -> None:
    """Export events to "{name} (chunk {k}).csv" files, 1000 events per file.

    Releases the interpreter lock for the whole export.
    """

def trust_pickles(trusted: bool = True) -> None:
    """Load misc data with Python's full unpickler (``True``) or only as plain data (``False``).

    Only for files from a trusted source: unpickling can run arbitrary code. The environment
    variable ``TARN_TRUST_PICKLES=1`` has the same effect as ``trust_pickles(True)``.
    """
