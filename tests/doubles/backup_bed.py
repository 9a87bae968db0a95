"""A Krevanto VM inside the stand-in cloud, for running the built module's backups end to end.

Used by the end-to-end tests, the backup benchmark and the local demonstration (python3 standard
library only; the block devices need root and loop devices, see blockdev.py).

    from cloud_helper import CloudProcess            # tests/doubles/cloud
    from backup_bed import BackupBed                 # tests/doubles

    with CloudProcess(data_dir=...) as cloud:
        bed = BackupBed(root, program, cloud)        # resets the cloud, makes the Krevanto VM
        web = bed.add_machine("web", [b"boot", b"data"])  # a server of two volumes
        result = bed.backup(web["id"], "arch1")      # -1 -b ... -d <root>/work -n arch1 -m media -T 1
        files = bed.restore("arch1")                 # {member name: restored file path}
        bed.leftovers()                              # [] when nothing temporary remains
        bed.close()                                  # releases any device still attached

The test root below `root` holds what the module reads and runs: /opt/krevanto (the program as a
symbolic link, the archiver stand-in krfd, configuration, logs, task secrets), /usr/bin/{virsh,ssh,
lsblk,udevadm} (the host stand-ins), /bin/tar, /dev (the block devices of the volumes attached to
the Krevanto VM) and /host-doubles (the host stand-ins' scenario, device state and call log). The
archiver's server-mode store is <root>/krfd-store.

The cloud reports each attached volume under <root>/dev with the name nova gives it, while the disk
appears under the name in local_device_names (configure the cloud after making the bed) with the
volume id as its serial number, as a KVM guest sees it (cut to 20 characters on virtio-blk, whole on
virtio-scsi with the cloud's device_bus "scsi", none at all with device_serial "none").
"""

import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for _sub in ("", "cloud", "host"):
    if os.path.join(HERE, _sub) not in sys.path:
        sys.path.insert(0, os.path.join(HERE, _sub))

import blockdev  # noqa: E402
import host_double  # noqa: E402

KRFD = os.path.join(HERE, "krfd", "krfd")  # krfd.py, run compiled
DEFAULT_SCRIPT = "/opt/krevanto/scripts/zurozo.sh"
KRFD_TUNING = ["-a", "sha2", "-2", "-b", "16384"]


