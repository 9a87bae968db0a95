#!/usr/bin/env python3
"""A local demonstration of kr_module_zurozo: a machine of a stand-in cloud backed up and restored.

Everything runs on this machine under a temporary directory: the stand-in cloud (identity,
compute, block storage and network services on 127.0.0.1), a demo machine "demo-web" of two
volumes, the Krevanto VM on which the module runs (the volumes it attaches appear as real block
devices: loop devices), the stand-ins of virsh, ssh, lsblk and udevadm, and the stand-in archiver
krfd with its media-server store. The script makes a full backup with the program and prints its
result lines, then restores the backup with the program as a new server "demo-web-restored"
beside the original, prints the SHA-256 checksum of every original volume and of its restored
copy, shows that the cloud holds nothing temporary, and stops everything it started. Needs root
(loop devices).

    python3 scripts/demo_round_trip.py --program build-demo/zurozo/kr_module_zurozo
"""
import argparse
import hashlib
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
            os.symlink("/bin/dd", bed.path("/bin/dd"))  # the restore writes the disks with it
            try:
                status = demonstrate(bed, cloud)
            finally:
                cloud.load_state(replace=True)  # detaches the volumes' loop devices
                bed.close()
    finally:
        shutil.rmtree(base, ignore_errors=True)
    left = [d for d in loop_devices() if (d.get("back-file") or "").startswith(base + "/")]
    say("== stopped: the stand-in cloud, its loop devices (%d left) and %s"
        % (len(left), base))
    return status if not left else 1


def checksum(data):
    return hashlib.sha256(data).hexdigest()


def run_and_show(bed, args):
    say("== " + " ".join(["kr_module_zurozo"] + list(args)))
    result = bed.run(*args)
    for line in protocol(result.stdout):
        say("   " + line)
    say("   exit status %d" % result.returncode)
    if result.returncode != 0:
        say(result.stderr.decode(errors="replace"))
        say("   (log: %s)" % bed.log_file)
    say()
    return result.returncode == 0


def attached(server):
    return [a["id"] for a in server.get("os-extended-volumes:volumes_attached", [])]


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

    if not run_and_show(bed, bed.backup_args(server["id"], "demo-full-1", task="1")):
        return 1
    say("== in the guest (through the QEMU guest agent stand-in):")
    for path, argv in bed.virsh_calls():
        say("   %s %s" % (path, " ".join(argv)))
    say()

    # The client hands the restore the backup's packed snapshot; the restore consumes it.
    meta = os.path.join(bed.work, "demo-full-1-restore.snap")
    shutil.copy(os.path.join(bed.work, "demo-full-1.snap"), meta)
    network = cloud.list_objects("networks")[0]["id"]
    before = {s["id"] for s in cloud.list_objects("servers")}
    # Beside the original, which keeps its name and its address.
    if not run_and_show(bed, ["-r", "demo-full-1", "-d", bed.work, "-m", "media", "-T", "1",
                              "-M", meta, "-e", "last:true,new_name:demo-web-restored,"
                              "network_uuid:" + network]):
        return 1
    restored = [s for s in cloud.list_objects("servers") if s["id"] not in before]
    if len(restored) != 1:
        say("   expected one new server, found %d" % len(restored))
        return 1
    new = restored[0]
    address = ", ".join(a["addr"] for addrs in new["addresses"].values() for a in addrs)
    say("== restored server %s (%s, %s) at %s, security groups %s"
        % (new["id"], new["name"], new["status"], address,
           ", ".join(g["name"] for g in new.get("security_groups", []))))
    ok = True
    copies = attached(new)
    if len(copies) != len(server["volume_ids"]):
        say("   the restored server has %d volumes, the original %d"
            % (len(copies), len(server["volume_ids"])))
        ok = False
    for index, (original, copy) in enumerate(zip(server["volume_ids"], copies)):
        before_sum = checksum(cloud.volume_data(original))
        after_sum = checksum(cloud.volume_data(copy))
        same = before_sum == after_sum
        ok = ok and same
        say("   disk %d  original %s  sha256 %s" % (index, original, before_sum))
        say("           restored %s  sha256 %s  %s"
            % (copy, after_sum, "same bytes" if same else "DIFFERENT BYTES"))
    say()

    owned = set(bed.original_volumes) | set(copies)
    left = [item for item in bed.leftovers() if not item.startswith("volume ")]
    left += ["volume %s (%s)" % (v["id"], v["status"]) for v in cloud.list_objects("volumes")
             if v["id"] not in owned]
    say("== the cloud after the backup and the restore: %s"
        % ("no temporary snapshot, volume, attachment or device" if not left else left))
    return 0 if ok and not left else 1


if __name__ == "__main__":
    sys.exit(main())
