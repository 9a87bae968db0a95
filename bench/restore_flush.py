#!/usr/bin/env python3
"""Measures what the flush of a restored disk costs beside the copy itself: the restore writes
each disk image with `dd ... conv=fsync`, so that every byte is on the volume before the volume
is detached from the Krevanto VM. The same 1 GiB image is copied onto a fresh 1 GiB loop device
with `dd bs=<N>M` (dd ends while the data may still be in the page cache), with `dd bs=<N>M`
followed by `sync` (the write-back that a detachment has to wait for anyway) and with
`dd bs=<N>M conv=fsync`, medians of --runs runs for block sizes 1, 5 and 50 MB.

The loop device's file lives in --dir (default: the temporary directory, disk-backed; give
/dev/shm to see the copy alone). Not a test: the numbers depend on the machine and its load.
Needs root and loop devices.

    python3 bench/restore_flush.py [--runs 5] [--dir /var/tmp]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "doubles"))
import blockdev  # noqa: E402

GIB = 1 << 30


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--block-sizes", default="1,5,50")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    blockdev.require_loop_devices()
    base = tempfile.mkdtemp(prefix="kr-bench-flush-", dir=args.dir)
    devices = blockdev.BlockDevices(os.path.join(base, "devices"))
    image = os.path.join(base, "image")
    target = os.path.join(base, "target.img")
    with open(image, "wb") as f:
        for _ in range(GIB // (64 << 20)):
            f.write(os.urandom(64 << 20))

    def copy(command):
        with open(target, "wb") as f:
            f.truncate(GIB)
        device = devices.attach(target, "flush-bench")
        try:
            os.sync()
            start = time.monotonic()
            subprocess.run(["sh", "-c", command.format(image=image, device=device)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return time.monotonic() - start
        finally:
            devices.detach(device)

    rows = []
    try:
        for block_size in (int(n) for n in args.block_sizes.split(",")):
            dd = "dd if='{image}' of='{device}' bs=%dM" % block_size
            kinds = [dd, dd + " && sync", dd + " conv=fsync"]
            copy(kinds[-1])  # unmeasured: the image in the page cache
            times = [[] for _ in kinds]
            for _ in range(args.runs):
                for seconds, command in zip(times, kinds):
                    seconds.append(copy(command))
            medians = [statistics.median(t) for t in times]
            rows.append([block_size] + [GIB / (1 << 20) / m for m in medians] +
                        [medians[2] / medians[0], medians[2] / medians[1]])
            print("block size %d done" % block_size, file=sys.stderr, flush=True)
    finally:
        devices.detach_all()
        shutil.rmtree(base, ignore_errors=True)

    print("| bs MB | dd MiB/s | dd, then sync MiB/s | dd conv=fsync MiB/s | fsync / dd time "
          "| fsync / dd+sync time |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: |")
    for row in rows:
        print("| %d | %.0f | %.0f | %.0f | %.2f | %.2f |" % tuple(row))


if __name__ == "__main__":
    main()
