#!/usr/bin/env python3
"""Lists a cloud of many servers with kr_module_zurozo -l and with `openstack server list`.

Both run against the same stand-in cloud; the script prints the median wall time of each, their
ratio and the number of HTTP requests each made. Not a test: numbers depend on the machine.

    python3 bench/list_servers.py --program build/zurozo/kr_module_zurozo [--servers 1000] [--runs 5]

`openstack` comes from Debian's python3-openstackclient (installed on demand with apt-get).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "doubles", "cloud"))
from cloud_helper import CloudProcess  # noqa: E402


def ensure_openstack_client():
    if shutil.which("openstack"):
        return
    subprocess.run(["apt-get", "install", "-y", "-qq", "python3-openstackclient"], check=True,
                   stdout=subprocess.DEVNULL)


def timed(command, env, cloud):
    before = len(cloud.requests())
    start = time.monotonic()
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (command[0], done.returncode, done.stderr.decode()[-500:]))
    return elapsed, len(cloud.requests()) - before, done.stdout.count(b"\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--servers", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    ensure_openstack_client()

    root = tempfile.mkdtemp(prefix="kr-bench-")
    try:
        for sub in ("etc", "log"):
            os.makedirs(os.path.join(root, "opt/krevanto", sub))
        state = {"servers": [{"name": "vm-%04d" % i} for i in range(args.servers)]}
        with CloudProcess(data_dir=os.path.join(root, "cloud"), state=state) as cloud:
            kvm = cloud.add_server(name="krevanto-vm")
            with open(os.path.join(root, "opt/krevanto/etc/kr_module_zurozo.conf"), "w") as f:
                f.write(cloud.module_config_text(krevanto_vm_id=kvm["id"]))
            module_env = dict(os.environ, KREVANTO_ROOT=root)
            client_env = dict(os.environ, OS_AUTH_URL=cloud.urls["identity_url"], OS_IDENTITY_API_VERSION="3",
                              OS_USERNAME="krevanto", OS_PASSWORD="krevanto-secret",
                              OS_PROJECT_NAME="zurozo", OS_USER_DOMAIN_NAME="Default",
                              OS_PROJECT_DOMAIN_NAME="Default", OS_INTERFACE="public")
            commands = {
                "kr_module_zurozo -l": ([os.path.abspath(args.program), "-l"], module_env),
                "openstack server list": (["openstack", "server", "list", "-f", "value", "--limit", "-1"],
                                          client_env),
            }
            results = {}
            for name, (command, env) in commands.items():
                runs = [timed(command, env, cloud) for _ in range(args.runs)]
                results[name] = (statistics.median(r[0] for r in runs), runs[0][1], runs[0][2])
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print("%-24s %10s %10s %8s" % ("command", "median s", "requests", "lines"))
    for name, (median, requests, lines) in results.items():
        print("%-24s %10.3f %10d %8d" % (name, median, requests, lines))
    module, client = results["kr_module_zurozo -l"][0], results["openstack server list"][0]
    print("median ratio (module / openstack): %.3f" % (module / client))


if __name__ == "__main__":
    main()
