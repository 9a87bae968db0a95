"""Start, drive and stop the stand-in cloud (zurozo_cloud.py) from tests.

    import os, sys
    sys.path.insert(0, os.path.join(os.environ["KR_DOUBLES"], "cloud"))
    from cloud_helper import CloudProcess, ZurozoCloud

    # a separate process, driven through its control port (end-to-end tests)
    with CloudProcess(data_dir=tmp, tls="good") as cloud:
        cloud.add_server(name="krevanto", local_devices=True)
        cloud.add_fault(method="POST", path=r"/snapshots$", status=413, times=1)
        ...
        cloud.requests(service="volume")

    # or in this process
    with ZurozoCloud(data_dir=tmp) as cloud:
        ...

Both objects offer the same methods (see zurozo_cloud.py). CloudProcess keeps
the child's standard input open: when the test process dies the child sees
end of file and exits, so no stand-in outlives its test. stop() asks for a
clean exit, then terminates and finally kills the child, each with a bounded
wait.
"""

import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from zurozo_cloud import RPC_METHODS, ZurozoCloud, _decode_wire, _encode_wire, make_tls_material  # noqa: E402

SCRIPT = os.path.join(HERE, "zurozo_cloud")  # zurozo_cloud.py, run compiled

__all__ = ["CloudProcess", "ZurozoCloud", "make_tls_material", "CloudError"]


class CloudError(RuntimeError):
    """A control call that the stand-in refused, or a stand-in that did not start."""


class CloudProcess:
    def __init__(self, data_dir, tls=None, tls_dir=None, state=None, config=None, start_timeout=20.0,
                 python=None):
        self.data_dir = data_dir
        self.tls = tls
        self.tls_dir = tls_dir
        self.state = state
        self.config = config
        self.start_timeout = start_timeout
        self.python = python or sys.executable
        self.proc = None
        self.urls = {}
        self.log_path = os.path.join(data_dir, "zurozo-cloud.log")

    def start(self):
        os.makedirs(self.data_dir, exist_ok=True)
        url_file = os.path.join(self.data_dir, "zurozo-cloud.urls.json")
        if os.path.exists(url_file):
            os.unlink(url_file)
        cmd = [self.python, SCRIPT, "--data-dir", self.data_dir, "--url-file", url_file, "--exit-on-stdin-eof"]
        if self.tls:
            cmd += ["--tls", self.tls]
        if self.tls_dir:
            cmd += ["--tls-dir", self.tls_dir]
        if self.config:
            cmd += ["--config", json.dumps(self.config)]
        if self.state is not None:
            path = self.state
            if isinstance(self.state, dict):
                path = os.path.join(self.data_dir, "zurozo-cloud.state.json")
                with open(path, "w") as f:
                    json.dump(self.state, f)
            cmd += ["--state", path]
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=self._log, stderr=subprocess.STDOUT,
                                     close_fds=True)
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if os.path.exists(url_file):
                with open(url_file) as f:
                    self.urls = json.load(f)
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        with open(self.log_path, "rb") as f:
            tail = f.read()[-2000:].decode(errors="replace")
        raise CloudError("the stand-in cloud did not start: %s" % tail)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self._rpc("shutdown", (), {}, timeout=3)
            except Exception:
                pass
            for action in (None, self.proc.terminate, self.proc.kill):
                if action:
                    action()
                try:
                    self.proc.wait(timeout=5)
                    break
                except subprocess.TimeoutExpired:
                    continue
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=5)
        self.proc = None
        self._log.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _rpc(self, method, args, params, timeout=30):
        data = json.dumps({"method": method, "args": _encode_wire(list(args)),
                           "params": _encode_wire(params)}).encode("utf-8")
        req = urllib.request.Request(self.urls["control"] + "/rpc", data=data,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return _decode_wire(json.loads(r.read().decode("utf-8"))["result"])
        except urllib.error.HTTPError as e:
            raise CloudError(json.loads(e.read().decode("utf-8")).get("error", str(e)))

    def __getattr__(self, name):
        if name in RPC_METHODS:
            return lambda *args, **params: self._rpc(name, args, params)
        raise AttributeError(name)
