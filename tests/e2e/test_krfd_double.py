"""The archiver stand-in: real round trips, incremental chains, strict arguments, test controls.

The module's own suites rely on this stand-in behaving like an archiver, so a fault here would
hide faults there: every case checks the restored bytes, not only the exit status.
"""

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLES = os.environ.get("KR_DOUBLES", os.path.join(HERE, "..", "doubles"))
SOURCE = os.path.join(DOUBLES, "krfd", "krfd.py")
BLOCK = 16384
KEYS = "/opt/krevanto/keys/master-key,/opt/krevanto/keys/secret-key.pem"


def pattern(size, seed):
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:size])


class Root:
    """A test root with the stand-in installed as its /opt/krevanto/bin/krfd."""

    def __init__(self, tmp):
        self.path = tmp
        self.krfd = os.path.join(tmp, "opt/krevanto/bin/krfd")
        os.makedirs(os.path.dirname(self.krfd))
        os.symlink(os.path.abspath(SOURCE), self.krfd)
        self.work = os.path.join(tmp, "work")
        self.src = os.path.join(tmp, "src")
        os.makedirs(self.work)
        os.makedirs(self.src)
        self.secret = os.path.join(tmp, "opt/krevanto/var/tasks/task_secret_T1")
        self.write(self.secret, b"secret-key-line\n")
        self.store = os.path.join(tmp, "krfd-store")
        self.env = dict(os.environ, KREVANTO_ROOT=tmp)
        for name in list(self.env):
            if name.startswith("KRFD_DOUBLE_"):
                del self.env[name]

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run(self, args, env=None, shell_prefix="cd / && ", timeout=60):
        """Runs the stand-in the way the module does: one shell line, stderr merged."""
        line = shell_prefix + self.krfd + " " + " ".join(args) + " 2>&1"
        proc = subprocess.run(["/bin/sh", "-c", line], stdout=subprocess.PIPE,
                              env=dict(self.env, **(env or {})), timeout=timeout)
        return proc.returncode, proc.stdout

    def run_direct(self, args, env=None):
        proc = subprocess.run([self.krfd] + args, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=dict(self.env, **(env or {})),
                              timeout=60)
        return proc.returncode, proc.stdout

    def list_file(self, name, entries):
        path = os.path.join(self.work, name + ".krfd.list")
        text = "KRFD file list:\n" + "".join("   %s : %s\n" % e for e in sorted(entries.items()))
        return self.write(path, text.encode())

    def meta(self, name):
        os.makedirs(os.path.join(self.work, name + ".snap_dir"), exist_ok=True)
        return os.path.join(self.work, name + ".snap_dir", name + ".meta")

    def backup(self, name, entries, server=False, ref=None, extra=(), env=None):
        """Backup command line as the module builds it; returns (status, output, meta)."""
        meta = self.meta(name)
        args = ["-a", "sha2", "-2", "", "-b", str(BLOCK), "-c", self.list_file(name, entries),
                "-x", KEYS, "-z", "None"]
        if ref:
            args += ["-S", ref]
        if server:
            args += ["-M", "media1", "-N", name, "-T", "T1", "-s", self.secret, "-m", meta]
        else:
            args += ["-n", os.path.join(self.work, name + ".krfd"), "-m", meta]
        status, out = self.run(args + list(extra), env)
        return status, out, meta

    def restore(self, name, target, server=False, meta=None, record=None, extra=(), env=None):
        args = ["-a", "sha2", "-2", "", "-b", str(BLOCK)]
        if server:
            args += ["-R", record or name, "-M", "media1", "-T", "T1", "-s", self.secret,
                     "-m", meta]
        else:
            args += ["-r", os.path.join(self.work, name + ".krfd")]
        args += ["-d", target]
        return self.run(args + list(extra), env, shell_prefix="")


