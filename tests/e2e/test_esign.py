"""E-signatures end to end: a signed backup in a client-defined local directory (test module and
archiver stand-in), the snapshot signed the way the client does it, and the verification request
with keys made by openssl for the test; the platform's openssl is linked into the test root."""
import json
import os
import subprocess
import tarfile

from cloud_case import CloudTestCase
from kr_e2e import DOUBLES
from storage_files import OPENSSL, write_task_files
from test_backup_life_cycle import LifeCycleTestCase

SECRET = "the secret of task 42"


def make_keys(case, directory, passphrase_file=None):
    """A private key (protected by the passphrase file when given) and its public key."""
    os.makedirs(directory, exist_ok=True)
    private = os.path.join(directory, "secret-key.pem")
    public = os.path.join(directory, "public.pem")
    protect = ["-aes256", "-pass", "file:" + passphrase_file] if passphrase_file else []
    subprocess.run([OPENSSL, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    *protect, "-out", private], check=True, capture_output=True)
    opener = ["-passin", "file:" + passphrase_file] if passphrase_file else []
    subprocess.run([OPENSSL, "pkey", "-in", private, *opener, "-pubout", "-out", public],
                   check=True, capture_output=True)
    return private, public


def sign_hex(private, path, passphrase_file=None, digest="sha256"):
    opener = ["-passin", "file:" + passphrase_file] if passphrase_file else []
    done = subprocess.run([OPENSSL, "dgst", "-" + digest, "-sign", private, *opener, path],
                          check=True, capture_output=True)
    return done.stdout.hex()


def link_platform_openssl(case):
    os.makedirs(case.path("/usr/bin"), exist_ok=True)
    os.symlink(OPENSSL, case.path("/usr/bin/openssl"))


class VerificationInALocalDirectory(LifeCycleTestCase):
    def setUp(self):
        super().setUp()
        link_platform_openssl(self)
        self.store = self.path("/store")
        os.makedirs(self.store)
        keys = self.path("/opt/krevanto/keys")
        os.makedirs(keys)
        self.master = keys + "/master-key"
        with open(self.master, "w") as f:
            f.write("passphrase of the installation\n")
        self.private, self.public = make_keys(self, keys, self.master)
        _, self.other_public = make_keys(self, self.path("/other-keys"))
        write_task_files(self, "42", SECRET, [json.dumps({"id": 4, "method": {
            "local-directory": self.store}})])

    def run_task(self, *args, **env):
        return self.backup(*args, KR_TEST_STORAGE_METHODS="1", KR_TEST_AUTONOMOUS="1", **env)

    def verify(self, esign, *more):
        return self.run_task("--verify_in_client_defined_storage", "-T", "42",
                             "--esign", json.dumps(esign), *more)

    def test_signed_backup_verifies(self):
        result = self.run_task("-1", "-b", "vm1", "-d", self.work, "-n", "db", "-m", "media",
                               "-T", "42", "--dgst")
        self.assertEqual(result.status, 0, result.log.decode())
        archive = self.store + "/db.krfd"
        snapshot = self.store + "/db.snap"
        with open(archive + ".signature", "rb") as f:
            archive_sign = f.read().hex()
        snapshot_sign = sign_hex(self.private, snapshot, self.master)
        good = {"archive_name": "local-directory@4@" + archive, "archive_sign": archive_sign,
                "snapshot_sign": snapshot_sign, "client": "ignored"}
        flipped = snapshot_sign[:-1] + ("0" if snapshot_sign[-1] != "0" else "1")
        cases = [
            ("both verify", good, self.public, "sha256", "Trusted", ["ok", "ok"]),
            ("snapshot signature altered", dict(good, snapshot_sign=flipped), self.public,
             "sha256", "Wrong status", ["ok", "failed"]),
            ("archive signature of other bytes", dict(good, archive_sign=snapshot_sign),
             self.public, "sha256", "Wrong status", ["failed", "ok"]),
            ("another public key", good, self.other_public, "sha256", "Wrong status",
             ["failed", "failed"]),
            ("another digest", good, self.public, "sha512", "Wrong status", ["ok", "failed"]),
        ]
        for name, esign, public, digest, verdict, checks in cases:
            with self.subTest(name):
                result = self.verify(esign, "-k", public, "--sign_hash", digest, "-M", snapshot)
                self.assertEqual(result.status, 0, result.log.decode())
                self.assertEqual(self.protocol(result), ["VERIFICATION RESULT:" + verdict])
                log = result.log.decode()
                for path, check in zip((archive, snapshot), checks):
                    self.assertIn("Verification of: '%s': [ %s ]" % (path, check), log)
                self.assertEqual([n for n in os.listdir(self.path("/opt/krevanto/var/tasks"))
                                  if n.endswith(".sign")], [])
                self.assertEqual(sorted(os.listdir(self.store)),
                                 ["db.krfd", "db.krfd.signature", "db.snap"])
                self.assertEqual(self.calls(), ["load_module_config"])

        # Without -M the snapshot check has nothing to check.
        result = self.verify(good, "-k", self.public, "--sign_hash", "sha256")
        self.assertEqual(result.status, 0, result.log.decode())
        self.assertEqual(self.protocol(result), ["VERIFICATION RESULT:Wrong status"])

    def test_refused_requests(self):
        cases = [
            ("default storage", {"archive_name": "default@4@db", "archive_sign": "00"}, 12,
             b"unsupported client defined storage here: default@4@db"),
            ("empty e-sign", {}, 12, b"can't parse json: {}"),
        ]
        for name, esign, status, message in cases:
            with self.subTest(name):
                result = self.verify(esign, "-k", self.public, "--sign_hash", "sha256")
                self.assertEqual(result.status, status)
                self.assertIn(message, result.log)
                self.assertNotIn(b"VERIFICATION RESULT:", result.stdout)
        result = self.verify({"archive_name": "x"}, "-M", self.store + "/none.snap")
        self.assertEqual(result.status, 2)
        self.assertIn(b"Unable to unpack snapshot file: ", result.log)


