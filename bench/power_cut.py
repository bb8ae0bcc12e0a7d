"""Power cuts while recording: what a chunk's index lists after the machine stops at a random
moment, with the chunk writer's grouped syncs beside the same writer without them.

Each cut: a fresh ext4 file system in an image file on a loop device; bench/power_cut_writer
records numbered 4 KB events into it at --rate MB/s (chunks of --capacity bytes) for a random
6-12 s (longer than ext4's 5 s journal commit, so that unsynced metadata is committed too);
then the writer is stopped (SIGSTOP) and the image is copied while the kernel goes on writing
back whatever it holds: the copy is what a disk would hold after a power cut at some moment
of the copy. The copy is mounted on a loop device of its own (its journal replays) and every
listed event is read back: intact (the writer's bytes for its number), all zeros (the index
reached the disk before the data: the fault the syncs prevent), or damaged otherwise. Events
lost are those the writer had accepted but the copy does not hold intact. The writer being
stopped before the copy matters: every entry it wrote by then points at data synced by then,
so a copy taken over some time cannot show a durable writer's entry without its data.

The loop device's dirty-page share is capped (its bdi's max_bytes and strict_limit, set on the
test device only), so the kernel writes back during a few seconds of recording as a busy
machine does, instead of holding gigabytes until its 30 s or longer expiry.

Prints `name: value unit` lines per cut and the totals of both modes:
  power_cut_{mode}_{n}_listed / _zero / _damaged / _lost: ... events
  power_cut_{mode}_lost_per_cut: min / median / max events
  power_cut_{mode}_zero_events_total, power_cut_{mode}_cuts_with_zero_events
Needs root (loop devices, mount); exits 0 with "skipped: needs root" otherwise.

Usage: sudo python3 bench/power_cut.py [--cuts 10] [--rate 100] [--writer PATH]
       [--modes durable,unsynced] [--workdir DIR] [--seed N]
The writer is --writer, else the newest build/*/bench/power_cut_writer (configure with
-DTARN_BUILD_BENCH=ON and build the target power_cut_writer).
"""

from __future__ import annotations

import argparse
import os
import random
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
EVENT_SIZE = 4102  # the ingest benchmark's falkenv3 event
IMAGE_BYTES = 2 << 30
DIRTY_CAP_BYTES = 64 << 20


# The writer's bytes after the number depend only on k modulo 251.
BODIES = [bytes((r * 131 + j) % 251 + 1 for j in range(8, EVENT_SIZE)) for r in range(251)]


def expected_event(k: int) -> bytes:
    return struct.pack("<Q", k) + BODIES[k % 251]


