#!/usr/bin/python3
"""Stand-ins for the programs the module runs on the Krevanto VM: virsh, ssh, lsblk, udevadm.

One self-contained file (python3 standard library only). Tests install it under a test root as
<KREVANTO_ROOT>/usr/bin/virsh, .../ssh, .../lsblk and .../udevadm (install(root) makes the four
symbolic links, to the launcher host_double beside this file, which runs it compiled); the name it
is run under selects the program ("host_double.py PROGRAM ARGS..." works too). Imported as a module it offers the helpers that tests use to set the scene:
install, default_paths, write_scenario, read_log, add_device, remove_device, replace_device,
list_devices.

Every answer comes from files that the test writes, never from the machine: a scenario (virsh,
ssh) and a device state (lsblk, udevadm). A command line that the module is not meant to build is
a usage error: "<program> double: <reason>" on stderr and exit status 2, so a wrong command line
never passes as a plain failure of the real program (which would be exit 1 or 255).

FILES AND ENVIRONMENT
  KR_HOST_DOUBLE_SCENARIO     scenario (JSON) of virsh and ssh;
                              default $KREVANTO_ROOT/host-doubles/scenario.json
  KR_HOST_DOUBLE_DEVICES      device state (JSON) of lsblk and udevadm;
                              default $KREVANTO_ROOT/host-doubles/devices.json
  KR_HOST_DOUBLE_LOG          call log, one JSON line per run (all four programs);
                              default $KREVANTO_ROOT/host-doubles/calls.jsonl
  KR_HOST_DOUBLE_AGENT_STATE  processes started through the guest agent and their polls;
                              default $KREVANTO_ROOT/host-doubles/agent-state.json
  Neither the variable nor KREVANTO_ROOT set: usage error. A missing scenario file is a usage
  error for virsh and ssh (a test forgot to describe the hosts); a missing device state means no
  devices. A scenario with an unknown key or a value of the wrong type is a usage error too.

  Log line: {"prog": "virsh", "argv": [arguments without the program], "lang": $LANG or null,
  "request": the parsed guest-agent JSON (virsh qemu-agent-command only, else null),
  "status": exit status, "stdout": text, "stderr": text}; ssh adds "host", "user",
  "options" ({-o key: value}), "quiet", "identity".

VIRSH: accepted command lines (nothing else)
  virsh -v
      prints the scenario's version ("9.0.0" by default) and a line feed; version null: a broken
      installation (loader message on stderr, exit 127).
  LANG=C virsh -c qemu+ssh://root@HOST/system qemu-agent-command DOMAIN JSON
      exactly five arguments; LANG must be "C"; HOST is a host name, IPv4 address or [IPv6]
      address (the scenario names an IPv6 host without its brackets, as ssh does); JSON is one
      argument, one JSON object (duplicate keys refused) of one of:
        {"execute": "guest-exec", "arguments": {"path": P, "arg": [S, ...]}}
            "arguments" may also hold "env" ([S, ...]), "input-data" (S), "capture-output"
            (true/false); "path" is a non-empty string; nothing else is accepted.
        {"execute": "guest-exec-status", "arguments": {"pid": N}}
      Reply on stdout (compact JSON, one line): {"return":{"pid":N}} for the start;
      {"return":{"exited":false}} while the program runs; when it has ended
      {"return":{"exitcode":C,"exited":true}} (with "out-data"/"err-data", base64, when the start
      asked for "capture-output": true and there was output; "signal": N instead of "exitcode"
      for a program killed by a signal). A pid is answered only on the host and domain that
      started it, and only until the poll that reported "exited": true (as the agent forgets it).
      Failures, exit 1, on stderr:
        host not reachable by ssh as root (scenario "ssh"), or virsh "connect_error":
            "error: failed to connect to the hypervisor" and a second "error: ..." line
        domain not in virsh "domains" (when that list is given):
            "error: failed to get domain 'DOMAIN'"
        virsh "agent_error" (agent not running in the guest):
            "error: Guest agent is not responding: TEXT"
        an agent command error (program missing, exec_error, status_error, unknown pid):
            "error: internal error: unable to execute QEMU agent command 'COMMAND': TEXT"
      The guest's "/usr/bin/test" is built in unless the scenario lists it: "-f P", "-e P" or
      "-x P" exit 0 when script P exists in the scenario, else 1; other arguments exit 2.

SSH: accepted command lines (the connection test)
  ssh [-i FILE] [-q] -l USER HOST -o ConnectTimeout=N -o PasswordAuthentication=no
      -o PubkeyAuthentication=yes -o BatchMode=yes -o StrictHostKeyChecking=accept-new 'exit 0'
  Options may come before or after HOST, in any order, each at most once; the five -o options
  are all required with exactly these values (N a positive integer); the remote command is one
  argument "exit 0". Exit 0 when the scenario says the host accepts USER (by default only root);
  otherwise exit 255 (or the scenario's "exit") with the scenario's "output" on stderr, or, when
  it gives none, ssh's usual message unless -q is given.

LSBLK: accepted command lines
  lsblk --json
      {"blockdevices": [...]} with every device of the state whose "parent" is null, in state
      order; devices with a parent appear in their parent's "children". Members per device:
      name, maj:min, rm, size (human form, e.g. "1G"), ro, type, mountpoints.
  lsblk --json --bytes --nodeps --output NAME,TYPE,SIZE
      the devices whose "parent" is null, in state order, each with exactly the members name,
      type and size (bytes, a number), as lsblk prints them.
  lsblk --json --bytes --nodeps --output NAME,TYPE,SIZE /PATH
      the device at /PATH alone (its path, "/dev/NAME"), in the same shape: lsblk shows a device
      that it is given, also an "unlisted" one; no such device: exit 32,
      "lsblk: PATH: not a block device" on stderr.
  An "unlisted" device (the guest shows the disk only at the path its attachment reports) is
  left out of both listings.

UDEVADM: accepted command line
  udevadm info --name=DEVICE
      DEVICE is a bare kernel name ("vdb"), "/dev/NAME", or a device path of the state. Prints
      udev's property listing (P:, M:, U:, T:, D:, N:, S: and E: lines); "E: ID_SERIAL=SERIAL"
      only when the device has a serial (a partition without one of its own gets its parent's)
      and its "serial_at" has passed (udev publishes a serial some time after the disk appears),
      then the device's extra "properties" as "E: KEY=VALUE" lines. A disk on virtio-scsi
      ("bus": "scsi") shows what udev shows of QEMU's SCSI disk: ID_SCSI=1, ID_VENDOR=QEMU,
      ID_MODEL=QEMU_HARDDISK and, with a serial, "ID_SERIAL=0QEMU_QEMU_HARDDISK_SERIAL",
      "ID_SERIAL_SHORT=SERIAL" and "ID_SCSI_SERIAL=SERIAL". Disks that no hypervisor plugged in
      for a volume show as a real guest shows them:
        "bus": "nbd"    a disk that qemu-nbd connected (nbdN): DEVPATH
                        /devices/virtual/block/NAME, no serial (a serial in the state is not
                        shown), no ID_PATH, no by-id or by-path links (no DEVLINKS line).
        "bus": "iscsi"  a LUN of the LIO target ISCSI_TARGET logged in inside the guest (sdX):
                        DEVPATH /devices/platform/host3/session1/target3:0:0/3:0:0:LUN/block/NAME
                        ("lun": the device's member, default 0), ID_SCSI=1, ID_VENDOR=LIO-ORG,
                        ID_MODEL=disk01 (diskNN after the LUN), ID_REVISION, ID_TYPE=disk,
                        ID_BUS=scsi, ID_PATH=ip-192.0.2.10:3260-iscsi-ISCSI_TARGET-lun-LUN and
                        its by-path link; the serial is the LUN's unit serial (LIO makes a UUID):
                        "ID_SCSI_SERIAL=SERIAL", the NAA WWN that LIO derives from it (lio_wwn:
                        6001405 and the serial's first 25 hex digits) as
                        "ID_SERIAL=3WWN", "ID_SERIAL_SHORT=WWN", ID_WWN, ID_WWN_VENDOR_EXTENSION,
                        ID_WWN_WITH_EXTENSION, and the links disk/by-id/scsi-3WWN and
                        disk/by-id/wwn-0xWWN.
        "bus": "xen"    Xen's block front end (xvdX): DEVPATH /devices/vbd-N/block/NAME, N the
                        disk's number (xvdb is 51728), ID_PATH=xen-vbd-N, no serial.
      A hot-plugged local disk is a virtio disk without a serial; only its size tells it apart.
      Every appearance of a disk has its own DISKSEQ ("Q:" and "E: DISKSEQ="), never given twice
      (add_device numbers it), and USEC_INITIALIZED, when udev processed it (microseconds of the
      monotonic clock). Until its "udev_at" has passed, udev has not processed the disk: only the
      kernel's properties show (P:, M:, U:, T:, D:, N:, Q: and E: DEVPATH, DEVNAME, DEVTYPE,
      DISKSEQ, MAJOR, MINOR, SUBSYSTEM): no USEC_INITIALIZED, no links, no ID_*, no "properties".
      A partition of an nbd or iscsi disk sits below its disk's DEVPATH. An unknown device: exit 1,
      "Unknown device "DEVICE": No such device" on stderr.

SCENARIO (JSON object; every key optional)
  {"ssh": {HOST: {"ok": true|false,             required
                  "users": ["root"],            users that may log in when ok (default root)
                  "exit": 255,                  status of a refused login
                  "output": "text"}},           stderr of a refused login (also with -q)
   "virsh": {"version": "9.0.0" | null,
             "domains": ["instance-00000001"],  known domains (default: any)
             "connect_error": "text",           every qemu+ssh connection fails
             "agent_error": "text",             every agent command fails (agent not running)
             "scripts": {GUEST PATH: SCRIPT}}}
  A host that is not listed under "ssh" cannot be reached (by ssh nor by virsh).
  SCRIPT (every key optional; an unlisted path or "exists": false is a missing program):
    "exists": true              the program exists in the guest
    "exitcode": 0               its exit code
    "signal": N                 it is killed by signal N (no exit code in the reply)
    "stdout", "stderr": text    its output (base64 in the reply, with capture-output)
    "polls_before_exit": 0      status polls that read "exited": false before the one that
                                reads true; "never": it never ends
    "exec_error": "text"        the agent refuses the start with this text
    "status_error": "text"      the agent refuses every status poll with this text
    "exec_failure": {"exit": N, "stderr": "text"}   virsh itself fails at the start
    "status_failure": {"exit": N, "stderr": "text"} virsh itself fails at every status poll
    "exec_reply": "text"        raw stdout of the start (the pid is still allocated)
    "status_replies": ["text", ...]  raw stdout of poll 1, 2, ...; the last one repeats
    "cases": [{"args": [S, ...], KEY: VALUE, ...}]  for a start whose "arg" list equals
                                "args", the first such case's keys replace the ones above

DEVICE STATE (JSON object)
  {"diskseq": 104,                          the last DISKSEQ given (kept by add_device)
   "devices": [{"path": "/root/dev/vdb",   device path (node) as the module sees it
                "name": "vdb",             kernel name (default: the path's last component)
                "size": 1073741824,        bytes
                "serial": "0b7f..." | null,
                "serial_at": 1765600000.5,  wall-clock time (seconds since the epoch) before which
                                           udev shows no serial yet (default: at once)
                "type": "disk",            disk, part, loop, rom, lvm
                "parent": null | "vda",    name of the parent device (partitions)
                "udev_at": 1765600000.5,   wall-clock time before which udev has not
                                           processed the disk (default: at once)
                "diskseq": 101,            its DISKSEQ (default: add_device gives the next one)
                "usec_initialized": 4019371,  its USEC_INITIALIZED (default: add_device
                                           stamps the monotonic clock at "udev_at")
                "unlisted": false,         true: lsblk lists it only when given its path
                "bus": "virtio" | "scsi" | "nbd" | "iscsi" | "xen",  how the guest sees the disk
                                           (default virtio-blk; see UDEVADM)
                "lun": 0,                  LUN of an "iscsi" disk
                "slot": 3,                 its place on the bus (PCI slot, SCSI target), which
                                           makes its device path (default: its position in
                                           the state, so give one where devices come and go)
                "ro": false, "mountpoints": [null],
                "maj:min": "252:16",       default: from the node when it is a block device
                "properties": {"KEY": "VALUE"},   extra udev properties
                ...}]}                     other members (loop, backing_file) are kept, unused

EXIT STATUS
  0 success; 1 the real program's failure (virsh, udevadm); 127 virsh version null; 255 (or the
  scenario's value) ssh login refused; 2 usage error; 3 unexpected failure of the stand-in.
"""

