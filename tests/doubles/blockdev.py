"""Block-device test bed: volumes that show up on the Krevanto VM as real block devices.

API (python3 standard library only; needs root, /dev/loop-control and losetup):

    bed = BlockDevices(root, dev_dir=None, state_path=None)
        A bed for one test root. Device nodes go into dev_dir (default <root>/dev); the devices
        are recorded in the device state that the lsblk/udevadm stand-ins (host/host_double.py)
        report: <root>/host-doubles/devices.json, or state_path when given (then hand the same
        path to the stand-ins as KR_HOST_DOUBLE_DEVICES).

    path = bed.attach(backing_file, serial, name_hint=None, bus="virtio", serial_delay=0,
                      size=None, members=None)
        Binds a loop device to backing_file (its size must be a positive multiple of 512 bytes),
        makes <dev_dir>/<name> a block-special node with the loop device's major and minor, and
        records (path, size, serial, bus) in the device state. name_hint ("vdb" or "/dev/vdb") is
        the name to use, exactly (ValueError when that node exists); without it the first free name
        of vdb ... vdz, sdb ... sdz for bus "scsi" (a disk on virtio-scsi) and "iscsi" (a LUN
        logged in inside the guest), nbd0 ... nbd15 for bus "nbd" (a disk that qemu-nbd
        connected), xvdb ... xvdz for bus "xen" (Xen's block front end). serial None: a disk
        without a serial number (an iSCSI LUN's serial is its unit serial); udev shows the serial
        only serial_delay seconds (wall clock) after the attach, and processes the disk at all
        only udev_delay seconds after it (until then udevadm shows the kernel's properties
        alone). replacing: the node of a disk of this bed that leaves in the same change of the
        device state (the new disk may take its name, and with members {"slot": N} its place on
        the bus). size: the bytes that lsblk reports (a positive multiple of 512), default the
        node's own size; a cloud volume reports its size in the cloud, not that of the small file
        behind it. members: other members of the device's entry (an iSCSI LUN's {"lun": 1}).
        Returns the node's path. Reads and writes through the node reach the file (a writer's
        last close flushes its data into the file).

    bed.free_name(bus="virtio")   the name that attach gives the next disk of that bus

    bed.detach(path)        undoes one attach (node, device state entry, loop device) and
                            returns once the loop device has let go of its file, also when
                            another process held it open meanwhile (RuntimeError after
                            RELEASE_WAIT seconds); KeyError for a path this bed did not attach
    bed.detach_all()        detaches everything this bed attached; tries every device and
                            raises the first error at the end

    with BlockDevices(root) as bed: ...   detach_all() on the way out, also after a failure;
                            beds still holding devices are also detached when the process exits.

    loop_devices_unavailable() -> None or the reason; require_loop_devices() raises
    unittest.SkipTest with that reason (attach calls it first). The check really binds and
    releases a loop device once per process, so a container that refuses loop devices is told
    apart from a broken test bed.

The bed is safe to use from several threads (a cloud stand-in's server thread may attach while
the test thread detaches). A SkipTest raised in such a thread does not skip the test: call
require_loop_devices() in the test's setUp first.
"""

import atexit
import importlib.util
import itertools
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("kr_host_double",
                                               os.path.join(_HERE, "host", "host_double.py"))
host_double = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(host_double)

_probe_lock = threading.Lock()
_slots = itertools.count(16)  # the places on the bus of attached disks (the state's own below)
_probe_reason = []  # empty: not probed yet; [None] available; [text] unavailable
_live_beds = set()  # beds holding devices, released at exit if a test left them
BUSES = ("virtio", "scsi", "nbd", "iscsi", "xen")


def _losetup():
    return shutil.which("losetup") or next(
        (p for p in ("/usr/sbin/losetup", "/sbin/losetup") if os.access(p, os.X_OK)), None)


def _run(args):
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=60)
    return out.returncode, out.stdout.strip()


