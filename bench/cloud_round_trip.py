#!/usr/bin/env python3
"""Measures a full backup and a restore of a two-volume server with kr_module_zurozo against the
real OpenStack of the acceptance suites (tests/acceptance), on each bus the Krevanto VM's disks
can come on, and with two disk sizes.

For each run: the wall time, the HTTP requests the program made (counted by a forwarding proxy on
127.0.0.1 that the program's libcurl goes through), the program's own CPU time, the CPU time of
the programs it ran (the archiver stand-in, dd, lsblk, udevadm), and its own peak memory. The wall
time less both CPU times is the time spent waiting on the cloud (the program's one-second polls
and the services' replies). The restore makes a new server beside the original, on one network.
Prints a table. Not a test: the numbers depend on the machine and the cloud's load. Needs root
and the acceptance cloud; it makes and deletes its own scene (names starting with "kracc-").

    python3 bench/cloud_round_trip.py --program build-release/zurozo/kr_module_zurozo \\
        [--buses virtio,scsi,reported] [--sizes 8,256]   # disk sizes in MiB
"""
import argparse
import http.client
import http.server
import os
import shutil
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "acceptance"))
import measure  # noqa: E402


class CountingProxy(http.server.ThreadingHTTPServer):
    """A plain forwarding HTTP proxy that counts the requests it forwards."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        self.count = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def forward(self):
        with self.server.lock:
            self.server.count += 1
        target = http.client.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-connection", "connection", "keep-alive")}
        conn = http.client.HTTPConnection(target.hostname, target.port, timeout=300)
        path = target.path + ("?" + target.query if target.query else "")
        conn.request(self.command, path, body=body, headers=headers)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        self.send_response(reply.status, reply.reason)
        for key, value in reply.getheaders():
            if key.lower() not in ("connection", "keep-alive", "transfer-encoding",
                                   "content-length"):
                self.send_header(key, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = forward


def measured_run(bed, runner, args, proxy):
    """Runs the program as the suites do; (wall s, requests, own CPU s, children's CPU s, own
    peak RSS KiB)."""
    env = bed.env()
    for key in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(key, None)
    env["http_proxy"] = proxy.url
    bed.task()
    before = proxy.count
    out_path = bed.path("/program.out")
    # run-as-guest ends in an exec of the program: the process is the program's.
    status, wall, own, children, peak = measure.measured_run([runner, bed.program, *args], env,
                                                              out_path)
    if status != 0:
        with open(out_path, "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        raise SystemExit("kr_module_zurozo %s failed (%d):\n%s" % (" ".join(args), status, tail))
    return wall, proxy.count - before, own, children, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--buses", default="virtio,scsi,reported")
    parser.add_argument("--sizes", default="8,256")
    args = parser.parse_args()
    os.environ["KR_PROGRAM"] = os.path.abspath(args.program)

    import acc_cloud
    from acc_cloud import DEVICES, KVM_NAME, PREFIX, Bed, Cloud, Guest

    try:
        acc_cloud.require_cloud()
    except unittest.SkipTest as e:
        raise SystemExit("cannot run: %s" % e)
    cloud = Cloud()
    if cloud.sweep():
        raise SystemExit("objects of an earlier run stay in the cloud")
    guest = Guest(DEVICES)
    guest.reset()
    root = tempfile.mkdtemp(prefix="kr-bench-cloud-")
    proxy = CountingProxy()
    rows = []
    try:
        private = cloud.network_id("private")
        kvm = cloud.create_server(KVM_NAME, networks=[(private, None)])
        guest.vm = kvm
        guest.start("virtio")
        bed = Bed(root, cloud, guest, kvm)
        runner = os.path.join(acc_cloud.CLOUD_DIR, "guest", "run-as-guest")
        for size in args.sizes.split(","):
            os.environ["KR_ACC_SIZE_MIB"] = size
            for bus in args.buses.split(","):
                guest.start(bus)
                name = "%sbench-%s-%s" % (PREFIX, bus, size)
                boot = cloud.create_volume(name + "-boot", bootable=True)
                data = cloud.create_volume(name + "-data")
                server = cloud.create_server(name, boot, [(private, None)])
                cloud.attach(server, data)
                archive = "bench-%s-%s" % (bus, size)
                backup = measured_run(bed, runner, [
                    "-1", "-b", server, "-d", bed.work, "-n", archive, "-m", "media", "-T", "1"],
                    proxy)
                restore = measured_run(bed, runner, [
                    "-r", archive, "-d", bed.work, "-m", "media", "-T", "1", "-M",
                    bed.meta(archive), "-e", "last:true,network_uuid:" + private], proxy)
                rows.append((bus, size, "backup") + backup)
                rows.append((bus, size, "restore") + restore)
                for srv in (server, cloud.server_named(name + "_2")["id"]):
                    cloud.delete_server(srv)
                cloud.sweep(krevanto_vm=False)
    finally:
        problems = cloud.sweep()
        guest.reset()
        os.environ.pop("KR_ACC_SIZE_MIB", None)
        shutil.rmtree(root, ignore_errors=True)
        if problems:
            print("could not delete: %s" % problems, file=sys.stderr)

    print("| bus | disk MiB | run | wall s | HTTP requests | program CPU s | children CPU s "
          "| waiting on the cloud s | program peak RSS MiB |")
    print("| --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    for bus, size, run, wall, requests, own, children, peak in rows:
        print("| %s | %s | %s | %.1f | %d | %.2f | %.2f | %.1f | %.1f |" % (
            bus, size, run, wall, requests, own, children, wall - own - children,
            peak / 1024.0))


if __name__ == "__main__":
    main()
