"""What a killed watcher leaves on the machine is gone before the next suite starts: its disk
nodes, their by-id links and the loop devices behind them. A node it left at /dev/sdc made every
later backup on the `reported` bus fail: the cloud reported /dev/sdc for the second attachment, and
the guest showed that disk elsewhere, unlisted."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from acc_cloud import loop_devices, remove_leftover_disks


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("losetup") and
                     os.path.exists("/dev/loop-control"), "needs root and loop devices")
class LeftoversOfAKilledWatcher(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="kr-acc-leftovers-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.dev = os.path.join(self.top, "dev")
        self.state = os.path.join(self.top, "state")
        os.makedirs(os.path.join(self.dev, "disk", "by-id"))
        os.makedirs(os.path.join(self.state, "files"))

    def loop(self, where):
        """A loop device backed by a file below `where`, whose file is deleted as the watcher's
        are when its state goes."""
        backing = os.path.join(where, "disk-%d.img" % len(os.listdir(where)))
        with open(backing, "wb") as f:
            f.truncate(1 << 20)
        name = subprocess.check_output(["losetup", "--find", "--show", backing], text=True).strip()
        self.addCleanup(subprocess.run, ["losetup", "--detach", name], capture_output=True)
        os.unlink(backing)
        return name

    def node(self, name, rdev):
        path = os.path.join(self.dev, name)
        os.mknod(path, stat.S_IFBLK | 0o660, rdev)
        return path

    def bound(self, loop):
        return loop in [d["name"] for d in loop_devices()]

    def test_only_the_watchers_disks_go(self):
        ours = self.loop(os.path.join(self.state, "files"))
        rdev = os.stat(ours).st_rdev
        left = [self.node(n, rdev) for n in ("sdc", "vdb", "xvdb", "nbd0")]
        link = os.path.join(self.dev, "disk", "by-id", "virtio-left")
        os.symlink(left[1], link)
        # A loop device of someone else, and nodes that are not the watcher's disks.
        others = tempfile.mkdtemp(prefix="other-", dir=self.top)
        theirs = self.loop(others)
        kept = [self.node("vda", os.makedev(254, 0)), self.node("loop9", rdev),
                self.node("sdd", os.makedev(8, 48))]
        real_link = os.path.join(self.dev, "disk", "by-id", "virtio-real")
        os.symlink("../../vda", real_link)

        remove_leftover_disks(self.state, self.dev)

        for path in left + [link]:
            self.assertFalse(os.path.lexists(path), path)
        for path in kept + [real_link]:
            self.assertTrue(os.path.lexists(path), path)
        self.assertFalse(self.bound(ours))
        self.assertTrue(self.bound(theirs))


if __name__ == "__main__":
    unittest.main()
