"""Fixture of the acceptance suites: the built program against a real OpenStack on 127.0.0.1.

The cloud comes from the acceptance scripts (KR_ACC_CLOUD_DIR, by default shared/openstack beside
the repository): up.sh starts it, oslib.py talks to it, and guest/ plays the Krevanto VM's
hypervisor and guest kernel. Every volume attached to the server named KVM_NAME becomes a
local block device (guest/devices.py, the watcher), and the program runs under guest/run-as-guest,
where lsblk and udevadm show those disks as the guest would, on the bus the watcher was started
with.

Everything a suite makes in the cloud is named with PREFIX (the program's own temporary volumes,
snapshots and restored volumes carry the names of the volumes they copy, so they have it too),
and sweep() deletes every such object; the suites sweep before they start and when they end,
whatever happened. Objects of other users of the cloud are never touched, and every scene is
made beside such objects (Foreign): a server named as an operator names the Krevanto VM and a port
holding an address on the shared network.

Without root, or when the cloud cannot be started, the suites skip; under CI (CI=true) they fail.
"""
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CLOUD_DIR = os.environ.get("KR_ACC_CLOUD_DIR") or os.path.join(
    os.path.dirname(REPO), "shared", "openstack")
PROGRAM = os.environ.get("KR_PROGRAM", "")
DOUBLES = os.environ.get("KR_DOUBLES", os.path.join(REPO, "tests", "doubles"))
KRFD = os.path.join(DOUBLES, "krfd", "krfd.py")
KRFD_TUNING = ["-a", "sha2", "-2", "-b", "16384"]
RECORD_DUMP = os.environ.get("KR_RECORD_DUMP", "")
PASSWORD = os.environ.get("OS_ACC_PASSWORD", "secret")
# The watcher's state: its devices, their content files and what it captured on detach. One
# place, so that a run stops the watcher a killed run left behind.
DEVICES = os.environ.get("KR_ACC_DEVICES", "/var/lib/kr-acc-devices")

PREFIX = "kracc-"
# The suite's own Krevanto VM. An operator's is often "krevanto-vm", and a look-up by name must
# find the suite's alone (Foreign holds a server of that name).
KVM_NAME = PREFIX + "krevanto-vm"
KVM_NAME_BEFORE = "krevanto-vm"  # what runs named it before: a killed one may have left it
VOLUME_TYPE = "fake"  # the program snapshots the volumes of running servers (force)
FLAVOR = "0"  # m1.nano
IMAGE = "acc-raw-1m"
SEED = {"kr_acc_seed": "1"}
MARK = {"kr_acc": "1"}  # servers of this suite, the Krevanto VM included

_oslib = None


def oslib():
    global _oslib
    if _oslib is None:
        sys.path.insert(0, CLOUD_DIR)
        import oslib as module  # noqa: E402
        _oslib = module
    return _oslib


# -- can the suite run here --------------------------------------------------------------------


def _unavailable():
    if os.geteuid() != 0:
        return "the acceptance suite needs root (loop devices, device nodes, mount namespaces)"
    if not PROGRAM or not os.path.exists(PROGRAM):
        return "KR_PROGRAM does not name the built program"
    if not os.path.isfile(os.path.join(CLOUD_DIR, "up.sh")):
        return "no acceptance cloud scripts in %s (set KR_ACC_CLOUD_DIR)" % CLOUD_DIR
    if shutil.which("losetup") is None or shutil.which("unshare") is None:
        return "losetup and unshare are needed"
    if _login_error() is None:
        return None
    # The scripts are idempotent: they start whatever is not running.
    log = os.path.join(tempfile.gettempdir(), "kr-acc-up.log")
    with open(log, "ab") as out:
        try:
            done = subprocess.run(["bash", os.path.join(CLOUD_DIR, "up.sh")], stdout=out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  timeout=900)
            status = done.returncode
        except subprocess.TimeoutExpired:
            status = "time-out"
    error = _login_error()
    if error is None:
        return None
    return "the acceptance cloud did not start (up.sh: %s, log %s): %s" % (status, log, error)


def _login_error():
    try:
        oslib().Session("demo", PASSWORD, "demo")
        return None
    except Exception as e:  # any failure means: no usable cloud
        return str(e) or e.__class__.__name__


_REASON = []


def require_cloud():
    """Raises SkipTest with the reason when the suite cannot run here; under CI a failure."""
    if not _REASON:
        _REASON.append(_unavailable())
    if _REASON[0] is None:
        return
    if os.environ.get("CI") == "true":
        raise AssertionError("acceptance suite cannot run under CI: " + _REASON[0])
    raise unittest.SkipTest(_REASON[0])


