#!/usr/bin/python3
"""Stand-ins for the programs behind the file-system snapshots of the module host: stat, realpath,
lsblk, mount, umount, lvcreate, lvremove, lsmod and dbdctl (python3 standard library only).

One file; the name it runs under selects the program ("snapshot_double.py PROGRAM ARGS..." works
too). install(root) (or "snapshot_double.py install ROOT") links it under a test root where the
module looks for these programs (<root>/usr/bin/stat, .../realpath, .../lsblk, .../dbdctl,
<root>/bin/mount, .../umount, <root>/sbin/lvcreate, .../lvremove, .../lsmod) and links the real
cat and grep as <root>/bin/cat and <root>/bin/grep. "snapshot_double.py refresh ROOT" rewrites
<root>/proc/datto-info from a state that a test wrote itself. Nothing outside the test root is
ever written.

FILES (all below $KREVANTO_ROOT, which must be set)
  snapshot-doubles/state.json   the scene (JSON object; every key optional):
      "devices":  {path: {"name", "size", "type", "ro", "fstype", "fsver", "label", "uuid",
                          "fsavail", "children": [{...}], "output": {"-bJ": text, "-bfJ": text}}}
                  block devices lsblk knows ("output" replaces lsblk's answer verbatim)
      "links":    {path: target}   what realpath resolves (e.g. a mapper name to /dev/dm-0)
      "volumes":  [path, ...]      logical volumes that lvcreate can snapshot
      "lvm_snapshots": {path: {"origin": path, "size": text}}   made by lvcreate
      "unreadable": [path, ...]    lvcreate makes these snapshots without a readable node
      "dattobd":  {"loaded": bool, "devices": [{"minor": n, "block_device": path,
                  "cow_file": path, "cache": n}]}
      "fail":     {"PROG" or "PROG FIRST-ARG": {"status": n, "output": text}}
                  that program (or sub-command) prints the output on stderr, exits with the
                  status and changes nothing
  proc/mounts        the mount table that mount and umount edit and the module reads
  proc/datto-info    the dattobd status file, rewritten on every change of "dattobd" (absent
                     while the driver is not loaded)
  dev/dattoN         a file per dattobd snapshot; lvcreate makes a file at the snapshot path
  snapshot-doubles/calls.jsonl  one JSON line per run: {"prog", "argv", "status", "stdout",
                     "stderr"}

A command line that the module is not meant to build is a usage error: "<prog> double: <reason>"
on stderr and exit status 2.
"""

import fcntl
import json
import os
import shutil
import sys

PROGRAMS = {
    "stat": "usr/bin/stat",
    "realpath": "usr/bin/realpath",
    "lsblk": "usr/bin/lsblk",
    "dbdctl": "usr/bin/dbdctl",
    "mount": "bin/mount",
    "umount": "bin/umount",
    "lvcreate": "sbin/lvcreate",
    "lvremove": "sbin/lvremove",
    "lsmod": "sbin/lsmod",
}
REAL = {"bin/cat": "cat", "bin/grep": "grep"}


class Usage(Exception):
    pass