def run(*cmd: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


def writer_path(explicit: str | None) -> str:
    if explicit:
        return explicit
    built = sorted(REPO.glob("build/*/bench/power_cut_writer"), key=lambda p: p.stat().st_mtime)
    if not built:
        sys.exit("power_cut_writer is not built; configure with -DTARN_BUILD_BENCH=ON and build "
                 "the target power_cut_writer, or pass --writer")
    return str(built[-1])


class LoopMount:
    """An image file attached to a loop device and mounted; detached again on exit."""

    def __init__(self, image: Path, mountpoint: Path, cap_dirty: bool = False):
        self.image, self.mountpoint, self.cap_dirty = image, mountpoint, cap_dirty
        self.device: str | None = None
        self.mounted = False

    def __enter__(self) -> LoopMount:
        self.device = device = run("losetup", "--find", "--show", str(self.image)).stdout.strip()
        if self.cap_dirty:
            rdev = os.stat(device).st_rdev
            bdi = Path("/sys/class/bdi") / f"{os.major(rdev)}:{os.minor(rdev)}"
            (bdi / "strict_limit").write_text("1")
            (bdi / "max_bytes").write_text(str(DIRTY_CAP_BYTES))
        self.mountpoint.mkdir(exist_ok=True)
        mounted = run("mount", "-t", "ext4", device, str(self.mountpoint), check=False)
        if mounted.returncode != 0:
            self.__exit__()
            raise RuntimeError(f"mount failed: {mounted.stderr.strip()}")
        self.mounted = True
        return self

    def __exit__(self, *exc) -> None:
        if self.mounted:
            run("umount", str(self.mountpoint), check=False)
            self.mounted = False
        if self.device:
            run("losetup", "-d", self.device, check=False)
            self.device = None


def check_chunks(directory: Path) -> dict:
    """Reads every listed event of the chunks in `directory` and sorts them by what they hold."""
    listed = zero = damaged = 0
    intact: set[int] = set()
    chunk = 0
    while (directory / f"{chunk}.bin").exists() and (directory / f"{chunk}.idx").exists():
        index = (directory / f"{chunk}.idx").read_bytes()
        with open(directory / f"{chunk}.bin", "rb") as data:
            for at in range(0, len(index) - len(index) % 8, 8):
                offset, length = struct.unpack_from("<II", index, at)
                listed += 1
                data.seek(offset)
                event = data.read(length)
                if len(event) == length and length > 0 and event.count(0) == length:
                    zero += 1
                    continue
                if length == EVENT_SIZE and len(event) == length and event == expected_event(
                        struct.unpack_from("<Q", event)[0]):
                    intact.add(struct.unpack_from("<Q", event)[0])
                else:
                    damaged += 1
        chunk += 1
    return {"listed": listed, "zero": zero, "damaged": damaged, "intact": intact, "chunks": chunk}


def one_cut(mode: str, number: int, args, writer: str, work: Path, rng: random.Random) -> dict:
    image, copy = work / "disk.img", work / "cut.img"
    for path in (image, copy):
        path.unlink(missing_ok=True)
    with open(image, "wb") as f:
        f.truncate(IMAGE_BYTES)
    run("mkfs.ext4", "-q", "-F", str(image))
    progress = work / "progress"
    seconds = rng.uniform(args.min_seconds, args.max_seconds)
    with LoopMount(image, work / "mnt", cap_dirty=True) as disk:
        acq = disk.mountpoint / "acq"
        acq.mkdir()
        cmd = [writer, str(acq), "--progress", str(progress), "--rate", f"{args.rate:g}",
               "--event-size", str(EVENT_SIZE), "--capacity", str(args.capacity)]
        if mode == "unsynced":
            cmd.append("--unsynced")
        proc = subprocess.Popen(cmd, stderr=subprocess.PIPE)
        try:
            time.sleep(seconds)
            if proc.poll() is not None:
                raise RuntimeError(f"the writer ended early: {proc.stderr.read().decode().strip()}")
            proc.send_signal(signal.SIGSTOP)  # the writer's last moment
            accepted = struct.unpack("<Q", progress.read_bytes()[:8])[0]
            started = time.monotonic()
            run("cp", "--sparse=always", str(image), str(copy))
            copy_seconds = time.monotonic() - started
        finally:
            proc.kill()
            proc.wait()
    image.unlink()
    try:
        with LoopMount(copy, work / "cut") as cut:
            found = check_chunks(cut.mountpoint / "acq")
        mount_failed = False
    except RuntimeError as error:
        print(f"power_cut_{mode}_{number}_mount: {error}", file=sys.stderr)
        found = {"listed": 0, "zero": 0, "damaged": 0, "intact": set(), "chunks": 0}
        mount_failed = True
    copy.unlink()
    lost = accepted - len(found["intact"])
    label = f"power_cut_{mode}_{number}"
    print(f"{label}_recorded_for: {seconds:.2f} s")
    print(f"{label}_accepted: {accepted} events")
    print(f"{label}_listed: {found['listed']} events")
    print(f"{label}_zero: {found['zero']} events")
    print(f"{label}_damaged: {found['damaged']} events")
    print(f"{label}_lost: {lost} events")
    print(f"{label}_copy_time: {copy_seconds:.2f} s")
    if mount_failed:
        print(f"{label}_mount_failed: 1 cuts")
    sys.stdout.flush()
    return {"lost": lost, "zero": found["zero"], "damaged": found["damaged"], "accepted": accepted,
            "mount_failed": mount_failed}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cuts", type=int, default=10, help="power cuts per mode")
    parser.add_argument("--rate", type=float, default=100.0, help="recording rate in MB/s")
    parser.add_argument("--capacity", type=int, default=100_000_000, help="chunk capacity in bytes")
    parser.add_argument("--modes", default="durable,unsynced", help="durable (the default writer), unsynced")
    parser.add_argument("--writer", default=None, help="path of the power_cut_writer binary")
    parser.add_argument("--workdir", default=None, help="where the images go (default: a temporary directory)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--min-seconds", type=float, default=6.0, help="shortest recording before a cut")
    parser.add_argument("--max-seconds", type=float, default=12.0, help="longest recording before a cut")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("power_cut: skipped: needs root (loop devices and mount)")
        return
    writer = writer_path(args.writer)
    modes = args.modes.split(",")
    rng = random.Random(args.seed)
    results: dict[str, list[dict]] = {mode: [] for mode in modes}
    with tempfile.TemporaryDirectory(prefix="tarn-power-cut-", dir=args.workdir) as tmp:
        work = Path(tmp)
        for number in range(args.cuts):
            for mode in modes:  # alternating, so both modes see the same machine state
                results[mode].append(one_cut(mode, number, args, writer, work, rng))
    print(f"power_cut_rate: {args.rate:g} MB/s")
    print(f"power_cut_event_size: {EVENT_SIZE} bytes")
    for mode, cuts in results.items():
        lost = [c["lost"] for c in cuts]
        print(f"power_cut_{mode}_lost_per_cut: {min(lost)} / {statistics.median(lost):g} / {max(lost)} events"
              " (min / median / max)")
        print(f"power_cut_{mode}_zero_events_total: {sum(c['zero'] for c in cuts)} events")
        print(f"power_cut_{mode}_cuts_with_zero_events: {sum(1 for c in cuts if c['zero'])} of {len(cuts)} cuts")
        print(f"power_cut_{mode}_damaged_events_total: {sum(c['damaged'] for c in cuts)} events")
        print(f"power_cut_{mode}_mount_failures: {sum(1 for c in cuts if c['mount_failed'])} of {len(cuts)} cuts")


if __name__ == "__main__":
    main()