# -- the cloud ---------------------------------------------------------------------------------


class Cloud:
    """The demo project's view of the cloud (admin for the few calls that need it)."""

    def __init__(self):
        lib = oslib()
        self.demo = lib.Session("demo", PASSWORD, "demo")
        self.admin = lib.Session("admin", PASSWORD, "admin")
        self.project_id = self.demo.project_id
        self.HTTPError = lib.HTTPError

    # -- reading ----------------------------------------------------------------------------

    def servers(self):
        return self.demo.get("compute", "/servers/detail")["servers"]

    def server(self, server_id):
        try:
            return self.demo.get("compute", "/servers/" + server_id)["server"]
        except self.HTTPError as e:
            if e.status == 404:
                return None
            raise

    def server_named(self, name):
        found = [s for s in self.servers() if s["name"] == name]
        return found[-1] if found else None

    def attached(self, server_id):
        """The volume ids of the server in the order the compute service lists them."""
        reply = self.demo.get("compute", "/servers/%s/os-volume_attachments" % server_id)
        return [a["volumeId"] for a in reply["volumeAttachments"]]

    def volumes(self):
        return self.demo.get("volumev3", "/volumes/detail")["volumes"]

    def volume(self, volume_id):
        try:
            return self.demo.get("volumev3", "/volumes/" + volume_id)["volume"]
        except self.HTTPError as e:
            if e.status == 404:
                return None
            raise

    def snapshots(self):
        return self.demo.get("volumev3", "/snapshots/detail")["snapshots"]

    def networks(self):
        return self.demo.get("network", "/v2.0/networks")["networks"]

    def ports(self, device_id):
        return self.demo.get("network", "/v2.0/ports?device_id=" + device_id)["ports"]

    def server_groups(self):
        return self.demo.get("compute", "/os-server-groups")["server_groups"]

    # -- waiting ----------------------------------------------------------------------------

    def wait(self, what, probe, timeout=300, interval=1.0):
        deadline = time.monotonic() + timeout
        last = None
        while True:
            last = probe()
            if last:
                return last
            if time.monotonic() > deadline:
                raise AssertionError("timed out after %ds waiting for %s" % (timeout, what))
            time.sleep(interval)

    def wait_volume(self, volume_id, status, timeout=300):
        def probe():
            vol = self.volume(volume_id)
            if vol and vol["status"] in ("error", "error_deleting") and status != vol["status"]:
                raise AssertionError("volume %s went to %s" % (volume_id, vol["status"]))
            return vol if vol and vol["status"] == status else None
        return self.wait("volume %s to be %s" % (volume_id, status), probe, timeout)

    def wait_server(self, server_id, status="ACTIVE", timeout=300):
        def probe():
            srv = self.server(server_id)
            if srv and srv["status"] == "ERROR" and status != "ERROR":
                raise AssertionError("server %s went to ERROR: %s" % (server_id, srv.get("fault")))
            return srv if srv and srv["status"] == status else None
        return self.wait("server %s to be %s" % (server_id, status), probe, timeout)

    def wait_gone(self, what, read, timeout=300):
        self.wait(what + " to be gone", lambda: read() is None, timeout)

    # -- making -----------------------------------------------------------------------------

    def create_volume(self, name, seeded=True, bootable=False, size=1):
        body = {"size": size, "name": name, "volume_type": VOLUME_TYPE,
                "metadata": dict(SEED) if seeded else {}}
        vol = self.demo.post("volumev3", "/volumes", {"volume": body})["volume"]
        self.wait_volume(vol["id"], "available")
        if bootable:
            self.demo.post("volumev3", "/volumes/%s/action" % vol["id"],
                           {"os-set_bootable": {"bootable": True}})
        return vol["id"]

    def create_server(self, name, boot_volume=None, networks=(), group=None,
                      security_groups=None, wait=True, boot_deleted_with_server=False):
        """A server booting from `boot_volume` (or from the image when None), on `networks`
        ([(network id, fixed address or None)]), in server group `group`; the compute service
        deletes the boot volume with the server when `boot_deleted_with_server`."""
        server = {"name": name, "flavorRef": FLAVOR, "metadata": dict(MARK),
                  "networks": [self.network_request(net, ip) for net, ip in networks] or "none"}
        if boot_volume:
            server["block_device_mapping_v2"] = [{
                "uuid": boot_volume, "source_type": "volume", "destination_type": "volume",
                "boot_index": 0, "delete_on_termination": boot_deleted_with_server}]
        else:
            server["imageRef"] = self.image_id()
        if security_groups:
            server["security_groups"] = [{"name": g} for g in security_groups]
        body = {"server": server}
        if group:
            body["OS-SCH-HNT:scheduler_hints"] = {"group": group}
        made = self.demo.post("compute", "/servers", body, microversion="2.37")["server"]
        if wait:
            self.wait_server(made["id"])
        return made["id"]

    def network_request(self, network_id, address=None):
        """A server's port on the network, with a fixed `address` only on a network of the suite:
        on a shared one, another user of the cloud may hold any address the suite would pick."""
        if address:
            name = self.demo.get("network", "/v2.0/networks/" + network_id)["network"]["name"]
            if not name.startswith(PREFIX):
                raise AssertionError("fixed address %s asked for on %s, a network the suite did "
                                     "not make" % (address, name))
            return {"uuid": network_id, "fixed_ip": address}
        return {"uuid": network_id}

    def attach(self, server_id, volume_id):
        reply = self.demo.post("compute", "/servers/%s/os-volume_attachments" % server_id,
                               {"volumeAttachment": {"volumeId": volume_id}})
        self.wait_volume(volume_id, "in-use")
        return reply["volumeAttachment"].get("device")

    def detach(self, server_id, volume_id):
        self.demo.delete("compute", "/servers/%s/os-volume_attachments/%s" % (server_id,
                                                                              volume_id))
        self.wait_volume(volume_id, "available")

    def image_id(self):
        images = self.demo.get("image", "/v2/images?name=" + IMAGE)["images"]
        if not images:
            raise AssertionError("the cloud has no image %s" % IMAGE)
        return images[0]["id"]

    def create_network(self, name, cidr):
        net = self.demo.post("network", "/v2.0/networks", {"network": {"name": name}})["network"]
        self.demo.post("network", "/v2.0/subnets", {"subnet": {
            "name": name + "-subnet", "network_id": net["id"], "ip_version": 4, "cidr": cidr}})
        return net["id"]

    def network_id(self, name):
        return [n["id"] for n in self.networks() if n["name"] == name][0]

    def create_server_group(self, name):
        # One compute host: only "affinity" lets a restored server join the group of the
        # server it copies while that server still runs.
        return self.demo.post("compute", "/os-server-groups", {"server_group": {
            "name": name, "policies": ["affinity"]}})["server_group"]["id"]

    def create_security_group(self, name):
        return self.demo.post("network", "/v2.0/security-groups", {"security_group": {
            "name": name, "description": "acceptance"}})["security_group"]["id"]

    def delete_server(self, server_id):
        try:
            self.demo.delete("compute", "/servers/" + server_id)
        except self.HTTPError as e:
            if e.status != 404:
                raise
        self.wait_gone("server " + server_id, lambda: self.server(server_id))

    # -- sweeping ---------------------------------------------------------------------------

    def sweep(self, krevanto_vm=True):
        """Deletes every object of the suites: servers, snapshots, volumes, networks, server
        groups and security groups named with PREFIX, and the Krevanto VM that a suite made.
        Returns what could not be deleted."""
        problems = []

        def attempt(what, action):
            try:
                action()
            except Exception as e:  # go on with the rest; report at the end
                problems.append("%s: %s" % (what, e))

        def is_ours(srv):
            if srv["name"] == KVM_NAME:
                return krevanto_vm
            if srv["name"] == KVM_NAME_BEFORE:
                return krevanto_vm and (srv.get("metadata") or {}).get("kr_acc") == "1"
            return srv["name"].startswith(PREFIX)

        ours = [s for s in self.servers() if is_ours(s)]
        for srv in ours:
            attempt("server " + srv["id"], lambda: self.demo.delete("compute",
                                                                    "/servers/" + srv["id"]))
        for srv in ours:
            attempt("server " + srv["id"],
                    lambda: self.wait_gone("server " + srv["id"],
                                           lambda: self.server(srv["id"]), 180))
        snaps = [s for s in self.snapshots() if (s.get("name") or "").startswith(
            ("snapshot-" + PREFIX, PREFIX))]
        for snap in snaps:
            attempt("snapshot " + snap["id"], lambda: self._delete_snapshot(snap["id"]))
        vols = [v for v in self.volumes() if (v.get("name") or "").startswith(PREFIX)]
        for vol in vols:
            attempt("volume " + vol["id"], lambda: self._delete_volume(vol))
        for vol in vols:
            attempt("volume " + vol["id"], lambda: self.wait_gone(
                "volume " + vol["id"], lambda: self.volume(vol["id"]), 180))
        for group in self.server_groups():
            if group["name"].startswith(PREFIX):
                attempt("server group " + group["id"], lambda: self.demo.delete(
                    "compute", "/os-server-groups/" + group["id"]))
        for net in self.networks():
            if net["name"].startswith(PREFIX):
                attempt("network " + net["id"], lambda: self._delete_network(net["id"]))
        for group in self.demo.get("network", "/v2.0/security-groups")["security_groups"]:
            if group["name"].startswith(PREFIX):
                attempt("security group " + group["id"], lambda: self.demo.delete(
                    "network", "/v2.0/security-groups/" + group["id"]))
        return problems

    def _delete_snapshot(self, snapshot_id):
        def read():
            try:
                return self.demo.get("volumev3", "/snapshots/" + snapshot_id)["snapshot"]
            except self.HTTPError as e:
                if e.status == 404:
                    return None
                raise
        snap = read()
        if snap and snap["status"] not in ("available", "error", "deleting"):
            self.admin_action("snapshots", snapshot_id, {"os-reset_status": {"status": "error"}})
        if snap and snap["status"] != "deleting":
            self.demo.delete("volumev3", "/snapshots/" + snapshot_id)
        self.wait_gone("snapshot " + snapshot_id, read, 180)

    def _delete_volume(self, vol):
        fresh = self.volume(vol["id"])
        if fresh is None or fresh["status"] == "deleting":
            return
        for att in fresh.get("attachments") or []:
            try:  # a server that no longer exists leaves nothing to detach through nova
                self.demo.delete("compute", "/servers/%s/os-volume_attachments/%s"
                                 % (att["server_id"], vol["id"]))
            except self.HTTPError:
                pass
        if fresh.get("attachments"):
            try:
                self.wait_volume(vol["id"], "available", 120)
            except AssertionError:
                pass
        fresh = self.volume(vol["id"])
        if fresh and fresh["status"] not in ("available", "error", "error_restoring",
                                             "error_extending", "error_managing"):
            self.admin_action("volumes", vol["id"], {"os-force_delete": {}})
        elif fresh:
            self.demo.delete("volumev3", "/volumes/" + vol["id"])

    def admin_action(self, kind, object_id, body):
        self.admin.post("volumev3", "/%s/%s/action" % (kind, object_id), body)

    def _delete_network(self, network_id):
        for port in self.demo.get("network", "/v2.0/ports?network_id=" + network_id)["ports"]:
            if port.get("device_owner", "").startswith("compute:"):
                continue  # its server's deletion takes it
            if port.get("device_owner") not in ("network:dhcp",):
                self.demo.delete("network", "/v2.0/ports/" + port["id"])
        self.demo.delete("network", "/v2.0/networks/" + network_id)


