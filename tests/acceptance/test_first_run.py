"""The README's first run, command by command, against the real cloud: what it tells a new user
to type must work as it says."""
import os
import re
import subprocess
import unittest

from acc_cloud import KVM_NAME, PREFIX, AcceptanceCase, protocol

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
PROGRAM_PATH = "/opt/krevanto/bin/kr_module_zurozo"


def section(title):
    with open(README) as f:
        text = f.read()
    match = re.search(r"^(#+) " + re.escape(title) + r"\n", text, re.M)
    rest = text[match.end():]
    end = re.search(r"^#{1,%d} " % len(match.group(1)), rest, re.M)
    return rest[:end.start()] if end else rest


def commands(title, program):
    """The command lines of `program` in the section's sh blocks, continuations joined and
    comments dropped."""
    found = []
    for block in re.findall(r"```sh\n(.*?)```", section(title), re.S):
        for line in re.sub(r"\\\n\s*", " ", block).splitlines():
            line = line.split(" #")[0].strip()
            if line.startswith(program):
                found.append(line)
    return found


class FirstRun(AcceptanceCase):
    @classmethod
    def make_scene(cls):
        cls.web = cls.machine("fr-web", data_volumes=1)

    def test_the_openstack_commands_find_the_configured_values(self):
        env = dict(os.environ, OS_AUTH_URL="http://127.0.0.1:5000/v3", OS_IDENTITY_API_VERSION="3",
                   OS_USERNAME="demo", OS_PASSWORD=os.environ.get("OS_ACC_PASSWORD", "secret"),
                   OS_PROJECT_NAME="demo", OS_USER_DOMAIN_NAME="Default",
                   OS_PROJECT_DOMAIN_NAME="Default", OS_REGION_NAME="RegionOne",
                   OS_INTERFACE="public", PATH="/usr/bin:/bin")
        values = {"<project name>": "demo", "<Krevanto VM name>": KVM_NAME}
        outputs = {}
        for line in commands("kr_module_zurozo.conf", "openstack"):
            for placeholder, value in values.items():
                line = line.replace(placeholder, value)
            with self.subTest(command=line):
                done = subprocess.run(line, shell=True, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=300)
                if " endpoint list" in line and done.returncode != 0:
                    continue  # the README says a member may not be allowed to list endpoints
                self.assertEqual(done.returncode, 0, done.stderr)
                outputs[line.split()[1]] = done.stdout.decode()
        self.assertEqual(outputs["project"].strip(), self.cloud.project_id)
        self.assertEqual(outputs["server"].strip(), self.kvm)
        # The catalog shows the URLs the configuration holds, the block-storage one with the id.
        with open(self.bed.path("/opt/krevanto/etc/kr_module_zurozo.conf")) as f:
            urls = [line.split()[1] for line in f if line.split()[0].endswith("_url")]
        for url in urls:
            self.assertIn(url, outputs["catalog"])

    def test_the_module_commands_in_their_order(self):
        archive = PREFIX + "fr-full"
        restored = PREFIX + "fr-web-restored"
        values = {"<server id>": self.web["id"], "/var/tmp/kr-work": self.bed.work,
                  "web-1-full": archive, "<media server>": "media", "<task id>": "1",
                  "<record id>": archive, "web-1-restored": restored,
                  "<network id>": self.private}
        lines = commands("First run", PROGRAM_PATH)
        self.assertEqual([line.split()[1] for line in lines], ["-t", "-L", "-1", "-o", "-r"])
        for line in lines:
            if "<snapshot file>" in line:
                values["<snapshot file>"] = self.bed.meta(archive)
            for placeholder, value in values.items():
                line = line.replace(placeholder, value)
            self.assertNotIn("<", line)
            with self.subTest(command=line):
                result = self.bed.run(*line.split()[1:])
                self.assert_ok(result)
                out = protocol(result.stdout)
                if line.split()[1] == "-1":
                    for key in ("MODULE PID:", "MAIN ARCHIVE FILENAME:", "MAIN SNAPSHOT FILENAME:",
                                "MAIN ARCHIVE SIGN FILENAME:"):
                        self.assertTrue([o for o in out if o.startswith(key)], key)
                    self.assert_nothing_left(self.web["volumes"])
        new = self.cloud.server_named(restored)
        self.assertIsNotNone(new, "no server " + restored)
        self.assertEqual(new["status"], "ACTIVE")
        self.assert_disks(new["id"], self.web["volumes"])


if __name__ == "__main__":
    unittest.main()