import fcntl
import json
import os
import re
import stat
import sys
import time

PROGRAMS = ("virsh", "ssh", "lsblk", "udevadm")
STATE_DIR = "host-doubles"
FILES = {
    "scenario": ("KR_HOST_DOUBLE_SCENARIO", "scenario.json"),
    "devices": ("KR_HOST_DOUBLE_DEVICES", "devices.json"),
    "log": ("KR_HOST_DOUBLE_LOG", "calls.jsonl"),
    "agent_state": ("KR_HOST_DOUBLE_AGENT_STATE", "agent-state.json"),
}
DEFAULT_VERSION = "9.0.0"
FIRST_PID = 4211
URI = re.compile(r"qemu\+ssh://root@([A-Za-z0-9._-]+|\[[0-9A-Fa-f:.]+\])/system")
SSH_OPTIONS = {"PasswordAuthentication": "no", "PubkeyAuthentication": "yes", "BatchMode": "yes",
               "StrictHostKeyChecking": "accept-new"}


class Usage(Exception):
    """A command line, scenario or state that the stand-in is not meant to accept."""


class Outcome:
    def __init__(self, status=0, stdout="", stderr=""):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


# ---------------------------------------------------------------- files


def default_paths(root):
    """The default file of each kind below a test root."""
    return {kind: os.path.join(root, STATE_DIR, name) for kind, (_, name) in FILES.items()}