# -- another user of the cloud ----------------------------------------------------------------


class Foreign:
    """What another user of the cloud may hold where a suite would look: a server named as an
    operator names the Krevanto VM, and a port holding an address of the shared network. Every
    scene is made beside them, so that a suite that finds a server by that name or asks for that
    address fails here rather than on a cloud in use. They carry TAG and never PREFIX: sweep()
    leaves them as it leaves every other user's objects; remove() deletes them, and those a killed
    run left behind."""

    SERVER = "krevanto-vm"
    NETWORK = "private"
    ADDRESS = "192.0.2.61"
    PORT = "acc-foreign-holder"
    TAG = "kr_acc_foreign"  # the server's metadata key, the port's description

    def __init__(self, cloud):
        self.cloud = cloud

    def make(self):
        problems = self.remove()
        if problems:
            raise AssertionError("foreign objects of an earlier run stay: %s" % problems)
        demo = self.cloud.demo
        try:
            demo.post("network", "/v2.0/ports", {"port": {
                "network_id": self.cloud.network_id(self.NETWORK), "name": self.PORT,
                "description": self.TAG, "fixed_ips": [{"ip_address": self.ADDRESS}]}})
        except self.cloud.HTTPError as e:
            if e.status != 409:  # 409: someone else holds it already, just as good
                raise
        server = demo.post("compute", "/servers", {"server": {
            "name": self.SERVER, "flavorRef": FLAVOR, "imageRef": self.cloud.image_id(),
            "networks": "none", "metadata": {self.TAG: "1"}}}, microversion="2.37")["server"]
        self.cloud.wait_server(server["id"])

    def remove(self):
        """Deletes the foreign objects; returns what could not be deleted."""
        problems = []
        cloud = self.cloud
        for srv in cloud.servers():
            if (srv.get("metadata") or {}).get(self.TAG) != "1":
                continue
            try:
                cloud.delete_server(srv["id"])
            except Exception as e:  # go on with the port; report at the end
                problems.append("foreign server %s: %s" % (srv["id"], e))
        for port in cloud.demo.get("network", "/v2.0/ports?name=" + self.PORT)["ports"]:
            if port.get("description") != self.TAG:
                continue
            try:
                cloud.demo.delete("network", "/v2.0/ports/" + port["id"])
            except Exception as e:
                problems.append("foreign port %s: %s" % (port["id"], e))
        return problems


