"""What the README and the installed example tell an operator must hold for the built program."""
import os
import re
import subprocess
import tempfile

from cloud_case import CloudTestCase
from kr_e2e import PROGRAM, ProgramTestCase

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(REPO, "README.md")
EXAMPLE = os.path.join(REPO, "zurozo", "kr_module_zurozo.conf.example")
WRONG_DEFINITION = b"wrong definition in the config file"


def readme_section(title):
    """The text of the README section `title` (a "## " or "### " heading), up to the next heading
    of the same or a higher level."""
    with open(README) as f:
        text = f.read()
    match = re.search(r"^(#+) " + re.escape(title) + r"\n", text, re.M)
    if not match:
        raise AssertionError("README has no section " + title)
    level = len(match.group(1))
    rest = text[match.end():]
    end = re.search(r"^#{1,%d} " % level, rest, re.M)
    return rest[:end.start()] if end else rest


def config_table_keys():
    """The keys of the README's table of module settings, with whether each is required."""
    keys = {}
    for line in readme_section("kr_module_zurozo.conf").splitlines():
        row = re.match(r"\| `([a-z_-]+)` \| (yes|no) \|", line)
        if row:
            keys[row.group(1)] = row.group(2) == "yes"
    return keys


def example_settings():
    """(key, commented out) for every setting line of the example file."""
    settings = []
    with open(EXAMPLE) as f:
        for line in f:
            match = re.match(r"^(#?)([a-z_-]+)(?: |$)", line.rstrip("\n"))
            if match and (not match.group(1) or not line.startswith("# ")):
                settings.append((match.group(2), bool(match.group(1))))
    return settings


class ExampleConfiguration(CloudTestCase):
    """The example is what an operator copies: each of its keys is one the program knows, and
    with the stand-in's values in it the module works."""

    def fill_example(self, uncomment_optional):
        values = {
            "identity_url": self.cloud.urls["identity_url"],
            "compute_url": self.cloud.urls["compute_url"],
            "volume_url": self.cloud.urls["volume_url"],
            "network_url": self.cloud.urls["network_url"],
            "krevanto-vm-id": self.kvm["id"],
            "ca_info": self.path("/ca.pem"),
            "enable_ssl": "no",
        }
        for line in self.cloud.module_config_text(krevanto_vm_id=self.kvm["id"]).splitlines():
            key, _, value = line.partition(" ")
            values.setdefault(key, value)
        open(self.path("/ca.pem"), "w").close()
        out = []
        with open(EXAMPLE) as f:
            for line in f:
                match = re.match(r"^(#?)([a-z_-]+)( .*)?$", line.rstrip("\n"))
                if match and not line.startswith("# "):
                    commented, key = match.group(1), match.group(2)
                    if commented and not uncomment_optional:
                        out.append(line)
                        continue
                    value = values.get(key, (match.group(3) or "").strip())
                    out.append((key + " " + value).rstrip() + "\n")
                else:
                    out.append(line)
        with open(self.path("/opt/krevanto/etc/kr_module_zurozo.conf"), "w") as f:
            f.writelines(out)

    def test_example_works_as_written_and_with_every_optional_line(self):
        for uncomment in (False, True):
            with self.subTest(optional_lines=uncomment):
                self.fill_example(uncomment)
                if os.path.exists(self.log_file):
                    os.remove(self.log_file)
                result = self.run_module("-t")
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNotIn(WRONG_DEFINITION, result.log)

    def test_readme_table_and_example_name_the_same_keys(self):
        table = config_table_keys()
        example = example_settings()
        self.assertEqual(sorted(table), sorted(key for key, _ in example))
        for key, commented in example:
            with self.subTest(key=key):
                # Required settings stand uncommented in the example, optional ones commented out.
                self.assertEqual(table[key], not commented)


class HelpAndReadme(ProgramTestCase):
    """Every option that the README's call table and first run name is one that -h names."""

    def help_options(self):
        text = self.run_module("-h").stdout.decode()
        shorts = set(re.findall(r"^\s+(-[A-Za-z0-9]) \[ --", text, re.M))
        longs = set(re.findall(r"(--[a-z_-]+)", text))
        return shorts | longs

    def test_readme_options_are_in_the_help(self):
        known = self.help_options()
        self.assertIn("-b", known)
        named = set()
        for section in ("How the backup client calls it", "First run"):
            for span in re.findall(r"`([^`]*)`", readme_section(section)):
                if span.startswith("-") or "kr_module_zurozo" in span:
                    named |= set(re.findall(r"(?:^|\s)(--?[A-Za-z0-9][A-Za-z_-]*)", span))
            for block in re.findall(r"```sh\n(.*?)```", readme_section(section), re.S):
                for line in block.replace("\\\n", " ").splitlines():
                    if "kr_module_zurozo" in line:
                        command = line.split("#")[0]
                        named |= set(re.findall(r"\s(--?[A-Za-z0-9][A-Za-z_-]*)", command))
        self.assertGreater(len(named), 20)
        self.assertEqual(sorted(named - known), [])


class InstalledExample(ProgramTestCase):
    def test_install_puts_the_example_beside_and_never_over_the_configuration(self):
        build = os.path.dirname(os.path.dirname(os.path.abspath(PROGRAM)))
        if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
            self.skipTest("the program was not built by CMake here")
        prefix = tempfile.mkdtemp(prefix="kr-install-")
        self.addCleanup(subprocess.run, ["rm", "-rf", prefix])
        os.makedirs(os.path.join(prefix, "etc"))
        real = os.path.join(prefix, "etc", "kr_module_zurozo.conf")
        with open(real, "w") as f:
            f.write("identity_url http://keep.me\n")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(prefix, "etc", "kr_module_zurozo.conf.example")) as f, \
                open(EXAMPLE) as g:
            self.assertEqual(f.read(), g.read())
        with open(real) as f:
            self.assertEqual(f.read(), "identity_url http://keep.me\n")