def lines(output):
    return output.decode().split("\n")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def process_state(pid):
    """The state letter of /proc/<pid>/stat, or None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def is_dense(path):
    st = os.stat(path)
    return st.st_blocks * 512 >= st.st_size


class KrfdDoubleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="krfd-double-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = Root(self.tmp)
        r = self.root
        # A disk image with runs of zeros (blocks a restore must still write) and a record file.
        self.disk = r.write(os.path.join(r.src, "vdb"),
                            pattern(5 * BLOCK + 123, 1) + bytes(3 * BLOCK) + pattern(BLOCK, 2))
        self.conf = r.write(os.path.join(r.work, "N.vm.config"), b"22 serialization::archive 19\n")
        self.entries = {self.disk: "vdb", self.conf: "vm.config"}

    def assert_restored(self, target, expected):
        for name, path in expected.items():
            got = os.path.join(target, name)
            self.assertEqual(read(got), read(path) if isinstance(path, str) else path, name)
            self.assertTrue(is_dense(got), name + " is sparse")

    # ------------------------------------------------------------ round trips

    def test_round_trips(self):
        r = self.root
        for server in (False, True):
            with self.subTest(server=server):
                name = "rt_server" if server else "rt_auto"
                status, out, meta = r.backup(name, self.entries, server=server)
                self.assertEqual(status, 0, out)
                out_lines = lines(out)
                self.assertRegex(out_lines[0], r"^KRFD PID: [0-9]+$")
                self.assertIn("Packed: 100%", out_lines)
                self.assertEqual(out_lines[-2], "Transferred: 100%" if server else "Packed: 100%")
                self.assertTrue(os.path.isfile(meta))
                archive = (os.path.join(r.store, "archives", name + ".krfd") if server
                           else os.path.join(r.work, name + ".krfd"))
                self.assertTrue(os.path.isfile(archive))
                target = os.path.join(r.work, name + ".rest")
                status, out = r.restore(name, target, server=server, meta=meta)
                self.assertEqual(status, 0, out)
                self.assertEqual(lines(out)[-2], "Unpacked: 100%")
                self.assert_restored(target, {"vdb": self.disk, "vm.config": self.conf})

    def test_server_restore_by_record_file_and_meta_check(self):
        r = self.root
        status, out, meta = r.backup("arch1", self.entries, server=True)
        self.assertEqual(status, 0, out)
        _, _, other_meta = r.backup("arch2", {self.conf: "vm.config"}, server=True)
        r.write(os.path.join(r.store, "records", "4711"), b"arch1\n")
        target = os.path.join(r.work, "4711.rest")
        status, out = r.restore("arch1", target, server=True, meta=meta, record="4711")
        self.assertEqual(status, 0, out)
        self.assert_restored(target, {"vdb": self.disk})
        # The meta file of another archive, an unknown record and an existing name fail.
        cases = [(["4711", other_meta], "does not describe"), (["9999", meta], "not found")]
        for (record, m), text in cases:
            status, out = r.restore("x", target, server=True, meta=m, record=record)
            self.assertEqual(status, 1, out)
            self.assertIn(text, out.decode())
        status, out, _ = r.backup("arch1", self.entries, server=True)
        self.assertEqual(status, 1, out)
        self.assertIn("already exists", out.decode())

    def test_incremental_and_differential_chains(self):
        r = self.root
        for server in (False, True):
            with self.subTest(server=server):
                p = "s_" if server else "a_"
                disk = r.write(os.path.join(r.src, p + "disk"), pattern(8 * BLOCK, 3))
                extra = r.write(os.path.join(r.src, p + "extra"), b"only in the full backup")
                states = {}

                def backup(name, ref=None):
                    entries = {disk: "vdb"}
                    if os.path.exists(extra):
                        entries[extra] = "extra"
                    states[name] = {"vdb": read(disk)}
                    status, out, meta = r.backup(p + name, entries, server=server, ref=ref)
                    self.assertEqual(status, 0, out)
                    stored = [ln for ln in lines(out) if ln.startswith("Members:")][0]
                    return meta, int(stored.rsplit(" ", 1)[1])

                full_meta, full_stored = backup("full")
                self.assertEqual(full_stored, 8 * BLOCK + len(b"only in the full backup"))
                with open(disk, "r+b") as f:  # change one block, grow by half a block
                    f.seek(2 * BLOCK + 10)
                    f.write(b"changed")
                    f.seek(0, os.SEEK_END)
                    f.write(pattern(BLOCK // 2, 4))
                os.unlink(extra)
                inc1_meta, inc1_stored = backup("inc1", full_meta)
                self.assertEqual(inc1_stored, BLOCK + BLOCK // 2)
                with open(disk, "r+b") as f:
                    f.seek(6 * BLOCK)
                    f.write(b"again")
                inc2_meta, inc2_stored = backup("inc2", inc1_meta)
                self.assertEqual(inc2_stored, BLOCK)
                diff_meta, diff_stored = backup("diff", full_meta)
                self.assertEqual(diff_stored, 2 * BLOCK + BLOCK // 2)
                for name, meta in (("full", full_meta), ("inc1", inc1_meta),
                                   ("inc2", inc2_meta), ("diff", diff_meta)):
                    target = os.path.join(r.work, p + name + ".rest")
                    status, out = r.restore(p + name, target, server=server, meta=meta)
                    self.assertEqual(status, 0, out)
                    self.assert_restored(target, states[name])
                    self.assertEqual(os.path.exists(os.path.join(target, "extra")),
                                     name == "full")

    def test_autonomous_chain_follows_moved_archives_and_detects_a_replaced_one(self):
        r = self.root
        status, _, full_meta = r.backup("full", self.entries)
        self.assertEqual(status, 0)
        with open(self.disk, "r+b") as f:
            f.write(b"new start")
        status, _, _ = r.backup("inc", self.entries, ref=full_meta)
        self.assertEqual(status, 0)
        moved = os.path.join(self.tmp, "moved")
        os.makedirs(moved)
        for name in ("full.krfd", "inc.krfd"):
            os.rename(os.path.join(r.work, name), os.path.join(moved, name))
        target = os.path.join(r.work, "t.rest")
        args = ["-a", "sha2", "-2", "-b", str(BLOCK), "-r", os.path.join(moved, "inc.krfd"),
                "-d", target]
        status, out = r.run(args)
        self.assertEqual(status, 0, out)
        self.assert_restored(target, {"vdb": self.disk, "vm.config": self.conf})
        # A new full backup under the old name breaks the chain instead of mixing data.
        status, _, _ = r.backup("full", self.entries)
        shutil.copy(os.path.join(r.work, "full.krfd"), os.path.join(moved, "full.krfd"))
        status, out = r.run(args)
        self.assertEqual(status, 1, out)
        self.assertIn("chain was replaced", out.decode())

    def test_sources_directory_exclusions_granular_and_add(self):
        r = self.root
        tree = os.path.join(self.tmp, "tree")
        r.write(os.path.join(tree, "a/one"), b"one")
        r.write(os.path.join(tree, "a/b/two"), b"two" * 5000)
        r.write(os.path.join(tree, "skip/three"), b"three")
        os.symlink("one", os.path.join(tree, "a/link"))
        meta = r.meta("dir")
        archive = os.path.join(r.work, "dir.krfd")
        status, out = r.run(["-a", "sha2", "-2", "-b", str(BLOCK), "-c", ".", "-x",
                             KEYS + "," + os.path.join(tree, "skip"), "-n", archive, "-m", meta],
                            shell_prefix="cd " + tree + " && ")
        self.assertEqual(status, 0, out)
        status, out = r.run_direct(["-l", meta, "-v", "1"])
        self.assertEqual(status, 0, out)
        self.assertEqual(lines(out), ["d 0 a", "d 0 a/b", "l 0 a/link -> one", "- 3 a/one",
                                      "- 15000 a/b/two", ""])
        # A single file named as the source is archived under its base name.
        status, out = r.run(["-a", "sha2", "-2", "-b", str(BLOCK), "-c", self.disk, "-x", KEYS,
                             "-n", os.path.join(r.work, "one.krfd"), "-m", r.meta("one")])
        self.assertEqual(status, 0, out)
        self.assertEqual(lines(r.run_direct(["-l", r.meta("one"), "-v", "0"])[1]), ["vdb", ""])
        # Granular restore by a comma list: the directory member selects its tree.
        target = os.path.join(r.work, "g.rest")
        status, out = r.run(["-a", "sha2", "-2", "-b", str(BLOCK), "-r", archive, "-d", target,
                             "-f", "a/b"])
        self.assertEqual(status, 0, out)
        self.assertEqual(sorted(os.listdir(target)), ["a"])
        self.assertEqual(sorted(os.listdir(os.path.join(target, "a"))), ["b"])
        self.assertEqual(read(os.path.join(target, "a/b/two")), b"two" * 5000)
        status, out = r.run(["-a", "sha2", "-2", "-b", str(BLOCK), "-r", archive, "-d", target,
                             "-f", "nothere"])
        self.assertEqual(status, 1, out)
        # Adding a special file keeps the archive's other members.
        special = r.write(os.path.join(self.tmp, "special.txt"), b"special")
        add_list = r.write(os.path.join(r.work, "add.list"),
                           ("KRFD file list:\n   %s : extra/special\n" % special).encode())
        status, out = r.run(["-a", "sha2", "-2", "-b", str(BLOCK), "-u", archive, "--add",
                             add_list], shell_prefix="cd " + r.work + " && ")
        self.assertEqual(status, 0, out)
        target = os.path.join(r.work, "all.rest")
        status, out = r.run(["-a", "sha2", "-2", "-b", str(BLOCK), "-r", archive, "-d", target])
        self.assertEqual(status, 0, out)
        self.assertEqual(read(os.path.join(target, "extra/special")), b"special")
        self.assertEqual(read(os.path.join(target, "a/one")), b"one")
        self.assertEqual(os.readlink(os.path.join(target, "a/link")), "one")
        self.assertFalse(os.path.exists(os.path.join(target, "skip")))

    def test_bad_sources_fail_without_archive(self):
        r = self.root
        cases = {
            "missing source": ({"/nonexistent/dev/vdz": "vdz"}, "cannot read source"),
            "escaping name": ({self.conf: "../evil"}, "member name not allowed"),
            "absolute name": ({self.conf: "/etc/evil"}, "member name not allowed"),
            "duplicate name": ({self.conf: "x", self.disk: "x"}, "duplicate member"),
        }
        for case, (entries, text) in cases.items():
            with self.subTest(case):
                status, out, meta = r.backup("bad", entries)
                self.assertEqual(status, 1, out)
                self.assertIn(text, out.decode())
                self.assertFalse(os.path.exists(os.path.join(r.work, "bad.krfd")))
                self.assertFalse(os.path.exists(os.path.join(r.work, "bad.krfd.part")))
                self.assertFalse(os.path.exists(meta))
        r.write(os.path.join(r.work, "broken.krfd.list"), b"KRFD file list:\n/dev/vdb : vdb\n")
        status, out = r.run(["-a", "sha2", "-2", "-b", "16384", "-c",
                             os.path.join(r.work, "broken.krfd.list"), "-x", KEYS,
                             "-n", os.path.join(r.work, "b.krfd"), "-m", r.meta("b")])
        self.assertEqual(status, 1, out)
        self.assertIn("malformed", out.decode())

    def test_signature_and_crypto(self):
        r = self.root
        keys = os.path.join(self.tmp, "opt/krevanto/keys")
        # A key pair whose private key is protected by the passphrase of the master key file.
        master = r.write(os.path.join(keys, "master-key"), b"passphrase of the test\n")
        secret = os.path.join(keys, "secret-key.pem")
        public = os.path.join(keys, "public.pem")
        other_public = os.path.join(self.tmp, "other-public.pem")
        openssl = ["/usr/bin/openssl"]
        subprocess.run(openssl + ["genpkey", "-algorithm", "EC", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-aes256", "-pass", "file:" + master,
                                  "-out", secret], check=True, capture_output=True)
        subprocess.run(openssl + ["pkey", "-in", secret, "-passin", "file:" + master, "-pubout",
                                  "-out", public], check=True, capture_output=True)
        subprocess.run(openssl + ["genpkey", "-algorithm", "EC", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-out", other_public + ".key"],
                       check=True, capture_output=True)
        subprocess.run(openssl + ["pkey", "-in", other_public + ".key", "-pubout", "-out",
                                  other_public], check=True, capture_output=True)
        key = r.write(os.path.join(self.tmp, "crypt.key"), b"k1")
        sign = os.path.join(r.work, "sig.krfd.signature")
        status, out, _ = r.backup("sig", self.entries, extra=[
            "-g", sign, "--passin", master, "--sign", secret, "-C", "kuznyechik", "-k", key])
        self.assertEqual(status, 0, out)
        archive = os.path.join(r.work, "sig.krfd")
        # The signature is the one openssl itself verifies with the public key.
        checked = subprocess.run(openssl + ["dgst", "-sha256", "-verify", public, "-signature",
                                            sign, archive], capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        verify = ["-n", archive, "-g", sign, "--verify", "--public-key", public]
        status, out = r.run_direct(verify)
        self.assertEqual(status, 0, out)
        self.assertIn(b"Verification: OK", out)
        signature = read(sign)
        for name, public_key, signature_bytes in (
                ("another key pair", other_public, signature),
                ("a tampered signature", public, signature[:-1] + bytes([signature[-1] ^ 1])),
                ("a key that is no key", master, signature)):
            with self.subTest(name):
                r.write(sign, signature_bytes)
                status, out = r.run_direct(["-n", archive, "-g", sign, "--verify",
                                            "--public-key", public_key])
                self.assertEqual(status, 1)
                self.assertIn(b"Verification: FAILED", out)
        # Signing needs a private key that the passphrase opens.
        wrong = r.write(os.path.join(self.tmp, "wrong-pass"), b"not the passphrase\n")
        status, out, _ = r.backup("sig2", self.entries, extra=[
            "-g", sign + "2", "--passin", wrong, "--sign", secret])
        self.assertEqual(status, 1, out)
        self.assertIn(b"cannot sign", out)
        target = os.path.join(r.work, "c.rest")
        base = ["-a", "sha2", "-2", "-b", str(BLOCK), "-r", archive, "-d", target]
        other = r.write(os.path.join(self.tmp, "other.key"), b"k2")
        for extra, expected in (([], 1), (["-C", "kuznyechik", "-k", other], 1),
                                (["-C", "kuznyechik", "-k", key], 0)):
            status, out = r.run(base + extra)
            self.assertEqual(status, expected, (extra, out))
        self.assert_restored(target, {"vdb": self.disk})
        status, out, _ = r.backup("nokey", self.entries,
                                  extra=["-C", "kuznyechik", "-k", "/nonexistent.key"])
        self.assertEqual(status, 1, out)

    # ------------------------------------------------------------ argument strictness

    def test_strict_arguments(self):
        r = self.root
        lst = r.list_file("s", self.entries)
        meta = r.meta("s")
        auto = ["-a", "sha2", "-2", "-b", "16384", "-c", lst, "-x", KEYS, "-n",
                os.path.join(r.work, "s.krfd"), "-m", meta]
        server = ["-a", "sha2", "-2", "-b", "16384", "-c", lst, "-x", KEYS, "-M", "ms", "-N",
                  "s", "-T", "T1", "-s", r.secret, "-m", meta]
        rest = ["-a", "sha2", "-2", "-b", "16384", "-R", "1", "-M", "ms", "-T", "T1", "-s",
                r.secret, "-m", meta, "-d", r.work]
        cases = {
            "no arguments": [],
            "unknown flag": auto + ["--bogus"],
            "stray word": auto + ["word"],
            "missing value at the end": auto + ["-p"],
            "flag as a value": ["-a", "sha2", "-2", "-b", "16384", "-c", lst, "-x", KEYS, "-M",
                                "ms", "-N", "s", "-T", "-s", r.secret, "-m", meta],
            "repeated flag": auto + ["-b", "4096"],
            "both hash lengths": auto + ["-5"],
            "no hash length": [a for a in auto if a != "-2"],
            "zero block size": [("0" if a == "16384" else a) for a in auto],
            "bad compression word": auto + ["-z", "Wrong", "or", "deprecated"],
            "compression zero": auto + ["-z", "0"],
            "unknown tuning item": auto + ["-e", "worker_parallelism:4,colour:red"],
            "tuning item without colon": auto + ["-e", "worker_parallelism"],
            "no exclusion list": [a for a in auto if a not in ("-x", KEYS)],
            "two destinations": auto + ["-M", "ms"],
            "server without task": [a for a in server if a not in ("-T", "T1")],
            "sign without keys": auto + ["-g", "x.sig"],
            "crypto without key file": auto + ["-C", "kuznyechik"],
            "restore flag in backup": auto + ["-d", r.work],
            "backup flag in restore": rest + ["-S", meta],
            "restore without meta": [a for a in rest if a not in ("-m", meta)],
            "backup and restore": auto + ["-r", "x"],
            "listing with a stray flag": ["-l", meta, "-E"],
            "negative verbosity": ["-l", meta, "-v", "-1"],
            "verify without key": ["-n", "a", "-g", "b", "--verify"],
            "empty value": auto + ["-p", "''"],
        }
        for case, args in cases.items():
            with self.subTest(case):
                status, out = r.run(args)
                self.assertEqual(status, 2, out)
                self.assertIn(b"usage error", out)
                self.assertNotIn(b"KRFD PID", out)
        self.assertFalse(os.path.exists(os.path.join(r.work, "s.krfd")))
        self.assertFalse(os.path.exists(meta))
        # Any order and every optional flag the module builds are accepted.
        reordered = (["-m", meta, "-n", os.path.join(r.work, "s.krfd"), "--numeric-owner",
                      "-p", "2", "-e", "enable_multithreading:true,worker_parallelism:",
                      "--memory-threshold", "100", "-z", "best"] + auto[:9])
        status, out = r.run(reordered)
        self.assertEqual(status, 0, out)
        target = os.path.join(r.work, "o.rest")
        status, out = r.run(["-E", "-d", target, "-r", os.path.join(r.work, "s.krfd"), "-5",
                             "-b", "4096", "-a", "sha3", "--set-to-numeric", "-p", "3", "-e",
                             "network_parallelism:2"])
        self.assertEqual(status, 0, out)
        self.assert_restored(target, {"vdb": self.disk})

    # ------------------------------------------------------------ test controls

    def test_exit_controls(self):
        r = self.root
        cases = [("1", "after", 1, True), ("2", "after", 2, True), ("100", "after", 100, True),
                 ("100", "before", 100, False), ("1", "before", 1, False)]
        for code, when, status_expected, made in cases:
            with self.subTest(code=code, when=when):
                name = "e%s%s" % (code, when)
                status, out, meta = r.backup(name, self.entries, env={
                    "KRFD_DOUBLE_EXIT": code, "KRFD_DOUBLE_EXIT_WHEN": when})
                self.assertEqual(status, status_expected, out)
                self.assertRegex(lines(out)[0], r"^KRFD PID: [0-9]+$")
                self.assertEqual(os.path.exists(os.path.join(r.work, name + ".krfd")), made)
                self.assertEqual(os.path.exists(meta), made)
                self.assertEqual(b"Packed: 100%" in out, made)
        # KRFD_DOUBLE_ONLY confines the controls to the named uses.
        env = {"KRFD_DOUBLE_EXIT": "1", "KRFD_DOUBLE_ONLY": "restore"}
        status, out, meta = r.backup("only", self.entries, env=env)
        self.assertEqual(status, 0, out)
        status, out = r.restore("only", os.path.join(r.work, "only.rest"), env=env)
        self.assertEqual(status, 1, out)
        # A mistyped control is refused rather than silently ignored.
        for name, value in (("KRFD_DOUBLE_SPARSE", "yes"), ("KRFD_DOUBLE_ONLY", "backups"),
                            ("KRFD_DOUBLE_OUTPUT", "cr"), ("KRFD_DOUBLE_EXIT", "256"),
                            ("KRFD_DOUBLE_SLOW_MS", "fast")):
            with self.subTest(name=name):
                status, out, _ = r.backup("typo", self.entries, env={name: value})
                self.assertEqual(status, 2, out)
                self.assertIn(name.encode(), out)

    def test_signal_controls(self):
        r = self.root
        args = ["-a", "sha2", "-2", "-b", "16384", "-c", r.list_file("k", self.entries), "-x",
                KEYS, "-n", os.path.join(r.work, "k.krfd"), "-m", r.meta("k")]
        for sig in ("TERM", "SIGKILL", "9"):
            with self.subTest(sig=sig):
                status, out = r.run_direct(args, env={"KRFD_DOUBLE_SIGNAL": sig})
                expected = signal.SIGTERM if sig == "TERM" else signal.SIGKILL
                self.assertEqual(status, -expected, out)
                self.assertTrue(out.startswith(b"KRFD PID: "))
        self.assertFalse(os.path.exists(os.path.join(r.work, "k.krfd")))
        # Through the shell, the shell ends by the signal only with the shell target.
        for target, expected in (("self", 128 + signal.SIGTERM), ("shell", -signal.SIGTERM)):
            with self.subTest(target=target):
                status, _ = r.run(args, env={"KRFD_DOUBLE_SIGNAL": "TERM",
                                             "KRFD_DOUBLE_SIGNAL_TARGET": target})
                self.assertEqual(status, expected)
        status, out = r.run_direct(args, env={"KRFD_DOUBLE_SIGNAL": "TSTP"})
        self.assertEqual(status, 2, out)

    def test_slow_progress_pause_and_ready_file(self):
        r = self.root
        ready = os.path.join(self.tmp, "ready")
        args = ["-a", "sha2", "-2", "-b", "16384", "-c", r.list_file("w", self.entries), "-x",
                KEYS, "-n", os.path.join(r.work, "w.krfd"), "-m", r.meta("w")]
        env = dict(r.env, KRFD_DOUBLE_SLOW_MS="30", KRFD_DOUBLE_READY_FILE=ready)
        proc = subprocess.Popen([r.krfd] + args, stdout=subprocess.PIPE, env=env)
        first = proc.stdout.readline()
        self.assertRegex(first.decode(), r"^KRFD PID: %d\n$" % proc.pid)
        while not os.path.exists(ready):  # written right after the PID line
            time.sleep(0.01)
        self.assertEqual(read(ready), b"%d\n" % proc.pid)
        os.kill(proc.pid, signal.SIGTSTP)
        os.kill(proc.pid, signal.SIGCONT)
        rest = proc.stdout.read()
        proc.stdout.close()
        self.assertEqual(proc.wait(), 0)
        progress = [ln for ln in lines(rest) if ln.startswith("Packed: ")]
        self.assertEqual(progress, ["Packed: %d%%" % p for p in range(0, 101, 10)])

    def test_signal_log_records_pause_and_continue(self):
        r = self.root
        ready = os.path.join(self.tmp, "ready")
        record = os.path.join(self.tmp, "signals")
        args = ["-a", "sha2", "-2", "-b", "16384", "-c", r.list_file("s", self.entries), "-x",
                KEYS, "-n", os.path.join(r.work, "s.krfd"), "-m", r.meta("s")]
        env = dict(r.env, KRFD_DOUBLE_SLOW_MS="30", KRFD_DOUBLE_READY_FILE=ready,
                   KRFD_DOUBLE_SIGNAL_LOG=record)
        proc = subprocess.Popen([r.krfd] + args, stdout=subprocess.PIPE, env=env)
        self.addCleanup(proc.kill)
        proc.stdout.readline()
        deadline = time.monotonic() + 30
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(proc.pid, signal.SIGTSTP)
        # It stops itself once the signal is recorded.
        while process_state(proc.pid) != "T" and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(process_state(proc.pid), "T")
        os.kill(proc.pid, signal.SIGCONT)
        proc.stdout.read()
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(read(record).decode().splitlines(),
                         ["krfd-double %d received SIGTSTP" % proc.pid,
                          "krfd-double %d received SIGCONT" % proc.pid])

    def test_output_styles(self):
        r = self.root
        lst = r.list_file("o", self.entries)
        args = ["-a", "sha2", "-2", "-b", "16384", "-c", lst, "-x", KEYS, "-n",
                os.path.join(r.work, "o.krfd"), "-m", r.meta("o")]
        cases = {
            "crlf": lambda out: (self.assertTrue(out.startswith(b"KRFD PID: ")),
                                 self.assertTrue(out.endswith(b"Packed: 100%\r\n")),
                                 self.assertNotIn(b"\n", out.replace(b"\r\n", b""))),
            "no-final-newline": lambda out: self.assertTrue(out.endswith(b"\nPacked: 100%")),
            "bad-pid": lambda out: self.assertTrue(out.startswith(b"KRFD PID: notapid\n")),
            "no-pid": lambda out: (self.assertNotIn(b"KRFD PID", out),
                                   self.assertTrue(out.startswith(b"Packed: 0%\n"))),
        }
        for style, check in cases.items():
            with self.subTest(style):
                proc = subprocess.run([r.krfd] + args, stdout=subprocess.PIPE,
                                      env=dict(r.env, KRFD_DOUBLE_OUTPUT=style))
                self.assertEqual(proc.returncode, 0)
                check(proc.stdout)
        # The work is done all the same.
        self.assertTrue(os.path.isfile(os.path.join(r.work, "o.krfd")))

    def test_no_meta_sparse_and_log_controls(self):
        r = self.root
        log = os.path.join(self.tmp, "argv.log")
        status, out, meta = r.backup("nm", self.entries,
                                     env={"KRFD_DOUBLE_NO_META": "1", "KRFD_DOUBLE_LOG": log})
        self.assertEqual(status, 0, out)
        self.assertFalse(os.path.exists(meta))
        self.assertTrue(os.path.exists(os.path.join(r.work, "nm.krfd")))
        status, out, meta = r.backup("sp", self.entries, env={"KRFD_DOUBLE_LOG": log})
        self.assertEqual(status, 0, out)
        r.run(["--bogus"], env={"KRFD_DOUBLE_LOG": log})
        for mode in ("holes", "lost"):
            with self.subTest(mode=mode):
                target = os.path.join(r.work, mode + ".rest")
                status, out = r.restore("sp", target, env={"KRFD_DOUBLE_SPARSE": mode})
                self.assertEqual(status, 0, out)
                got = os.path.join(target, "vdb")
                self.assertEqual(os.path.getsize(got), os.path.getsize(self.disk))
                self.assertFalse(is_dense(got))
                self.assertEqual(read(got) == read(self.disk), mode == "holes")
        with open(log) as f:
            records = [json.loads(ln) for ln in f]
        self.assertEqual(len(records), 3)
        self.assertEqual(records[0]["cwd"], "/")
        self.assertEqual(records[0]["argv"][:4], ["-a", "sha2", "-2", "-b"])
        self.assertIn(r.list_file("sp", self.entries), records[1]["argv"])
        self.assertEqual(records[2]["argv"], ["--bogus"])

    def test_listing_of_a_backup(self):
        r = self.root
        status, out, meta = r.backup("l", self.entries)
        self.assertEqual(status, 0, out)
        status, out = r.run(["-l", "'" + meta + "'", "-v", "1"], shell_prefix="")
        self.assertEqual(status, 0, out)
        size = os.path.getsize(self.disk)
        self.assertEqual(lines(out), ["- %d vdb" % size, "- 29 vm.config", ""])
        status, out = r.run(["-l", os.path.join(r.work, "missing.meta"), "-v", "1"])
        self.assertEqual(status, 1, out)


if __name__ == "__main__":
    unittest.main()