class Failure(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


# Helpers for tests.

def install(root):
    here = os.path.abspath(__file__)
    for relative in PROGRAMS.values():
        target = os.path.join(root, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.lexists(target):
            os.symlink(here, target)
    for relative, name in REAL.items():
        target = os.path.join(root, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.lexists(target):
            os.symlink(shutil.which(name) or "/bin/" + name, target)
    os.makedirs(os.path.join(root, "proc"), exist_ok=True)
    mounts = os.path.join(root, "proc", "mounts")
    if not os.path.exists(mounts):
        open(mounts, "w").close()


def state_path(root):
    return os.path.join(root, "snapshot-doubles", "state.json")


def read_state(root):
    try:
        with open(state_path(root)) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def write_state(root, state):
    os.makedirs(os.path.dirname(state_path(root)), exist_ok=True)
    with open(state_path(root), "w") as f:
        json.dump(state, f, indent=1)
    _write_datto_info(root, state)


def read_log(root):
    try:
        with open(os.path.join(root, "snapshot-doubles", "calls.jsonl")) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def read_mounts(root):
    """[(device, mount point, fstype, options)] with the kernel's escapes undone."""
    result = []
    for fields in _mount_lines(root):
        result.append((fields[0], _unescape(fields[1]), fields[2], fields[3]))
    return result


def add_mount(root, device, mount_point, fstype="ext4", options="rw"):
    with open(os.path.join(root, "proc", "mounts"), "a") as f:
        f.write("%s %s %s %s 0 0\n" % (device, _escape(mount_point), fstype, options))


# The mount table.

def _escape(path):
    return (path.replace("\\", "\\134").replace(" ", "\\040").replace("\t", "\\011")
            .replace("\n", "\\012"))


def _unescape(text):
    for code, char in (("\\040", " "), ("\\011", "\t"), ("\\012", "\n"), ("\\134", "\\")):
        text = text.replace(code, char)
    return text


def _mounts_file(root):
    return os.path.join(root, "proc", "mounts")


def _mount_lines(root):
    try:
        with open(_mounts_file(root)) as f:
            return [line.split(" ") for line in f.read().splitlines() if line]
    except FileNotFoundError:
        return []


def _write_mount_lines(root, lines):
    os.makedirs(os.path.dirname(_mounts_file(root)), exist_ok=True)
    with open(_mounts_file(root), "w") as f:
        for fields in lines:
            f.write(" ".join(fields) + "\n")


def _write_datto_info(root, state):
    path = os.path.join(root, "proc", "datto-info")
    datto = state.get("dattobd") or {}
    if not datto.get("loaded"):
        if os.path.exists(path):
            os.remove(path)
        return
    devices = []
    for entry in datto.get("devices", []):
        devices.append({"minor": entry["minor"], "cow_file": entry.get("cow_file", ""),
                        "block_device": entry["block_device"],
                        "max_cache": entry.get("cache", 0) * 1048576, "fallocate": 0,
                        "seq_id": 1, "uuid": "00000000000000000000000000000000",
                        "version": 1, "nr_changed_blocks": 0, "state": 3})
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"version": "0.11.0", "devices": devices}, f, indent="\t")


# The programs.

def _fail_if_told(state, prog, argv):
    fail = state.get("fail") or {}
    told = None
    if argv and (prog + " " + argv[0]) in fail:
        told = fail[prog + " " + argv[0]]
    elif prog in fail:
        told = fail[prog]
    if told is not None:
        raise Failure(int(told.get("status", 1)), told.get("output", prog + ": failure\n"))


def _stat(root, state, argv):
    if len(argv) != 4 or argv[:3] != ["-c", "%m", "--"]:
        raise Usage("expected: stat -c %m -- PATH")
    path = argv[3]
    if not os.path.lexists(path):
        raise Failure(1, "stat: cannot statx '%s': No such file or directory\n" % path)
    path = os.path.abspath(path)
    best = "/"
    for fields in _mount_lines(root):
        point = _unescape(fields[1])
        if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) > len(best):
            best = point
    return best + "\n"


def _realpath(root, state, argv):
    if len(argv) != 1 or argv[0].startswith("-"):
        raise Usage("expected: realpath PATH")
    path = argv[0]
    links = state.get("links") or {}
    if path in links:
        return links[path] + "\n"
    if path in (state.get("devices") or {}) or os.path.lexists(path):
        return (os.path.realpath(path) if os.path.lexists(path) else path) + "\n"
    raise Failure(1, "realpath: %s: No such file or directory\n" % path)


def _mountpoints(root, device):
    points = [_unescape(fields[1]) for fields in _mount_lines(root) if fields[0] == device]
    return points or [None]


def _lsblk_entry(root, path, device, flags):
    entry = {"name": device.get("name", os.path.basename(path))}
    if flags == "-bJ":
        entry.update({"maj:min": device.get("maj:min", "8:0"), "rm": False,
                      "size": device.get("size", 0), "ro": device.get("ro", False),
                      "type": device.get("type", "disk")})
    else:
        for key in ("fstype", "fsver", "label", "uuid", "fsavail"):
            entry[key] = device.get(key)
        entry["fsuse%"] = None
    entry["mountpoints"] = _mountpoints(root, path)
    children = device.get("children")
    if children:
        entry["children"] = [_lsblk_entry(root, child.get("path", "/dev/" + child["name"]),
                                          child, flags) for child in children]
    return entry


