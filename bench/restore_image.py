#!/usr/bin/env python3
"""Measures how fast kr_module_zurozo writes a restored 1 GiB disk image onto a volume attached to
the Krevanto VM (a loop device of the test bed), against plain `dd bs=64M` and `cat` writing the
same image onto a fresh loop device of the same size, in the same run.

A 1 GiB server of the stand-in cloud is backed up with the program and unpacked once (restore
with "without_deployment_restore"). Each measured restore is then the last call of a restore
task that reuses that directory (-i, with only vm.config unpacked again), so what it does is
what a deployment does: a new volume, its attachment to the Krevanto VM, the copy with dd, the
detachment and a new server. The program's copy is timed around the very dd it runs (a wrapper
in the test root's /bin/dd); the whole call's wall time is shown beside it.

Everything lives in --dir, by default the tmpfs /dev/shm (else, when that cannot hold device
nodes, the temporary directory): the loop devices' files are then in memory and the copies are not timed against the write-back of a disk (on a virtual machine's
disk the same copy varies tenfold from run to run). Every copy reads the image from memory,
starts after a sync and ends with the last close of the device. After one unmeasured copy of
each kind, the medians of --runs runs for dd_block_size 1, 5 and 50 (megabytes). Not a test:
the numbers depend on the machine. Needs root, loop devices and about 5 GiB in --dir.

    python3 bench/restore_image.py --program build-release/zurozo/kr_module_zurozo [--runs 5]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLES = os.path.join(HERE, "..", "tests", "doubles")
sys.path.insert(0, DOUBLES)
sys.path.insert(0, os.path.join(DOUBLES, "cloud"))
import blockdev  # noqa: E402
from backup_bed import BackupBed, require_block_devices  # noqa: E402
from cloud_helper import CloudProcess  # noqa: E402

GIB = 1 << 30
CHUNK = 64 << 20


def fill(path):
    """Data at the start, the middle and the end of the sparse volume: the stand-in cloud copies
    holes as holes, which keeps the backup quick, while the unpacked image is dense."""
    with open(path, "r+b") as f:
        for offset in (0, GIB // 2, GIB - CHUNK):
            f.seek(offset)
            f.write(os.urandom(CHUNK))


def mib_per_s(seconds):
    return GIB / (1 << 20) / seconds


class Bench:
    def __init__(self, base, program, cloud):
        self.cloud = cloud
        self.bed = BackupBed(os.path.join(base, "root"), program, cloud, admin=False,
                             second_ms=1)
        self.bed.write_config(admin=False, timeout=120)  # the cloud copies 1 GiB files
        self.work = self.bed.work
        self.times = self.bed.path("/dd-times")
        # The program runs <root>/bin/dd: the real dd, timed.
        wrapper = self.bed.path("/bin/dd")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nstart=$(date +%%s%%N)\n/bin/dd \"$@\"\nstatus=$?\n"
                    "echo \"$start $(date +%%s%%N)\" >> '%s'\nexit $status\n" % self.times)
        os.chmod(wrapper, 0o755)
        self.plain = blockdev.BlockDevices(os.path.join(base, "plain"))
        self.target_file = os.path.join(base, "plain-target.img")
        self.meta_copy = os.path.join(self.work, "bench-meta.snap")
        self.image = None

    def prepare(self):
        """Backs up a 1 GiB server and unpacks its archive; the path of the disk image."""
        self.cloud.configure(bytes_per_gb=GIB)
        server = self.bed.add_machine("bench", [b""])
        volume = server["volume_ids"][0]
        fill(self.cloud.volume_path(volume))
        result = self.bed.backup(server["id"], "bench")
        if result.returncode != 0:
            raise SystemExit("backup failed:\n" + result.stderr.decode(errors="replace"))
        shutil.copy(os.path.join(self.work, "bench.snap"), self.meta_copy)
        result = self.run("last:true,without_deployment_restore:yes")
        if result.returncode != 0:
            raise SystemExit("unpacking failed:\n" + result.stderr.decode(errors="replace"))
        # The lost server: its volume goes too, and its address is free for the restored ones.
        self.cloud.remove_object("servers", server["id"])
        self.cloud.remove_object("volumes", volume)
        rest = os.path.join(self.work, "bench.rest")
        images = [n for n in os.listdir(rest) if n.startswith("vd")]
        self.image = os.path.join(rest, images[0])

    def run(self, params, *extra):
        meta = os.path.join(self.work, "meta-in.snap")
        shutil.copy(self.meta_copy, meta)  # the restore consumes the one it gets
        return self.bed.run("-r", "bench", "-d", self.work, "-m", "media", "-T", "1", "-M", meta,
                            "-e", params, *extra)

    def program_copy(self, block_size):
        """(seconds of the program's dd, seconds of the whole restore call)."""
        if os.path.exists(self.times):
            os.remove(self.times)
        os.sync()  # no copy pays for the write-back of the one before
        start = time.monotonic()
        result = self.run("last:true,dd_block_size:%d" % block_size, "-i", "bench",
                          "-f", "vm.config")
        wall = time.monotonic() - start
        if result.returncode != 0:
            raise SystemExit("restore failed:\n" + result.stderr.decode(errors="replace"))
        for server in self.cloud.list_objects("servers"):
            if server["id"] != self.bed.kvm["id"]:
                volumes = [a["id"] for a in server["os-extended-volumes:volumes_attached"]]
                self.cloud.remove_object("servers", server["id"])
                for vid in volumes:
                    self.cloud.remove_object("volumes", vid)
        with open(self.times) as f:
            begin, end = (int(x) for x in f.read().split())
        return (end - begin) / 1e9, wall

    def plain_copy(self, command):
        """Seconds of `command` (with {image} and {device}) onto a fresh 1 GiB loop device."""
        with open(self.target_file, "wb") as f:
            f.truncate(GIB)
        device = self.plain.attach(self.target_file, "plain-copy")
        try:
            os.sync()
            start = time.monotonic()
            subprocess.run(["sh", "-c", command.format(image=self.image, device=device)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return time.monotonic() - start
        finally:
            self.plain.detach(device)

    def close(self):
        self.plain.detach_all()
        self.cloud.load_state(replace=True)
        self.bed.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--block-sizes", default="1,5,50")
    parser.add_argument("--dir", help="where the files and device nodes go (default: /dev/shm, "
                                          "else the temporary directory)")
    args = parser.parse_args()
    candidates = [args.dir] if args.dir else ["/dev/shm", None]
    reasons = []
    for candidate in candidates:
        if candidate and not os.path.isdir(candidate):
            reasons.append("%s is not a directory" % candidate)
            continue
        try:
            require_block_devices(candidate)  # a tmpfs mounted nodev cannot hold device nodes
            args.dir = candidate
            break
        except unittest.SkipTest as e:
            reasons.append("%s: %s" % (candidate or tempfile.gettempdir(), e))
    else:
        raise SystemExit("cannot run: " + "; ".join(reasons))
    if args.dir is None:
        print("note: %s; the copies are timed on disk-backed files" % "; ".join(reasons),
              file=sys.stderr)

    base = tempfile.mkdtemp(prefix="kr-bench-restore-", dir=args.dir)
    rows = []
    try:
        with CloudProcess(data_dir=os.path.join(base, "cloud")) as cloud:
            bench = Bench(base, os.path.abspath(args.program), cloud)
            try:
                bench.prepare()
                dd = "dd if='{image}' of='{device}' bs=64M"
                cat = "cat '{image}' > '{device}'"
                bench.program_copy(5)
                bench.plain_copy(dd)
                bench.plain_copy(cat)
                for block_size in (int(n) for n in args.block_sizes.split(",")):
                    program, calls, plain_dd, plain_cat = [], [], [], []
                    for _ in range(args.runs):
                        copy, wall = bench.program_copy(block_size)
                        program.append(mib_per_s(copy))
                        calls.append(wall)
                        plain_dd.append(mib_per_s(bench.plain_copy(dd)))
                        plain_cat.append(mib_per_s(bench.plain_copy(cat)))
                    medians = [statistics.median(x) for x in (program, plain_dd, plain_cat)]
                    rows.append((block_size, medians[0], statistics.median(calls), medians[1],
                                 medians[2], medians[0] / max(medians[1], medians[2])))
                    print("dd_block_size %d done" % block_size, file=sys.stderr, flush=True)
            finally:
                bench.close()
    finally:
        shutil.rmtree(base, ignore_errors=True)

    print("| dd_block_size MB | program's dd MiB/s | restore call s | dd bs=64M MiB/s | cat MiB/s "
          "| program / best |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: |")
    for row in rows:
        print("| %d | %.0f | %.2f | %.0f | %.0f | %.2f |" % row)


if __name__ == "__main__":
    main()
