#!/usr/bin/env python3
"""Measures full backups of servers of 1, 2, 4 and 8 volumes with kr_module_zurozo against the
stand-in cloud (volumes as loop devices on the "Krevanto VM", the archiver stand-in krfd).

For each server: the wall time of the backup with real one-second waits, the number of HTTP
requests the module made, and the module's own CPU time and peak memory (its children, the
archiver and the host tools, not counted). Volumes are sparse files with some data at the start,
the middle and the end; the same counts run with 64 MiB and with 1 GiB volumes, to show that the
module's memory does not grow with the size of the disks it backs up. Prints a table. Not a test:
the numbers depend on the machine. Needs root and loop devices.

    python3 bench/backup_volumes.py --program build/zurozo/kr_module_zurozo \\
        [--volumes 1,2,4,8] [--sizes 64M,1G]
"""
import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLES = os.path.join(HERE, "..", "tests", "doubles")
sys.path.insert(0, DOUBLES)
sys.path.insert(0, os.path.join(DOUBLES, "cloud"))
from backup_bed import BackupBed, block_devices_unavailable  # noqa: E402
from cloud_helper import CloudProcess  # noqa: E402
from measure import measured_run  # noqa: E402

UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def size_of(text):
    return int(text[:-1]) * UNITS[text[-1].upper()] if text[-1].upper() in UNITS else int(text)


def spread_data(bed, volume_id, size):
    """Some bytes at the start, the middle and the end of a sparse volume."""
    for offset in (0, size // 2, size - 65536):
        bed.cloud.write_volume_data(volume_id, os.urandom(65536), offset)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--volumes", default="1,2,4,8")
    parser.add_argument("--sizes", default="64M,1G")
    args = parser.parse_args()
    reason = block_devices_unavailable()
    if reason:
        raise SystemExit("cannot run: " + reason)
    counts = [int(n) for n in args.volumes.split(",")]
    sizes = args.sizes.split(",")

    base = tempfile.mkdtemp(prefix="kr-bench-backup-")
    rows = []
    try:
        with CloudProcess(data_dir=os.path.join(base, "cloud")) as cloud:
            for size_text in sizes:
                size = size_of(size_text)
                for count in counts:
                    root = os.path.join(base, "root-%s-%d" % (size_text, count))
                    bed = BackupBed(root, os.path.abspath(args.program), cloud, admin=False,
                                    second_ms=1000)
                    try:
                        cloud.configure(bytes_per_gb=size)
                        server = bed.add_machine("vm", [b""] * count)
                        for vid in server["volume_ids"]:
                            spread_data(bed, vid, size)
                        before = len(cloud.requests())
                        status, wall, cpu, _, peak = measured_run(
                            [bed.program] + bed.backup_args(server["id"], "bench"), bed.env(),
                            os.path.join(root, "module.out"))
                        if status != 0:
                            with open(os.path.join(root, "module.out"), "rb") as f:
                                tail = f.read()[-2000:].decode(errors="replace")
                            raise SystemExit("backup of %d x %s failed (%d):\n%s"
                                             % (count, size_text, status, tail))
                        rows.append((count, size_text, wall, len(cloud.requests()) - before,
                                     cpu, peak / 1024.0))
                        leftovers = bed.leftovers()
                        if leftovers:
                            raise SystemExit("left behind: %s" % leftovers)
                    finally:
                        cloud.load_state(replace=True)
                        bed.close()
                        shutil.rmtree(root, ignore_errors=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)

    print("| volumes | volume size | wall time s | HTTP requests | module CPU s | module peak RSS MiB |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: |")
    for count, size_text, wall, requests, cpu, peak in rows:
        print("| %d | %s | %.1f | %d | %.2f | %.1f |" % (count, size_text, wall, requests, cpu, peak))


if __name__ == "__main__":
    main()