def _probe():
    if os.geteuid() != 0:
        return "loop devices need root (running as uid %d)" % os.geteuid()
    if not os.path.exists("/dev/loop-control"):
        return "no /dev/loop-control on this machine"
    losetup = _losetup()
    if not losetup:
        return "losetup is not installed"
    with tempfile.TemporaryDirectory(prefix="kr-loop-probe-") as tmp:
        image = os.path.join(tmp, "probe.img")
        with open(image, "wb") as f:
            f.truncate(4096)
        status, out = _run([losetup, "--find", "--show", image])
        if status != 0:
            return "losetup cannot bind a loop device here: " + out
        _run([losetup, "--detach", out])
    return None


def loop_devices_unavailable():
    """None when loop devices work here, else why not (probed once per process)."""
    with _probe_lock:
        if not _probe_reason:
            _probe_reason.append(_probe())
        return _probe_reason[0]


def require_loop_devices():
    reason = loop_devices_unavailable()
    if reason:
        raise unittest.SkipTest(reason)


def _device_size(node):
    fd = os.open(node, os.O_RDONLY)
    try:
        return os.lseek(fd, 0, os.SEEK_END)
    finally:
        os.close(fd)


# How long a detachment waits for the last other opener of its loop device to let go.
RELEASE_WAIT = 60


def _bound_file(loop):
    """The file that `loop` is bound to now, as the kernel publishes it (a listing that does not
    open the device); None when it is bound to none or the kernel does not say."""
    try:
        with open("/sys/block/%s/loop/backing_file" % os.path.basename(loop)) as f:
            return f.read().rstrip("\n")
    except OSError:
        return None


def _release(loop):
    """Detaches `loop` and returns once it has let go of its file; the reason why not, or None.

    losetup --detach on a device that another process holds open (udev's probe, or a listing
    that opens every loop device of the machine, such as losetup -j) succeeds but only marks it:
    the kernel frees it at that opener's last close. A guest's disk is gone when the cloud says
    it is detached, so the detachment waits for that close, bounded."""
    bound = _bound_file(loop)
    status, out = _run([_losetup(), "--detach", loop])
    if status != 0:
        return "losetup --detach %s: %s" % (loop, out)
    deadline = time.monotonic() + RELEASE_WAIT
    pause = 0.002
    # A device freed and bound again at once, by another test, holds another file.
    while bound is not None and _bound_file(loop) in (bound, bound + " (deleted)"):
        if time.monotonic() >= deadline:
            return "%s still holds %s %d seconds after losetup --detach: another process keeps" \
                   " it open" % (loop, bound, RELEASE_WAIT)
        time.sleep(pause)
        pause = min(pause * 2, 0.05)
    return None


