"""The ``python -m tarnstore`` command line: look at an acquisition and export its events.

    python -m tarnstore info ACQ [--json]
    python -m tarnstore export-csv ACQ OUTDIR [--events RANGES] [--pedestals] [--no-progress]
    python -m tarnstore export-parquet ACQ OUTDIR [--events RANGES] [--pedestals] [--no-progress]
    python -m tarnstore pedestals RUN [--store-in ACQ ...]

Exit status: 0 on success, 1 when the acquisition cannot be read or the export fails, 2 for
bad arguments (and for a Parquet export without pyarrow), 130 when interrupted with Ctrl+C.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from typing import TextIO

import yaml

import tarnstore

PROG = "tarnstore"
MISC_DATA_FILES = ("readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration")
EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


# --- event ranges -------------------------------------------------------------------------

_RANGE_ITEM = re.compile(r"(\d*)(:?)(\d*)")

# One item of an event selection: [start, stop), stop None meaning "to the last event".
Span = tuple[int, int | None]


def parse_ranges(text: str) -> list[Span]:
    """Parses "0:100,250,300:" into spans; raises ``argparse.ArgumentTypeError`` on bad syntax.

    Items are ``N``, ``A:B`` (half-open), ``A:`` (to the end) and ``:B`` (from 0).
    """
    spans: list[Span] = []
    for item in text.split(","):
        item = item.strip()
        match = _RANGE_ITEM.fullmatch(item)
        if not item or not match:
            raise argparse.ArgumentTypeError(f"invalid event range {item!r} in {text!r} (expected N, A:B, A: or :B)")
        start, colon, stop = match.groups()
        if not colon:
            spans.append((int(start), int(start) + 1))
            continue
        begin = int(start) if start else 0
        end = int(stop) if stop else None
        if end is not None and end <= begin:
            raise argparse.ArgumentTypeError(f"event range {item!r} selects no event (its end must be past its start)")
        spans.append((begin, end))
    return spans


def expand_ranges(spans: Iterable[Span], count: int) -> list[int]:
    """The indices the spans select, in order; an open span ends at `count`, and indices past
    the end are kept so that the export reports them."""
    indices: list[int] = []
    for start, stop in spans:
        indices.extend(range(start, count if stop is None else stop))
    return indices


def compact_ranges(indices: Iterable[int], limit: int = 20) -> str:
    """ "0-9, 15" for 0..9 and 15 (sorted, duplicates dropped); past `limit` runs the rest is
    summed up as "... and N more"."""
    runs: list[tuple[int, int]] = []
    for index in sorted(set(indices)):
        if runs and index == runs[-1][1] + 1:
            runs[-1] = (runs[-1][0], index)
        else:
            runs.append((index, index))
    parts = [str(a) if a == b else f"{a}-{b}" for a, b in runs[:limit]]
    if len(runs) > limit:
        hidden = sum(b - a + 1 for a, b in runs[limit:])
        parts.append(f"... and {hidden} more")
    return ", ".join(parts)


# --- progress and skip report ---------------------------------------------------------------


def _duration(seconds: float | None) -> str:
    if seconds is None or not math.isfinite(seconds):
        return "--:--:--"
    seconds = int(round(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def format_progress(done: int, total: int, elapsed: float, width: int = 24) -> str:
    """One progress line: bar, events done / total, percentage, events/s and time left."""
    fraction = min(done / total, 1.0) if total > 0 else 1.0
    filled = int(fraction * width)
    bar = "#" * filled + "-" * (width - filled)
    rate = done / elapsed if elapsed > 0 else None
    left = (total - done) / rate if rate else (0.0 if done >= total else None)
    rate_text = f"{rate:.0f}" if rate is not None else "-"
    return (f"[{bar}] {done}/{total} events {100 * fraction:5.1f}%  "
            f"{rate_text} events/s  {_duration(left)} left")


class ProgressBar:
    """A ``progress(done, total)`` callback that redraws one line in place on `stream`, at most
    once per `interval` seconds (the first and the final update are always drawn)."""

    def __init__(self, stream: TextIO, interval: float = 0.1, clock: Callable[[], float] = time.monotonic):
        self.stream = stream
        self.interval = interval
        self.clock = clock
        self.started = clock()
        self.done = 0
        self.total = 0
        self._last_draw: float | None = None
        self._width = 0

    def __call__(self, done: int, total: int) -> None:
        self.done, self.total = done, total
        now = self.clock()
        if self._last_draw is not None and done < total and now - self._last_draw < self.interval:
            return
        self._last_draw = now
        line = format_progress(done, total, now - self.started)
        self.stream.write("\r" + line + " " * max(0, self._width - len(line)))
        self.stream.flush()
        self._width = len(line)

    def close(self) -> None:
        """Ends the progress line, if one was drawn."""
        if self._last_draw is not None:
            self.stream.write("\n")
            self.stream.flush()
            self._last_draw = None


class ProgressCount:
    """A ``progress`` callback that only remembers the last count, for runs without a bar."""

    def __init__(self) -> None:
        self.done = 0
        self.total = 0

    def __call__(self, done: int, total: int) -> None:
        self.done, self.total = done, total

    def close(self) -> None:
        pass


class SkipLog:
    """An ``on_skip(index, reason)`` callback collecting the events left out, by reason."""

    def __init__(self) -> None:
        self.by_reason: dict[str, list[int]] = {}
        self.count = 0

    def __call__(self, index: int, reason: str) -> None:
        self.count += 1
        self.by_reason.setdefault(reason, []).append(index)

    def report(self, stream: TextIO) -> None:
        if not self.count:
            return
        stream.write(f"{PROG}: skipped {self.count} event{'s' if self.count != 1 else ''}:\n")
        for reason, indices in sorted(self.by_reason.items(), key=lambda item: -len(item[1])):
            stream.write(f"  {reason} ({len(indices)}): {compact_ranges(indices)}\n")


# --- commands ----------------------------------------------------------------------------------


class CommandError(Exception):
    """A failure reported as one line and exit status `code`."""

    def __init__(self, message: str, code: int = EXIT_ERROR):
        super().__init__(message)
        self.code = code


def _os_error_text(error: OSError, fallback_path: str | None = None) -> str:
    text = error.strerror or (str(error.args[0]) if error.args else type(error).__name__)
    filename = error.filename if error.filename is not None else fallback_path
    if filename is not None:
        text += f": {os.fsdecode(filename)}"
    return text


def _open(path: str) -> tarnstore.Acquisition:
    try:
        return tarnstore.Acquisition(path)
    except FileNotFoundError as error:
        raise CommandError(f"{escaped(_os_error_text(error, path))} (not an acquisition directory)") from None
    except OSError as error:
        raise CommandError(_os_error_text(error, path)) from None
    except yaml.YAMLError as error:
        raise CommandError(f"unreadable metadata.yml in {escaped(path)}: {error}") from None


# Characters that would act on the terminal instead of being shown: C0 and C1 controls, DEL
# and the bidirectional marks, embeddings, overrides and isolates.
_UNSHOWABLE = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")


def escaped(text: str) -> str:
    """`text` with every character that a terminal would act on written as an escape."""
    return _UNSHOWABLE.sub(
        lambda m: f"\\u{ord(m.group()):04x}" if ord(m.group()) > 0xFF else f"\\x{ord(m.group()):02x}", text)


def _human_size(size: int) -> str:
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if value < 1024 or unit == "TiB":
            return f"{size} B" if unit == "B" else f"{value:.1f} {unit} ({size} bytes)"
        value /= 1024
    raise AssertionError("unreachable")


def acquisition_info(acq: tarnstore.Acquisition) -> dict:
    """What `info` shows. ``size_bytes`` is the apparent size of every file; ``used_bytes``
    counts each chunk only up to the end of its content (a chunk left pre-allocated by a
    killed server holds far less than its size), ``allocated_bytes`` what the file system
    has set aside for the files."""
    params = acq.params or {}
    space = acq.space
    return {
        "name": acq.name,
        "path": acq.path,
        "model": params.get("model"),
        "channels": params.get("channels"),
        "windows": params.get("windows"),
        "samples": params.get("samples"),
        "events": len(acq),
        "chunks": acq.chunk_count,
        "size_bytes": acq.total_size,
        "used_bytes": space["used"],
        "allocated_bytes": space["allocated"],
        "has_pedestals": bool(acq.has_pedestals),
        "misc_data": [name for name in MISC_DATA_FILES if os.path.isfile(os.path.join(acq.path, name))],
    }


def cmd_info(args: argparse.Namespace) -> int:
    with _open(args.acquisition) as acq:
        info = acquisition_info(acq)
    if args.json:
        print(json.dumps(info, indent=2, default=str))
        return 0
    rows = [
        ("name", escaped(info["name"])),
        ("path", escaped(info["path"])),
        ("model", info["model"]),
        ("channels", info["channels"]),
        ("windows", info["windows"]),
        ("samples", info["samples"]),
        ("events", info["events"]),
        ("chunks", info["chunks"]),
        ("size", _human_size(info["size_bytes"])),
        ("used", _human_size(info["used_bytes"])),
        ("allocated", _human_size(info["allocated_bytes"])),
        ("pedestals", "yes" if info["has_pedestals"] else "no"),
        ("misc data", ", ".join(info["misc_data"]) or "none"),
    ]
    for key, value in rows:
        print(f"{key + ':':<11}{'?' if value is None else value}")
    return 0


def _snapshot(directory: str, pattern: re.Pattern[str]) -> dict[str, tuple[int, int, int]]:
    """Stat of each file in `directory` whose name matches `pattern`."""
    found: dict[str, tuple[int, int, int]] = {}
    try:
        names = os.listdir(directory)
    except OSError:
        return found
    for name in names:
        if pattern.fullmatch(name):
            try:
                info = os.stat(os.path.join(directory, name))
            except OSError:
                continue
            found[name] = (info.st_ino, info.st_mtime_ns, info.st_size)
    return found


def _written_files(directory: str, pattern: re.Pattern[str], before: dict) -> list[str]:
    """Files matching `pattern` created or changed since the snapshot `before`, by chunk number."""
    after = _snapshot(directory, pattern)
    names = [name for name, info in after.items() if before.get(name) != info]

    def order(name: str):
        match = pattern.fullmatch(name)  # every name was taken for matching it
        numbers = match.groups() if match else ()
        return (int(numbers[0]) if numbers and numbers[0] is not None else 0, name)

    return [os.path.join(directory, name) for name in sorted(names, key=order)]


def _print_files(files: Sequence[str], stream: TextIO, head: int = 3, tail: int = 3) -> None:
    if len(files) <= head + tail + 1:
        shown = list(files)
    else:
        shown = [*files[:head], f"... ({len(files) - head - tail} more)", *files[-tail:]]
    for line in shown:
        stream.write(f"  {escaped(line)}\n")


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def cmd_export(args: argparse.Namespace) -> int:
    parquet = args.command == "export-parquet"
    out_dir = args.out
    with _open(args.acquisition) as acq:
        indices = expand_ranges(args.events, len(acq)) if args.events is not None else list(range(len(acq)))
        if args.pedestals and not acq.has_pedestals:
            sys.stderr.write(f"{PROG}: warning: {acq.name} holds no usable pedestals; "
                             "the values are exported uncorrected\n")
        try:
            os.makedirs(out_dir, exist_ok=True)
        except OSError as error:
            raise CommandError(f"cannot create the output directory ({_os_error_text(error, out_dir)})") from None

        if parquet:
            pattern = re.compile(re.escape(f"{acq.name}.parquet"))
        else:
            pattern = re.compile(re.escape(acq.name) + r" \(chunk (\d+)\)\.csv")
        before = _snapshot(out_dir, pattern)
        show_bar = args.progress and sys.stderr.isatty()
        progress = ProgressBar(sys.stderr) if show_bar else ProgressCount()
        skipped = SkipLog()
        try:
            if parquet:
                try:
                    # Given a directory, it writes "{name}.parquet" there.
                    files = [tarnstore.export_parquet(acq, indices, out_dir, args.pedestals,
                                                      progress=progress, on_skip=skipped)]
                except ImportError as error:
                    raise CommandError(str(error), EXIT_USAGE) from None
            else:
                tarnstore.export_csv(acq, indices, out_dir, args.pedestals, progress=progress, on_skip=skipped)
                files = _written_files(out_dir, pattern, before)
        except KeyboardInterrupt:
            progress.close()
            files = _written_files(out_dir, pattern, before)
            sys.stderr.write(f"{PROG}: interrupted\n")
            # The export tells, even when stopped, how many events it dealt with; each of them
            # is in the files or was skipped.
            print(f"Interrupted after {progress.done} of {len(indices)} events: exported "
                  f"{progress.done - skipped.count} to {_plural(len(files), 'file')} in {out_dir}; "
                  f"{skipped.count} skipped")
            _print_files(files, sys.stdout)
            sys.stdout.flush()
            skipped.report(sys.stderr)
            return EXIT_INTERRUPTED
        finally:
            progress.close()

    written = len(indices) - skipped.count
    print(f"Exported {written} of {_plural(len(indices), 'event')} to {_plural(len(files), 'file')} "
          f"in {out_dir}; {skipped.count} skipped")
    _print_files(files, sys.stdout)
    sys.stdout.flush()
    skipped.report(sys.stderr)
    return 0


# --- pedestals -------------------------------------------------------------------------------


def cmd_pedestals(args: argparse.Namespace) -> int:
    # Every target is opened before anything is computed, so a mistyped path costs no scan.
    with _open(args.source) as run:
        targets = [_open(path) for path in args.store_in]
        try:
            measured = tarnstore.compute_pedestals(run)
            counts, rms = measured["counts"], measured["rms"]
            read = counts > 0
            mean_rms = float(rms[read].mean()) if read.any() else math.nan
            channels, windows, samples = measured["pedestals"].shape
            print(f"Pedestals of {run.name}: {_plural(measured['events'], 'event')}, "
                  f"{_plural(channels, 'channel')} x {windows} windows x {samples} samples, "
                  f"{int(read.sum())} cells read, mean RMS {mean_rms:.3f}; "
                  f"{len(measured['skipped'])} skipped")
            for target in targets:
                target.set_pedestals(measured["pedestals"])
                print(f"Stored in {target.path}")
        finally:
            for target in targets:
                target.close()
    return 0


# --- entry point -----------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=f"python -m {PROG}",
                                     description="Look at an acquisition directory and export its events.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info = commands.add_parser("info", help="describe an acquisition")
    info.add_argument("acquisition", metavar="ACQ", help="acquisition directory")
    info.add_argument("--json", action="store_true", help="print the description as JSON")
    info.set_defaults(run=cmd_info)

    for name, out_help, what in (
        ("export-csv", "directory for the \"{name} (chunk {k}).csv\" files, 1000 events each", "CSV files"),
        ("export-parquet", "directory for the \"{name}.parquet\" file", "a Parquet file"),
    ):
        export = commands.add_parser(name, help=f"export events to {what}")
        export.add_argument("acquisition", metavar="ACQ", help="acquisition directory")
        export.add_argument("out", metavar="OUTDIR", help=out_help + " (created if missing)")
        export.add_argument("--events", metavar="RANGES", type=parse_ranges,
                            help="events to export: comma-separated N, A:B (half-open), A: or :B, "
                                 "e.g. 0:100,250,300: (default: all)")
        export.add_argument("--pedestals", action="store_true",
                            help="subtract the pedestals stored with the acquisition")
        export.add_argument("--no-progress", dest="progress", action="store_false",
                            help="draw no progress bar (it is drawn only on a terminal anyway)")
        export.set_defaults(run=cmd_export)

    pedestals = commands.add_parser("pedestals", help="measure pedestals from a run and store them",
                                    description="Measure the pedestals (the mean of every channel, "
                                                "window label and sample position) from the events of "
                                                "RUN and print a summary; they are stored only where "
                                                "--store-in says.")
    pedestals.add_argument("source", metavar="RUN", help="acquisition directory to measure from")
    pedestals.add_argument("--store-in", metavar="ACQ", action="append", default=[],
                           help="acquisition to store the pedestals in (repeatable; give RUN to store "
                                "them with the run itself; default: stored nowhere)")
    pedestals.set_defaults(run=cmd_pedestals)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except CommandError as error:
        message, code = str(error), error.code
    except FileNotFoundError as error:
        message, code = _os_error_text(error), EXIT_ERROR
    except (tarnstore.MetadataError, tarnstore.ExportError, tarnstore.ParsingError) as error:
        message, code = str(error), EXIT_ERROR
    except OSError as error:
        message, code = _os_error_text(error), EXIT_ERROR
    except KeyboardInterrupt:
        sys.stderr.write(f"\n{PROG}: interrupted\n")
        return EXIT_INTERRUPTED
    sys.stderr.write(f"{PROG}: error: {' '.join(message.split())}\n")
    return code
