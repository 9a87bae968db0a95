"""Fixture of the restore suites: servers of the stand-in cloud are backed up with the built program
(their volumes are real block devices on the Krevanto VM; root only) and restored with it, through
the archiver stand-in and the real dd linked into the test root."""
import os
import re
import shutil
import subprocess
import time

from zurozo_backup_case import BackupCase, protocol  # noqa: F401

DEPLOYMENT = "virtual bool KrModuleZurozo::deployment(const bool&)"
RESTORE_VOLUMES = ("int KrModuleZurozo::restore_volumes(const server_conf&, const string&, const "
                   "std::vector<volume>&, std::set<std::__cxx11::basic_string<char> >&, const "
                   "string&, std::__cxx11::string&)")
CHECK_INPUTS = ("int KrModuleZurozo::check_restore_inputs(const server_conf&, const string&, "
                "std::vector<volume>&)")
VOLUME_SIZE = 65536  # bytes of a one-gigabyte volume of the stand-in
LEFT = re.compile(r"the restored server '[^']*' \('([^']*)'\) and its volume\(s\) (.*) "
                  r"stay in the cloud")


class RestoreCase(BackupCase):
    def setUp(self):
        super().setUp()
        dd = self.bed.path("/bin/dd")
        if not os.path.lexists(dd):
            os.symlink("/bin/dd", dd)
        self.meta_dir = self.bed.path("/meta-copies")
        os.makedirs(self.meta_dir, exist_ok=True)

    # -- scene ---------------------------------------------------------------------------

    def machine(self, name, volumes, **server):
        """A server of `volumes` volumes, each filled with random bytes to its last byte; the
        server is in a server group of its own and has two security groups."""
        group = self.cloud.add_server_group(name="group-" + name)
        if not any(g["name"] == "web" for g in self.cloud.list_objects("security_groups")):
            self.cloud.add_security_group(name="web")
        server.setdefault("security_groups", ["default", "web"])
        srv = self.bed.add_machine(name, [os.urandom(VOLUME_SIZE) for _ in range(volumes)],
                                   group=group["id"], **server)
        srv["group"] = group["id"]
        srv["data"] = [self.cloud.volume_data(v) for v in srv["volume_ids"]]
        return srv

    def backed_up(self, name, volumes, archive, **server):
        srv = self.machine(name, volumes, **server)
        result = self.bed.backup(srv["id"], archive)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return srv

    def ordered_machine(self, name):
        """A server of four volumes whose ids sort the other way round from the server's order of
        its disks, in a server group of its own."""
        ids = ["f%07d-0000-4000-8000-000000000000" % (9 - i) for i in range(4)]
        data = [os.urandom(VOLUME_SIZE) for _ in ids]
        for index, (vid, content) in enumerate(zip(ids, data)):
            extra = {"image": "5c3a1e7f-0000-4000-8000-00000000000a"} if index == 0 else {}
            self.cloud.add_volume(id=vid, size=1, data=content, **extra)
        self.bed.original_volumes.update(ids)
        group = self.cloud.add_server_group(name="g")
        original = self.cloud.add_server(name=name, volumes=ids, group=group["id"],
                                         networks=[{"network": "private"}])
        original.update(group=group["id"], data=data)
        return original, ids

    def clear_scene(self):
        """Only the Krevanto VM is left; the backups stay in the archiver's store."""
        self.cloud.clear_faults()
        for server in self.cloud.list_objects("servers"):
            if server["id"] != self.bed.kvm["id"]:
                self.cloud.remove_object("servers", server["id"])
        for vol in self.cloud.list_objects("volumes"):
            self.cloud.remove_object("volumes", vol["id"])
        self.bed.original_volumes.clear()

    def drop_server(self, server_id):
        """The server is lost (its ports free again); its volumes stay."""
        self.cloud.remove_object("servers", server_id)

    # -- running restores ----------------------------------------------------------------

    def meta(self, archive):
        """A copy of the backup's packed snapshot: a server-mode restore consumes the one it
        gets."""
        copy = os.path.join(self.meta_dir, archive + ".snap")
        shutil.copy(os.path.join(self.bed.work, archive + ".snap"), copy)
        return copy

    def point_record(self, record, archive):
        records = self.bed.path("/krfd-store/records")
        os.makedirs(records, exist_ok=True)
        with open(os.path.join(records, record), "w") as f:
            f.write(archive + "\n")

    def restore(self, archive, params=None, record=None, last=True, work=None, extra=(),
                task="1", **env):
        """Restores `archive` (server mode, record id `record` or the archive name) with the
        module parameters `params`."""
        self.bed.task(task)
        items = dict(params or {})
        if last:
            items.setdefault("last", "true")
        args = ["-r", record or archive, "-d", work or self.bed.work, "-m", "media", "-T", task,
                "-M", self.meta(archive)]
        if items:
            args += ["-e", ",".join("%s:%s" % kv for kv in items.items())]
        return self.bed.run(*args, *extra, **env)

    def run_until_the_second_copy(self, *args):
        """Starts the program with `args`, its dd copying the first disk and then stalling on the
        second, and returns the process once both volumes are attached to the Krevanto VM."""
        ready = self.bed.path("/dd-ready")
        count = self.bed.path("/dd-count")
        dd = self.bed.path("/bin/dd")
        os.remove(dd)
        with open(dd, "w") as f:
            f.write("#!/bin/sh\nn=$(cat '%s' 2>/dev/null || echo 0)\necho $((n + 1)) > '%s'\n"
                    "if [ \"$n\" -ge 1 ]; then touch '%s'; exec sleep 60; fi\nexec /bin/dd \"$@\"\n"
                    % (count, count, ready))
        os.chmod(dd, 0o755)
        proc = self.start_until(args, lambda: os.path.exists(ready), "its second copy",
                                "the second copy never started")
        self.assertEqual(len(self.attached(self.cloud.get_server(self.bed.kvm["id"]))), 2)
        return proc

    def start_until(self, args, until, before, never):
        """Starts the program (task 1) with `args` in the background and returns the process
        once `until()` holds; fails with "the program ended before `before`" or with `never`
        after 60 s."""
        self.bed.task("1")
        proc = subprocess.Popen([self.bed.program, *args], env=self.bed.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 60
        while not until():
            self.assertIsNone(proc.poll(), "the program ended before " + before)
            self.assertLess(time.monotonic(), deadline, never)
            time.sleep(0.01)
        return proc

    def restore_args(self, archive, params):
        """The command line of a restore of `archive` (server mode) with the module parameters
        `params` ("key:value,..."), as the client gives it."""
        return ["-r", archive, "-d", self.bed.work, "-m", "media", "-T", "1", "-M",
                self.meta(archive), "-e", params]

    def assert_restored(self, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))

    # -- what the cloud holds ------------------------------------------------------------

    def servers(self):
        return {s["id"]: s for s in self.cloud.list_objects("servers")}

    def new_servers(self, before):
        return [s for sid, s in self.servers().items() if sid not in before]

    def attached(self, server):
        return [a["id"] for a in server.get("os-extended-volumes:volumes_attached", [])]

    def assert_server_like(self, new, original, name=None, data=None):
        """The new server boots from a copy of the original's boot disk and has copies of its
        data disks in their order, its networks, security groups and server group."""
        self.assertEqual(new["name"], name or original["name"])
        self.assertEqual(new["status"], "ACTIVE")
        volumes = self.attached(new)
        data = data or original["data"]
        self.assertEqual(len(volumes), len(data))
        for index, (vid, expected) in enumerate(zip(volumes, data)):
            self.assertEqual(self.cloud.volume_data(vid), expected, "disk %d" % index)
        self.assertEqual(self.cloud.get_volume(volumes[0])["bootable"], "true")
        self.assertEqual(sorted(g["name"] for g in new.get("security_groups", [])),
                         sorted(g["name"] for g in original.get("security_groups", [])))
        self.assertEqual(
            {net: [a["addr"] for a in addrs] for net, addrs in new["addresses"].items()},
            {net: [a["addr"] for a in addrs] for net, addrs in original["addresses"].items()})
        self.assertIn(new["id"], self.cloud.get_server_group(original["group"])["members"])
        return volumes

    def assert_intact(self, server):
        """The server that was to be replaced is there with its disks as they were."""
        now = self.cloud.get_server(server["id"])
        self.assertIsNotNone(now, "the server to be replaced is gone")
        self.assertEqual(self.attached(now), server["volume_ids"])
        self.assertEqual([self.cloud.volume_data(v) for v in server["volume_ids"]],
                         server["data"])

    @staticmethod
    def left_by_design(log):
        """The volumes that a deployment which failed after creating its server names as staying
        with that server."""
        found = LEFT.search(log)
        return set(re.findall(r"'([^']+)'", found.group(2))) if found else set()

    def stray(self, keep=()):
        """Everything the restores left that nothing owns: volumes that are neither attached to
        a server nor the user's own (made by the test) nor in `keep`, attachments to the Krevanto
        VM, snapshots, and local devices."""
        owned = set(keep) | self.bed.original_volumes
        for server in self.servers().values():
            if server["id"] != self.bed.kvm["id"]:
                owned.update(self.attached(server))
        out = [item for item in self.bed.leftovers() if not item.startswith("volume ")]
        for vol in self.cloud.list_objects("volumes"):
            if vol["id"] not in owned:
                out.append("volume %s (%s)" % (vol["id"], vol["status"]))
        return out

    def assert_no_stray(self, keep=()):
        self.assertEqual(self.stray(keep), [])