def _lsblk(root, state, argv):
    if len(argv) != 2 or argv[0] not in ("-bJ", "-bfJ"):
        raise Usage("expected: lsblk -bJ DEVICE or lsblk -bfJ DEVICE")
    flags, path = argv
    devices = state.get("devices") or {}
    device = devices.get(path)
    if device is None:
        device = devices.get((state.get("links") or {}).get(path, ""))
    if device is None:
        raise Failure(32, "lsblk: %s: not a block device\n" % path)
    if flags in (device.get("output") or {}):
        return device["output"][flags]
    return json.dumps({"blockdevices": [_lsblk_entry(root, path, device, flags)]}, indent=3) + "\n"


def _snapshot_fstype(root, state, device):
    devices = state.get("devices") or {}
    if device in devices:
        return devices[device].get("fstype") or "ext4"
    origin = None
    if device in (state.get("lvm_snapshots") or {}):
        origin = state["lvm_snapshots"][device]["origin"]
    for entry in (state.get("dattobd") or {}).get("devices", []):
        if device == os.path.join(root, "dev", "datto%d" % entry["minor"]):
            origin = entry["block_device"]
    if origin is None:
        return None
    for path, described in devices.items():
        if path == origin or (state.get("links") or {}).get(path) == origin:
            return described.get("fstype") or "ext4"
    return "ext4"


def _mount(root, state, argv):
    if len(argv) != 4 or argv[0] != "-o":
        raise Usage("expected: mount -o OPTIONS DEVICE DIRECTORY")
    options, device, directory = argv[1:]
    if not options.startswith("ro,"):
        raise Usage("a snapshot is mounted read-only, not with %r" % options)
    if not os.path.isdir(directory):
        raise Failure(32, "mount: %s: mount point does not exist.\n" % directory)
    fstype = _snapshot_fstype(root, state, device)
    if fstype is None:
        raise Failure(32, "mount: %s: special device %s does not exist.\n" % (directory, device))
    lines = _mount_lines(root)
    lines.append([device, _escape(directory), fstype, options, "0", "0"])
    _write_mount_lines(root, lines)
    return ""


def _umount(root, state, argv):
    if len(argv) != 2 or argv[0] != "-lf":
        raise Usage("expected: umount -lf DEVICE")
    lines = _mount_lines(root)
    for index in range(len(lines) - 1, -1, -1):
        if lines[index][0] == argv[1]:
            del lines[index]
            _write_mount_lines(root, lines)
            return ""
    raise Failure(32, "umount: %s: not mounted.\n" % argv[1])


def _lvcreate(root, state, argv):
    if (len(argv) != 5 or not argv[0].startswith("--size=") or not argv[0].endswith("B")
            or not argv[0][7:-1].isdigit() or argv[1:3] != ["--snapshot", "--name"]):
        raise Usage("expected: lvcreate --size=NB --snapshot --name NAME ORIGIN")
    name, origin = argv[3], argv[4]
    if origin not in (state.get("volumes") or []):
        raise Failure(5, "  Failed to find logical volume \"%s\"\n" % origin)
    snapshots = state.setdefault("lvm_snapshots", {})
    if name in snapshots:
        raise Failure(5, "  Logical Volume \"%s\" already exists in volume group\n" % name)
    if not name.startswith(root + "/"):
        raise Usage("snapshot path %s is not below the test root" % name)
    snapshots[name] = {"origin": origin, "size": argv[0][7:]}
    if name not in (state.get("unreadable") or []):
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(b"snapshot of " + origin.encode())
    return "  Logical volume \"%s\" created.\n" % os.path.basename(name)


def _lvremove(root, state, argv):
    if len(argv) != 2 or argv[0] != "-y":
        raise Usage("expected: lvremove -y PATH")
    snapshots = state.get("lvm_snapshots") or {}
    if argv[1] not in snapshots:
        raise Failure(5, "  Failed to find logical volume \"%s\"\n" % argv[1])
    del snapshots[argv[1]]
    if os.path.lexists(argv[1]):
        os.remove(argv[1])
    return "  Logical volume \"%s\" successfully removed.\n" % os.path.basename(argv[1])


