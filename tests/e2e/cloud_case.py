"""A program test with its own stand-in cloud and a module configuration that points at it."""
import os
import sys

from kr_e2e import DOUBLES, ProgramTestCase

sys.path.insert(0, os.path.join(DOUBLES, "cloud"))
from cloud_helper import CloudProcess  # noqa: E402


class CloudTestCase(ProgramTestCase):
    tls = None

    def setUp(self):
        super().setUp()
        self.cloud = CloudProcess(data_dir=self.path("/cloud"), tls=self.tls)
        self.cloud.start()
        self.addCleanup(self.cloud.stop)
        self.kvm = self.cloud.add_server(name="krevanto-vm")
        self.write_config()

    def write_config(self, **settings):
        settings.setdefault("krevanto_vm_id", self.kvm["id"])
        with open(self.path("/opt/krevanto/etc/kr_module_zurozo.conf"), "w") as f:
            f.write(self.cloud.module_config_text(**settings))

    def lines(self, result):
        return result.stdout.decode().splitlines()