# -- the Krevanto VM's disks -------------------------------------------------------------------


# The names the watcher gives the guest's disks in /dev. Its nodes are loop devices, which no
# real disk of these names is.
GUEST_DISK_NAME = re.compile(r"(sd|vd|xvd)[a-z]+|nbd[0-9]+")
LOOP_MAJOR = 7


def remove_leftover_disks(state, dev="/dev"):
    """Removes what a killed watcher of `state` left on the machine: its disk nodes in `dev`,
    the by-id links to them, and the loop devices behind them."""
    gone = set()
    for name in os.listdir(dev):
        node = os.path.join(dev, name)
        try:
            st = os.lstat(node)
        except OSError:
            continue
        if (GUEST_DISK_NAME.fullmatch(name) and stat.S_ISBLK(st.st_mode)
                and os.major(st.st_rdev) == LOOP_MAJOR):
            os.unlink(node)
            gone.add(node)
    by_id = os.path.join(dev, "disk", "by-id")
    for name in os.listdir(by_id) if os.path.isdir(by_id) else ():
        link = os.path.join(by_id, name)
        if os.path.islink(link) and os.path.normpath(os.path.join(by_id, os.readlink(link))) in gone:
            os.unlink(link)
    for loop in loop_devices():
        if (loop.get("back-file") or "").startswith(os.path.join(state, "")):
            subprocess.run(["losetup", "--detach", loop["name"]], capture_output=True)


