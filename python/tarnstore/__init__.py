"""Read, parse and export acquisition directories."""

from ._tarnstore import (
    Acquisition,
    ExportError,
    FullChunkError,
    MetadataError,
    ParsingError,
    compute_pedestals,
    export_csv,
    is_acquisition,
    list_acquisitions,
)
from ._parquet import export_parquet
from ._unpickle import trust_pickles

__all__ = [
    "Acquisition",
    "list_acquisitions",
    "is_acquisition",
    "export_csv",
    "export_parquet",
    "compute_pedestals",
    "trust_pickles",
    "ParsingError",
    "MetadataError",
    "FullChunkError",
    "ExportError",
]