class BlockDevices:
    def __init__(self, root, dev_dir=None, state_path=None):
        self.root = root
        self.dev_dir = dev_dir or os.path.join(root, "dev")
        self.state_path = state_path
        self._attached = {}  # node path -> loop device
        self._lock = threading.RLock()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.detach_all()
        return False

    @property
    def attached(self):
        """{node path: loop device} of what this bed holds now."""
        with self._lock:
            return dict(self._attached)

    def free_name(self, bus="virtio"):
        """The name that attach gives the next disk of `bus` without a name hint."""
        if bus not in BUSES:
            raise ValueError("bus must be one of %s, not %r" % (", ".join(BUSES), bus))
        prefix = {"nbd": "nbd", "scsi": "sd", "iscsi": "sd", "xen": "xvd"}.get(bus, "vd")
        suffixes = [str(n) for n in range(16)] if bus == "nbd" else "bcdefghijklmnopqrstuvwxyz"
        for suffix in suffixes:
            name = prefix + suffix
            if not os.path.lexists(os.path.join(self.dev_dir, name)):
                return name
        raise ValueError("no free device name %s%s ... %s%s in %s"
                         % (prefix, suffixes[0], prefix, suffixes[-1], self.dev_dir))

    def attach(self, backing_file, serial, name_hint=None, bus="virtio", serial_delay=0, size=None,
               members=None, udev_delay=0, replacing=None):
        if bus not in BUSES:
            raise ValueError("bus must be one of %s, not %r" % (", ".join(BUSES), bus))
        if size is not None and not (isinstance(size, int) and size > 0 and size % 512 == 0):
            raise ValueError("size must be a positive multiple of 512, not %r" % (size,))
        require_loop_devices()
        file_size = os.path.getsize(backing_file)
        if file_size == 0 or file_size % 512:
            raise ValueError("%s: a block device needs a size that is a positive multiple of 512,"
                             " not %d" % (backing_file, file_size))
        with self._lock:
            if replacing is not None and replacing not in self._attached:
                raise KeyError(replacing)
            os.makedirs(self.dev_dir, exist_ok=True)
            name = os.path.basename(name_hint) if name_hint else self.free_name(bus)
            if name in ("", ".", ".."):
                raise ValueError("bad device name %r" % (name_hint,))
            node = os.path.join(self.dev_dir, name)
            if os.path.lexists(node) and node != replacing:
                raise ValueError("device node %s already exists" % node)
            status, loop = _run([_losetup(), "--find", "--show", os.path.abspath(backing_file)])
            if status != 0:
                raise RuntimeError("losetup could not bind %s: %s" % (backing_file, loop))
            # a node of its own first, moved into place only once it is recorded: a guest's node
            # stands only for a disk that lsblk and udevadm know
            made = node + ".new"
            try:
                os.mknod(made, stat.S_IFBLK | 0o660, os.stat(loop).st_rdev)
                try:
                    real_size = _device_size(made)
                except PermissionError as e:
                    raise unittest.SkipTest("device nodes cannot be opened below %s (a file system"
                                            " mounted nodev?): %s" % (self.dev_dir, e))
                extra = dict(members or {})
                # Each disk gets a place on the bus of its own, kept while it is attached: its
                # device path stays the same while others come and go.
                extra.setdefault("slot", next(_slots))
                if serial_delay > 0:
                    extra["serial_at"] = time.time() + serial_delay
                # udev processes a disk only after its node stands (the kernel makes the node
                # before it tells udev): until the node is moved into place below, udevadm shows
                # the disk as one that udev has not processed yet
                processed_at = time.time() + max(udev_delay, 0)
                extra["udev_at"] = time.time() + 3600
                extra.update(loop=loop, bus=bus, backing_file=os.path.abspath(backing_file))
                size = real_size if size is None else size
                if replacing is None:
                    host_double.add_device(self.root, node, size, serial, type="disk",
                                           state_path=self.state_path, **extra)
                else:
                    host_double.replace_device(self.root, replacing, node, size, serial,
                                               state_path=self.state_path, **extra)
            except BaseException:
                if os.path.lexists(made):
                    os.unlink(made)
                _release(loop)
                raise
            if replacing is not None:
                old = self._attached.pop(replacing)
                if replacing != node and os.path.lexists(replacing):
                    os.unlink(replacing)
            os.replace(made, node)
            self._attached[node] = loop
            host_double.udev_processes(self.root, node, at=processed_at,
                                       state_path=self.state_path)
            _live_beds.add(self)
            if replacing is not None:
                failure = _release(old)
                if failure:
                    raise RuntimeError(failure)
            return node

    def detach(self, path):
        with self._lock:
            loop = self._attached.pop(path)
            if not self._attached:
                _live_beds.discard(self)
            errors = []
            try:
                host_double.remove_device(self.root, path, state_path=self.state_path)
            except (KeyError, ValueError, host_double.Usage) as e:
                errors.append("device state: %s" % e)
            if os.path.lexists(path):
                os.unlink(path)
            failure = _release(loop)
            if failure:
                errors.append(failure)
            if errors:
                raise RuntimeError("detaching %s: %s" % (path, "; ".join(errors)))

    def detach_all(self):
        first = None
        with self._lock:
            for node in list(self._attached):
                try:
                    self.detach(node)
                except Exception as e:  # every device gets its chance to go
                    first = first or e
        if first:
            raise first


@atexit.register
def _detach_leftovers():
    for bed in list(_live_beds):
        try:
            bed.detach_all()
        except Exception:
            pass