def loop_devices():
    """The loop devices of the machine (name, back-file), as the stand-ins list them."""
    if DOUBLES not in sys.path:
        sys.path.insert(0, DOUBLES)
    import backup_bed  # noqa: E402
    return backup_bed.loop_devices()


class Guest:
    """The watcher that makes the Krevanto VM's attached volumes local disks, on one bus."""

    def __init__(self, state):
        self.state = state
        self.bus = None
        self.vm = None  # the Krevanto VM's id, once made
        self.script = os.path.join(CLOUD_DIR, "guest", "devices.py")

    def env(self, **extra):
        env = dict(os.environ, KR_ACC_DEVICES=self.state, KR_ACC_VM_NAME=KVM_NAME)
        env.update(extra)
        return env

    def start(self, bus, intruder=False, lead=None, hold=None, stray=False):
        """With `intruder`, another task attaches a volume of its own through the cloud at each
        attachment (its disk first, its serial late), `lead` seconds before the attached
        volume's own disk shows up, and detaches it after `hold` seconds. With `stray`, a disk
        that is no volume (qemu-nbd's, of the attached volume's size) appears first at each
        attachment, for the watcher's default lead and hold."""
        self.stop()
        timing = {}
        if lead is not None:
            timing["KR_ACC_INTRUDER_LEAD_S"] = str(lead)
        if hold is not None:
            timing["KR_ACC_INTRUDER_HOLD_S"] = str(hold)
        subprocess.run(["/usr/bin/python3", self.script, "start"], check=True, timeout=60,
                       env=self.env(KR_ACC_BUS=bus, KR_ACC_INTRUDER="1" if intruder else "0",
                                    KR_ACC_STRAY="1" if stray else "0", **timing))
        self.bus = bus
        # It is watching once it has logged so, with the server it found by KVM_NAME.
        deadline = time.monotonic() + 60
        while "watching attachments" not in self.log():
            if time.monotonic() > deadline:
                raise AssertionError("the guest's watcher did not start: %s" % self.errors())
            time.sleep(0.2)
        if self.vm and "watching attachments to %s\n" % self.vm not in self.log():
            raise AssertionError("the guest's watcher watches another server than the Krevanto "
                                 "VM %s: %s" % (self.vm, self.log()))

    def stop(self):
        if self.bus is None and not os.path.exists(os.path.join(self.state, "pid")):
            return
        subprocess.run(["/usr/bin/python3", self.script, "stop"], env=self.env(), timeout=60)
        self.bus = None
        log = os.path.join(self.state, "devices.log")
        if os.path.exists(log):
            os.truncate(log, 0)

    def reset(self):
        """No watcher, no state, and no disk that a watcher killed before it could detach left
        behind: such a node would stand where the cloud reports a new attachment, and the guest
        would then show that attachment's disk nowhere the program can find it."""
        self.bus = "unknown"
        self.stop()
        remove_leftover_disks(self.state)
        shutil.rmtree(self.state, ignore_errors=True)
        os.makedirs(self.state)

    def errors(self):
        return self._read("err.log")

    def disks(self):
        """{volume id: disk entry} of the disks the guest shows (virtio and scsi buses)."""
        try:
            with open(os.path.join(self.state, "disks.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(self):
        return self._read("devices.log")

    def _read(self, name):
        path = os.path.join(self.state, name)
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def holding(self):
        """Volume ids the watcher holds as local devices now."""
        held = {}
        for line in self.log().splitlines():
            words = line.split()
            if len(words) >= 3 and words[1] in ("attach", "detach"):
                held[words[2]] = words[1] == "attach"
        return sorted(v for v, on in held.items() if on)

    def captured(self, volume_id):
        """The content the volume had when it was last detached from the Krevanto VM."""
        path = os.path.join(self.state, "captured", volume_id + ".img")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def wait_captured(self, volume_id, timeout=60):
        path = os.path.join(self.state, "captured", volume_id + ".img")
        deadline = time.monotonic() + timeout
        while volume_id in self.holding() or not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError("the guest never released volume " + volume_id)
            time.sleep(0.2)
        return self.captured(volume_id)

    def wait_device(self, volume_id, timeout=60):
        """The local device path of an attached volume."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log().splitlines():
                words = line.split()
                if len(words) >= 5 and words[1] == "attach" and words[2] == volume_id:
                    if volume_id in self.holding():
                        return words[4]
            if time.monotonic() > deadline:
                raise AssertionError("volume %s never became a disk of the guest" % volume_id)
            time.sleep(0.2)

    def content(self, volume_id):
        """The bytes an original (seeded) volume carries."""
        return subprocess.run(["/usr/bin/python3", self.script, "content", volume_id],
                              env=self.env(), stdout=subprocess.PIPE, check=True,
                              timeout=120).stdout


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16] if data is not None else None


# -- the program -------------------------------------------------------------------------------


class Bed:
    """A test root for the program: /opt/krevanto below it with the program, the archiver
    stand-in and a configuration that points at the cloud; the host programs the program runs
    are the machine's own, seen through the guest's namespace."""

    def __init__(self, root, cloud, guest, kvm_id):
        self.root = root
        self.cloud = cloud
        self.guest = guest
        self.work = self.path("/work")
        for sub in ("bin", "etc", "log", "var/tasks", "var/krevanto-modules"):
            os.makedirs(self.path("/opt/krevanto/" + sub), exist_ok=True)
        # As an installation makes them, whatever the runner's umask: the program refuses a lock
        # directory, or one above it, that its group or others may write to.
        for sub in ("", "/krevanto", "/krevanto/var", "/krevanto/var/krevanto-modules"):
            os.chmod(self.path("/opt" + sub), 0o755)
        os.makedirs(self.work, exist_ok=True)
        self.program = self.link(PROGRAM, "/opt/krevanto/bin/kr_module_zurozo")
        self.link(KRFD, "/opt/krevanto/bin/krfd")
        for tool in ("/bin/dd", "/bin/tar", "/usr/bin/lsblk", "/usr/bin/udevadm"):
            self.link(tool, tool)
        self.link("/dev", "/dev")
        with open(self.path("/opt/krevanto/etc/kr_logger.config"), "w") as f:
            f.write("log_level Debug\nlog_file_max_size 50\nlog_file_max_rotate 2\n")
        self.write_config(kvm_id)

    def path(self, absolute):
        return self.root + absolute

    def link(self, target, absolute):
        link = self.path(absolute)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.path.abspath(target), link)
        return link

    def write_config(self, kvm_id):
        lines = [
            "identity_url http://127.0.0.1:5000/v3",
            "compute_url http://127.0.0.1:8774/v2.1",
            "volume_url http://127.0.0.1:8776/v3/" + self.cloud.project_id,
            "network_url http://127.0.0.1:9696",
            "project_id " + self.cloud.project_id,
            "username demo",
            "password " + PASSWORD,
            "admin_name admin",
            "admin_password " + PASSWORD,
            "domain Default",
            "krevanto-vm-id " + kvm_id,
            "timeout 60",
        ]
        path = self.path("/opt/krevanto/etc/kr_module_zurozo.conf")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(path, 0o600)

    def env(self):
        env = self.guest.env()
        env.update(KREVANTO_ROOT=self.root, KRFD_DOUBLE_LOG=self.path("/krfd.log"))
        env.pop("KREVANTO_SECOND_MS", None)
        return env

    def task(self, task_id="1"):
        path = self.path("/opt/krevanto/var/tasks/task_secret_%s" % task_id)
        with open(path, "w") as f:
            f.write("secret of task %s\n" % task_id)
        return path

    def run(self, *args, timeout=1800):
        """Runs the program as the backup client does, on the Krevanto VM."""
        self.task()
        started = time.monotonic()
        done = subprocess.run([os.path.join(CLOUD_DIR, "guest", "run-as-guest"), self.program,
                               *args], env=self.env(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=timeout)
        done.seconds = time.monotonic() - started
        return done

    def backup(self, server_id, archive, *extra):
        return self.run("-1", "-b", server_id, "-d", self.work, "-n", archive, "-m", "media",
                        "-T", "1", *extra)

    def meta(self, archive):
        """A copy of the backup's packed snapshot (a server-mode restore consumes it)."""
        copies = self.path("/meta-copies")
        os.makedirs(copies, exist_ok=True)
        copy = os.path.join(copies, archive + ".snap")
        shutil.copy(os.path.join(self.work, archive + ".snap"), copy)
        return copy

    def restore(self, archive, **params):
        params.setdefault("last", "true")
        return self.run("-r", archive, "-d", self.work, "-m", "media", "-T", "1",
                        "-M", self.meta(archive),
                        "-e", ",".join("%s:%s" % kv for kv in params.items()))

    def unpack(self, archive):
        """The members of a backup, unpacked by the archiver stand-in: {name: path}."""
        target = self.path("/unpacked/" + archive)
        meta_dir = self.path("/meta/" + archive)
        os.makedirs(meta_dir, exist_ok=True)
        with tarfile.open(os.path.join(self.work, archive + ".snap")) as packed:
            member = next(m for m in packed.getmembers() if m.name.endswith(archive + ".meta"))
            with open(os.path.join(meta_dir, archive + ".meta"), "wb") as out:
                out.write(packed.extractfile(member).read())
        env = dict(self.env(), KRFD_DOUBLE_LOG="")
        subprocess.run([KRFD, *KRFD_TUNING, "-d", target, "-R", archive, "-M", "media", "-T",
                        "1", "-s", self.task(), "-m", os.path.join(meta_dir, archive + ".meta")],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        return {name: os.path.join(target, name) for name in sorted(os.listdir(target))}

    def log(self):
        path = self.path("/opt/krevanto/log/kr_module_zurozo.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def protocol(stdout):
    """The standard-output lines that are not log lines."""
    text = stdout.decode("utf-8", "replace")
    return [line for line in text.split("\n") if line and not line.startswith("[")]


# -- the suites' base --------------------------------------------------------------------------


class AcceptanceCase(unittest.TestCase):
    """One scene per test class: the Krevanto VM with the guest's watcher on `bus`, made after a
    sweep beside another user's objects, and swept away with them afterwards, whatever
    happened."""

    bus = "virtio"

    @classmethod
    def setUpClass(cls):
        require_cloud()
        cls.cloud = Cloud()
        problems = cls.cloud.sweep()
        if problems:
            raise AssertionError("objects of an earlier run stay: %s" % problems)
        cls.guest = Guest(DEVICES)
        cls.guest.reset()
        cls.root = tempfile.mkdtemp(prefix="kr-acc-root-")
        cls.foreign = Foreign(cls.cloud)
        try:
            cls.foreign.make()
            cls.private = cls.cloud.network_id("private")
            cls.kvm = cls.cloud.create_server(KVM_NAME, networks=[(cls.private, None)])
            cls.guest.vm = cls.kvm
            cls.guest.start(cls.bus)
            cls.bed = Bed(cls.root, cls.cloud, cls.guest, cls.kvm)
            cls.make_scene()
        except BaseException:
            cls.tear_down()
            raise

    @classmethod
    def make_scene(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.tear_down()

    @classmethod
    def tear_down(cls):
        problems = cls.cloud.sweep() + cls.foreign.remove()
        cls.guest.reset()
        shutil.rmtree(cls.root, ignore_errors=True)
        if problems:
            raise AssertionError("the suite could not delete: %s" % problems)

    # -- scene helpers -------------------------------------------------------------------

    @classmethod
    def machine(cls, name, data_volumes=1, networks=None, group=None, security_groups=None):
        """A server booting from a seeded volume, with seeded data volumes attached in order.
        Returns {"id", "name", "volumes": [boot, data...]}."""
        boot = cls.cloud.create_volume(PREFIX + name + "-boot", bootable=True)
        data = [cls.cloud.create_volume(PREFIX + "%s-data%d" % (name, i))
                for i in range(data_volumes)]
        server_id = cls.cloud.create_server(PREFIX + name, boot, networks or [(cls.private, None)],
                                            group=group, security_groups=security_groups)
        for vid in data:
            cls.cloud.attach(server_id, vid)
        return {"id": server_id, "name": PREFIX + name, "volumes": [boot] + data}

    # -- checks --------------------------------------------------------------------------

    def assert_ok(self, result, status=0):
        self.assertEqual(result.returncode, status,
                         "exit %d\nstderr:\n%s\nlog tail:\n%s" % (
                             result.returncode, result.stderr.decode(errors="replace")[-3000:],
                             self.bed.log()[-6000:]))

    def leftovers(self, keep):
        """What the program left in the cloud or on the Krevanto VM: volumes and snapshots of the
        suite other than `keep`, attachments of the Krevanto VM, disks the guest still holds."""
        out = []
        # Another task's volumes (the watcher's intruder) come and go on their own.
        other_task = {vol["id"] for vol in self.cloud.volumes()
                      if (vol.get("name") or "").startswith("other-task-")}
        for snap in self.cloud.snapshots():
            if (snap.get("name") or "").startswith(("snapshot-" + PREFIX, PREFIX)):
                out.append("snapshot %s (%s)" % (snap["id"], snap["status"]))
        for vol in self.cloud.volumes():
            if (vol.get("name") or "").startswith(PREFIX) and vol["id"] not in keep:
                out.append("volume %s %s (%s)" % (vol["id"], vol["name"], vol["status"]))
        for vid in self.cloud.attached(self.kvm):
            if vid not in other_task:
                out.append("attachment of %s to the Krevanto VM" % vid)
        for vid in self.guest.holding():
            if vid not in other_task:
                out.append("local disk of volume %s" % vid)
        return out

    def assert_nothing_left(self, keep):
        # Deletions the program asked for may still be running.
        deadline = time.monotonic() + 120
        while self.leftovers(keep) and time.monotonic() < deadline:
            time.sleep(2)
        self.assertEqual(self.leftovers(keep), [])

    def record(self, kind, path):
        """A saved record, loaded as a restore loads it."""
        done = subprocess.run([RECORD_DUMP, kind, path], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True)
        return json.loads(done.stdout)

    def assert_archive(self, archive, machine):
        """The backup's members: the server record, one record and one disk per volume, each
        disk byte-identical to the volume it copies."""
        files = self.bed.unpack(archive)
        vm = self.record("vm", files["vm.config"])
        self.assertEqual((vm["id"], vm["volumes_attached"]), (machine["id"], machine["volumes"]))
        records = {v: self.record("volume", files[v + ".conf"]) for v in machine["volumes"]}
        disks = [records[v]["device_name"] for v in machine["volumes"]]
        self.assertEqual(sorted(files), sorted(["vm.config"] + disks +
                                               [v + ".conf" for v in machine["volumes"]]))
        for vid, disk in zip(machine["volumes"], disks):
            with open(files[disk], "rb") as f:
                self.assertEqual(digest(f.read()), digest(self.guest.content(vid)),
                                 "disk %s of volume %s" % (disk, vid))
        return records

    def assert_disks(self, server_id, originals):
        """The server's volumes, in the compute service's order, carry the originals' content
        as the restore wrote it (captured when it detached them from the Krevanto VM)."""
        volumes = self.cloud.attached(server_id)
        self.assertEqual(len(volumes), len(originals))
        for index, (vid, original) in enumerate(zip(volumes, originals)):
            self.assertEqual(digest(self.guest.wait_captured(vid)),
                             digest(self.guest.content(original)), "disk %d (%s)" % (index, vid))
        self.assertEqual(self.cloud.volume(volumes[0])["bootable"], "true")
        return volumes

    def scribble(self, server_id, volume_id):
        """The server's data volume changes after a backup: the test writes other bytes onto it
        through the Krevanto VM, then gives it back to the server."""
        self.cloud.detach(server_id, volume_id)
        self.cloud.attach(self.kvm, volume_id)
        device = self.guest.wait_device(volume_id)
        with open(device, "r+b") as f:
            size = f.seek(0, os.SEEK_END)
            f.seek(0)
            f.write(os.urandom(size))
            f.flush()
            os.fsync(f.fileno())
        self.cloud.detach(self.kvm, volume_id)
        changed = self.guest.wait_captured(volume_id)
        self.assertNotEqual(digest(changed), digest(self.guest.content(volume_id)))
        self.cloud.attach(server_id, volume_id)