def file_of(kind, env=None):
    env = os.environ if env is None else env
    variable, name = FILES[kind]
    if env.get(variable):
        return env[variable]
    if env.get("KREVANTO_ROOT"):
        return os.path.join(env["KREVANTO_ROOT"], STATE_DIR, name)
    raise Usage("neither %s nor KREVANTO_ROOT is set" % variable)


def _no_duplicates(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError("duplicate key %r" % key)
        out[key] = value
    return out


def _refuse_constant(name):
    raise ValueError("%s is not JSON" % name)


def strict_json(text):
    return json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_refuse_constant)


def _read_json(path, missing):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return missing
    try:
        return strict_json(text)
    except ValueError as e:
        raise Usage("%s is not valid JSON: %s" % (path, e))


def _write_json(path, value):
    """Replaces the file at once, so a reader never sees half of it."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


class _Locked:
    """An exclusive lock beside `path` for read-modify-write cycles of that file."""

    def __init__(self, path):
        self.path = path + ".lock"

    def __enter__(self):
        os.makedirs(os.path.dirname(self.path) or ".", exist_ok=True)
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


# ---------------------------------------------------------------- scenario checks


def _expect(cond, where, what):
    if not cond:
        raise Usage("scenario: %s must be %s" % (where, what))


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_str_list(v):
    return isinstance(v, list) and all(isinstance(x, str) for x in v)


def _check_keys(value, allowed, where):
    _expect(isinstance(value, dict), where, "an object")
    unknown = sorted(set(value) - set(allowed))
    if unknown:
        raise Usage("scenario: unknown key(s) %s in %s" % (", ".join(unknown), where))


def _check_failure(value, where):
    _check_keys(value, ("exit", "stderr"), where)
    _expect(_is_int(value.get("exit")) and 1 <= value["exit"] <= 255, where + ".exit",
            "an integer 1..255")
    _expect(isinstance(value.get("stderr", ""), str), where + ".stderr", "a string")


SCRIPT_CHECKS = {
    "exists": (lambda v: isinstance(v, bool), "true or false"),
    "exitcode": (_is_int, "an integer"),
    "signal": (lambda v: v is None or (_is_int(v) and v > 0), "a positive integer or null"),
    "stdout": (lambda v: isinstance(v, str), "a string"),
    "stderr": (lambda v: isinstance(v, str), "a string"),
    "polls_before_exit": (lambda v: v == "never" or (_is_int(v) and v >= 0),
                          "an integer >= 0 or \"never\""),
    "exec_error": (lambda v: isinstance(v, str), "a string"),
    "status_error": (lambda v: isinstance(v, str), "a string"),
    "exec_failure": (None, None),
    "status_failure": (None, None),
    "exec_reply": (lambda v: isinstance(v, str), "a string"),
    "status_replies": (lambda v: _is_str_list(v) and len(v) > 0, "a non-empty list of strings"),
}


def _check_script(spec, where, in_case=False):
    allowed = list(SCRIPT_CHECKS) + (["args"] if in_case else ["cases"])
    _check_keys(spec, allowed, where)
    for key, value in spec.items():
        if key in ("exec_failure", "status_failure"):
            _check_failure(value, where + "." + key)
        elif key == "args":
            _expect(_is_str_list(value), where + ".args", "a list of strings")
        elif key == "cases":
            _expect(isinstance(value, list), where + ".cases", "a list")
            for i, case in enumerate(value):
                _check_script(case, "%s.cases[%d]" % (where, i), in_case=True)
                _expect("args" in case, "%s.cases[%d]" % (where, i), "an object with \"args\"")
        else:
            check, what = SCRIPT_CHECKS[key]
            _expect(check(value), where + "." + key, what)


def check_scenario(scenario):
    """Raises Usage for a scenario with an unknown key or a value of the wrong type."""
    _check_keys(scenario, ("ssh", "virsh"), "the scenario")
    ssh = scenario.get("ssh", {})
    _expect(isinstance(ssh, dict), "ssh", "an object of hosts")
    for host, spec in ssh.items():
        where = "ssh[%r]" % host
        _check_keys(spec, ("ok", "users", "exit", "output"), where)
        _expect(isinstance(spec.get("ok"), bool), where + ".ok", "true or false")
        _expect(_is_str_list(spec.get("users", [])), where + ".users", "a list of strings")
        _expect(_is_int(spec.get("exit", 255)) and 1 <= spec.get("exit", 255) <= 255,
                where + ".exit", "an integer 1..255")
        _expect(isinstance(spec.get("output", ""), str), where + ".output", "a string")
    virsh = scenario.get("virsh", {})
    _check_keys(virsh, ("version", "domains", "connect_error", "agent_error", "scripts"), "virsh")
    _expect(virsh.get("version", "") is None or isinstance(virsh.get("version", ""), str),
            "virsh.version", "a string or null")
    _expect(_is_str_list(virsh.get("domains", [])), "virsh.domains", "a list of strings")
    for key in ("connect_error", "agent_error"):
        _expect(isinstance(virsh.get(key, ""), str), "virsh." + key, "a string")
    scripts = virsh.get("scripts", {})
    _expect(isinstance(scripts, dict), "virsh.scripts", "an object of guest paths")
    for path, spec in scripts.items():
        _check_script(spec, "virsh.scripts[%r]" % path)
    return scenario


def load_scenario(env):
    path = file_of("scenario", env)
    scenario = _read_json(path, None)
    if scenario is None:
        raise Usage("no scenario file %s" % path)
    return check_scenario(scenario)


# ---------------------------------------------------------------- virsh


def _agent_failure(command, text):
    return Outcome(1, "", "error: internal error: unable to execute QEMU agent command '%s': %s\n"
                   % (command, text))


def _reply(value):
    return json.dumps(value, separators=(",", ":")) + "\n"


def parse_agent_request(text):
    """The guest-agent request as the module must send it; Usage for anything else."""
    try:
        request = strict_json(text)
    except ValueError as e:
        raise Usage("the agent command is not valid JSON (%s): %r" % (e, text))
    if not isinstance(request, dict) or set(request) != {"execute", "arguments"}:
        raise Usage("the agent command must be an object of \"execute\" and \"arguments\": %r"
                    % text)
    command, args = request["execute"], request["arguments"]
    if not isinstance(args, dict):
        raise Usage("\"arguments\" must be an object: %r" % text)
    if command == "guest-exec":
        unknown = sorted(set(args) - {"path", "arg", "env", "input-data", "capture-output"})
        if unknown:
            raise Usage("guest-exec does not take %s: %r" % (", ".join(unknown), text))
        if not isinstance(args.get("path"), str) or not args["path"]:
            raise Usage("guest-exec needs a non-empty string \"path\": %r" % text)
        for key in ("arg", "env"):
            if key in args and not _is_str_list(args[key]):
                raise Usage("guest-exec \"%s\" must be a list of strings: %r" % (key, text))
        if "input-data" in args and not isinstance(args["input-data"], str):
            raise Usage("guest-exec \"input-data\" must be a string: %r" % text)
        if "capture-output" in args and not isinstance(args["capture-output"], bool):
            raise Usage("guest-exec \"capture-output\" must be true or false: %r" % text)
    elif command == "guest-exec-status":
        if set(args) != {"pid"} or not _is_int(args["pid"]):
            raise Usage("guest-exec-status takes exactly an integer \"pid\": %r" % text)
    else:
        raise Usage("agent command %r is not one the module sends" % (command,))
    return request


def _script_spec(scripts, path, arg):
    """The scenario of one start (cases applied), or None for a missing program."""
    if path not in scripts and path == "/usr/bin/test":
        return _builtin_test(scripts, arg)
    spec = scripts.get(path)
    if spec is None:
        return None
    resolved = {k: v for k, v in spec.items() if k != "cases"}
    for case in spec.get("cases", []):
        if case["args"] == arg:
            resolved.update({k: v for k, v in case.items() if k != "args"})
            break
    if not resolved.get("exists", True):
        return None
    return resolved


def _builtin_test(scripts, arg):
    if len(arg) == 2 and arg[0] in ("-f", "-e", "-x"):
        present = arg[1] in scripts and scripts[arg[1]].get("exists", True)
        return {"exitcode": 0 if present else 1}
    return {"exitcode": 2, "stderr": "/usr/bin/test: extra argument\n"}


def _b64(text):
    import base64  # here: lsblk and udevadm, which run most, need none of it

    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def _exited_reply(spec, capture):
    ret = {}
    if spec.get("signal"):
        ret["signal"] = spec["signal"]
    else:
        ret["exitcode"] = spec.get("exitcode", 0)
    ret["exited"] = True
    if capture:
        for key, member in (("stdout", "out-data"), ("stderr", "err-data")):
            if spec.get(key):
                ret[member] = _b64(spec[key])
    return _reply({"return": ret})


def run_virsh(argv, env, record):
    if argv == ["-v"]:
        virsh = load_scenario(env).get("virsh", {})
        version = virsh.get("version", DEFAULT_VERSION)
        if version is None:
            return Outcome(127, "", "virsh: error while loading shared libraries: libvirt.so.0: "
                           "cannot open shared object file: No such file or directory\n")
        return Outcome(0, version + "\n", "")
    if len(argv) != 5 or argv[0] != "-c" or argv[2] != "qemu-agent-command":
        raise Usage("expected \"-v\" or \"-c URI qemu-agent-command DOMAIN JSON\" "
                    "(five arguments), got %r" % (argv,))
    if env.get("LANG") != "C":
        raise Usage("qemu-agent-command must run with LANG=C, LANG is %r" % (env.get("LANG"),))
    match = URI.fullmatch(argv[1])
    if not match:
        raise Usage("connection URI must be qemu+ssh://root@HOST/system, got %r" % argv[1])
    host, domain = match.group(1), argv[3]
    if host.startswith("["):
        host = host[1:-1]  # an IPv6 host: the scenario and the ssh test name it without brackets
    if not domain or domain.startswith("-"):
        raise Usage("bad domain name %r" % domain)
    request = parse_agent_request(argv[4])
    record["request"] = request
    scenario = load_scenario(env)
    virsh = scenario.get("virsh", {})

    login = scenario.get("ssh", {}).get(host)
    if not login or not login["ok"] or "root" not in login.get("users", ["root"]):
        return Outcome(1, "", "error: failed to connect to the hypervisor\nerror: Cannot recv "
                       "data: ssh: connect to host %s port 22: Connection refused: Connection "
                       "reset by peer\n" % host)
    if virsh.get("connect_error"):
        return Outcome(1, "", "error: failed to connect to the hypervisor\nerror: %s\n"
                       % virsh["connect_error"])
    if "domains" in virsh and domain not in virsh["domains"]:
        return Outcome(1, "", "error: failed to get domain '%s'\n" % domain)
    if virsh.get("agent_error"):
        return Outcome(1, "", "error: Guest agent is not responding: %s\n" % virsh["agent_error"])

    command, args = request["execute"], request["arguments"]
    state_path = file_of("agent_state", env)
    with _Locked(state_path):
        state = _read_json(state_path, {"next_pid": FIRST_PID, "procs": {}})
        if command == "guest-exec":
            outcome = _guest_exec(state, virsh.get("scripts", {}), host, domain, args)
        else:
            outcome = _guest_exec_status(state, host, domain, args["pid"])
        _write_json(state_path, state)
    return outcome


def _guest_exec(state, scripts, host, domain, args):
    path, arg = args["path"], args.get("arg", [])
    spec = _script_spec(scripts, path, arg)
    if spec is None:
        return _agent_failure("guest-exec", "Failed to execute child process \u201c%s\u201d "
                              "(No such file or directory)" % path)
    if "exec_failure" in spec:
        return Outcome(spec["exec_failure"]["exit"], "", spec["exec_failure"].get("stderr", ""))
    if "exec_error" in spec:
        return _agent_failure("guest-exec", spec["exec_error"])
    pid = state["next_pid"]
    state["next_pid"] = pid + 1
    state["procs"][str(pid)] = {"host": host, "domain": domain, "path": path, "arg": arg,
                                "capture": bool(args.get("capture-output")), "spec": spec,
                                "polls": 0}
    if "exec_reply" in spec:
        return Outcome(0, spec["exec_reply"], "")
    return Outcome(0, _reply({"return": {"pid": pid}}), "")


def _guest_exec_status(state, host, domain, pid):
    proc = state["procs"].get(str(pid))
    if not proc or proc["host"] != host or proc["domain"] != domain:
        return _agent_failure("guest-exec-status", "Invalid parameter 'pid'")
    spec, poll = proc["spec"], proc["polls"]
    proc["polls"] = poll + 1
    if "status_failure" in spec:
        return Outcome(spec["status_failure"]["exit"], "", spec["status_failure"].get("stderr", ""))
    if "status_error" in spec:
        return _agent_failure("guest-exec-status", spec["status_error"])
    if "status_replies" in spec:
        replies = spec["status_replies"]
        return Outcome(0, replies[min(poll, len(replies) - 1)], "")
    before = spec.get("polls_before_exit", 0)
    if before == "never" or poll < before:
        return Outcome(0, _reply({"return": {"exited": False}}), "")
    del state["procs"][str(pid)]
    return Outcome(0, _exited_reply(spec, proc["capture"]), "")


# ---------------------------------------------------------------- ssh


def parse_ssh(argv):
    """(options, quiet, identity, user, host, command) of the connection test; Usage otherwise."""
    options, quiet, identity, user, host = {}, False, None, None, None
    i = 0
    while i < len(argv):
        word = argv[i]
        if host is not None and not word.startswith("-"):
            break
        if word == "-q":
            if quiet:
                raise Usage("-q given twice")
            quiet = True
            i += 1
        elif word in ("-i", "-l", "-o"):
            if i + 1 >= len(argv) or not argv[i + 1]:
                raise Usage("%s needs a value" % word)
            value = argv[i + 1]
            if word == "-i":
                if identity is not None:
                    raise Usage("-i given twice")
                identity = value
            elif word == "-l":
                if user is not None:
                    raise Usage("-l given twice")
                user = value
            else:
                key, sep, val = value.partition("=")
                if not sep:
                    raise Usage("-o takes KEY=VALUE, got %r" % value)
                if key in options:
                    raise Usage("-o %s given twice" % key)
                options[key] = val
            i += 2
        elif word.startswith("-"):
            raise Usage("option %r is not one the connection test uses" % word)
        else:
            host = word
            i += 1
    command = argv[i:]
    if host is None:
        raise Usage("no host given")
    if "@" in host:
        raise Usage("the user goes with -l, not in the host: %r" % host)
    if user is None:
        raise Usage("-l USER is required")
    expected = dict(SSH_OPTIONS, ConnectTimeout=options.get("ConnectTimeout", ""))
    if set(options) != set(expected) or any(options[k] != v for k, v in SSH_OPTIONS.items()):
        raise Usage("the -o options must be exactly ConnectTimeout=N, %s; got %r"
                    % (", ".join("%s=%s" % kv for kv in SSH_OPTIONS.items()), options))
    if not re.fullmatch(r"[1-9][0-9]*", options["ConnectTimeout"]):
        raise Usage("ConnectTimeout must be a positive integer, got %r" % options["ConnectTimeout"])
    if command != ["exit 0"]:
        raise Usage("the remote command must be the one argument 'exit 0', got %r" % (command,))
    return options, quiet, identity, user, host, command


def run_ssh(argv, env, record):
    options, quiet, identity, user, host, _ = parse_ssh(argv)
    record.update(host=host, user=user, options=options, quiet=quiet, identity=identity)
    scenario = load_scenario(env)
    spec = scenario.get("ssh", {}).get(host)
    if spec and spec["ok"] and user in spec.get("users", ["root"]):
        return Outcome(0, "", "")
    if spec is None:
        message = "ssh: Could not resolve hostname %s: Name or service not known\n" % host
    elif spec["ok"]:
        message = "%s@%s: Permission denied (publickey).\n" % (user, host)
    else:
        message = "ssh: connect to host %s port 22: Connection refused\n" % host
    spec = spec or {}
    if "output" in spec:
        message = spec["output"]
    elif quiet:
        message = ""
    return Outcome(spec.get("exit", 255), "", message)


# ---------------------------------------------------------------- devices


def _check_devices(state, path):
    if not isinstance(state, dict) or not isinstance(state.get("devices"), list):
        raise Usage("%s must be an object with a \"devices\" list" % path)
    names = set()
    for dev in state["devices"]:
        if not isinstance(dev, dict) or not isinstance(dev.get("path"), str):
            raise Usage("%s: every device needs a \"path\": %r" % (path, dev))
        name = device_name(dev)
        if name in names:
            raise Usage("%s: device name %r appears twice" % (path, name))
        names.add(name)
    for dev in state["devices"]:
        if dev.get("parent") is not None and dev["parent"] not in names:
            raise Usage("%s: parent %r of %r is not a device" % (path, dev["parent"], dev["path"]))
    return state["devices"]


def device_name(dev):
    return dev.get("name") or os.path.basename(dev["path"])


def load_devices(env):
    path = file_of("devices", env)
    return _check_devices(_read_json(path, {"devices": []}), path)


def _human_size(size):
    value, unit = float(size), 0
    while value >= 1024 and unit < 6:
        value /= 1024
        unit += 1
    if unit == 0:
        return "%dB" % size
    return ("%.1f" % value).rstrip("0").rstrip(".") + "BKMGTPE"[unit]


def _maj_min(dev, index):
    try:
        st = os.stat(dev["path"])
        if stat.S_ISBLK(st.st_mode):
            return "%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev))
    except OSError:
        pass
    return dev.get("maj:min") or "252:%d" % (16 * index)


SIZES_LINE = ["--json", "--bytes", "--nodeps", "--output", "NAME,TYPE,SIZE"]


def _size_entry(dev):
    return {"name": device_name(dev), "type": dev.get("type", "disk"),
            "size": int(dev.get("size", 0))}


def run_lsblk(argv, env, record):
    if argv == SIZES_LINE:
        top = [_size_entry(dev) for dev in load_devices(env)
               if dev.get("parent") is None and not dev.get("unlisted")]
        return Outcome(0, json.dumps({"blockdevices": top}, indent=3) + "\n", "")
    if len(argv) == len(SIZES_LINE) + 1 and argv[:-1] == SIZES_LINE and argv[-1]:
        # lsblk shows a device that it is given, also one that its listing leaves out
        dev = _find_device(load_devices(env), argv[-1])
        if dev is None or not argv[-1].startswith("/"):
            return Outcome(32, "", "lsblk: %s: not a block device\n" % argv[-1])
        return Outcome(0, json.dumps({"blockdevices": [_size_entry(dev)]}, indent=3) + "\n", "")
    if argv != ["--json"]:
        raise Usage("expected exactly \"--json\", \"%s\" or that and a device path, got %r"
                    % (" ".join(SIZES_LINE), argv))
    devices = load_devices(env)
    entries = {}
    for index, dev in enumerate(devices):
        if dev.get("unlisted"):
            continue
        entries[device_name(dev)] = {
            "name": device_name(dev), "maj:min": _maj_min(dev, index), "rm": False,
            "size": _human_size(int(dev.get("size", 0))), "ro": bool(dev.get("ro", False)),
            "type": dev.get("type", "disk"), "mountpoints": dev.get("mountpoints", [None])}
    top = []
    for dev in devices:
        if dev.get("unlisted"):
            continue
        entry = entries[device_name(dev)]
        if dev.get("parent") is None:
            top.append(entry)
        else:
            entries[dev["parent"]].setdefault("children", []).append(entry)
    return Outcome(0, json.dumps({"blockdevices": top}, indent=3) + "\n", "")


def _find_device(devices, wanted):
    for dev in devices:
        if wanted in (dev["path"], device_name(dev), "/dev/" + device_name(dev)):
            return dev
    return None


ISCSI_PORTAL = "192.0.2.10:3260"
ISCSI_TARGET = "iqn.2003-01.org.linux-iscsi.target:sn.5f3a9c1e2b4d"


def lio_wwn(unit_serial):
    """The NAA WWN (32 hex digits) that LIO gives a LUN: NAA type 6, its IEEE company id 001405,
    then the first 25 hex digits of the LUN's unit serial."""
    digits = "".join(c for c in unit_serial.lower() if c in "0123456789abcdef")
    return ("6001405" + digits + "0" * 25)[:32]


