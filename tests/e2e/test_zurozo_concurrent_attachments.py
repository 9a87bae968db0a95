"""A backup and a restore attach volumes to the Krevanto VM at the same moment, and another task
attaches volumes of its own through the cloud beside them: its disk shows up first, and udev
publishes each serial late, or the disks carry none or only a drive name. Each program reads or
writes only the disk of its own volume."""
import errno
import fcntl
import hashlib
import hmac
import os
import shutil
import signal
import subprocess
import time

from zurozo_restore_case import VOLUME_SIZE, RestoreCase

import host_double  # noqa: E402  (on the path that the backup fixture sets)
from backup_bed import KRFD  # noqa: E402


class ConcurrentAttachments(RestoreCase):
    def wrap(self, path, program):
        """The program at `path` notes its arguments, then runs `program` a second late, so that
        each program holds its disk a while, as with disks of real size."""
        os.unlink(path)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho \"$0 $*\" >> '%s'\nsleep 1\nexec '%s' \"$@\"\n"
                    % (self.uses_file, program))
        os.chmod(path, 0o755)

    def disks_used(self):
        """The copies onto a disk (dd) and the archivings of disks (krfd -c) run so far."""
        if not os.path.exists(self.uses_file):
            return []
        with open(self.uses_file) as f:
            return [line for line in f.read().splitlines()
                    if line.split()[0].endswith("/dd") or " -c " in line]

    def start(self, args):
        return subprocess.Popen([self.bed.program, *args], env=self.bed.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    @staticmethod
    def finish(proc):
        stdout, stderr = proc.communicate(timeout=600)
        return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)

    def start_together(self, serial, bus, other_task=None):
        """Starts a backup of a new server and a restore of an older one at the same moment;
        returns the backed-up server, the restored original, the servers before, and the backup
        and restore processes."""
        self.cloud.configure(device_serial=serial, device_bus=bus)
        original = self.backed_up("web-old", 1, "old")
        server = self.bed.add_machine("web-new", [os.urandom(VOLUME_SIZE)])
        self.drop_server(original["id"])  # after the new one took its own address
        before = self.servers()
        self.uses_file = self.bed.path("/disk-uses")
        self.wrap(self.bed.path("/bin/dd"), "/bin/dd")
        self.wrap(self.bed.path("/opt/krevanto/bin/krfd"), KRFD)
        self.cloud.configure(other_task=other_task, device_serial_delay=1.5)
        self.addCleanup(self.cloud.configure, other_task=None, device_serial_delay=0,
                        device_serial="virtio", device_bus="virtio")
        self.bed.second_ms = 100
        self.bed.task("1")
        self.bed.task("2")
        restore_work = self.bed.path("/restore-work")
        os.makedirs(restore_work)
        restore = self.start(["-r", "old", "-d", restore_work, "-m", "media", "-T", "1",
                              "-M", self.meta("old"), "-e", "last:true"])
        backup = self.start(self.bed.backup_args(server["id"], "new", task="2"))
        for proc in (backup, restore):
            self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
        return server, original, before, backup, restore

    def check_both_found_their_own_disks(self, serial, bus, other_task=None):
        server, original, before, backup, restore = self.start_together(serial, bus, other_task)
        backup, restore = self.finish(backup), self.finish(restore)
        self.assertEqual(backup.returncode, 0, backup.stderr.decode(errors="replace"))
        self.check_archive("new", server, backup, running_with_admin=self.admin)
        self.assert_restored(restore)
        new, = self.new_servers(before)
        self.assert_server_like(new, original)
        self.assertNotIn("Warning: No local disk", self.bed.log())
        # Each program copied one disk: its own.
        self.assertEqual(sorted(line.split()[0] for line in self.disks_used()),
                         sorted([self.bed.path("/bin/dd"),
                                 self.bed.path("/opt/krevanto/bin/krfd")]))

    def test_virtio_disks_whose_serials_show_late(self):
        self.check_both_found_their_own_disks("virtio", "virtio")

    def test_virtio_scsi_disks_whose_serials_show_late(self):
        self.check_both_found_their_own_disks("virtio", "scsi")

    def test_disks_without_serials(self):
        """The two programs take turns on the machine: each one's disk is the only new one."""
        self.check_both_found_their_own_disks("none", "virtio")

    def test_disks_named_after_their_drives(self):
        self.check_both_found_their_own_disks("drive", "scsi")

    # Another task's disk appears first at each attachment, its serial late; where disks name
    # no volume, each program waits until that task's attachment leaves, then takes its own.
    OTHER_TASK = {"lead": 1, "hold": 3}

    def test_another_task_beside_them_on_virtio(self):
        self.check_both_found_their_own_disks("virtio", "virtio", self.OTHER_TASK)

    def test_another_task_beside_them_without_serials(self):
        self.check_both_found_their_own_disks("none", "virtio", self.OTHER_TASK)
        self.assertIn("waiting for the disks of other attachments", self.bed.log())

    def test_another_task_beside_them_on_drive_names(self):
        self.check_both_found_their_own_disks("drive", "scsi", self.OTHER_TASK)
        self.assertIn("waiting for the disks of other attachments", self.bed.log())

    def test_six_backups_beside_a_detachment_that_never_ends(self):
        """A volume stuck detaching from the Krevanto VM, or listed by the compute service long
        after block storage was reset to "available", costs no attachment a wait: six backups
        started together take turns on the machine's attachments and all succeed."""
        self.bed.second_ms = 100  # the lock's waiters poll in the program's seconds
        for status in ("detaching", "available"):
            with self.subTest(status=status):
                self.cloud.configure(other_task={"before": "stuck", "status": status})
                self.addCleanup(self.cloud.configure, other_task=None)
                runs = []
                for i in range(6):
                    server = self.bed.add_machine("web-%s-%d" % (status, i),
                                                  [os.urandom(VOLUME_SIZE)])
                    task, archive = str(i + 1), "%s-%d" % (status, i)
                    self.bed.task(task)
                    proc = self.start(self.bed.backup_args(server["id"], archive, task=task))
                    self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                    runs.append((server, archive, proc))
                results = [(server, archive, self.finish(proc)) for server, archive, proc in runs]
                self.cloud.configure(other_task=None)
                self.assertEqual([result.returncode for _, _, result in results], [0] * 6,
                                 "\n".join(result.stderr.decode(errors="replace")[-1500:]
                                           for _, _, result in results if result.returncode))
                for server, archive, result in results:
                    self.check_archive(archive, server, result, running_with_admin=self.admin)
                self.assertNotIn("waits for the detachment", self.bed.log())
                self.assert_clean()


