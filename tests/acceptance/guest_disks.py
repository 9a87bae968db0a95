#!/usr/bin/python3
"""lsblk and udevadm of the Krevanto VM for the acceptance suites (installed under both names in
the program's test root), in front of the acceptance cloud's guest view.

A guest kernel lists every disk it has, with or without a serial number. The cloud's guest view
lists the disks of the virtio-blk and virtio-scsi buses; a disk that the watcher put at the path
the attachment reported (a hypervisor that gives disks no serial) is a block node of its own
that it does not list. Here such a disk is listed as a disk too, and udevadm shows it without any
serial property. Every other call goes to the guest view's own program."""
import json
import os
import stat
import sys

BY_ID = "/dev/disk/by-id"


def unlisted(listed):
    """{name: majmin} of the attached disks that the guest view does not list."""
    out = {}
    if not os.path.isdir(BY_ID):
        return out
    for link in sorted(os.listdir(BY_ID)):
        path = os.path.join(BY_ID, link)
        if not link.startswith("virtio-") or not os.path.islink(path):
            continue
        node = os.path.realpath(path)
        try:
            st = os.stat(node)
        except OSError:
            continue
        name = os.path.basename(node)
        if stat.S_ISBLK(st.st_mode) and name not in listed:
            out[name] = "%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev))
    return out


def lsblk(args):
    real = "/usr/bin/lsblk"
    if args != ["--json"]:
        os.execv(real, [real] + args)
    import subprocess
    listing = json.loads(subprocess.check_output([real, "--json"]))
    devices = listing.setdefault("blockdevices", [])
    for name, majmin in unlisted({d.get("name") for d in devices}).items():
        devices.append({"name": name, "maj:min": majmin, "rm": False, "size": "8M",
                        "ro": False, "type": "disk", "mountpoints": [None]})
    print(json.dumps(listing, indent=3))
    return 0


def udevadm(args):
    real = "/usr/bin/udevadm"
    name = None
    if args and args[0] == "info":
        for arg in args[1:]:
            if arg.startswith("--name="):
                name = os.path.basename(arg[len("--name="):])
    if name is None or name not in unlisted(set()) or _listed_by_guest(name):
        os.execv(real, [real] + args)
    print("P: /devices/virtual/block/%s\nN: %s\nE: DEVNAME=/dev/%s\nE: DEVTYPE=disk\n"
          "E: SUBSYSTEM=block" % (name, name, name))
    return 0


def _listed_by_guest(name):
    import subprocess
    listing = json.loads(subprocess.check_output(["/usr/bin/lsblk", "--json"]))
    return any(d.get("name") == name for d in listing.get("blockdevices", []))


if __name__ == "__main__":
    tool = os.path.basename(sys.argv[0])
    sys.exit(lsblk(sys.argv[1:]) if tool == "lsblk" else udevadm(sys.argv[1:]))