def _iscsi_view(dev, name, serial):
    """(devpath, links, properties) of a LUN of the LIO target ISCSI_TARGET, logged in inside the
    guest; `serial` is the LUN's unit serial, or None while udev shows none."""
    lun = int(dev.get("lun", 0))
    devpath = "/devices/platform/host3/session1/target3:0:0/3:0:0:%d/block/%s" % (lun, name)
    path_id = "ip-%s-iscsi-%s-lun-%d" % (ISCSI_PORTAL, ISCSI_TARGET, lun)
    links, props = [], [("ID_SCSI", "1"), ("ID_VENDOR", "LIO-ORG"),
                        ("ID_MODEL", "disk%02d" % (lun + 1)), ("ID_REVISION", "4.0"),
                        ("ID_TYPE", "disk")]
    if serial:
        wwn = lio_wwn(serial)
        links = ["disk/by-id/scsi-3" + wwn, "disk/by-id/wwn-0x" + wwn]
        props += [("ID_SERIAL", "3" + wwn), ("ID_SERIAL_SHORT", wwn), ("ID_WWN", "0x" + wwn[:16]),
                  ("ID_WWN_VENDOR_EXTENSION", "0x" + wwn[16:]),
                  ("ID_WWN_WITH_EXTENSION", "0x" + wwn), ("ID_SCSI_SERIAL", serial)]
    links.append("disk/by-path/" + path_id)
    props += [("ID_BUS", "scsi"), ("ID_PATH", path_id),
              ("ID_PATH_TAG", re.sub(r"[^0-9A-Za-z-]", "_", path_id))]
    return devpath, links, props