class BackupBed:
    def __init__(self, root, program, cloud, admin=True, second_ms=1, log_level="Info",
                 scripts=None):
        self.root = os.path.abspath(root)
        self.program_target = program
        self.cloud = cloud
        self.second_ms = second_ms
        self.work = self.path("/work")
        self.dev_dir = self.path("/dev")
        self.device_state = host_double.default_paths(self.root)["devices"]
        for sub in ("bin", "etc", "log", "var/tasks", "var/krevanto-modules"):
            os.makedirs(self.path("/opt/krevanto/" + sub), exist_ok=True)
        # As an installation makes them, whatever the runner's umask: the program refuses a lock
        # directory, or one above it, that its group or others may write to.
        for sub in ("", "/krevanto", "/krevanto/var", "/krevanto/var/krevanto-modules"):
            os.chmod(self.path("/opt" + sub), 0o755)
        os.makedirs(self.work, exist_ok=True)
        os.makedirs(self.path("/bin"), exist_ok=True)
        self.program = self._link(program, "/opt/krevanto/bin/kr_module_zurozo")
        self._link(KRFD, "/opt/krevanto/bin/krfd")
        self._link("/bin/tar", "/bin/tar")
        host_double.install(self.root)
        self.log_file = self.path("/opt/krevanto/log/kr_module_zurozo.log")
        self.write_logger_config(log_level)

        cloud.load_state(replace=True)
        cloud.configure(device_root=self.dev_dir, device_mode="block", report_device_paths=True,
                        device_state=self.device_state)
        self.kvm = cloud.add_server(name="krevanto-vm", local_devices=True)
        self.write_config(admin=admin)
        self.write_scenario(scripts or {})
        self.original_volumes = set()
        self.decoys = blockdev.BlockDevices(self.root, dev_dir=self.dev_dir,
                                            state_path=self.device_state)

    # -- the scene -------------------------------------------------------------------

    def path(self, absolute):
        return self.root + absolute

    def _link(self, target, absolute):
        link = self.path(absolute)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.path.abspath(target), link)
        return link

    def write_logger_config(self, level):
        with open(self.path("/opt/krevanto/etc/kr_logger.config"), "w") as f:
            f.write("log_level %s\nlog_file_max_size 50\nlog_file_max_rotate 2\n" % level)

    def write_config(self, admin=True, **settings):
        settings.setdefault("krevanto_vm_id", self.kvm["id"])
        if admin:
            settings.setdefault("admin_name", "admin")
            settings.setdefault("admin_password", "admin-secret")
        with open(self.path("/opt/krevanto/etc/kr_module_zurozo.conf"), "w") as f:
            f.write(self.cloud.module_config_text(**settings))

    def write_scenario(self, scripts, hosts=("192.168.0.11", "192.168.0.12", "192.168.0.13")):
        """The compute hosts accept root by key; `scripts` are the guest programs that exist."""
        host_double.write_scenario(self.root, {"ssh": {h: {"ok": True} for h in hosts},
                                               "virsh": {"scripts": scripts}})

    def virsh_calls(self):
        """(path, [args]) of every guest-exec start, in order."""
        out = []
        for call in host_double.read_log(self.root, "virsh"):
            request = call.get("request") or {}
            if request.get("execute") == "guest-exec":
                out.append((request["arguments"]["path"], request["arguments"].get("arg", [])))
        return out

    def add_machine(self, name, volumes, status="ACTIVE", size_gb=1, boot_deleted_with_server=False,
                    deleted_with_server=(), **server):
        """A server whose volumes hold `volumes` (bytes each, written at offset 0; the first is
        its boot volume, made from an image). The cloud deletes with the server the boot volume
        when `boot_deleted_with_server`, and the volumes of the indexes `deleted_with_server`.
        Returns the server as the cloud renders it, with the volume ids in "volume_ids"."""
        ids = []
        for i, data in enumerate(volumes):
            extra = {"image": "5c3a1e7f-0000-4000-8000-00000000000a"} if i == 0 else {}
            vol = self.cloud.add_volume(size=size_gb, name="%s-disk%d" % (name, i), data=data,
                                        metadata={"purpose": "disk %d" % i}, **extra)
            ids.append(vol["id"])
        self.original_volumes.update(ids)
        server.setdefault("networks", [{"network": "private"}])
        deleted = sorted(set(deleted_with_server) | ({0} if boot_deleted_with_server else set()))
        if deleted:
            server["delete_on_termination"] = [ids[i] for i in deleted]
        srv = self.cloud.add_server(name=name, status=status, volumes=ids, **server)
        srv["volume_ids"] = ids
        return srv

    def add_decoy_disk(self, name, size=65536, serial="krevanto-vm-own-disk"):
        """A disk of the Krevanto VM's own (not a cloud volume) at <root>/dev/<name>."""
        image = self.path("/decoy-%s.img" % name)
        with open(image, "wb") as f:
            f.write(b"DECOY" * (size // 5))
            f.truncate(size)
        return self.decoys.attach(image, serial, name_hint=name)

    def fast_disk_view(self, disks, unlisted=None):
        """Replaces the lsblk and udevadm stand-ins by two small shell scripts that always report
        the same disks: `disks` is a list of names or a {name: serial or None} map. `unlisted`
        ({name: bytes}) are disks that the listing leaves out, as a guest that shows a disk only
        at the path its attachment reports: udevadm shows each as udev has processed a virtio
        disk without a serial, and lsblk given its path shows its size. For waits that scan the
        disks hundreds of times (a python stand-in takes a tenth of a second a run); the disks
        need not exist."""
        if not isinstance(disks, dict):
            disks = {name: None for name in disks}
        unlisted = unlisted or {}
        listing = json.dumps({"blockdevices": [{"name": n, "type": "disk"} for n in disks]})
        cases = "".join("  --name=%s|--name=/dev/%s) %s;;\n" % (
            n, n, "echo E: ID_SERIAL=%s" % s if s else "echo E: DEVNAME=/dev/%s" % n)
            for n, s in disks.items())
        sizes = ""
        for index, (name, size) in enumerate(sorted(unlisted.items())):
            devpath = "/devices/pci0000:00/0000:00:%02x.0/virtio%d/block/%s" % (
                16 + index, 12 + index, name)
            cases += ("  --name=%s|--name=/dev/%s) printf '%%s\\n' 'P: %s' 'E: DEVPATH=%s' "
                      "'E: DEVNAME=/dev/%s' 'E: DEVTYPE=disk' 'E: DISKSEQ=%d' 'E: SUBSYSTEM=block' "
                      "'E: USEC_INITIALIZED=%d';;\n"
                      % (name, name, devpath, devpath, name, 90 + index, 5000000 + index))
            sizes += ("  */%s) echo '%s';;\n" % (name, json.dumps(
                {"blockdevices": [{"name": name, "type": "disk", "size": size}]})))
        scripts = {
            "lsblk": "#!/bin/sh\nfor last; do :; done\ncase \"$last\" in\n%s  *) cat <<'EOF'\n%s\n"
                     "EOF\n  ;;\nesac\n" % (sizes, listing),
            "udevadm": "#!/bin/sh\ncase \"$2\" in\n%s  *) echo \"Unknown device\" >&2; exit 1;;\n"
                       "esac\n" % cases,
        }
        for name, text in scripts.items():
            path = self.path("/usr/bin/" + name)
            if os.path.lexists(path):
                os.unlink(path)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

    def real_disk_view(self):
        """Puts the lsblk and udevadm stand-ins of the device state back."""
        host_double.install(self.root, ("lsblk", "udevadm"))

    # -- running the module ----------------------------------------------------------------

    def env(self, **extra):
        env = dict(os.environ)
        env.update(KREVANTO_ROOT=self.root, KREVANTO_SECOND_MS=str(self.second_ms),
                   KRFD_DOUBLE_LOG=self.path("/krfd.log"))
        env.update(extra)
        return env

    def run(self, *args, timeout=600, **env):
        return subprocess.run([self.program, *args], env=self.env(**env), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=timeout)

    def task(self, task_id):
        path = self.path("/opt/krevanto/var/tasks/task_secret_%s" % task_id)
        with open(path, "w") as f:
            f.write("secret of task %s\n" % task_id)
        return path

    def backup_args(self, server_id, archive, kind="-1", reference=None, params=None, task="1",
                    extra=()):
        self.task(task)
        args = [kind, "-b", server_id, "-d", self.work, "-n", archive, "-m", "media", "-T", task]
        if reference:
            args += ["-s", os.path.join(self.work, reference + ".snap")]
        if params:
            args += ["-e", ",".join("%s:%s" % kv for kv in params.items())]
        return args + list(extra)

    def backup(self, server_id, archive, kind="-1", reference=None, params=None, task="1",
               extra=(), **env):
        return self.run(*self.backup_args(server_id, archive, kind, reference, params, task, extra),
                        **env)

    def log(self):
        if not os.path.exists(self.log_file):
            return ""
        with open(self.log_file, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # -- what the archive holds ------------------------------------------------------------

    def restore(self, archive, target=None, task="1"):
        """Restores the archive with the archiver stand-in; {member name: restored path}."""
        target = target or self.path("/restored/" + archive)
        meta_dir = self.path("/meta/" + archive)
        os.makedirs(meta_dir, exist_ok=True)
        with tarfile.open(os.path.join(self.work, archive + ".snap")) as packed:
            member = next(m for m in packed.getmembers() if m.name.endswith(archive + ".meta"))
            with open(os.path.join(meta_dir, archive + ".meta"), "wb") as out:
                out.write(packed.extractfile(member).read())
        secret = self.task(task)
        subprocess.run([KRFD, *KRFD_TUNING, "-d", target, "-R", archive, "-M", "media", "-T", task,
                        "-s", secret, "-m", os.path.join(meta_dir, archive + ".meta")],
                       env=self.env(KRFD_DOUBLE_LOG=""), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=True)
        return {name: os.path.join(target, name) for name in sorted(os.listdir(target))}

    # -- what is left ----------------------------------------------------------------------

    def leftovers(self):
        """Everything temporary a backup may have left: [] when it left nothing."""
        out = []
        for snap in self.cloud.list_objects("snapshots"):
            out.append("snapshot %s (%s)" % (snap["id"], snap["status"]))
        for vol in self.cloud.list_objects("volumes"):
            if vol["id"] not in self.original_volumes:
                out.append("volume %s (%s)" % (vol["id"], vol["status"]))
        kvm = self.cloud.get_server(self.kvm["id"])
        for att in kvm.get("os-extended-volumes:volumes_attached", []):
            out.append("attachment of %s to the Krevanto VM" % att["id"])
        own = set(self.decoys.attached)
        for dev in host_double.list_devices(self.root):
            if dev["path"] not in own:
                out.append("device %s" % dev["path"])
        if os.path.isdir(self.dev_dir):
            for name in sorted(os.listdir(self.dev_dir)):
                if os.path.join(self.dev_dir, name) not in own:
                    out.append("device node %s" % name)
        data_dir = os.path.abspath(self.cloud.data_dir)
        for loop in loop_devices():
            # a device being bound or freed by another test at this moment has no back-file yet
            if (loop.get("back-file") or "").startswith(data_dir + "/"):
                out.append("loop device %s over %s" % (loop["name"], loop["back-file"]))
        return out

    def close(self):
        self.decoys.detach_all()


def require_block_devices(directory=None):
    """Raises unittest.SkipTest unless a loop device can be bound here and its node, made below
    `directory` (default: the temporary directory), can be opened (a file system mounted nodev
    cannot hold one)."""
    blockdev.require_loop_devices()
    tmp = tempfile.mkdtemp(prefix="kr-node-probe-", dir=directory)
    try:
        image = os.path.join(tmp, "probe.img")
        with open(image, "wb") as f:
            f.truncate(4096)
        with blockdev.BlockDevices(tmp, state_path=os.path.join(tmp, "devices.json")) as bed:
            bed.attach(image, None)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def block_devices_unavailable():
    """None when require_block_devices() passes, else why not."""
    try:
        require_block_devices()
    except unittest.SkipTest as e:
        return str(e)
    return None


def loop_devices():
    """The loop devices of the machine as losetup lists them (name, back-file)."""
    try:
        out = subprocess.run(["losetup", "--list", "--json", "--output", "NAME,BACK-FILE"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return []
    if out.returncode != 0 or not out.stdout.strip():
        return []
    return json.loads(out.stdout).get("loopdevices", [])


def protocol(stdout):
    """The standard-output lines that are not log lines."""
    text = stdout.decode("utf-8", "replace") if isinstance(stdout, bytes) else stdout
    return [line for line in text.split("\n") if line and not line.startswith("[")]
