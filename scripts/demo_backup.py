#!/usr/bin/env python3
"""A local demonstration of kr_module_zurozo: a full backup of a small machine in a stand-in cloud.

Everything runs on this machine under a temporary directory: the stand-in cloud (identity,
compute, block storage and network services on 127.0.0.1), a demo machine "demo-web" of two
volumes, the Krevanto VM on which the module runs (the volumes it attaches appear as real block
devices: loop devices), the stand-ins of virsh, ssh, lsblk and udevadm, and the stand-in archiver
krfd with its media-server store. The script prints the module's result lines, restores the
archive with the stand-in archiver and compares it with the volumes, shows that the cloud holds
nothing temporary, and stops everything it started. Needs root (loop devices).

    python3 scripts/demo_backup.py --program build-demo/zurozo/kr_module_zurozo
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
from backup_bed import (DEFAULT_SCRIPT, BackupBed, block_devices_unavailable,  # noqa: E402
                        loop_devices, protocol)
from cloud_helper import CloudProcess  # noqa: E402


def say(text=""):
    print(text, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--second-ms", type=int, default=1000,
                        help="length of the module's one-second waits (default: real seconds)")
    args = parser.parse_args()
    reason = block_devices_unavailable()
    if reason:
        say("The demonstration attaches volumes as loop devices and cannot run here: " + reason)
        return 1

    base = tempfile.mkdtemp(prefix="kr-demo-")
    status = 1
    try:
        with CloudProcess(data_dir=os.path.join(base, "cloud")) as cloud:
            bed = BackupBed(os.path.join(base, "root"), os.path.abspath(args.program), cloud,
                            admin=True, second_ms=args.second_ms,
                            scripts={DEFAULT_SCRIPT: {"stdout": "caches flushed\n"}})
            try:
                status = demonstrate(bed, cloud)
            finally:
                cloud.load_state(replace=True)  # detaches the volumes' loop devices
                bed.close()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    left = [d for d in loop_devices() if d.get("back-file", "").startswith(base + "/")]
    say("== stopped: the stand-in cloud, its loop devices (%d left) and %s"
        % (len(left), base))
    return status if not left else 1


def demonstrate(bed, cloud):
    boot = b"demo boot disk\n" + os.urandom(20000)
    data = b"demo data disk\n" + os.urandom(30000)
    server = bed.add_machine("demo-web", [boot, data])
    version = bed.run("-V")
    say("== kr_module_zurozo -V: %s" % version.stdout.decode(errors="replace").strip())
    say("== stand-in cloud: identity %s" % cloud.urls["identity_url"])
    say("   Krevanto VM %s (%s)" % (bed.kvm["id"], bed.kvm["name"]))
    say("   demo machine %s (demo-web, ACTIVE) with volumes %s"
        % (server["id"], ", ".join(server["volume_ids"])))
    say("   module root %s" % bed.root)
    say()

    command = [bed.program] + bed.backup_args(server["id"], "demo-full-1", task="1")
    say("== " + " ".join(["kr_module_zurozo"] + command[1:]))
    result = bed.run(*command[1:])
    for line in protocol(result.stdout):
        say("   " + line)
    say("   exit status %d" % result.returncode)
    if result.returncode != 0:
        say(result.stderr.decode(errors="replace"))
        say("   (log: %s)" % bed.log_file)
        return 1
    say()

    say("== in the guest (through the QEMU guest agent stand-in):")
    for path, argv in bed.virsh_calls():
        say("   %s %s" % (path, " ".join(argv)))
    say()

    files = bed.restore("demo-full-1")
    say("== the archive, restored with the stand-in archiver:")
    ok = True
    for name in sorted(files):
        say("   %-44s %8d bytes" % (name, os.path.getsize(files[name])))
    for vid in server["volume_ids"]:
        with open(files[vid + ".conf"], "rb") as f:
            record = f.read().decode(errors="replace")
        # The saved volume record ends with the name of the member that holds its disk.
        device = next(name for name in files if name.startswith("vd") and
                      record.endswith(" " + name))
        with open(files[device], "rb") as f:
            same = f.read() == cloud.volume_data(vid)
        ok = ok and same
        say("   volume %s -> member %s: %s" % (vid, device,
                                              "same bytes" if same else "DIFFERENT BYTES"))
    say()

    left = bed.leftovers()
    say("== the cloud after the backup: %s"
        % ("no temporary snapshot, volume, attachment or device" if not left else left))
    return 0 if ok and not left else 1


if __name__ == "__main__":
    sys.exit(main())