LOCK_KEY = "e2e-lock-key"


def lock_path(bed, resource):
    """The path of the lock of this module's `resource`, its directory made."""
    with open(bed.path("/opt/krevanto/etc/krevanto_hmac.key"), "w") as f:
        f.write(LOCK_KEY + "\n")
    text = "kr_module_zurozo" + resource
    digest = hmac.new(LOCK_KEY.encode(), text.encode(), hashlib.sha256).digest()
    lock_dir = bed.path("/opt/krevanto/var/krevanto-modules")
    if not os.path.isdir(lock_dir):
        os.makedirs(lock_dir)
        os.chmod(lock_dir, 0o755)  # whatever the runner's umask
    return os.path.join(lock_dir, "Krevanto_MOD_mutex_" + digest[::-1].hex()[:8])


class AttachmentsHeldByAnotherTask(RestoreCase):
    """Another task of this module holds the Krevanto VM's attachments past the wait for them: the
    backup or restore fails before it asks for an attachment, and its clean-up detaches nothing,
    only deletes what it made."""

    def lock_path(self):
        """The path of the lock of the Krevanto VM's attachments, its directory made."""
        return lock_path(self.bed, "krevanto-vm-attachments-" + self.bed.kvm["id"])

    def hold_the_attachments(self):
        fd = os.open(self.lock_path(), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def check_nothing_detached(self, result, status):
        log = self.bed.log()
        self.assertEqual(result.returncode, status, result.stderr.decode(errors="replace"))
        self.assertIn("another task of this module has been attaching a volume to VM", log)
        self.assertNotIn("detach_volume", log)
        self.assertEqual([r["path"] for r in self.cloud.requests(method="DELETE")
                          if "/os-volume_attachments/" in r["path"]], [])

    def test_backup(self):
        server = self.bed.add_machine("web", [os.urandom(VOLUME_SIZE)])
        self.hold_the_attachments()
        self.check_nothing_detached(self.bed.backup(server["id"], "held"), 6)
        self.assert_clean()

    def test_restore(self):
        self.backed_up("web", 1, "held")
        self.clear_scene()
        self.hold_the_attachments()
        self.cloud.clear_requests()
        self.check_nothing_detached(self.restore("held", {"new_name": "web-copy"}), 7)
        self.assert_no_stray()

    def test_backup_beside_a_link_at_the_lock_path(self):
        """A link that another user put at the lock path is refused at once: the backup fails
        without waiting for the lock, and the file the link leads to keeps its mode."""
        server = self.bed.add_machine("web", [os.urandom(VOLUME_SIZE)])
        target = self.bed.path("/root-file")
        with open(target, "w") as f:
            f.write("root's own\n")
        os.chmod(target, 0o644)
        path = self.lock_path()
        os.symlink(target, path)
        result = self.bed.backup(server["id"], "linked")
        log = self.bed.log()
        self.assertEqual(result.returncode, 6, result.stderr.decode(errors="replace"))
        self.assertIn('lock file "%s" for module "kr_module_zurozo" with resource '
                      '"krevanto-vm-attachments-%s" is a symbolic link,'
                      % (path, self.bed.kvm["id"]), log)
        self.assertNotIn("Waiting for another task of this module", log)
        self.assertNotIn("detach_volume", log)
        self.assertEqual(os.stat(target).st_mode & 0o7777, 0o644)
        self.assertEqual(os.readlink(path), target)
        self.assert_clean()

    def test_restore_beside_a_link_at_the_lock_path(self):
        """The restore fails as when the lock is held, without waiting: it deletes what it made and
        detaches nothing."""
        self.backed_up("web", 1, "linked")
        self.clear_scene()
        target = self.bed.path("/root-file")
        with open(target, "w") as f:
            f.write("root's own\n")
        path = self.lock_path()
        os.symlink(target, path)
        self.cloud.clear_requests()
        result = self.restore("linked", {"new_name": "web-copy"})
        log = self.bed.log()
        self.assertEqual(result.returncode, 7, result.stderr.decode(errors="replace"))
        self.assertIn('lock file "%s" for module "kr_module_zurozo" with resource '
                      '"krevanto-vm-attachments-%s" is a symbolic link,'
                      % (path, self.bed.kvm["id"]), log)
        self.assertNotIn("Waiting for another task of this module", log)
        self.assertNotIn("detach_volume", log)
        self.assertEqual(os.readlink(path), target)
        self.assert_no_stray()


class TaskLockRefused(RestoreCase):
    """What stands in the way of the task's own lock (of the backed-up server, or of the record
    restored) ends the backup or restore with 2 before it asks the cloud for anything, and is left
    as it is."""

    def test_backup_and_restore(self):
        server = self.backed_up("web", 1, "kept")
        self.cloud.clear_requests()
        lock_dir = self.bed.path("/opt/krevanto/var/krevanto-modules")

        def link(path):
            os.symlink(self.bed.path("/root-file"), path)

        def writable(path):
            os.chmod(lock_dir, 0o777)

        def file_at_directory(path):
            shutil.rmtree(lock_dir)
            with open(lock_dir, "w") as f:
                f.write("a file where the lock directory belongs\n")

        rows = [
            ("a link at the lock path", link, 'is a symbolic link, not a regular file'),
            ("a lock directory of mode 0777", writable,
             'is under directory "%s" of mode 0777, which users other than its owner may write '
             'to' % lock_dir),
            ("a file where the lock directory belongs", file_at_directory,
             'resource locking failed (boost::filesystem::create_directories: %s'
             % os.strerror(errno.EEXIST)),
        ]
        runs = [("backup", server["id"], lambda: self.bed.backup(server["id"], "again")),
                ("restore", "kept", lambda: self.restore("kept", {"new_name": "web-copy"}))]
        for name, put, error in rows:
            for operation, resource, run in runs:
                with self.subTest(name, operation=operation):
                    if os.path.isdir(lock_dir):
                        shutil.rmtree(lock_dir)
                    elif os.path.lexists(lock_dir):
                        os.remove(lock_dir)
                    path = lock_path(self.bed, resource)
                    put(path)
                    before = os.path.lexists(path) and os.readlink(path)
                    directory_before = os.lstat(lock_dir).st_mode
                    open(self.bed.log_file, "w").close()
                    result = run()
                    log = self.bed.log()
                    self.assertEqual(result.returncode, 2, result.stderr.decode(errors="replace"))
                    self.assertIn(error, log)
                    self.assertIn('"%s" resource locking failed (' % resource, log)
                    self.assertEqual(self.cloud.requests(), [])
                    self.assertEqual(os.lstat(lock_dir).st_mode, directory_before)
                    if before:
                        self.assertEqual(os.readlink(path), before)
                    else:
                        self.assertFalse(os.path.lexists(path))