def _lsmod(root, state, argv):
    if argv:
        raise Usage("expected: lsmod")
    text = "Module                  Size  Used by\nloop                   32768  0\n"
    if (state.get("dattobd") or {}).get("loaded"):
        text += "dattobd               327680  0\n"
    return text


def _dbdctl(root, state, argv):
    datto = state.get("dattobd") or {}
    if not datto.get("loaded"):
        raise Failure(1, "dbdctl: error opening /dev/datto-ctl: No such file or directory\n")
    devices = datto.setdefault("devices", [])
    if len(argv) == 6 and argv[:2] == ["setup-snapshot", "-f"]:
        cache, origin, cow, minor = argv[2:]
        if not cache.isdigit() or not minor.isdigit():
            raise Usage("cache size and minor are numbers: %r, %r" % (cache, minor))
        if origin not in (state.get("devices") or {}):
            raise Failure(1, "dbdctl: driver returned an error performing specified action. "
                             "check dmesg for more info: No such device\n")
        if any(e["minor"] == int(minor) or e["block_device"] == origin for e in devices):
            raise Failure(1, "dbdctl: driver returned an error performing specified action. "
                             "check dmesg for more info: Device or resource busy\n")
        devices.append({"minor": int(minor), "block_device": origin, "cow_file": cow,
                        "cache": int(cache)})
        node = os.path.join(root, "dev", "datto" + minor)
        os.makedirs(os.path.dirname(node), exist_ok=True)
        with open(node, "wb") as f:
            f.write(b"snapshot of " + origin.encode())
        return ""
    if len(argv) == 2 and argv[0] == "destroy":
        if not argv[1].isdigit():
            raise Usage("minor is a number: %r" % argv[1])
        for entry in devices:
            if entry["minor"] == int(argv[1]):
                devices.remove(entry)
                node = os.path.join(root, "dev", "datto" + argv[1])
                if os.path.exists(node):
                    os.remove(node)
                return ""
        raise Failure(1, "dbdctl: driver returned an error performing specified action. "
                         "check dmesg for more info: No such device or address\n")
    raise Usage("expected: dbdctl setup-snapshot -f CACHE DEVICE COW MINOR or dbdctl destroy "
                "MINOR")


HANDLERS = {"stat": _stat, "realpath": _realpath, "lsblk": _lsblk, "mount": _mount,
            "umount": _umount, "lvcreate": _lvcreate, "lvremove": _lvremove, "lsmod": _lsmod,
            "dbdctl": _dbdctl}


def main(argv):
    prog = os.path.basename(argv[0])
    args = argv[1:]
    if prog not in HANDLERS:
        if len(args) == 2 and args[0] in ("install", "refresh"):
            # refresh: rewrite the files that follow from a state a test wrote itself.
            (install if args[0] == "install" else lambda r: write_state(r, read_state(r)))(args[1])
            return 0
        if not args or args[0] not in HANDLERS:
            sys.stderr.write("snapshot double: run as one of %s\n" % ", ".join(sorted(HANDLERS)))
            return 2
        prog, args = args[0], args[1:]
    root = os.environ.get("KREVANTO_ROOT", "").rstrip("/")
    if not root:
        sys.stderr.write("%s double: KREVANTO_ROOT is not set\n" % prog)
        return 2
    os.makedirs(os.path.join(root, "snapshot-doubles"), exist_ok=True)
    with open(os.path.join(root, "snapshot-doubles", "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = read_state(root)
        before = json.dumps(state, sort_keys=True)
        stdout, stderr, status = "", "", 0
        try:
            _fail_if_told(state, prog, args)
            stdout = HANDLERS[prog](root, state, args)
            # Only a change rewrites the files, so that a status file a test wrote stays.
            if json.dumps(state, sort_keys=True) != before:
                write_state(root, state)
        except Usage as e:
            stderr, status = "%s double: %s\n" % (prog, e), 2
        except Failure as e:
            stderr, status = e.text, e.status
        with open(os.path.join(root, "snapshot-doubles", "calls.jsonl"), "a") as log:
            log.write(json.dumps({"prog": prog, "argv": args, "status": status,
                                  "stdout": stdout, "stderr": stderr}) + "\n")
    sys.stdout.write(stdout)
    sys.stderr.write(stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