class ZurozoVerifiesWithoutAStorageFile(CloudTestCase):
    def setUp(self):
        super().setUp()
        link_platform_openssl(self)
        os.makedirs(self.path("/bin"))
        os.symlink("/bin/tar", self.path("/bin/tar"))
        os.symlink(os.path.abspath(os.path.join(DOUBLES, "krfd", "krfd.py")),
                   self.path("/opt/krevanto/bin/krfd"))
        with open(self.path("/opt/krevanto/var/tasks/task_secret_42"), "w") as f:
            f.write(SECRET + "\n")
        self.write_logger_config("Debug")

    def test_server_mode_verification_keeps_the_snapshot(self):
        private, public = make_keys(self, self.path("/keys"))
        os.makedirs(self.path("/store"))
        archive = self.path("/store/db.krfd")
        with open(archive, "wb") as f:
            f.write(os.urandom(5000))
        meta = self.path("/store/db.meta")
        with open(meta, "w") as f:
            f.write("meta\n")
        snapshot = self.path("/store/db.snap")
        with tarfile.open(snapshot, "w:gz") as packed:
            packed.add(meta, arcname="./db.meta")
        esign = {"archive_name": "local-directory@4@" + archive,
                 "archive_sign": sign_hex(private, archive),
                 "snapshot_sign": sign_hex(private, snapshot, digest="sha384")}
        result = self.run_module("--verify_in_client_defined_storage", "-T", "42",
                                 "--esign", json.dumps(esign), "-k", public,
                                 "--sign_hash", "sha384", "-M", snapshot)
        self.assertEqual(result.status, 0, result.stderr.decode())
        self.assertIn(b"VERIFICATION RESULT:Trusted\n", result.stdout)
        self.assertTrue(os.path.exists(snapshot))
        # Unpacked beside the snapshot, not at the root of the file system, and removed again.
        self.assertIn(b"Debug: Unpack the snapshot in " + self.path("/store").encode(),
                      result.log)
        self.assertEqual(sorted(os.listdir(self.path("/store"))), ["db.krfd", "db.meta", "db.snap"])

    def signed_store(self):
        """A signed archive and snapshot; the e-sign request and the public key."""
        private, public = make_keys(self, self.path("/keys"))
        os.makedirs(self.path("/store"), exist_ok=True)
        archive = self.path("/store/db.krfd")
        with open(archive, "wb") as f:
            f.write(os.urandom(5000))
        meta = self.path("/store/db.meta")
        with open(meta, "w") as f:
            f.write("meta\n")
        snapshot = self.path("/store/db.snap")
        with tarfile.open(snapshot, "w:gz") as packed:
            packed.add(meta, arcname="./db.meta")
        esign = {"archive_name": "local-directory@4@" + archive,
                 "archive_sign": sign_hex(private, archive),
                 "snapshot_sign": sign_hex(private, snapshot)}
        return esign, public, snapshot

    def run_in(self, directory, *args):
        return subprocess.run([self.program, *args], env=self.env(), cwd=directory,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=120)

    def test_only_a_digest_openssl_knows_is_taken(self):
        esign, public, snapshot = self.signed_store()
        esign["snapshot_sign"] = "deadbeef"
        work = self.path("/cwd")
        os.makedirs(work)
        # Each of these is an option of "openssl dgst" that would swallow the -verify after it.
        for word in ("propquery", "list", "out", "writerand", "engine", "verify", "nosuchmd"):
            with self.subTest(word):
                result = self.run_in(work, "--verify_in_client_defined_storage", "-T", "42",
                                     "--esign", json.dumps(esign), "-k", public,
                                     "--sign_hash", word, "-M", snapshot)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertIn(b"VERIFICATION RESULT:Wrong status\n", result.stdout)
                self.assertIn(("wrong digest name \"%s\"" % word).encode(), result.stderr)
                self.assertEqual(os.listdir(work), [])

    def test_snapshot_file_named_like_an_option_stays_a_file(self):
        esign, public, snapshot = self.signed_store()
        victim = self.path("/client/victim.meta")
        os.makedirs(os.path.dirname(victim))
        with open(victim, "w") as f:
            f.write("the client's own file\n")
        # Relative to the working directory, "-out=<victim>" names a file below "-out=".
        work = self.path("/cwd")
        disguised = "-out=" + victim
        os.makedirs(os.path.dirname(os.path.join(work, disguised)))
        os.rename(snapshot, os.path.join(work, disguised))
        result = self.run_in(work, "--verify_in_client_defined_storage", "-T", "42",
                             "--esign", json.dumps(esign), "-k", public,
                             "--sign_hash", "sha256", "-M", disguised)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        with open(victim) as f:
            self.assertEqual(f.read(), "the client's own file\n")
        self.assertIn(b"VERIFICATION RESULT:Trusted\n", result.stdout)

    def test_a_digest_of_the_system_configuration_is_taken(self):
        # A GOST digest is known only through the OpenSSL configuration: as an engine (which
        # brings the GOST keys as well) or as a provider (digests only, so an EC key signs).
        engines = "/usr/lib/x86_64-linux-gnu/engines-3/gost.so"
        providers = "/usr/lib/x86_64-linux-gnu/ossl-modules/gostprov.so"
        configurations = [
            ("engine", engines, "engines = engines\n[engines]\ngost = gost_engine\n"
             "[gost_engine]\nengine_id = gost\ndynamic_path = %s\ndefault_algorithms = ALL\n"
             % engines,
             ["-algorithm", "gost2012_256", "-pkeyopt", "paramset:A"]),
            ("provider", providers, "providers = providers\n[providers]\n"
             "default = default_provider\ngost = gost_provider\n[default_provider]\n"
             "activate = 1\n[gost_provider]\nmodule = %s\nactivate = 1\n" % providers, ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]),
        ]
        for name, module, sections, key_options in configurations:
            with self.subTest(name):
                if not os.path.exists(module):
                    self.skipTest("the GOST %s is not installed" % name)
                directory = self.path("/ssl-" + name)
                os.makedirs(directory)
                config = os.path.join(directory, "openssl.cnf")
                with open(config, "w") as f:
                    f.write("openssl_conf = openssl_init\n[openssl_init]\n" + sections)
                env = self.env(OPENSSL_CONF=config)
                private = os.path.join(directory, "key.pem")
                public = os.path.join(directory, "public.pem")
                subprocess.run([OPENSSL, "genpkey", *key_options, "-out", private], env=env,
                               check=True, capture_output=True)
                subprocess.run([OPENSSL, "pkey", "-in", private, "-pubout", "-out", public],
                               env=env, check=True, capture_output=True)
                esign, _, snapshot = self.signed_store()
                signed = subprocess.run([OPENSSL, "dgst", "-md_gost12_256", "-sign", private,
                                         snapshot], env=env, check=True, capture_output=True)
                esign["snapshot_sign"] = signed.stdout.hex()
                # The archiver stand-in checks with SHA-256, which a GOST key does not sign with:
                # the archive's check then fails whatever the snapshot's does.
                archive = esign["archive_name"].split("@", 2)[2]
                signed = subprocess.run([OPENSSL, "dgst", "-sha256", "-sign", private, archive],
                                        env=env, capture_output=True)
                esign["archive_sign"] = signed.stdout.hex()
                verdict = b"Trusted" if signed.returncode == 0 else b"Wrong status"
                result = self.run_module("--verify_in_client_defined_storage", "-T", "42",
                                         "--esign", json.dumps(esign), "-k", public,
                                         "--sign_hash", "md_gost12_256", "-M", snapshot,
                                         OPENSSL_CONF=config)
                self.assertEqual(result.status, 0, result.stderr.decode())
                self.assertNotIn(b"wrong digest name", result.log)
                self.assertIn(("Verification of: '%s': [ ok ]" % snapshot).encode(), result.log)
                self.assertIn(b"VERIFICATION RESULT:" + verdict + b"\n", result.stdout)