def run_udevadm(argv, env, record):
    if len(argv) != 2 or argv[0] != "info" or not argv[1].startswith("--name=") \
            or argv[1] == "--name=":
        raise Usage("expected exactly \"info --name=DEVICE\", got %r" % (argv,))
    wanted = argv[1][len("--name="):]
    devices = load_devices(env)
    dev = _find_device(devices, wanted)
    if dev is None:
        return Outcome(1, "", "Unknown device \"%s\": No such device\n" % wanted)
    name = device_name(dev)
    # A device keeps its place on the bus while it is there, whatever comes and goes beside it.
    index = int(dev.get("slot", devices.index(dev)))
    parent = _find_device(devices, dev["parent"]) if dev.get("parent") else None
    disk = parent or dev
    serial = dev.get("serial") or (parent.get("serial") if parent else None)
    if time.time() < float(disk.get("serial_at") or 0):
        serial = None  # udev has not published the serial yet
    major, minor = _maj_min(dev, devices.index(dev)).split(":")
    bus = disk.get("bus", "virtio")
    props = []
    if bus == "nbd":
        # qemu-nbd's disk: a virtual block device with no serial, no bus path and no links
        devpath, links = "/devices/virtual/block/" + device_name(disk), []
        if parent:
            devpath += "/" + name
    elif bus == "iscsi":
        devpath, links, props = _iscsi_view(disk, device_name(disk), serial)
        if parent:
            devpath += "/" + name
    elif bus == "xen":
        # Xen's block front end: a virtual block device of the hypervisor, numbered as its disk
        # (xvdb is 51728), with no serial that udev could read
        letter = device_name(disk)[3:4]
        vbd = 51712 + 16 * (ord(letter) - ord("a") if "a" <= letter <= "z" else index)
        devpath, links = "/devices/vbd-%d/block/%s" % (vbd, device_name(disk)), []
        if parent:
            devpath += "/" + name
        props.append(("ID_PATH", "xen-vbd-%d" % vbd))
    else:
        slot = "0000:00:%02x.0" % (5 + index)
        devpath = "/devices/pci0000:00/%s/virtio%d/block/%s" % (slot, 2 + index, name)
        if parent:
            devpath = "/devices/pci0000:00/%s/virtio%d/block/%s/%s" % (
                slot, 2 + int(parent.get("slot", devices.index(parent))), device_name(parent), name)
        scsi = dev.get("bus") == "scsi"
        if scsi:
            # virtio-scsi: QEMU's SCSI disk, which udev names by vendor, model and serial
            devpath = "/devices/pci0000:00/%s/virtio%d/host%d/target%d:0:0/%d:0:0:%d/block/%s" % (
                slot, 2 + index, 2, 2, 2, index, name)
            slot = "%s-scsi-0:0:0:%d" % (slot, index)
        links = ["disk/by-path/pci-%s" % slot]
        if serial:
            links.insert(0, "disk/by-id/%s-%s" % (("scsi", "0QEMU_QEMU_HARDDISK_" + serial) if scsi
                                                   else ("virtio", serial)))
        if scsi:
            props += [("ID_SCSI", "1"), ("ID_VENDOR", "QEMU"), ("ID_MODEL", "QEMU_HARDDISK"),
                      ("ID_TYPE", "disk"), ("ID_BUS", "scsi")]
            if serial:
                props += [("ID_SERIAL", "0QEMU_QEMU_HARDDISK_" + serial),
                          ("ID_SERIAL_SHORT", serial), ("ID_SCSI_SERIAL", serial)]
        elif serial:
            props.append(("ID_SERIAL", serial))
        props += [("ID_PATH", "pci-" + slot),
                  ("ID_PATH_TAG", "pci-" + slot.replace(":", "_").replace(".", "_"))]
    devtype = "partition" if dev.get("type") == "part" else "disk"
    diskseq = int(disk.get("diskseq", 7 + index))
    kernel = ["E: DEVPATH=" + devpath, "E: DEVNAME=/dev/" + name, "E: DEVTYPE=" + devtype,
              "E: DISKSEQ=%d" % diskseq, "E: MAJOR=" + major, "E: MINOR=" + minor,
              "E: SUBSYSTEM=block"]
    head = ["P: " + devpath, "M: " + name, "U: block", "T: " + devtype,
            "D: b %s:%s" % (major, minor), "N: " + name]
    if time.time() < float(disk.get("udev_at") or 0):
        # udev has not processed the disk yet: only what the kernel gives, no rule's result
        return Outcome(0, "\n".join(head + ["Q: %d" % diskseq] + kernel) + "\n\n", "")
    lines = head + ["L: 0"] + ["S: " + link for link in links]
    lines += ["Q: %d" % diskseq] + kernel
    lines.append("E: USEC_INITIALIZED=%d" % int(disk.get("usec_initialized", 4019371)))
    lines += ["E: %s=%s" % kv for kv in props]
    for key, value in (dev.get("properties") or {}).items():
        lines.append("E: %s=%s" % (key, value))
    if links:
        lines.append("E: DEVLINKS=" + " ".join("/dev/" + link for link in links))
    lines += ["E: TAGS=:systemd:", "E: CURRENT_TAGS=:systemd:"]
    return Outcome(0, "\n".join(lines) + "\n\n", "")


# ---------------------------------------------------------------- helpers for tests


def install(root, programs=PROGRAMS):
    """Links the stand-ins into <root>/usr/bin (to the launcher beside this file, which runs it
    compiled); returns {program: path}."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_double")
    out = {}
    for prog in programs:
        if prog not in PROGRAMS:
            raise ValueError("no stand-in for %r" % prog)
        path = os.path.join(root, "usr", "bin", prog)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(here, path)
        out[prog] = path
    return out


def write_scenario(root, scenario, path=None):
    """Checks the scenario (ValueError on a mistake) and writes it where the stand-ins read it."""
    try:
        check_scenario(scenario)
    except Usage as e:
        raise ValueError(str(e))
    _write_json(path or default_paths(root)["scenario"], scenario)


def read_log(root, prog=None, path=None):
    """The logged calls, oldest first; only those of `prog` when given."""
    try:
        with open(path or default_paths(root)["log"], encoding="utf-8") as f:
            calls = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [c for c in calls if prog is None or c["prog"] == prog]


def _update_devices(root, change, path=None):
    path = path or default_paths(root)["devices"]
    with _Locked(path):
        state = _read_json(path, {"devices": []})
        _check_devices(state, path)
        change(state["devices"], state)
        try:
            _check_devices(state, path)
        except Usage as e:
            raise ValueError(str(e))
        _write_json(path, state)


def _device_record(path, size, serial, type, parent, properties, extra):
    return dict(extra, path=path, name=extra.get("name") or os.path.basename(path), size=int(size),
                serial=serial, type=type, parent=parent, properties=dict(properties or {}))


def add_device(root, path, size, serial, type="disk", parent=None, properties=None,
               state_path=None, **extra):
    """Reports a device at `path` (its last component is the kernel name) from now on."""
    dev = _device_record(path, size, serial, type, parent, properties, extra)

    def change(devices, state):
        _append_device(devices, state, dev)

    _update_devices(root, change, state_path)
    return dev


def appeared(dev, state):
    """Stamps a disk's appearance as the kernel and udev number it: DISKSEQ, which the kernel
    never gives twice (the state keeps the last one given), and USEC_INITIALIZED, the moment on
    the monotonic clock when udev processed it ("udev_at", wall clock, default now)."""
    if dev.get("parent") is not None:
        return
    if "diskseq" not in dev:
        state["diskseq"] = int(state.get("diskseq", 100)) + 1
        dev["diskseq"] = state["diskseq"]
    if "usec_initialized" not in dev:
        now = time.time()
        processed = float(dev.get("udev_at") or now)
        dev["usec_initialized"] = int((time.monotonic() + max(processed - now, 0)) * 1e6)


def _append_device(devices, state, dev):
    if any(d["path"] == dev["path"] for d in devices):
        raise ValueError("device %s is already listed" % dev["path"])
    appeared(dev, state)
    devices.append(dev)


def replace_device(root, gone, path, size, serial, properties=None, state_path=None, **extra):
    """In one change of the device state: the device at `gone` (and its partitions) leaves and a
    disk appears at `path`, often under the same name and on the same place of the bus, as a
    scan sees a disk that came under the name of one that left."""
    dev = _device_record(path, size, serial, "disk", None, properties, extra)

    def change(devices, state):
        old = next((d for d in devices if d["path"] == gone), None)
        if old is None:
            raise KeyError(gone)
        devices[:] = [d for d in devices if d is not old and d.get("parent") != device_name(old)]
        _append_device(devices, state, dev)

    _update_devices(root, change, state_path)
    return dev


def udev_processes(root, path, at=None, state_path=None):
    """udev processes the disk at `path` at wall-clock time `at` (default: now), and not before
    now: from then on udevadm shows its USEC_INITIALIZED and what its rules give."""

    def change(devices, state):
        dev = next((d for d in devices if d["path"] == path), None)
        if dev is None:
            raise KeyError(path)
        now = time.time()
        when = max(float(at or now), now)
        dev["udev_at"] = when
        dev["usec_initialized"] = int((time.monotonic() + when - now) * 1e6)

    _update_devices(root, change, state_path)


def remove_device(root, path, state_path=None):
    """Stops reporting the device at `path` (and its partitions); KeyError when it is not listed."""

    def change(devices, state):
        dev = next((d for d in devices if d["path"] == path), None)
        if dev is None:
            raise KeyError(path)
        name = device_name(dev)
        devices[:] = [d for d in devices if d is not dev and d.get("parent") != name]

    _update_devices(root, change, state_path)


def list_devices(root, state_path=None):
    path = state_path or default_paths(root)["devices"]
    return _check_devices(_read_json(path, {"devices": []}), path)


# ---------------------------------------------------------------- main


RUNNERS = {"virsh": run_virsh, "ssh": run_ssh, "lsblk": run_lsblk, "udevadm": run_udevadm}


def _log(env, record):
    try:
        path = file_of("log", env)
    except Usage:
        return
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    line = (json.dumps(record, sort_keys=True) + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def main(argv):
    prog, args = os.path.basename(argv[0]), argv[1:]
    if prog not in RUNNERS and args and args[0] in RUNNERS:
        prog, args = args[0], args[1:]
    if prog not in RUNNERS:
        sys.stderr.write("host double: run as one of %s\n" % ", ".join(PROGRAMS))
        return 2
    env = dict(os.environ)
    record = {"prog": prog, "argv": args, "lang": env.get("LANG"), "request": None}
    try:
        outcome = RUNNERS[prog](args, env, record)
    except Usage as e:
        outcome = Outcome(2, "", "%s double: %s\n" % (prog, e))
    except Exception:
        import traceback  # only here: it costs every run a noticeable part of its start

        outcome = Outcome(3, "", "%s double: unexpected failure\n%s" % (prog, traceback.format_exc()))
    record.update(status=outcome.status, stdout=outcome.stdout, stderr=outcome.stderr)
    try:
        _log(env, record)
    except OSError as e:
        outcome.stderr += "%s double: cannot write the call log: %s\n" % (prog, e)
        if outcome.status == 0:
            outcome.status = 3
    sys.stdout.buffer.write(outcome.stdout.encode("utf-8"))
    sys.stdout.flush()
    sys.stderr.buffer.write(outcome.stderr.encode("utf-8"))
    sys.stderr.flush()
    return outcome.status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
