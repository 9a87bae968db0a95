#!/usr/bin/env python3
"""Stand-in for the Zurozo cloud's OpenStack services (identity v3, compute,
block storage, network) for the module's tests. Python 3 standard library only.

USAGE
=====

In-process (python tests)::

    sys.path.insert(0, os.path.join(os.environ["KR_DOUBLES"], "cloud"))
    from zurozo_cloud import ZurozoCloud

    with ZurozoCloud(data_dir=tmp) as cloud:          # tls="good" / "wrong-host" for HTTPS
        cloud.urls["compute_url"]                       # http://127.0.0.1:<port>/v2.1
        kvm = cloud.add_server(name="krevanto", local_devices=True)
        vol = cloud.add_volume(size=1, image=DEFAULT_IMAGE_ID, data=b"boot sector")
        srv = cloud.add_server(name="web", volumes=[vol["id"]],
                               networks=[{"network": "private", "fixed_ip": "10.0.0.5"}])
        cloud.add_fault(method="GET", path=r"/servers/detail$", status=500, times=1)
        ... run the client ...
        cloud.requests(service="compute", method="POST")   # the request log
        cloud.get_volume(vol["id"])["status"]

As a separate process (end-to-end tests), through the helper module
cloud_helper.py beside this file; the helper exposes the same methods::

    from cloud_helper import CloudProcess
    with CloudProcess(data_dir=tmp, tls=None) as cloud:
        cloud.add_server(name="krevanto")
        open(conf_path, "w").write(cloud.module_config_text(krevanto_vm_id=...))

Command line::

    zurozo_cloud.py --data-dir DIR [--state preset.json] [--config '{"delays": ...}']
                    [--tls good|wrong-host] [--tls-dir DIR] [--url-file FILE]
                    [--exit-on-stdin-eof]

It prints one line "ZUROZO_CLOUD_READY <json of urls>" on standard output (and
writes the same JSON to --url-file, atomically) once every port listens, and
stops on SIGTERM/SIGINT, on the control call "shutdown", or (with
--exit-on-stdin-eof) when its standard input closes, so a test that dies
leaves no stray process.

Control interface (process mode): a plain-HTTP port on 127.0.0.1 (its URL is
"control" in the url JSON).
  POST /rpc   body {"method": "<name>", "params": {...keyword arguments...}}
              -> 200 {"result": ...} or 400 {"error": "<text>"}
  GET  /urls  -> the url JSON
Only the methods listed in RPC_METHODS can be called. bytes travel as
{"__bytes__": "<base64>"} both ways.

Things a test of the module should know:
  - GET / of the identity service answers as keystone does by default: 300 with
    a Location header, which a client that follows redirects turns into the
    single {"version": ...} document of /v3/. configure(identity_root=
    "multiple-choices") (or "ok") gives the {"versions": {"values": [...]}} list.
  - The version ids in the documents are v3.14 / v2.87 / v3.62 / v2.0 unless
    api_versions says otherwise.
  - The OS-EXT-SRV-ATTR members of a server are shown to admin tokens only.
  - A server without volumes lists "os-extended-volumes:volumes_attached": [];
    one made with security_groups=[] has no "security_groups" member.
  - Volume metadata and server metadata values must be strings (400 otherwise),
    and a volume's imageRef must name a known image, as in real OpenStack
    (400 "Invalid image identifier or unable to access requested image.").
  - POST /volumes/{id}/action takes "os-set_bootable" ({"bootable": true or one
    of cinder's words for it}; 200 with an empty body) and
    "os-set_image_metadata" ({"metadata": {key: string}}, keys matching
    ^[a-zA-Z0-9-_:. /]{1,255}$, values at most 255 characters; merged into the
    volume's "volume_image_metadata", 200 {"metadata": <all of them>}); cinder
    protects none of the image keys there. Another action: 404.
  - Nova refuses to boot from a volume that is not bootable (400 "Block Device
    <id> is not bootable.").
  - A new server's "name", "flavorRef", "availability_zone", security group
    "name", network "uuid" and "fixed_ip" must not be null (400), as nova's
    schema at its default microversion says.
  - Server creation answers as nova does for its networks: a "fixed_ip" that
    another port of the network holds is refused at once (400 "Fixed IP address
    <ip> is already in use on instance <device id>."); one outside the network's
    subnet is accepted (202) and the build then fails: ERROR with a fault, no
    ports, the boot volume released but still listed. Without networks (absent
    or []) the server gets a port on the project's only network (its own or a
    shared one), and with several the request is refused (409 "Multiple
    possible networks found, ...").
  - The "lock" and "unlock" server actions (202); a locked server refuses its
    deletion, volume attachment and detachment, stop, start and reboot with 409
    "Instance <id> is locked", except to an administrator. add_server(locked=True).
  - A volume's attachments name their "host_name" to administrators only (null
    for a member), as cinder does.
  - delete_on_termination: a block_device_mapping_v2 entry or add_server(
    delete_on_termination=[volume ids]) sets it; the server's deletion deletes
    those volumes. The server's "os-extended-volumes:volumes_attached" shows the
    flag from 2.3 on; GET os-volume_attachments shows "tag" from 2.70 and the flag
    from 2.79 (2.89: "attachment_id" and "bdm_uuid" instead of "id"). PUT
    os-volume_attachments/{volume id} with {"volumeAttachment": {"volumeId":
    <the same id>, "delete_on_termination": <bool>}} changes it from 2.85 on
    (202, empty; also on a locked server, as nova does); below 2.85 the member is
    refused (400), and a PUT naming another volume (a swap) is not modelled (400).

Services and URLs (ephemeral ports, one per service):
  identity_url  http://127.0.0.1:P1/v3      (root "/" answers per "identity_root")
  compute_url   http://127.0.0.1:P2/v2.1    (also accepts /v2.1/<project_id>/...)
  volume_url    http://127.0.0.1:P3/v3      (also accepts /v3/<project_id>/...)
  network_url   http://127.0.0.1:P4         (API under /v2.0)
The token's service catalog carries the same URLs. An image service for
client tools is served on the compute port under /image.

Default state (replace it with load_state or extend it with the add_* calls):
  project  "zurozo" id DEFAULT_PROJECT_ID, domain "Default"
  users    "krevanto"/"krevanto-secret" (member), "admin"/"admin-secret" (admin role)
  flavors  "1" m1.small, "2" m1.medium, "3" m1.large
  network  "private" 10.0.0.0/24; security group "default"
  hypervisors compute-1..3 (QEMU, 192.168.0.11..13); availability zone "nova";
  volume types "__DEFAULT__"; image "cirros".

Preset state (load_state(dict) or --state file): {"config": {...}, "projects": [...],
"users": [...], "flavors": [...], "networks": [...], "security_groups": [...],
"hypervisors": [...], "images": [...], "server_groups": [...], "volumes": [...],
"snapshots": [...], "servers": [...], "ports": [...]}; each list entry takes the
keyword arguments of the matching add_* method (binary data as
{"__bytes__": "<base64>"}). load_state(replace=True) starts from the defaults;
replace=False adds to the current state. dump_state() shows the whole state.

Objects (keyword arguments of the add_* methods; every one takes "id"):
  add_server(name, status="ACTIVE", flavor="1", image="", metadata={},
      security_groups=["default"], networks=[{"network": name-or-id, "fixed_ip": ip}],
      addresses={net: [{"addr":..}]} (nova shape; ports are made for them),
      volumes=[volume ids; the first is the boot volume /dev/vda], host="compute-1",
      instance_name, availability_zone="nova", key_name=None, project_id, user_id,
      group=server group id, local_devices=False, locked=False, extra={member: value},
      omit=[members])
  add_volume(size=1, name, status="available", bootable=False, metadata={},
      volume_image_metadata=None, image=None (an image id: bootable, with that image's
      volume_image_metadata, which a restore needs to recreate a boot volume; the
      default image is DEFAULT_IMAGE_ID), availability_zone="nova",
      volume_type="__DEFAULT__", description, data=b"..." (written at offset 0 of
      its file), extra, omit)
  add_snapshot(volume_id, name, status="available", ...), add_network(name, cidr),
  add_port(network_id, ip_address, device_id, device_owner), add_server_group(name,
  policy="anti-affinity", members=[]), add_hypervisor(hypervisor_hostname,
  hypervisor_type, host_ip), add_flavor, add_image, add_user, add_project,
  add_security_group.
  extra/omit change the members of the object's replies (to feed odd answers).

The server list answers newest first, as nova does.

Reading and changing state: get_server/get_volume/get_snapshot/get_port/
get_server_group(id) return the record as the API renders it (None when gone);
list_objects(kind); set_status(kind, id, status); remove_object(kind, id);
set_pending(kind, id, final_status, polls); settle() completes every pending change;
volume_path(id), volume_data(id) (bytes), write_volume_data(id, data),
snapshot_data(id); stray_disks() (see stray_disk); expire_tokens();
module_config_text(**settings).

State machines (real OpenStack behaviour): volumes creating->available,
available->attaching->in-use, in-use->detaching->available, ->deleting->gone;
snapshots creating->available, ->deleting->gone; servers BUILD->ACTIVE (or ERROR
when no host fits the server group's policy or a fixed address is outside its
network's subnet), deleted servers "deleting"->404.
A pending change completes after configure(delays={...}) GETs of that object
(0, the default, completes it as soon as the request that began it has been
answered). Delay keys: volume_create, volume_attach, volume_detach,
volume_delete, snapshot_create, snapshot_delete, server_build, server_delete.
An attachment to a server named in configure(attachment_ends={server name:
outcome}) does not end in-use: after its volume_attach delay the volume reads
"error" (the block storage failed it) or "available" (nova gave it up and
released the volume), and the server no longer lists it; null leaves it
"attaching" for good.
With configure(attach_reply_lost=n) every POST os-volume_attachments is carried out but its
reply is lost: the connection is dropped, as a client's time-out loses a reply, while nova goes on
with the attachment. With 0 nova's API has reserved the volume before the reply is lost (the server
lists the attachment and the volume reads "attaching"); with n > 0 the API is still at work: the
server lists the attachment and the volume reads "attaching" only after n status reads of the
volume (a detach meanwhile gets 404, and a volume deleted meanwhile is never attached). The
attachment then goes on as any other (volume_attach delay, attachment_ends).
Each volume is a small file (size x bytes_per_gb) in <data_dir>/volumes; a
snapshot copies its volume's file, a volume from a snapshot or a source volume
copies that (holes stay holes, so large sparse volumes cost little). With
device_root configured, a volume attached to a server made with
local_devices=True (the Krevanto VM) appears while it is attached as
<device_root>/<device name> (for example vdb): a symbolic link to its file
(device_mode "symlink") or, run as root, a block device node of a loop device
over its file (device_mode "block"; released on detach and on stop). With
report_device_paths True the replies name that node instead of /dev/vdX, so
the module finds, reads and writes the volume's data through it.

The Krevanto VM's view of its disks (device_state): with device_mode "block"
and device_state naming the device state file of the lsblk/udevadm stand-ins
(host/host_double.py, normally <KREVANTO_ROOT>/host-doubles/devices.json), each
attached volume is also recorded there, through blockdev.BlockDevices, with the
serial number a KVM guest sees (device_serial: "virtio", the default, is the
volume id cut to 20 characters as virtio-blk does; "full" the whole id; "none"
no serial) and the size lsblk shows of it, its size in the cloud (size << 30
bytes; the file behind the node stays small), and it leaves the state again on
detach. device_bus "scsi" shows the disks as a guest sees them on virtio-scsi: named sdX (unless
local_device_names says otherwise), with udev's SCSI properties and the whole
volume id as serial (ID_SERIAL=0QEMU_QEMU_HARDDISK_<id>, ID_SERIAL_SHORT and
ID_SCSI_SERIAL=<id>). udev publishes a disk's serial device_serial_delay
seconds (wall clock) after the disk appears (0: at once). With
paired_attachments set (seconds), another task seems to attach a volume to the
Krevanto VM at the same moment as each attachment: the disks of the Krevanto
VM's attachments show up in pairs, the first one only when the next attachment
is made (or 30 s after its own), then at once, and the next one's disk that many
seconds later. With other_task {"lead": s, "hold": s} set, another task attaches a volume
of its own (other-task-N, holding other bytes) to the Krevanto VM through the cloud at each
attachment: the cloud lists it at once, its disk shows up first, the attached volume's own disk
"lead" seconds later (default 1), and the other task detaches its volume after "hold" seconds
(default 20). other_task "udev": s makes udev process that task's disk s seconds after it shows
(until then udevadm shows only the kernel's properties; then its serial). other_task "before"
sets a scene in which the other task acts as a task of this machine makes a volume (POST
/volumes), before that task reads what the machine shows and attaches the volume:
  "late_disk"  the other task attaches a volume (in-use, listed by both services) whose disk
               shows only with the next attachment to the machine, first, unprocessed by udev for
               "udev" seconds; the attached volume's own disk "lead" seconds later; the other task
               detaches after "hold" seconds;
  "leaves"     the other task attaches a volume whose disk shows at once; at the next
               attachment the other task's disk leaves and both services drop its attachment,
               and the attached volume's disk comes in the same moment under its name, on its
               place on the bus (the same device path) and, with device_serial "drive", with its
               drive name (the same target and LUN);
  "detaching"  the other task detaches the volume it attached before (one is attached when the
               scene is configured): block storage reads it "detaching" from the request on, the
               guest lets its disk go at once, and both services end the detachment after "lag"
               more reads of that volume (default 3); then it attaches another volume, whose
               disk shows at once.
  "stuck"      the other task attached a volume (when the scene is configured; its disk shows)
               whose detachment never ends, as real clouds keep some: block storage reads it
               "status" for good while the compute service lists its attachment; "detaching"
               (the default: a detach that failed) keeps its disk on the machine, "available"
               (block storage's record reset) has let the disk go. Attachments made later are
               the machine's alone.
configure(other_task=...) again ends such a scene: the other task's volumes are detached and
deleted. device_serial "drive" gives each disk QEMU's drive name (drive-scsi0-0-0-N, with
device_bus "scsi"), which names no volume. device_bus "xen" names the disks xvdX, as Xen's block
front end, with no serial; "reported" is a guest that lists none of the attached disks: each one
stands at the path the attachment reports (the next free vdX when a disk holds that name), a
virtio disk without a serial that lsblk shows only when given its path.
With stray_disk {"kind": "nbd" | "iscsi" | "local", "lead": s, "hold": s} set (device_state
mode), a disk that is no volume appears on the Krevanto VM at once at each attachment of a volume
to it, and the cloud lists no attachment of it: a small file of its own under <data_dir>/strays
holding STRAY_BYTES (0x55) behind it, the attached volume's size in the cloud as its size
("nbd", "iscsi"), or a size that fits no volume ("local": 1 GiB more). "nbd" is a disk that
qemu-nbd connected for another program (nbdN, a virtual device without a serial); "iscsi" a LUN
logged in inside the guest (the next free sdX, with a unit serial that LIO makes, a UUID, and
the WWN derived from it); "local" a hot-plugged local disk (the next free vdX, virtio, no
serial; with device_bus "reported", unlisted at the path that the attachment reports). The
attached volume's own disk shows up "lead" seconds later (default 1), under the next
free name when a stray disk took its name first (a guest kernel names disks by its own count),
and the stray disk leaves after "hold" seconds (default 20), or with a reset or stop.
stray_disks() lists them. It combines with device_serial, device_bus, device_serial_delay and
other_task (the volume's own disk then shows up after the longer lead). A real guest kernel names
a new disk by its own count, not by the name nova reports: local_device_names
{reported name: local name} makes the disk reported as vdb appear as, say, vdc
(a local name null: the disk never appears), while the attachment still
reports the nova name. The device nodes of device_state mode must not be
changed by anyone else while attached.

Configuration (configure(**kw) or "config" of a preset):
  delays            {key: polls} as above
  server_page_limit nova's page size for the server list (None: no paging;
                    with a limit the reply carries "servers_links")
  identity_root     how GET / of the identity service answers:
                    "multiple-choices-location" (default, keystone: 300, body
                    {"versions": {"values": [...]}} and Location: <v3 URL>),
                    "multiple-choices" (300 without Location),
                    "redirect" (302 to the v3 document), "ok" (200 and the list)
  token_header      "standard" (X-Subject-Token then Vary: X-Auth-Token),
                    "lowercase" (x-subject-token), "no-vary", "none"
  api_versions      {"identity": "v3.14", "compute": "v2.87", "volume": "v3.62",
                    "network": "v2.0"}: ids in the version documents
  max_microversion  "2.93" (Zed): the newest compute microversion, shown as the
                    current version's "version" and taken for "latest"; a request
                    above it (or below 2.1) is refused as nova does: 406
                    {"computeFault": {"code": 406, "message": "Version 2.95 is not
                    supported by the API. Minimum is 2.1 and maximum is 2.93."}}.
                    Train is 2.79, Stein 2.72.
  conflict_status   status of a refused volume deletion (400, as cinder answers)
  ext_attrs_admin_only  OS-EXT-SRV-ATTR members only for admin tokens (True)
  device_root, device_mode, report_device_paths   local devices, see above
  device_state, device_serial, device_bus, local_device_names, device_serial_delay,
  paired_attachments, other_task, stray_disk  the Krevanto VM's disk view, above
  attachment_ends   {server name: "error" | "available" | null}: attachments to
                    that server that fail or never end, above
  attach_reply_lost None, or the status reads of a volume before nova lists an
                    attachment whose reply it lost, above
  bytes_per_gb      65536; token_ttl 3600

Faults: add_fault(method="*", path=".*", service=None, query=None, nth=None,
times=None, status=None, body=None, json=None, headers=None, delay=0,
drop=False, when="before", extra=None) -> fault id. "path" is a regular expression searched
in the request path (anchor it with ^...$), "query" one searched in the raw
query. A fault fires for every matching request, or only for the nth matching
one (1-based), or for the next "times" matching ones. It waits "delay" seconds
(a delay past the client's time-out), then drops the connection without a reply
(drop=True), or answers "status" with "body" (raw text, may be empty or not
JSON) or "json" (any JSON value; without both, the service's own error object
for that status); with only a delay the request is then served normally.
when="after" performs the request first and then replaces (or drops) its reply;
with "extra" (a JSON object) it keeps the service's own JSON reply and adds
these members to its top object, under "status" when given (a creation that
names the new object in a reply that is otherwise an error).
clear_faults(), faults().

Request log: requests(service=None, method=None, path=None) -> list of
{"seq", "service", "method", "path", "query", "params" (dict of lists),
"headers" (dict, lower-case names), "body" (text), "json" (parsed or None),
"fault" (id of the fault that fired or None), "status"}; clear_requests().

TLS: make_tls_material(dir) makes a test CA, a certificate for 127.0.0.1 and
localhost and one for the wrong host name "wrong.example" with /usr/bin/openssl
(cached in dir); cloud.urls["ca_file"] names the CA file.
"""

import argparse
import base64
import copy
import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import uuid

SERVICES = ("identity", "compute", "volume", "network")
DEFAULT_PROJECT_ID = "3f0d5a1e9c7b4e2a8d6f1b0c2e4a6d8f"
DEFAULT_IMAGE_ID = "5c3a1e7f-0000-4000-8000-00000000000a"
DEFAULT_DOMAIN = "Default"
DEFAULT_DOMAIN_ID = "default"

DEFAULT_CONFIG = {
    "delays": {
        "volume_create": 0,
        "volume_attach": 0,
        "volume_detach": 0,
        "volume_delete": 0,
        "snapshot_create": 0,
        "snapshot_delete": 0,
        "server_build": 0,
        "server_delete": 0,
    },
    "server_page_limit": None,
    "identity_root": "multiple-choices-location",
    "token_header": "standard",
    "token_ttl": 3600,
    "api_versions": {"identity": "v3.14", "compute": "v2.87", "volume": "v3.62", "network": "v2.0"},
    "max_microversion": "2.93",
    "conflict_status": 400,
    "ext_attrs_admin_only": True,
    "bytes_per_gb": 65536,
    "device_root": None,
    "device_mode": "symlink",
    "report_device_paths": False,
    "device_state": None,
    "device_serial": "virtio",
    "device_bus": "virtio",
    "local_device_names": {},
    "device_serial_delay": 0,
    "paired_attachments": None,
    "other_task": None,
    "stray_disk": None,
    "attachment_ends": {},
    "attach_reply_lost": None,
    "region": "RegionOne",
}

STRAY_KINDS = ("nbd", "iscsi", "local")
DEVICE_BUSES = ("virtio", "scsi", "xen", "reported")
OTHER_TASK_KEYS = {"lead", "hold", "udev", "lag", "before", "status"}
OTHER_TASK_BEFORE = ("late_disk", "leaves", "detaching", "stuck")
STUCK_STATUSES = ("detaching", "available")
STRAY_BYTES = b"\x55" * 65536  # what a stray disk holds: no volume's bytes

IDENTITY_ROOT_MODES = ("multiple-choices-location", "multiple-choices", "redirect", "ok")
TOKEN_HEADER_MODES = ("standard", "lowercase", "no-vary", "none")

NOVA_ERROR_NAMES = {
    400: "badRequest",
    401: "unauthorized",
    403: "forbidden",
    404: "itemNotFound",
    405: "badMethod",
    409: "conflictingRequest",
    413: "overLimit",
    415: "badMediaType",
    429: "overLimit",
    500: "computeFault",
    501: "notImplemented",
    503: "serviceUnavailable",
}

HTTP_TITLES = {
    200: "OK",
    201: "Created",
    202: "Accepted",
    204: "No Content",
    300: "Multiple Choices",
    302: "Found",
    400: "Bad Request",
    401: "Unauthorized",
    403: "Forbidden",
    404: "Not Found",
    405: "Method Not Allowed",
    406: "Not Acceptable",
    409: "Conflict",
    413: "Request Entity Too Large",
    415: "Unsupported Media Type",
    429: "Too Many Requests",
    500: "Internal Server Error",
    501: "Not Implemented",
    502: "Bad Gateway",
    503: "Service Unavailable",
}

UNAUTHORIZED_MESSAGE = "The request you have made requires authentication."

# Methods callable through the control port; the in-process object has the same.
RPC_METHODS = (
    "urls_info",
    "configure",
    "get_config",
    "load_state",
    "dump_state",
    "add_project",
    "add_user",
    "add_flavor",
    "add_image",
    "add_network",
    "add_security_group",
    "add_hypervisor",
    "add_server_group",
    "add_port",
    "add_volume",
    "add_snapshot",
    "add_server",
    "get_server",
    "get_volume",
    "get_snapshot",
    "get_port",
    "get_server_group",
    "list_objects",
    "set_status",
    "set_pending",
    "remove_object",
    "settle",
    "volume_path",
    "volume_data",
    "write_volume_data",
    "snapshot_data",
    "stray_disks",
    "expire_tokens",
    "add_fault",
    "clear_faults",
    "faults",
    "requests",
    "clear_requests",
    "module_config_text",
    "shutdown",
)


class ApiError(Exception):
    """An error answer in the service's own error format."""

    def __init__(self, status, message, name=None, headers=None, style=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.name = name
        self.headers = headers or []
        self.style = style  # "identity": keystone's {"error": ...} whatever the service


class Response:
    def __init__(self, status=200, body=b"", headers=None, content_type="application/json"):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = list(headers or [])
        self.content_type = content_type
        self.drop = False

    @staticmethod
    def json(status, value, headers=None):
        return Response(status, json.dumps(value).encode("utf-8"), headers)

    @staticmethod
    def empty(status, headers=None):
        return Response(status, b"", headers, content_type=None)


def _utcnow():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _iso(t, micro=False):
    if micro:
        return t.strftime("%Y-%m-%dT%H:%M:%S.%f")
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def _new_id():
    return str(uuid.uuid4())


def _error_body(service, status, message, name=None):
    if service == "identity":
        return {"error": {"code": status, "message": message, "title": HTTP_TITLES.get(status, "Error")}}
    if service == "network":
        kind = name or HTTP_TITLES.get(status, "Error").replace(" ", "")
        return {"NeutronError": {"type": kind, "message": message, "detail": ""}}
    return {name or NOVA_ERROR_NAMES.get(status, "computeFault"): {"code": status, "message": message}}


def _as_bool(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, str):
        return value.strip().lower() in ("true", "1", "yes", "y", "on")
    return bool(value)


def _encode_wire(value):
    """bytes -> {"__bytes__": b64} for the control port, recursively."""
    if isinstance(value, (bytes, bytearray)):
        return {"__bytes__": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, dict):
        return {k: _encode_wire(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_encode_wire(v) for v in value]
    return value


def _decode_wire(value):
    if isinstance(value, dict):
        if set(value) == {"__bytes__"}:
            return base64.b64decode(value["__bytes__"])
        return {k: _decode_wire(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_decode_wire(v) for v in value]
    return value


# ---------------------------------------------------------------------------
# TLS material
# ---------------------------------------------------------------------------


def _openssl(args, cwd):
    proc = subprocess.run(["/usr/bin/openssl"] + args, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), proc.stdout.decode(errors="replace")))


def make_tls_material(directory):
    """Test CA, a server certificate for 127.0.0.1/localhost and one for the
    wrong host name "wrong.example", all signed by the CA. Made once per
    directory and reused."""
    os.makedirs(directory, exist_ok=True)
    files = {
        "ca_file": os.path.join(directory, "ca.pem"),
        "ca_key": os.path.join(directory, "ca.key"),
        "cert": os.path.join(directory, "server.pem"),
        "key": os.path.join(directory, "server.key"),
        "wrong_cert": os.path.join(directory, "wrong-host.pem"),
        "wrong_key": os.path.join(directory, "wrong-host.key"),
    }
    if all(os.path.exists(p) for p in files.values()):
        return files
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl(["req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
              "-subj", "/CN=Zurozo Test CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], directory)
    for stem, cn, san in (("server", "localhost", "IP:127.0.0.1,DNS:localhost"),
                          ("wrong-host", "wrong.example", "DNS:wrong.example")):
        ext = os.path.join(directory, stem + ".ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % san)
        _openssl(["req"] + ec + ["-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + cn],
                 directory)
        _openssl(["x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "3",
                  "-extfile", stem + ".ext", "-out", stem + ".pem"], directory)
    return files


# ---------------------------------------------------------------------------
# HTTP plumbing
# ---------------------------------------------------------------------------


class _ServiceServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, cloud, service, ssl_context):
        self.cloud = cloud
        self.service = service
        self.ssl_context = ssl_context
        self.connections = set()
        self.connections_lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _Handler)

    def handle_error(self, request, client_address):
        # A client that gives up (time-out, TLS refusal) is part of the tests.
        pass

    def close_connections(self):
        with self.connections_lock:
            conns = list(self.connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.close()
            except OSError:
                pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zurozo-cloud/1.0"
    sys_version = ""
    timeout = 30

    def setup(self):
        if self.server.ssl_context is not None:
            self.request.settimeout(10)
            self.request = self.server.ssl_context.wrap_socket(self.request, server_side=True)
        with self.server.connections_lock:
            self.server.connections.add(self.request)
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            with self.server.connections_lock:
                self.server.connections.discard(self.request)
            if isinstance(self.request, ssl.SSLSocket):
                # the server closes only the plain socket it accepted, which the wrap detached
                try:
                    self.request.close()
                except OSError:
                    pass

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        if os.environ.get("ZUROZO_CLOUD_VERBOSE"):
            sys.stderr.write("%s %s\n" % (self.server.service, fmt % args))

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _serve(self):
        body = self._read_body()
        resp = self.server.cloud._handle_http(self.server.service, self.command, self.path, self.headers, body)
        if resp.drop:
            self.close_connection = True
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        try:
            self.send_response(resp.status, HTTP_TITLES.get(resp.status))
            if resp.content_type and not any(h[0].lower() == "content-type" for h in resp.headers):
                self.send_header("Content-Type", resp.content_type)
            if not any(h[0].lower() == "content-length" for h in resp.headers):
                self.send_header("Content-Length", str(len(resp.body)))
            for name, value in resp.headers:
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD" and resp.body:
                self.wfile.write(resp.body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


class _ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zurozo-cloud-control/1.0"
    sys_version = ""
    timeout = 30

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/urls":
            self._reply(200, self.server.cloud.urls)
        else:
            self._reply(404, {"error": "unknown path"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b"{}"
        if self.path != "/rpc":
            self._reply(404, {"error": "unknown path"})
            return
        try:
            call = json.loads(raw.decode("utf-8"))
            method = call.get("method")
            params = _decode_wire(call.get("params") or {})
            args = _decode_wire(call.get("args") or [])
            if method not in RPC_METHODS:
                raise ValueError("unknown method %r" % (method,))
            result = getattr(self.server.cloud, method)(*args, **params)
            self._reply(200, {"result": _encode_wire(result)})
        except Exception as e:  # the test sees the reason in its own exception
            self._reply(400, {"error": "%s: %s" % (type(e).__name__, e)})


class _ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, cloud):
        self.cloud = cloud
        super().__init__(("127.0.0.1", 0), _ControlHandler)


# ---------------------------------------------------------------------------
# The cloud
# ---------------------------------------------------------------------------


class ZurozoCloud:
    """The stand-in cloud; see the module documentation for its use."""

    KINDS = ("projects", "users", "flavors", "images", "networks", "security_groups", "hypervisors",
             "server_groups", "ports", "volumes", "snapshots", "servers")

    def __init__(self, data_dir=None, tls=None, tls_dir=None, state=None, config=None, control=False):
        if tls not in (None, "good", "wrong-host"):
            raise ValueError("tls must be None, 'good' or 'wrong-host'")
        self._own_data_dir = data_dir is None
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="zurozo-cloud-")
        os.makedirs(os.path.join(self.data_dir, "volumes"), exist_ok=True)
        os.makedirs(os.path.join(self.data_dir, "snapshots"), exist_ok=True)
        self.tls = tls
        self.tls_dir = tls_dir or os.path.join(self.data_dir, "tls")
        self.tls_files = None
        self._want_control = control
        self._lock = threading.RLock()
        self._stop_event = threading.Event()
        self._servers = {}
        self._threads = []
        self._serving = []
        self._control = None
        self._ports = {}
        self._started = False
        self._seq = 0
        self._fault_seq = 0
        self._requests = []
        self._faults = []
        self._tokens = {}
        self._instance_counter = 0
        self._loops = {}
        self._local_nodes = {}  # node path the replies name -> node the disk really has
        self._late_links = {}  # (server id, device) -> token of a disk yet to show up (paired)
        self._drive_count = 0  # QEMU's drive numbers of disks given no serial
        self._other_count = 0  # the other task's volumes made so far
        self._stray_count = 0  # stray disks made so far (their backing files' numbers)
        self._strays = {}  # node -> token of a stray disk on the machine now
        self._renamed = set()  # nodes of volumes' disks that a stray disk pushed to another name
        self._unpaired = None  # (server, volume, device) of a disk waiting for its pair
        self._other_before = []  # the other task's attachments ahead: {srv, vol, device, shown}
        self._other_made = []  # ids of the volumes that the other task made for them
        self._bed = None  # blockdev.BlockDevices of device_state mode
        self._reset_state()
        if config:
            self.configure(**config)
        if state is not None:
            self.load_state(state)

    # -- life cycle ---------------------------------------------------------

    def start(self):
        if self._started:
            return self
        self._stop_event.clear()
        ctx = None
        if self.tls:
            self.tls_files = make_tls_material(self.tls_dir)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            if self.tls == "good":
                ctx.load_cert_chain(self.tls_files["cert"], self.tls_files["key"])
            else:
                ctx.load_cert_chain(self.tls_files["wrong_cert"], self.tls_files["wrong_key"])
        try:
            for service in SERVICES:
                srv = _ServiceServer(self, service, ctx)
                self._servers[service] = srv
                self._ports[service] = srv.server_address[1]
            if self._want_control:
                self._control = _ControlServer(self)
            for srv in list(self._servers.values()) + ([self._control] if self._control else []):
                t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
                t.start()
                self._threads.append(t)
                self._serving.append(srv)
        except Exception:
            self.stop()
            raise
        self._started = True
        return self

    def stop(self):
        self._stop_event.set()
        for srv in list(self._servers.values()) + ([self._control] if self._control else []):
            if srv in self._serving:
                srv.shutdown()  # only a serving loop can acknowledge it
            if isinstance(srv, _ServiceServer):
                srv.close_connections()
            srv.server_close()
        for t in self._threads:
            t.join(timeout=5)
        with self._lock:
            self._remove_all_nodes()
        self._threads = []
        self._serving = []
        self._servers = {}
        self._control = None
        self._started = False
        if self._own_data_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)

    def shutdown(self):
        """Control call: ask a process-mode cloud to exit (see main())."""
        self._stop_event.set()
        return True

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- URLs ---------------------------------------------------------------

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    def _root(self, service):
        # before start() (a preset being loaded) links carry port 0
        return "%s://127.0.0.1:%d" % (self.scheme, self._ports.get(service, 0))

    @property
    def urls(self):
        if not self._ports:
            return {}
        u = {
            "identity": self._root("identity"),
            "compute": self._root("compute"),
            "volume": self._root("volume"),
            "network": self._root("network"),
            "identity_url": self._root("identity") + "/v3",
            "compute_url": self._root("compute") + "/v2.1",
            "volume_url": self._root("volume") + "/v3",
            "network_url": self._root("network"),
            "image_url": self._root("compute") + "/image",
            "ca_file": self.tls_files["ca_file"] if self.tls_files else None,
            "data_dir": self.data_dir,
        }
        if self._control:
            u["control"] = "http://127.0.0.1:%d" % self._control.server_address[1]
        return u

    def urls_info(self):
        return self.urls

    def module_config_text(self, krevanto_vm_id="", username="krevanto", password="krevanto-secret",
                           project_id=DEFAULT_PROJECT_ID, domain=DEFAULT_DOMAIN, admin_name=None,
                           admin_password=None, timeout=5, ca_info=None, enable_ssl=None,
                           curl_verbose=False):
        """Text of a module configuration file that points at this cloud."""
        u = self.urls
        lines = [
            "identity_url " + u["identity_url"],
            "compute_url " + u["compute_url"],
            "volume_url " + u["volume_url"],
            "network_url " + u["network_url"],
            "project_id " + project_id,
            "username " + username,
            "password " + password,
            "domain " + domain,
            "krevanto-vm-id " + krevanto_vm_id,
            "timeout %d" % timeout,
        ]
        if admin_name:
            lines += ["admin_name " + admin_name, "admin_password " + (admin_password or "")]
        if ca_info is None and self.tls_files:
            ca_info = self.tls_files["ca_file"]
        if ca_info:
            lines.append("ca_info " + ca_info)
        if enable_ssl is None:
            enable_ssl = bool(self.tls)
        lines.append("enable_ssl " + ("yes" if enable_ssl else "no"))
        if curl_verbose:
            lines.append("curl_verbose yes")
        return "\n".join(lines) + "\n"

    # -- configuration ------------------------------------------------------

    def configure(self, **kw):
        with self._lock:
            for key, value in kw.items():
                if key not in DEFAULT_CONFIG:
                    raise ValueError("unknown setting %r" % key)
                if key == "identity_root" and value not in IDENTITY_ROOT_MODES:
                    raise ValueError("identity_root must be one of %s" % (IDENTITY_ROOT_MODES,))
                if key == "device_mode" and value not in ("symlink", "block"):
                    raise ValueError("device_mode must be 'symlink' or 'block'")
                if key == "device_serial" and value not in ("virtio", "full", "none", "drive"):
                    raise ValueError("device_serial must be 'virtio', 'full', 'none' or 'drive'")
                if key == "device_bus" and value not in DEVICE_BUSES:
                    raise ValueError("device_bus must be one of %s" % (DEVICE_BUSES,))
                if key == "device_serial_delay" and not (
                        isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0):
                    raise ValueError("device_serial_delay must be a number of seconds >= 0")
                if key == "other_task" and not (value is None or (
                        isinstance(value, dict) and set(value) <= OTHER_TASK_KEYS
                        and value.get("before", "late_disk") in OTHER_TASK_BEFORE
                        and value.get("status", "detaching") in STUCK_STATUSES and all(
                            isinstance(v, (int, float)) and not isinstance(v, bool) and v >= 0
                            for k, v in value.items() if k not in ("before", "status")))):
                    raise ValueError("other_task must be null or {\"lead\": s, \"hold\": s, "
                                     "\"udev\": s, \"lag\": s, \"before\": \"late_disk\" | "
                                     "\"leaves\" | \"detaching\" | \"stuck\", \"status\": "
                                     "\"detaching\" | \"available\"}")
                if key == "other_task":
                    self._end_other_task_before()
                    if value is not None and value.get("before") in ("detaching", "stuck"):
                        kvm = self._krevanto_vm()
                        if kvm is not None:  # its disk is there before the first volume is made
                            entry = self._other_task_volume(kvm, show=True)
                            if value["before"] == "stuck":
                                self._other_task_stuck(entry, value.get("status", "detaching"))
                if key == "stray_disk" and not (value is None or (
                        isinstance(value, dict) and value.get("kind") in STRAY_KINDS
                        and set(value) <= {"kind", "lead", "hold"} and all(
                            isinstance(value[k], (int, float)) and not isinstance(value[k], bool)
                            and value[k] >= 0 for k in ("lead", "hold") if k in value))):
                    raise ValueError("stray_disk must be null or {\"kind\": \"nbd\" | \"iscsi\" | "
                                     "\"local\", \"lead\": s, \"hold\": s}")
                if key == "paired_attachments" and not (value is None or (
                        isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0)):
                    raise ValueError("paired_attachments must be null or a number of seconds >= 0")
                if key == "local_device_names" and not (
                        isinstance(value, dict) and all(isinstance(k, str) and (v is None or isinstance(v, str))
                                                        for k, v in value.items())):
                    raise ValueError("local_device_names must map names to names or null")
                if key == "attachment_ends" and not (
                        isinstance(value, dict) and all(isinstance(k, str) and v in ("error", "available", None)
                                                        for k, v in value.items())):
                    raise ValueError("attachment_ends must map server names to 'error', 'available' or null")
                if key == "attach_reply_lost" and not (value is None or (
                        isinstance(value, int) and not isinstance(value, bool) and value >= 0)):
                    raise ValueError("attach_reply_lost must be null or a number of reads >= 0")
                if key == "max_microversion" and not (
                        isinstance(value, str) and re.match(r"^2\.[0-9]+$", value)):
                    raise ValueError("max_microversion must be a compute microversion such as '2.79'")
                if key == "token_header" and value not in TOKEN_HEADER_MODES:
                    raise ValueError("token_header must be one of %s" % (TOKEN_HEADER_MODES,))
                if key in ("delays", "api_versions"):
                    unknown = set(value) - set(DEFAULT_CONFIG[key])
                    if unknown:
                        raise ValueError("unknown %s: %s" % (key, sorted(unknown)))
                    self._cfg[key].update(value)
                else:
                    self._cfg[key] = value
            return copy.deepcopy(self._cfg)

    def get_config(self):
        with self._lock:
            return copy.deepcopy(self._cfg)

    # -- state --------------------------------------------------------------

    def _reset_state(self):
        self._cfg = copy.deepcopy(DEFAULT_CONFIG)
        self._db = {k: {} for k in self.KINDS}
        self._gone = {k: set() for k in self.KINDS}
        self._pending = {}
        self._late_links = {}
        self._unpaired = None
        self._other_before = []
        self._other_made = []
        self._stray_log = []  # every stray disk since the reset, as stray_disks() shows it
        self._availability_zones = {"nova"}
        self._volume_types = {"__DEFAULT__"}
        self.add_project(id=DEFAULT_PROJECT_ID, name="zurozo")
        self.add_user(id="6a1c0e2f4b8d4c3e9f7a5b1d3c5e7f90", name="krevanto", password="krevanto-secret")
        self.add_user(id="0e9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b", name="admin", password="admin-secret", admin=True)
        self.add_flavor(id="1", name="m1.small", vcpus=1, ram=2048, disk=20)
        self.add_flavor(id="2", name="m1.medium", vcpus=2, ram=4096, disk=40)
        self.add_flavor(id="3", name="m1.large", vcpus=4, ram=8192, disk=80)
        self.add_network(id="9a8b7c6d-0000-4000-8000-000000000001", name="private", cidr="10.0.0.0/24")
        self.add_security_group(name="default")
        for i in (1, 2, 3):
            self.add_hypervisor(id=i, hypervisor_hostname="compute-%d" % i, host_ip="192.168.0.1%d" % i)
        self.add_image(id=DEFAULT_IMAGE_ID, name="cirros")

    def load_state(self, state=None, replace=True, path=None):
        """Load a preset (a dict, or the JSON file at path)."""
        if path is not None:
            with open(path) as f:
                state = json.load(f)
        state = _decode_wire(state or {})
        with self._lock:
            if replace:
                self._remove_all_nodes()
                for p in (os.path.join(self.data_dir, "volumes"), os.path.join(self.data_dir, "snapshots")):
                    shutil.rmtree(p, ignore_errors=True)
                    os.makedirs(p, exist_ok=True)
                shutil.rmtree(os.path.join(self.data_dir, "strays"), ignore_errors=True)
                self._reset_state()
            if state.get("config"):
                self.configure(**state["config"])
            order = ("projects", "users", "flavors", "images", "networks", "security_groups", "hypervisors",
                     "server_groups", "volumes", "snapshots", "servers", "ports")
            for kind in order:
                for entry in state.get(kind, []):
                    getattr(self, "add_" + kind[:-1])(**entry)
            unknown = set(state) - set(order) - {"config"}
            if unknown:
                raise ValueError("unknown preset sections: %s" % sorted(unknown))
            return True

    def dump_state(self):
        with self._lock:
            out = {}
            for kind in self.KINDS:
                out[kind] = [self._public(kind, rec) for rec in self._db[kind].values()]
            out["config"] = copy.deepcopy(self._cfg)
            return out

    def _public(self, kind, rec):
        return {k: copy.deepcopy(v) for k, v in rec.items() if not k.startswith("_")}

    def _project(self, project_id=None):
        return project_id or DEFAULT_PROJECT_ID

    # add_* ------------------------------------------------------------------

    def add_project(self, name, id=None, domain=DEFAULT_DOMAIN):
        with self._lock:
            rec = {"id": id or uuid.uuid4().hex, "name": name, "domain": domain}
            self._db["projects"][rec["id"]] = rec
            return dict(rec)

    def add_user(self, name, password, id=None, domain=DEFAULT_DOMAIN, admin=False, projects=None):
        with self._lock:
            rec = {"id": id or uuid.uuid4().hex, "name": name, "password": password, "domain": domain,
                   "admin": bool(admin), "projects": projects}
            self._db["users"][rec["id"]] = rec
            return dict(rec)

    def add_flavor(self, name, id=None, vcpus=1, ram=2048, disk=20):
        with self._lock:
            rec = {"id": str(id or _new_id()), "name": name, "vcpus": vcpus, "ram": ram, "disk": disk}
            self._db["flavors"][rec["id"]] = rec
            return dict(rec)

    def add_image(self, name, id=None, status="active", size=1024, min_disk=0, min_ram=0,
                  disk_format="qcow2", container_format="bare", properties=None, data=None):
        with self._lock:
            rec = {"id": id or _new_id(), "name": name, "status": status, "size": size, "min_disk": min_disk,
                   "min_ram": min_ram, "disk_format": disk_format, "container_format": container_format,
                   "properties": dict(properties or {}), "_data": _to_bytes(data)}
            self._db["images"][rec["id"]] = rec
            return self._public("images", rec)

    def add_network(self, name, cidr="10.0.1.0/24", id=None, project_id=None, shared=False):
        with self._lock:
            net = ipaddress.ip_network(cidr, strict=False)
            rec = {"id": id or _new_id(), "name": name, "cidr": str(net), "subnet_id": _new_id(),
                   "project_id": self._project(project_id), "shared": bool(shared),
                   "gateway_ip": str(next(net.hosts()))}
            self._db["networks"][rec["id"]] = rec
            return dict(rec)

    def add_security_group(self, name, id=None, project_id=None, description=""):
        with self._lock:
            rec = {"id": id or _new_id(), "name": name, "description": description,
                   "project_id": self._project(project_id)}
            self._db["security_groups"][rec["id"]] = rec
            return dict(rec)

    def add_hypervisor(self, hypervisor_hostname, id=None, hypervisor_type="QEMU", host_ip="192.168.0.10",
                       state="up", status="enabled", extra=None, omit=None):
        with self._lock:
            if id is None:
                id = max([h["id"] for h in self._db["hypervisors"].values() if isinstance(h["id"], int)] or [0]) + 1
            rec = {"id": id, "hypervisor_hostname": hypervisor_hostname, "hypervisor_type": hypervisor_type,
                   "host_ip": host_ip, "state": state, "status": status, "extra": dict(extra or {}),
                   "omit": list(omit or [])}
            self._db["hypervisors"][str(id)] = rec
            return dict(rec)

    def add_server_group(self, name, id=None, policy="anti-affinity", members=None, project_id=None,
                         user_id=None):
        with self._lock:
            rec = {"id": id or _new_id(), "name": name, "policy": policy, "members": list(members or []),
                   "project_id": self._project(project_id), "user_id": user_id or ""}
            self._db["server_groups"][rec["id"]] = rec
            return dict(rec)

    def add_port(self, network_id, ip_address=None, id=None, device_id="", device_owner="compute:nova",
                 mac_address=None, project_id=None, name="", status="ACTIVE"):
        with self._lock:
            net = self._find_network(network_id)
            if net is None:
                raise ValueError("no such network %r" % network_id)
            if ip_address is None:
                ip_address = self._free_ip(net)
            rec = {"id": id or _new_id(), "name": name, "network_id": net["id"],
                   "mac_address": mac_address or _mac(), "fixed_ips": [
                       {"subnet_id": net["subnet_id"], "ip_address": ip_address}],
                   "device_id": device_id, "device_owner": device_owner, "status": status,
                   "project_id": self._project(project_id)}
            self._db["ports"][rec["id"]] = rec
            return dict(rec)

    def add_volume(self, size=1, name="", id=None, status="available", bootable=False, metadata=None,
                   volume_image_metadata=None, availability_zone="nova", volume_type="__DEFAULT__",
                   description=None, snapshot_id=None, source_volid=None, project_id=None, user_id=None,
                   encrypted=False, multiattach=False, data=None, image=None, extra=None, omit=None):
        with self._lock:
            if image is not None:
                # made from an image: bootable, with the image's properties
                img = self._db["images"].get(image)
                if img is None:
                    raise ValueError("no such image %r" % image)
                bootable = True
                if volume_image_metadata is None:
                    volume_image_metadata = self._image_metadata(img)
            rec = self._new_volume_record(id, size, name, status, bootable, metadata, volume_image_metadata,
                                          availability_zone, volume_type, description, snapshot_id,
                                          source_volid, project_id, user_id, encrypted, multiattach)
            rec["extra"] = dict(extra or {})
            rec["omit"] = list(omit or [])
            self._availability_zones.add(availability_zone)
            if volume_type:
                self._volume_types.add(volume_type)
            self._db["volumes"][rec["id"]] = rec
            self._create_file(self._volume_file(rec["id"]), rec["size"], _to_bytes(data))
            return self._render_volume(rec)

    def add_snapshot(self, volume_id, name="", id=None, status="available", description=None, size=None,
                     metadata=None, project_id=None, copy_data=True):
        with self._lock:
            vol = self._db["volumes"].get(volume_id)
            if vol is None:
                raise ValueError("no such volume %r" % volume_id)
            rec = {"id": id or _new_id(), "name": name, "description": description, "volume_id": volume_id,
                   "status": status, "size": size or vol["size"], "metadata": dict(metadata or {}),
                   "created_at": _iso(_utcnow(), True), "project_id": self._project(project_id)}
            self._db["snapshots"][rec["id"]] = rec
            if copy_data:
                _copy_sparse(self._volume_file(volume_id), self._snapshot_file(rec["id"]))
            else:
                self._create_file(self._snapshot_file(rec["id"]), rec["size"], None)
            return self._render_snapshot(rec)

    def add_server(self, name, id=None, status="ACTIVE", flavor="1", image="", metadata=None,
                   security_groups=("default",), networks=None, addresses=None, volumes=(), host=None,
                   instance_name=None, availability_zone="nova", key_name=None, project_id=None, user_id=None,
                   group=None, local_devices=False, access_ipv4="", access_ipv6="", config_drive="",
                   disk_config="MANUAL", locked=False, extra=None, omit=None, delete_on_termination=()):
        with self._lock:
            sid = id or _new_id()
            if host is None:
                host = next(iter(self._db["hypervisors"].values()))["hypervisor_hostname"] \
                    if self._db["hypervisors"] else "compute-1"
            rec = self._new_server_record(sid, name, status, flavor, image, metadata, security_groups,
                                          availability_zone, key_name, project_id, user_id, host,
                                          instance_name, access_ipv4, access_ipv6, config_drive, disk_config)
            rec["local_devices"] = bool(local_devices)
            rec["locked"] = bool(locked)
            rec["extra"] = dict(extra or {})
            rec["omit"] = list(omit or [])
            self._db["servers"][sid] = rec
            for spec in networks or []:
                net = self._find_network(spec.get("network") or spec.get("uuid"))
                if net is None:
                    raise ValueError("no such network %r" % spec)
                self._plug(rec, net, spec.get("fixed_ip"), spec.get("mac"))
            for netname, addrs in (addresses or {}).items():
                net = self._find_network(netname)
                if net is None:
                    net = self.add_network(name=netname, cidr=_guess_cidr(addrs))
                    net = self._db["networks"][net["id"]]
                for a in addrs:
                    self._plug(rec, net, a.get("addr"), a.get("OS-EXT-IPS-MAC:mac_addr") or a.get("mac"),
                               a.get("OS-EXT-IPS:type", "fixed"), a.get("version"))
            for i, vid in enumerate(volumes):
                vol = self._db["volumes"].get(vid)
                if vol is None:
                    raise ValueError("no such volume %r" % vid)
                dev = self._next_device(rec) if i else "/dev/vda"
                self._attach_now(rec, vol, dev, delete_on_termination=vid in delete_on_termination)
            if group:
                g = self._db["server_groups"].get(group)
                if g is None:
                    raise ValueError("no such server group %r" % group)
                g["members"].append(sid)
            return self._render_server(rec, admin=True)

    # get / list / change ----------------------------------------------------

    def get_server(self, id):
        with self._lock:
            rec = self._db["servers"].get(id)
            return self._render_server(rec, admin=True) if rec else None

    def get_volume(self, id):
        with self._lock:
            rec = self._db["volumes"].get(id)
            return self._render_volume(rec) if rec else None

    def get_snapshot(self, id):
        with self._lock:
            rec = self._db["snapshots"].get(id)
            return self._render_snapshot(rec) if rec else None

    def get_port(self, id):
        with self._lock:
            rec = self._db["ports"].get(id)
            return dict(rec) if rec else None

    def get_server_group(self, id):
        with self._lock:
            rec = self._db["server_groups"].get(id)
            return dict(rec) if rec else None

    def list_objects(self, kind):
        with self._lock:
            if kind == "servers":
                return [self._render_server(r, admin=True) for r in self._db[kind].values()]
            if kind == "volumes":
                return [self._render_volume(r) for r in self._db[kind].values()]
            if kind == "snapshots":
                return [self._render_snapshot(r) for r in self._db[kind].values()]
            return [self._public(kind, r) for r in self._db[kind].values()]

    def set_status(self, kind, id, status):
        with self._lock:
            rec = self._db[kind][id]
            rec["status"] = status
            self._pending.pop((kind, id), None)
            return True

    def set_pending(self, kind, id, final_status, polls):
        """The object shows its current status for `polls` GETs, then final_status."""
        with self._lock:
            rec = self._db[kind][id]

            def apply():
                rec["status"] = final_status

            self._pending[(kind, id)] = {"polls": int(polls), "apply": apply}
            return True

    def remove_object(self, kind, id):
        with self._lock:
            if kind == "servers":
                self._finish_server_delete(id)
            elif kind == "volumes":
                self._finish_volume_delete(id)
            elif kind == "snapshots":
                self._finish_snapshot_delete(id)
            else:
                self._db[kind].pop(str(id) if kind == "hypervisors" else id)
            return True

    def settle(self):
        """Complete every pending state change now."""
        with self._lock:
            while self._pending:
                key = next(iter(self._pending))
                self._pending.pop(key)["apply"]()
            return True

    def volume_path(self, id):
        return self._volume_file(id)

    def volume_data(self, id):
        with open(self._volume_file(id), "rb") as f:
            return f.read()

    def snapshot_data(self, id):
        with open(self._snapshot_file(id), "rb") as f:
            return f.read()

    def write_volume_data(self, id, data, offset=0):
        with open(self._volume_file(id), "r+b") as f:
            f.seek(offset)
            f.write(_to_bytes(data))
        return True

    def stray_disks(self):
        """Every stray disk since the last reset, oldest first: {"kind", "name", "path" (its
        node), "size" (bytes lsblk reports), "serial", "lun" (iscsi, else null), "backing_file",
        "present" (still on the machine)}."""
        with self._lock:
            return [dict(rec, present=rec["path"] in self._strays) for rec in self._stray_log]

    def expire_tokens(self):
        with self._lock:
            for t in self._tokens.values():
                t["expires"] = _utcnow() - datetime.timedelta(seconds=1)
            return True

    # faults and the request log -----------------------------------------------

    def add_fault(self, method="*", path=".*", service=None, query=None, nth=None, times=None, status=None,
                  body=None, json=None, headers=None, delay=0, drop=False, when="before", extra=None):
        if when not in ("before", "after"):
            raise ValueError("when must be 'before' or 'after'")
        if extra is not None and (when != "after" or not isinstance(extra, dict)):
            raise ValueError("extra must be an object added after the request")
        if service is not None and service not in SERVICES:
            raise ValueError("unknown service %r" % service)
        re.compile(path)
        if query is not None:
            re.compile(query)
        with self._lock:
            self._fault_seq += 1
            f = {"id": self._fault_seq, "method": method.upper(), "path": path, "service": service,
                 "query": query, "nth": nth, "times": times, "status": status, "body": body, "json": json,
                 "headers": dict(headers or {}), "delay": float(delay or 0), "drop": bool(drop),
                 "when": when, "extra": extra, "matched": 0, "fired": 0}
            self._faults.append(f)
            return f["id"]

    def clear_faults(self):
        with self._lock:
            self._faults = []
            return True

    def faults(self):
        with self._lock:
            return copy.deepcopy(self._faults)

    def requests(self, service=None, method=None, path=None):
        with self._lock:
            out = []
            for r in self._requests:
                if service and r["service"] != service:
                    continue
                if method and r["method"] != method.upper():
                    continue
                if path and not re.search(path, r["path"]):
                    continue
                out.append(copy.deepcopy(r))
            return out

    def clear_requests(self):
        with self._lock:
            self._requests = []
            return True

    # -- request handling ---------------------------------------------------------

    def _handle_http(self, service, method, raw_path, headers, body):
        parsed = urllib.parse.urlsplit(raw_path)
        path = urllib.parse.unquote(parsed.path) or "/"
        text = body.decode("utf-8", errors="replace")
        try:
            parsed_json = json.loads(text) if text.strip() else None
        except ValueError:
            parsed_json = None
        with self._lock:
            self._seq += 1
            rec = {"seq": self._seq, "service": service, "method": method, "path": path, "query": parsed.query,
                   "params": urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
                   "headers": {k.lower(): v for k, v in headers.items()}, "body": text, "json": parsed_json,
                   "fault": None, "status": None}
            self._requests.append(rec)
            fault = self._match_fault(rec)
            if fault is not None:
                rec["fault"] = fault["id"]
        if fault is not None and fault["when"] == "before":
            if fault["delay"]:
                self._stop_event.wait(fault["delay"])
            resp = self._fault_response(service, fault)
            if resp is not None:
                rec["status"] = None if resp.drop else resp.status
                return resp
        with self._lock:
            try:
                resp = self._dispatch(service, method, path, parsed.query, rec, headers, text)
            except ApiError as e:
                resp = Response.json(e.status, _error_body(e.style or service, e.status, e.message, e.name), e.headers)
            except Exception as e:  # a fault of the stand-in itself must show in the test
                resp = Response.json(500, _error_body(service, 500, "stand-in failure: %r" % (e,)))
                sys.stderr.write("zurozo_cloud: %s %s failed: %r\n" % (method, raw_path, e))
            rec["status"] = resp.status
        if fault is not None and fault["when"] == "after":
            if fault["delay"]:
                self._stop_event.wait(fault["delay"])
            if fault["extra"] is not None:
                value = json.loads(resp.body.decode("utf-8") or "{}")
                value.update(fault["extra"])
                rec["status"] = fault["status"] or resp.status
                return Response.json(rec["status"], value, resp.headers)
            replaced = self._fault_response(service, fault)
            if replaced is not None:
                rec["status"] = None if replaced.drop else replaced.status
                return replaced
        return resp

    def _match_fault(self, rec):
        chosen = None
        for f in self._faults:
            if f["method"] not in ("*", rec["method"]):
                continue
            if f["service"] and f["service"] != rec["service"]:
                continue
            if not re.search(f["path"], rec["path"]):
                continue
            if f["query"] is not None and not re.search(f["query"], rec["query"]):
                continue
            f["matched"] += 1
            if chosen is not None:
                continue
            if f["nth"] is not None and f["matched"] != f["nth"]:
                continue
            if f["times"] is not None and f["fired"] >= f["times"]:
                continue
            f["fired"] += 1
            chosen = f
        return copy.deepcopy(chosen) if chosen else None

    def _fault_response(self, service, f):
        if f["drop"]:
            r = Response.empty(0)
            r.drop = True
            return r
        if f["status"] is None and f["body"] is None and f["json"] is None:
            return None
        status = f["status"] or 200
        hdrs = list(f["headers"].items())
        if f["body"] is not None:
            ctype = None if any(k.lower() == "content-type" for k in f["headers"]) else "application/json"
            return Response(status, f["body"], hdrs, content_type=ctype)
        if f["json"] is not None:
            return Response.json(status, f["json"], hdrs)
        if status in (204,) or status < 300:
            return Response.empty(status, hdrs)
        return Response.json(status, _error_body(service, status, "Injected fault (%d)." % status), hdrs)

    def _dispatch(self, service, method, path, query, rec, headers, text):
        if len(path) > 1:
            path = path.rstrip("/") or "/"
        params = rec["params"]
        if service == "identity":
            return self._identity(method, path, headers, text)
        if service == "compute":
            if path == "/" and method in ("GET", "HEAD"):
                return Response.json(200, {"versions": self._compute_versions()})
            if path == "/image" or path.startswith("/image/"):
                return self._image(method, path[len("/image"):] or "/", params, headers)
            m = re.match(r"^/v2\.1(/.*)?$", path)
            if not m:
                raise _not_found_route()
            sub = self._strip_project(m.group(1) or "/")
            if sub == "/" and method in ("GET", "HEAD"):
                return Response.json(200, {"version": self._compute_versions()[-1]})
            token = self._authorize(headers)
            return self._compute(method, sub, params, headers, text, token)
        if service == "volume":
            if path == "/" and method in ("GET", "HEAD"):
                return Response.json(300, {"versions": self._volume_versions()})
            m = re.match(r"^/v3(/.*)?$", path)
            if not m:
                raise _not_found_route()
            sub = self._strip_project(m.group(1) or "/")
            if sub == "/" and method in ("GET", "HEAD"):
                return Response.json(200, {"version": self._volume_versions()[0]})
            token = self._authorize(headers)
            return self._volume(method, sub, params, text, token)
        if service == "network":
            if path == "/" and method in ("GET", "HEAD"):
                return Response.json(200, {"versions": self._network_versions()})
            m = re.match(r"^/v2\.0(/.*)?$", path)
            if not m:
                raise _not_found_route()
            token = self._authorize(headers)
            return self._network(method, m.group(1) or "/", params, text, token)
        raise _not_found_route()

    def _strip_project(self, sub):
        parts = sub.split("/", 2)
        if len(parts) > 1 and parts[1] in self._db["projects"]:
            return "/" + (parts[2] if len(parts) > 2 else "")
        return sub

    # -- identity -------------------------------------------------------------------

    def _identity_version_doc(self):
        return {"id": self._cfg["api_versions"]["identity"], "status": "stable", "updated": "2020-04-07T00:00:00Z",
                "links": [{"rel": "self", "href": self._root("identity") + "/v3/"}],
                "media-types": [{"base": "application/json",
                                 "type": "application/vnd.openstack.identity-v3+json"}]}

    def _identity(self, method, path, headers, text):
        if path == "/" and method in ("GET", "HEAD"):
            mode = self._cfg["identity_root"]
            body = {"versions": {"values": [self._identity_version_doc()]}}
            v3 = self._root("identity") + "/v3/"
            if mode == "ok":
                return Response.json(200, body)
            if mode == "multiple-choices":
                return Response.json(300, body)
            if mode == "multiple-choices-location":
                return Response.json(300, body, [("Location", v3)])
            return Response.json(302, body, [("Location", v3)])
        if path == "/v3" and method in ("GET", "HEAD"):
            return Response.json(200, {"version": self._identity_version_doc()})
        if path == "/v3/auth/tokens":
            if method == "POST":
                return self._login(text)
            if method in ("GET", "HEAD"):
                self._authorize(headers)
                tok = self._tokens.get(headers.get("X-Subject-Token", ""))
                if tok is None or tok["expires"] < _utcnow():
                    raise ApiError(404, "Could not find token: %s." % headers.get("X-Subject-Token", ""))
                return Response.json(200, self._token_body(tok),
                                     [("X-Subject-Token", headers.get("X-Subject-Token"))])
            if method == "DELETE":
                self._authorize(headers)
                self._tokens.pop(headers.get("X-Subject-Token", ""), None)
                return Response.empty(204)
            raise _bad_method()
        raise ApiError(404, "Could not find resource.")

    def _login(self, text):
        try:
            req = json.loads(text)
            ident = req["auth"]["identity"]
        except (ValueError, KeyError, TypeError):
            raise ApiError(400, "The request you have made is not valid: the body is not a valid token request.")
        if not isinstance(ident, dict) or "password" not in (ident.get("methods") or []):
            raise ApiError(401, UNAUTHORIZED_MESSAGE)
        try:
            u = ident["password"]["user"]
            password = u["password"]
        except (KeyError, TypeError):
            raise ApiError(400, "Invalid input for field 'identity/password/user': 'password' is a required property")
        user = None
        for cand in self._db["users"].values():
            if u.get("id"):
                if cand["id"] == u["id"]:
                    user = cand
            elif cand["name"] == u.get("name"):
                dom = u.get("domain") or {}
                if dom.get("name") == cand["domain"] or (dom.get("id") in (DEFAULT_DOMAIN_ID,) and
                                                          cand["domain"] == DEFAULT_DOMAIN):
                    user = cand
        if user is None or not isinstance(password, str) or password != user["password"]:
            raise ApiError(401, UNAUTHORIZED_MESSAGE)
        project = None
        scope = req["auth"].get("scope")
        if isinstance(scope, dict) and isinstance(scope.get("project"), dict):
            p = scope["project"]
            for cand in self._db["projects"].values():
                if (p.get("id") and cand["id"] == p["id"]) or (not p.get("id") and cand["name"] == p.get("name")):
                    project = cand
            if project is None or (user["projects"] is not None and project["id"] not in user["projects"]):
                raise ApiError(401, UNAUTHORIZED_MESSAGE)
        token_id = "gAAAAA" + secrets.token_urlsafe(96)
        now = _utcnow()
        tok = {"id": token_id, "user": user, "project": project, "admin": user["admin"], "issued": now,
               "expires": now + datetime.timedelta(seconds=self._cfg["token_ttl"]),
               "audit": secrets.token_urlsafe(16)[:22]}
        self._tokens[token_id] = tok
        hdrs = []
        mode = self._cfg["token_header"]
        if mode == "standard":
            hdrs = [("X-Subject-Token", token_id), ("Vary", "X-Auth-Token")]
        elif mode == "lowercase":
            hdrs = [("x-subject-token", token_id), ("vary", "X-Auth-Token")]
        elif mode == "no-vary":
            hdrs = [("X-Subject-Token", token_id)]
        hdrs.append(("x-openstack-request-id", "req-" + _new_id()))
        return Response.json(201, self._token_body(tok), hdrs)

    def _token_body(self, tok):
        user = tok["user"]
        roles = [{"id": "b1f2c3d4e5f60718293a4b5c6d7e8f90", "name": "member"},
                 {"id": "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "name": "reader"}]
        if tok["admin"]:
            roles.append({"id": "f0e1d2c3b4a5968778695a4b3c2d1e0f", "name": "admin"})
        body = {"methods": ["password"],
                "user": {"domain": {"id": DEFAULT_DOMAIN_ID, "name": user["domain"]}, "id": user["id"],
                         "name": user["name"], "password_expires_at": None},
                "audit_ids": [tok["audit"]], "expires_at": _iso(tok["expires"], True) + "Z",
                "issued_at": _iso(tok["issued"], True) + "Z"}
        if tok["project"] is not None:
            body["project"] = {"domain": {"id": DEFAULT_DOMAIN_ID, "name": tok["project"]["domain"]},
                               "id": tok["project"]["id"], "name": tok["project"]["name"]}
            body["is_domain"] = False
            body["roles"] = roles
            body["catalog"] = self._catalog(tok["project"]["id"])
        return {"token": body}

    def _catalog(self, project_id):
        region = self._cfg["region"]
        entries = [
            ("identity", "keystone", self._root("identity") + "/v3"),
            ("compute", "nova", self._root("compute") + "/v2.1"),
            ("volumev3", "cinderv3", self._root("volume") + "/v3/" + project_id),
            ("block-storage", "cinder", self._root("volume") + "/v3/" + project_id),
            ("network", "neutron", self._root("network")),
            ("image", "glance", self._root("compute") + "/image"),
        ]
        out = []
        for stype, name, url in entries:
            sid = hashlib.md5(stype.encode()).hexdigest()
            out.append({"endpoints": [
                {"id": hashlib.md5((stype + iface).encode()).hexdigest(), "interface": iface, "region_id": region,
                 "url": url, "region": region} for iface in ("public", "internal", "admin")],
                "id": sid, "type": stype, "name": name})
        return out

    def _authorize(self, headers):
        tok = self._tokens.get(headers.get("X-Auth-Token") or "")
        if tok is None or tok["expires"] < _utcnow() or tok["project"] is None:
            # keystonemiddleware answers in keystone's error format on every service
            raise ApiError(401, UNAUTHORIZED_MESSAGE, style="identity",
                           headers=[("WWW-Authenticate", 'Keystone uri="%s"' % (self._root("identity") + "/v3"))])
        return tok

    # -- version documents ----------------------------------------------------------

    def _compute_versions(self):
        root = self._root("compute")
        return [
            {"id": "v2.0", "status": "SUPPORTED", "version": "", "min_version": "", "updated": "2011-01-21T11:33:21Z",
             "links": [{"rel": "self", "href": root + "/v2/"}]},
            {"id": self._cfg["api_versions"]["compute"], "status": "CURRENT",
             "version": self._cfg["max_microversion"], "min_version": "2.1",
             "updated": "2013-07-23T11:33:21Z", "links": [{"rel": "self", "href": root + "/v2.1/"}],
             "media-types": [{"base": "application/json",
                              "type": "application/vnd.openstack.compute+json;version=2.1"}]},
        ]

    def _volume_versions(self):
        root = self._root("volume")
        return [{"id": self._cfg["api_versions"]["volume"], "status": "CURRENT", "version": "3.62",
                 "min_version": "3.0", "updated": "2020-09-30T00:00:00Z",
                 "links": [{"rel": "describedby", "type": "text/html", "href": "https://docs.openstack.org/"},
                           {"rel": "self", "href": root + "/v3/"}],
                 "media-types": [{"base": "application/json",
                                  "type": "application/vnd.openstack.volume+json;version=3"}]}]

    def _network_versions(self):
        return [{"id": self._cfg["api_versions"]["network"], "status": "CURRENT",
                 "links": [{"rel": "self", "href": self._root("network") + "/v2.0/"}]}]

    # -- pending changes --------------------------------------------------------------

    def _begin(self, kind, oid, delay_key, apply):
        """A change that completes after the configured number of GETs of the object."""
        polls = int(self._cfg["delays"].get(delay_key, 0))
        self._pending[(kind, oid)] = {"polls": polls, "apply": apply}

    def _complete_due(self):
        # Changes with no polls left complete once the reply of the request that began them is built.
        for key in [k for k, p in self._pending.items() if p["polls"] <= 0]:
            p = self._pending.pop(key, None)
            if p:
                p["apply"]()

    def _poll(self, kind, oid):
        p = self._pending.get((kind, oid))
        if p is None:
            return
        if p["polls"] <= 0:
            self._pending.pop((kind, oid))
            p["apply"]()
        else:
            p["polls"] -= 1
            if p["polls"] <= 0:
                # the next GET sees the new state
                pass

    # -- compute ----------------------------------------------------------------------

    def _microversion(self, headers):
        v = headers.get("OpenStack-API-Version") or ""
        m = re.match(r"\s*compute\s+(\S+)", v)
        raw = m.group(1) if m else headers.get("X-OpenStack-Nova-API-Version")
        newest = tuple(int(x) for x in self._cfg["max_microversion"].split("."))
        if not raw:
            return (2, 1)
        if raw == "latest":
            return newest
        try:
            a, b = raw.split(".")
            asked = (int(a), int(b))
        except ValueError:
            raise ApiError(400, "Invalid API version request: %s" % raw)
        if not (2, 1) <= asked <= newest:
            raise ApiError(406, "Version %d.%d is not supported by the API. Minimum is 2.1 and maximum is %d.%d."
                           % (asked + newest))
        return asked

    def _compute(self, method, sub, params, headers, text, token):
        mv = self._microversion(headers)
        seg = [s for s in sub.split("/") if s]
        resp = self._compute_route(method, seg, params, text, token, mv)
        self._complete_due()
        resp.headers += [("OpenStack-API-Version", "compute %d.%d" % mv),
                         ("X-OpenStack-Nova-API-Version", "%d.%d" % mv),
                         ("Vary", "OpenStack-API-Version, X-OpenStack-Nova-API-Version"),
                         ("x-openstack-request-id", "req-" + _new_id())]
        return resp

    def _compute_route(self, method, seg, params, text, token, mv):
        n = len(seg)
        if n >= 1 and seg[0] == "servers":
            if n == 1:
                if method == "GET":
                    return self._server_list(params, token, mv, detail=False)
                if method == "POST":
                    return self._server_create(text, token)
                raise _bad_method()
            if n == 2 and seg[1] == "detail":
                if method == "GET":
                    return self._server_list(params, token, mv, detail=True)
                raise _bad_method()
            sid = seg[1]
            if n == 2:
                if method == "GET":
                    srv = self._visible_server(sid, token, poll=True)
                    return Response.json(200, {"server": self._render_server(srv, token["admin"], mv)})
                if method == "DELETE":
                    return self._server_delete(sid, token)
                raise _bad_method()
            if n == 3 and seg[2] == "action" and method == "POST":
                return self._server_action(sid, text, token)
            if seg[2] == "os-volume_attachments":
                if n == 3:
                    if method == "GET":
                        srv = self._visible_server(sid, token)
                        return Response.json(200, {"volumeAttachments": [
                            self._render_attachment(srv, v, mv) for v in srv["volumes"]]})
                    if method == "POST":
                        return self._attach(sid, text, token, mv)
                    raise _bad_method()
                if n == 4:
                    if method == "GET":
                        srv = self._visible_server(sid, token)
                        for v in srv["volumes"]:
                            if v["id"] == seg[3]:
                                return Response.json(200, {"volumeAttachment": self._render_attachment(srv, v, mv)})
                        raise ApiError(404, "Instance %s is not attached to volume %s" % (sid, seg[3]))
                    if method == "PUT":
                        return self._update_attachment(sid, seg[3], text, token, mv)
                    if method == "DELETE":
                        return self._detach(sid, seg[3], token)
                    raise _bad_method()
            raise _not_found_route()
        if seg[:1] == ["os-hypervisors"]:
            if method != "GET":
                raise _bad_method()
            if not token["admin"]:
                raise ApiError(403, "Policy doesn't allow os_compute_api:os-hypervisors:list-detail to be performed.")
            hyps = list(self._db["hypervisors"].values())
            if n == 1:
                return Response.json(200, {"hypervisors": [
                    {"id": h["id"], "hypervisor_hostname": h["hypervisor_hostname"], "state": h["state"],
                     "status": h["status"]} for h in hyps]})
            if n == 2 and seg[1] == "detail":
                return Response.json(200, {"hypervisors": [self._render_hypervisor(h) for h in hyps]})
            if n == 2:
                h = self._db["hypervisors"].get(seg[1])
                if h is None:
                    raise ApiError(404, "Hypervisor with ID '%s' could not be found." % seg[1])
                return Response.json(200, {"hypervisor": self._render_hypervisor(h)})
            raise _not_found_route()
        if seg[:1] == ["os-server-groups"]:
            return self._server_groups(method, seg, text, token)
        if seg[:1] == ["os-networks"]:
            if method != "GET":
                raise _bad_method()
            nets = [self._render_nova_network(x) for x in self._db["networks"].values()
                    if x["shared"] or x["project_id"] == token["project"]["id"] or token["admin"]]
            if n == 1:
                return Response.json(200, {"networks": nets})
            for x in nets:
                if x["id"] == seg[1]:
                    return Response.json(200, {"network": x})
            raise ApiError(404, "Network could not be found.")
        if seg[:1] == ["flavors"]:
            if method != "GET":
                raise _bad_method()
            fl = list(self._db["flavors"].values())
            if n == 1:
                return Response.json(200, {"flavors": [{"id": f["id"], "name": f["name"],
                                                        "links": self._links("flavors", f["id"])} for f in fl]})
            if n == 2 and seg[1] == "detail":
                return Response.json(200, {"flavors": [self._render_flavor(f) for f in fl]})
            f = self._db["flavors"].get(seg[1])
            if f is None:
                raise ApiError(404, "Flavor %s could not be found." % seg[1])
            return Response.json(200, {"flavor": self._render_flavor(f)})
        if seg == ["limits"] and method == "GET":
            return Response.json(200, {"limits": {"rate": [], "absolute": {
                "maxTotalInstances": 100, "totalInstancesUsed": len(self._db["servers"]),
                "maxTotalCores": 400, "totalCoresUsed": 0, "maxTotalRAMSize": 1 << 20, "totalRAMUsed": 0}}})
        raise _not_found_route()

    def _links(self, what, oid):
        base = self._root("compute")
        return [{"rel": "self", "href": "%s/v2.1/%s/%s" % (base, what, oid)},
                {"rel": "bookmark", "href": "%s/%s/%s" % (base, what, oid)}]

    def _render_flavor(self, f):
        return {"id": f["id"], "name": f["name"], "vcpus": f["vcpus"], "ram": f["ram"], "disk": f["disk"],
                "OS-FLV-EXT-DATA:ephemeral": 0, "swap": "", "rxtx_factor": 1.0, "os-flavor-access:is_public": True,
                "OS-FLV-DISABLED:disabled": False, "links": self._links("flavors", f["id"])}

    def _render_hypervisor(self, h):
        out = {"id": h["id"], "hypervisor_hostname": h["hypervisor_hostname"], "hypervisor_type": h["hypervisor_type"],
               "hypervisor_version": 6002000, "host_ip": h["host_ip"], "state": h["state"], "status": h["status"],
               "service": {"host": h["hypervisor_hostname"], "id": 10 + (h["id"] if isinstance(h["id"], int) else 0),
                           "disabled_reason": None},
               "vcpus": 32, "vcpus_used": 0, "memory_mb": 131072, "memory_mb_used": 512, "local_gb": 1000,
               "local_gb_used": 0, "free_ram_mb": 130560, "free_disk_gb": 1000, "current_workload": 0,
               "running_vms": sum(1 for s in self._db["servers"].values() if s["host"] == h["hypervisor_hostname"]),
               "disk_available_least": 1000, "cpu_info": "{}"}
        out.update(copy.deepcopy(h["extra"]))
        for k in h["omit"]:
            out.pop(k, None)
        return out

    def _render_nova_network(self, n):
        net = ipaddress.ip_network(n["cidr"])
        return {"id": n["id"], "label": n["name"], "cidr": n["cidr"], "netmask": str(net.netmask),
                "gateway": n["gateway_ip"], "broadcast": str(net.broadcast_address), "dns1": None, "dns2": None,
                "cidr_v6": None, "gateway_v6": None, "netmask_v6": None, "bridge": None, "vlan": None,
                "multi_host": None, "project_id": None, "host": None, "injected": None, "dhcp_start": None,
                "vpn_private_address": None, "vpn_public_address": None, "vpn_public_port": None,
                "created_at": None, "updated_at": None, "deleted_at": None, "deleted": None, "priority": None,
                "rxtx_base": None, "mtu": None, "dhcp_server": None, "enable_dhcp": None, "share_address": None,
                "bridge_interface": None}

    # servers

    def _new_server_record(self, sid, name, status, flavor, image, metadata, security_groups, availability_zone,
                           key_name, project_id, user_id, host, instance_name, access_ipv4, access_ipv6,
                           config_drive, disk_config):
        self._instance_counter += 1
        now = _iso(_utcnow())
        order = self._instance_counter
        project = self._project(project_id)
        return {"id": sid, "name": name, "status": status, "tenant_id": project,
                "user_id": user_id or next(iter(self._db["users"].values()))["id"],
                "metadata": dict(metadata or {}), "image": image or "", "flavor": str(flavor),
                "addresses": {}, "access_ipv4": access_ipv4, "access_ipv6": access_ipv6, "disk_config": disk_config,
                "availability_zone": availability_zone, "config_drive": config_drive, "key_name": key_name,
                "security_groups": list(security_groups or []), "host": host,
                "instance_name": instance_name or "instance-%08x" % self._instance_counter,
                "volumes": [], "created": now, "updated": now, "task_state": None, "order": order,
                "fault": None, "locked": False, "local_devices": False, "extra": {}, "omit": []}

    def _vm_state(self, status):
        return {"ACTIVE": "active", "BUILD": "building", "SHUTOFF": "stopped", "ERROR": "error",
                "PAUSED": "paused", "SUSPENDED": "suspended"}.get(status, status.lower())

    def _render_server(self, s, admin, mv=(2, 1)):
        hyp = s["host"]
        out = {
            "id": s["id"], "name": s["name"], "status": s["status"], "tenant_id": s["tenant_id"],
            "user_id": s["user_id"], "metadata": copy.deepcopy(s["metadata"]),
            "hostId": hashlib.sha224((s["tenant_id"] + (hyp or "")).encode()).hexdigest() if hyp else "",
            "image": ({"id": s["image"], "links": self._links("images", s["image"])[1:]} if s["image"] else ""),
            "flavor": {"id": s["flavor"], "links": self._links("flavors", s["flavor"])[1:]},
            "created": s["created"], "updated": s["updated"], "addresses": copy.deepcopy(s["addresses"]),
            "accessIPv4": s["access_ipv4"], "accessIPv6": s["access_ipv6"],
            "links": self._links("servers", s["id"]), "OS-DCF:diskConfig": s["disk_config"],
            "progress": 0 if s["status"] != "ACTIVE" else 0,
            "OS-EXT-AZ:availability_zone": s["availability_zone"], "config_drive": s["config_drive"],
            "key_name": s["key_name"], "OS-SRV-USG:launched_at": s["created"] if s["status"] != "BUILD" else None,
            "OS-SRV-USG:terminated_at": None,
            "OS-EXT-STS:task_state": s["task_state"], "OS-EXT-STS:vm_state": self._vm_state(s["status"]),
            "OS-EXT-STS:power_state": 1 if s["status"] == "ACTIVE" else 0,
            "os-extended-volumes:volumes_attached": [
                ({"id": v["id"], "delete_on_termination": v["delete_on_termination"]} if mv >= (2, 3)
                 else {"id": v["id"]}) for v in s["volumes"]],
        }
        if mv >= (2, 47):
            f = self._db["flavors"].get(s["flavor"]) or {"name": s["flavor"], "vcpus": 1, "ram": 0, "disk": 0}
            out["flavor"] = {"vcpus": f["vcpus"], "ram": f["ram"], "disk": f["disk"], "ephemeral": 0, "swap": 0,
                             "original_name": f["name"], "extra_specs": {}}
        if mv >= (2, 9):
            out["locked"] = s["locked"]
        if s["security_groups"]:
            out["security_groups"] = [{"name": g} for g in s["security_groups"]]
        if admin or not self._cfg["ext_attrs_admin_only"]:
            out["OS-EXT-SRV-ATTR:host"] = hyp
            out["OS-EXT-SRV-ATTR:instance_name"] = s["instance_name"]
            out["OS-EXT-SRV-ATTR:hypervisor_hostname"] = hyp
        if s["fault"]:
            out["fault"] = copy.deepcopy(s["fault"])
        out.update(copy.deepcopy(s["extra"]))
        for k in s["omit"]:
            out.pop(k, None)
        return out

    def _visible_server(self, sid, token, poll=False):
        srv = self._db["servers"].get(sid)
        if srv is not None and (srv["tenant_id"] == token["project"]["id"] or token["admin"]):
            if poll:
                self._poll("servers", sid)
                srv = self._db["servers"].get(sid)
            if srv is not None:
                return srv
        raise ApiError(404, "Instance %s could not be found." % sid)

    def _server_list(self, params, token, mv, detail):
        all_tenants = token["admin"] and _as_bool((params.get("all_tenants") or ["0"])[0])
        servers = [s for s in self._db["servers"].values()
                   if all_tenants or s["tenant_id"] == token["project"]["id"]]
        # nova's default order: newest first
        servers.sort(key=lambda s: s["order"], reverse=True)
        if params.get("name"):
            rx = re.compile(params["name"][0])
            servers = [s for s in servers if rx.search(s["name"])]
        if params.get("status"):
            servers = [s for s in servers if s["status"] == params["status"][0].upper()]
        if params.get("marker"):
            ids = [s["id"] for s in servers]
            if params["marker"][0] not in ids:
                raise ApiError(400, "marker [%s] not found" % params["marker"][0])
            servers = servers[ids.index(params["marker"][0]) + 1:]
        limit = self._cfg["server_page_limit"]
        if params.get("limit"):
            try:
                q = int(params["limit"][0])
            except ValueError:
                raise ApiError(400, "Invalid input for query parameters limit.")
            limit = q if limit is None else min(limit, q)
        page = servers if limit is None else servers[:limit]
        if detail:
            body = {"servers": [self._render_server(s, token["admin"], mv) for s in page]}
        else:
            body = {"servers": [{"id": s["id"], "name": s["name"], "links": self._links("servers", s["id"])}
                                for s in page]}
        if limit is not None and len(page) == limit and page:
            href = "%s/v2.1/servers%s?limit=%d&marker=%s" % (self._root("compute"), "/detail" if detail else "",
                                                              limit, page[-1]["id"])
            body["servers_links"] = [{"href": href, "rel": "next"}]
        return Response.json(200, body)

    def _find_network(self, key):
        if key is None:
            return None
        if key in self._db["networks"]:
            return self._db["networks"][key]
        for n in self._db["networks"].values():
            if n["name"] == key:
                return n
        return None

    def _used_ips(self, net):
        return {ip["ip_address"] for p in self._db["ports"].values() if p["network_id"] == net["id"]
                for ip in p["fixed_ips"]}

    def _free_ip(self, net):
        used = self._used_ips(net) | {net["gateway_ip"]}
        for h in ipaddress.ip_network(net["cidr"]).hosts():
            if str(h) not in used and int(h) % 256 >= 5:
                return str(h)
        raise ApiError(409, "No more IP addresses available on network %s." % net["id"], name="conflictingRequest")

    def _plug(self, srv, net, fixed_ip, mac=None, ip_type="fixed", version=None):
        port = self.add_port(net["id"], fixed_ip, device_id=srv["id"], mac_address=mac,
                             project_id=srv["tenant_id"])
        addr = port["fixed_ips"][0]["ip_address"]
        srv["addresses"].setdefault(net["name"], []).append(
            {"version": version or ipaddress.ip_address(addr).version, "addr": addr,
             "OS-EXT-IPS:type": ip_type, "OS-EXT-IPS-MAC:mac_addr": port["mac_address"]})

    def _next_device(self, srv):
        used = {v["device"] for v in srv["volumes"]}
        for c in "bcdefghijklmnopqrstuvwxyz":
            if "/dev/vd" + c not in used:
                return "/dev/vd" + c
        raise ApiError(400, "No free disk device names for prefix 'vd'")

    def _attach_now(self, srv, vol, device, delete_on_termination=False):
        self._attach_record(srv, vol, device, delete_on_termination)
        self._link_device(srv, vol, device)

    def _attach_record(self, srv, vol, device, delete_on_termination=False):
        """The attachment as both services list it once it is done; no disk shows for it."""
        att_id = _new_id()
        srv["volumes"].append({"id": vol["id"], "device": device, "delete_on_termination": delete_on_termination,
                               "attachment_id": att_id})
        vol["attachments"].append({"server_id": srv["id"], "attachment_id": att_id,
                                   "attached_at": _iso(_utcnow(), True), "host_name": srv["host"],
                                   "volume_id": vol["id"], "device": device, "id": vol["id"]})
        vol["status"] = "in-use"

    def _drop_attachment(self, srv, vol):
        """Both services forget the attachment of `vol` to `srv`; the volume is available."""
        srv["volumes"][:] = [v for v in srv["volumes"] if v["id"] != vol["id"]]
        vol["attachments"] = [a for a in vol["attachments"] if a["server_id"] != srv["id"]]
        vol["status"] = "in-use" if vol["attachments"] else "available"

    def _reported_device(self, server_id, device):
        """The device path that replies name: /dev/vdX, or its node under device_root."""
        srv = self._db["servers"].get(server_id)
        if srv and srv["local_devices"] and self._cfg["device_root"] and self._cfg["report_device_paths"]:
            return os.path.join(self._cfg["device_root"], os.path.basename(device))
        return device

    def _device_bed(self):
        """The block-device bed of device_state mode, made for the configured root and state."""
        root, state = self._cfg["device_root"], self._cfg["device_state"]
        bed = self._bed
        if bed is None or bed.dev_dir != root or bed.state_path != state:
            if bed is not None and bed.attached:
                raise RuntimeError("device_root or device_state changed while devices are attached")
            sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
            try:
                import blockdev
            finally:
                sys.path.pop(0)
            bed = self._bed = blockdev.BlockDevices(os.path.dirname(root), dev_dir=root, state_path=state)
        return bed

    def _device_serial(self, vol):
        mode = self._cfg["device_serial"]
        if mode == "none":
            return None
        if mode == "drive":  # a disk given no serial shows QEMU's drive name, which names no volume
            self._drive_count += 1
            return "drive-scsi0-0-0-%d" % self._drive_count
        # virtio-blk keeps 20 characters of a serial; virtio-scsi all of them
        return vol["id"] if mode == "full" or self._cfg["device_bus"] == "scsi" else vol["id"][:20]

    def _link_device(self, srv, vol, device):
        # a volume of this machine's own tasks (not the other task's) attached to the Krevanto VM
        own = self._cfg["device_root"] and srv["local_devices"] \
            and not (vol["name"] or "").startswith("other-task-")
        leads = []
        stray = self._cfg["stray_disk"]
        if stray is not None and own and self._cfg["device_mode"] == "block" \
                and self._cfg["device_state"]:
            self._stray_disk_appears(vol, stray, device)
            leads.append(stray.get("lead", 1))
        other = self._cfg["other_task"]
        before = other.get("before") if other is not None else None
        if own and before == "leaves":
            left = next((e for e in reversed(self._other_before) if e["shown"]), None)
            if left is not None:
                # the other task's disk leaves as this one comes: the kernel gives this one its
                # name, and the hypervisor its place on the bus
                self._other_before.remove(left)
                self._drop_attachment(left["srv"], left["vol"])
                return self._link_device_now(srv, vol, device, replacing=left["device"])
        elif own and before == "late_disk":
            for entry in [e for e in self._other_before if not e["shown"]]:
                self._other_task_shows(entry, other)
            leads.append(other.get("lead", 1))
        elif other is not None and own and before is None:
            self._other_task_attaches(srv, other.get("hold", 20))
            leads.append(other.get("lead", 1))
        if leads:
            return self._link_later(max(leads), srv, vol, device)
        pair_delay = self._cfg["paired_attachments"]
        if pair_delay is None or not (self._cfg["device_root"] and srv["local_devices"]):
            return self._link_device_now(srv, vol, device)
        if self._unpaired is None:
            self._unpaired = (srv, vol, device)
            self._link_later(30, srv, vol, device)
            return
        first, self._unpaired = self._unpaired, None
        self._late_links.pop((first[0]["id"], first[2]), None)
        self._link_device_now(*first)
        self._link_later(pair_delay, srv, vol, device)

    def _other_task_record(self, srv):
        """A volume of another task's, other-task-N, holding other bytes than any of ours."""
        self._other_count += 1
        rec = self._new_volume_record(None, 1, "other-task-%d" % self._other_count, "available",
                                      False, None, None, "nova", "__DEFAULT__", None, None, None,
                                      srv["tenant_id"], None, False, False)
        rec["extra"], rec["omit"] = {}, []
        self._db["volumes"][rec["id"]] = rec
        self._create_file(self._volume_file(rec["id"]), rec["size"], b"\xaa" * 65536)
        return rec

    def _other_task_attaches(self, srv, hold):
        """Another task attaches a volume of its own to the machine through the cloud: listed at
        once, its disk first (holding other bytes), and detached again `hold` seconds later."""
        rec = self._other_task_record(srv)
        device = self._next_device(srv)
        self._attach_now(srv, rec, device)

        def leave():
            with self._lock:
                # not a server of a later scene (the state was reset meanwhile)
                if self._db["servers"].get(srv["id"]) is not srv:
                    return
                entry = next((v for v in srv["volumes"] if v["id"] == rec["id"]), None)
                if entry is None:
                    return
                try:
                    self._unlink_device(srv, device)
                except Exception as e:
                    sys.stderr.write("zurozo cloud: other task's disk %s: %s\n" % (device, e))
                srv["volumes"].remove(entry)
                rec["attachments"] = []
                rec["status"] = "available"

        timer = threading.Timer(hold, leave)
        timer.daemon = True
        timer.start()

    def _krevanto_vm(self):
        """The server whose disks this machine shows (made with local_devices=True), or None."""
        return next((s for s in self._db["servers"].values() if s["local_devices"]), None)

    def _other_task_volume(self, srv, show):
        """Another task attaches a volume of its own (other-task-N, holding other bytes) to the
        machine through the cloud, done at once; its disk shows now (`show`) or later."""
        rec = self._other_task_record(srv)
        device = self._next_device(srv)
        self._attach_record(srv, rec, device)
        entry = {"srv": srv, "vol": rec, "device": device, "shown": False}
        self._other_before.append(entry)
        self._other_made.append(rec["id"])
        if show:
            entry["shown"] = True
            self._link_device_now(srv, rec, device)
        return entry

    def _other_task_ahead(self):
        """The other task of other_task's "before" scenes acts as a task of this machine makes a
        volume, before that task reads what the machine shows and attaches the volume."""
        other = self._cfg["other_task"]
        srv = self._krevanto_vm()
        if other is None or "before" not in other or srv is None or not self._cfg["device_root"] \
                or other["before"] == "stuck":
            return
        if other["before"] == "detaching":
            for entry in list(self._other_before):
                self._other_task_detaches(entry, other.get("lag", 3))
        self._other_task_volume(srv, show=other["before"] != "late_disk")

    def _other_task_shows(self, entry, spec):
        """The disk of a volume that the other task attached ahead shows now, udev processes it
        "udev" seconds later, and the other task detaches the volume after "hold" seconds."""
        srv, vol = entry["srv"], entry["vol"]
        entry["shown"] = True
        self._link_device_now(srv, vol, entry["device"], udev_delay=spec.get("udev", 0))

        def leave():
            with self._lock:
                if entry not in self._other_before:
                    return  # gone with a reset or the end of the scene
                self._other_before.remove(entry)
                try:
                    self._unlink_device(srv, entry["device"])
                except Exception as e:
                    sys.stderr.write("zurozo cloud: other task's disk %s: %s\n" % (entry["device"], e))
                self._drop_attachment(srv, vol)

        timer = threading.Timer(spec.get("hold", 20), leave)
        timer.daemon = True
        timer.start()

    def _other_task_detaches(self, entry, lag):
        """The other task detaches a volume through the cloud: block storage reads it
        "detaching" from the request on, the guest lets its disk go at once, and the compute
        service lists the attachment until both services end it, after `lag` more reads of the
        volume (as the other state changes, counted in reads, not in time)."""
        srv, vol = entry["srv"], entry["vol"]
        self._other_before.remove(entry)
        vol["status"] = "detaching"
        self._unlink_device(srv, entry["device"])

        def ended():
            if self._db["volumes"].get(vol["id"]) is vol:
                self._drop_attachment(srv, vol)

        self._pending[("volumes", vol["id"])] = {"polls": int(lag), "apply": ended}

    def _other_task_stuck(self, entry, status):
        """The other task's detachment of a volume never ends: block storage reads it `status` for
        good while the compute service lists the attachment; "available" has let its disk go."""
        srv, vol = entry["srv"], entry["vol"]
        self._other_before.remove(entry)
        vol["status"] = status
        if status == "available":
            vol["attachments"] = []
            self._unlink_device(srv, entry["device"])

    def _end_other_task_before(self):
        """The other task of the "before" scenes gives up its volumes: detached, disks gone,
        deleted."""
        for vid in self._other_made:
            vol = self._db["volumes"].get(vid)
            if vol is None:
                continue
            for srv in self._db["servers"].values():
                entry = next((v for v in srv["volumes"] if v["id"] == vid), None)
                if entry is not None:
                    self._unlink_device(srv, entry["device"])
                    self._drop_attachment(srv, vol)
            del self._db["volumes"][vid]
            try:
                os.unlink(self._volume_file(vid))
            except OSError:
                pass
        self._other_made = []
        self._other_before = []

    def _stray_disk_appears(self, vol, spec, device=None):
        """A disk that is no volume appears on the machine as `vol` is attached (qemu-nbd connects
        one, an iSCSI LUN is logged in, a local disk is plugged in): the cloud knows nothing of
        it, it holds STRAY_BYTES, and it leaves again after "hold" seconds."""
        kind = spec["kind"]
        self._stray_count += 1
        folder = os.path.join(self.data_dir, "strays")
        os.makedirs(folder, exist_ok=True)
        backing = os.path.join(folder, "stray-%d.img" % self._stray_count)
        with open(backing, "wb") as f:
            f.write(STRAY_BYTES)
        size = int(vol["size"]) << 30  # what the guest shows of the volume's disk
        serial, lun = None, None
        if kind == "local":
            size += 1 << 30  # a disk of its own size, which fits no volume
        elif kind == "iscsi":
            serial = str(uuid.uuid4())  # LIO makes a LUN's unit serial so
            taken = {r["lun"] for r in self._stray_log if r["path"] in self._strays}
            lun = next(n for n in range(len(taken) + 1) if n not in taken)
        bus = {"nbd": "nbd", "iscsi": "iscsi", "local": "virtio"}[kind]
        members = {"lun": lun} if lun is not None else {}
        name = None
        if kind == "local" and self._cfg["device_bus"] == "reported" and device:
            # a guest that lists none of its hot-plugged disks: this one stands at the path the
            # attachment reports, unless a disk holds that name
            name = os.path.basename(device)
            if os.path.lexists(os.path.join(self._cfg["device_root"], name)):
                name = None
            members["unlisted"] = True
        node = self._device_bed().attach(backing, serial, name_hint=name, bus=bus,
                                         size=size or None, members=members or None)
        token = object()
        self._strays[node] = token
        self._stray_log.append({"kind": kind, "name": os.path.basename(node), "path": node,
                                "size": size, "serial": serial, "lun": lun, "backing_file": backing})

        def leave():
            with self._lock:
                if self._strays.get(node) is not token:
                    return  # gone with a reset already
                del self._strays[node]
                try:
                    self._bed.detach(node)
                except Exception as e:
                    sys.stderr.write("zurozo cloud: stray disk %s: %s\n" % (node, e))

        timer = threading.Timer(spec.get("hold", 20), leave)
        timer.daemon = True
        timer.start()

    def _link_later(self, delay, srv, vol, device):
        """The disk shows up `delay` seconds from now, if the volume is still attached then."""
        key, token = (srv["id"], device), object()
        self._late_links[key] = token

        def show():
            with self._lock:
                if self._late_links.get(key) is not token:
                    return
                del self._late_links[key]
                if self._unpaired is not None and self._unpaired[1] is vol:
                    self._unpaired = None
                try:
                    self._link_device_now(srv, vol, device)
                except Exception as e:
                    sys.stderr.write("zurozo cloud: late disk %s: %s\n" % (device, e))

        timer = threading.Timer(delay, show)
        timer.daemon = True
        timer.start()

    def _link_device_now(self, srv, vol, device, udev_delay=0, replacing=None):
        """The disk of `vol` shows on the machine; udev processes it `udev_delay` seconds later.
        `replacing`: the device path reported for another attachment whose disk leaves in the
        same moment; this disk takes its name, its place on the bus and (a drive name) its serial,
        as the kernel and the hypervisor give them again."""
        root = self._cfg["device_root"]
        if not (root and srv["local_devices"]):
            return
        os.makedirs(root, exist_ok=True)
        reported = os.path.join(root, os.path.basename(device))
        if reported in self._local_nodes:
            self._remove_node(reported)  # left over from an earlier attachment under that name
        names = self._cfg["local_device_names"]
        name = os.path.basename(device)
        device_bus = self._cfg["device_bus"]
        if device_bus == "scsi" and name.startswith("vd"):
            name = "sd" + name[2:]  # a guest names its SCSI disks sdX
        if device_bus == "xen" and name.startswith("vd"):
            name = "xvd" + name[2:]  # and Xen's block front end xvdX
        name = names.get(os.path.basename(device), name)
        if name is None:
            return  # this disk never shows up on the machine
        node = os.path.join(root, name)
        block_state = self._cfg["device_mode"] == "block" and self._cfg["device_state"]
        members, serial, gone = {}, self._device_serial(vol), None
        if replacing is not None and block_state:
            gone = self._local_nodes.pop(os.path.join(root, os.path.basename(replacing)))
            left = next(d for d in host_double_devices(self._cfg["device_state"])
                        if d["path"] == gone)
            node, members["slot"] = gone, left["slot"]
            if self._cfg["device_serial"] == "drive":
                serial = left["serial"]  # the same target and LUN: QEMU's same drive name
        pushed = node in self._strays or node in self._renamed
        if pushed:
            # The guest kernel names a disk by its own count: a stray disk took this name first
            # (or pushed the disk that holds it), so this disk gets the next free one.
            bus = {"sd": "scsi", "xv": "xen"}.get(name[:2], "virtio")
            node = os.path.join(root, self._device_bed().free_name(bus))
        if node in self._local_nodes.values() and (vol["name"] or "").startswith("other-task-"):
            # the kernel names the other task's disk by its own count, not by nova's name
            bus = {"sd": "scsi", "xv": "xen"}.get(name[:2], "virtio")
            node = os.path.join(root, self._device_bed().free_name(bus))
        if node in self._local_nodes.values():
            raise RuntimeError("the local device name %s is taken by another attached volume" % name)
        if block_state:
            bus = device_bus
            if device_bus in ("xen", "reported"):
                serial = None  # neither shows a serial
            if device_bus == "reported":
                # the guest lists none of these disks; only the reported path finds one
                bus, members["unlisted"] = "virtio", True
            # the bed refuses a node that exists (a disk of the machine's own, say); the guest
            # shows the volume's size in the cloud, not the size of the small file behind it
            self._device_bed().attach(self._volume_file(vol["id"]), serial,
                                      name_hint=os.path.basename(node), bus=bus,
                                      serial_delay=self._cfg["device_serial_delay"],
                                      size=(int(vol["size"]) << 30) or None,
                                      members=members or None, udev_delay=udev_delay,
                                      replacing=gone)
            self._local_nodes[reported] = node
            if pushed:
                self._renamed.add(node)
            return
        self._remove_node(node)  # a stale node of no attachment
        self._local_nodes[reported] = node
        if self._cfg["device_mode"] == "block":
            # a real block device over the volume's file, as the Krevanto VM would see it
            out = subprocess.run(["losetup", "--find", "--show", self._volume_file(vol["id"])],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
            if out.returncode != 0:
                raise RuntimeError("losetup failed: " + out.stdout.strip())
            loop = out.stdout.strip()
            st = os.stat(loop)
            os.mknod(node, 0o600 | stat.S_IFBLK, st.st_rdev)
            self._loops[node] = loop
        else:
            os.symlink(self._volume_file(vol["id"]), node)

    def _remove_node(self, reported):
        """Removes the disk that the replies name `reported`, wherever it really appeared."""
        node = self._local_nodes.pop(reported, reported)
        self._renamed.discard(node)
        if self._bed is not None and node in self._bed.attached:
            self._bed.detach(node)
            return
        loop = self._loops.pop(node, None)
        if os.path.lexists(node):
            os.unlink(node)
        if loop:
            subprocess.run(["losetup", "--detach", loop], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=30)

    def _remove_all_nodes(self):
        """Removes every disk; a failure is reported on stderr and does not stop the others."""
        self._late_links.clear()
        self._unpaired = None
        for reported in list(self._local_nodes):
            try:
                self._remove_node(reported)
            except Exception as e:
                sys.stderr.write("zurozo cloud: removing %s: %s\n" % (reported, e))
        for node in list(self._loops):
            self._remove_node(node)
        if self._bed is not None:
            try:
                self._bed.detach_all()  # stray disks too
            except Exception as e:
                sys.stderr.write("zurozo cloud: releasing block devices: %s\n" % e)
        self._strays.clear()
        self._renamed.clear()

    def _unlink_device(self, srv, device):
        if srv:
            self._late_links.pop((srv["id"], device), None)
            if self._unpaired is not None and self._unpaired[0]["id"] == srv["id"] \
                    and self._unpaired[2] == device:
                self._unpaired = None
        root = self._cfg["device_root"]
        if root and srv and srv["local_devices"]:
            self._remove_node(os.path.join(root, os.path.basename(device)))

    def _server_create(self, text, token):
        body = _json_body(text)
        s = body.get("server")
        if not isinstance(s, dict):
            raise ApiError(400, "Invalid input for field/attribute server. Value: %s. None is not of type 'object'"
                           % (s,))
        name = s.get("name")
        if not isinstance(name, str) or not name.strip() or len(name) > 255:
            raise ApiError(400, "Invalid input for field/attribute name. Value: %s. %r is not of type 'string'"
                           % (name, name))
        flavor = s.get("flavorRef")
        if not isinstance(flavor, (str, int)) or str(flavor) not in self._db["flavors"]:
            raise ApiError(400, "Flavor %s could not be found." % (flavor,))
        az = s.get("availability_zone")
        if "availability_zone" in s and not isinstance(az, str):
            # nova's schema: a string when present, never null
            raise ApiError(400, "Invalid input for field/attribute availability_zone. Value: %s. %r is not of type "
                                "'string'" % (az, az))
        if az is not None and az not in self._availability_zones:
            raise ApiError(400, "The requested availability zone is not available")
        groups = []
        for g in s.get("security_groups") or []:
            gname = g.get("name") if isinstance(g, dict) else None
            if not isinstance(gname, str) or not any(x["name"] == gname or x["id"] == gname
                                                      for x in self._db["security_groups"].values()):
                raise ApiError(400, "Security group %s not found for project %s." % (gname, token["project"]["id"]))
            groups.append(gname)
        metadata = s.get("metadata") or {}
        if not isinstance(metadata, dict) or not all(isinstance(v, str) for v in metadata.values()):
            raise ApiError(400, "Invalid input for field/attribute metadata. Value: %s. "
                                "Additional properties are not allowed or values are not strings" % (metadata,))
        nets = []
        build_fault = None
        requested = s.get("networks") or []
        for n in requested:
            if not isinstance(n, dict) or not isinstance(n.get("uuid"), str):
                raise ApiError(400, "Bad networks format: network uuid is not in proper format (%s)"
                               % (n.get("uuid") if isinstance(n, dict) else n,))
            net = self._db["networks"].get(n["uuid"])
            if net is None:
                raise ApiError(400, "Network %s could not be found." % n["uuid"])
            ip = n.get("fixed_ip")
            if "fixed_ip" in n and not isinstance(ip, str):
                raise ApiError(400, "Invalid input for field/attribute fixed_ip. Value: %s. %r is not a 'ipv4' or "
                                    "'ipv6'" % (ip, ip))
            if ip is not None:
                try:
                    ok = ipaddress.ip_address(ip) in ipaddress.ip_network(net["cidr"])
                except (ValueError, TypeError):
                    raise ApiError(400, "Invalid input for field/attribute fixed_ip. Value: %s." % (ip,))
                holder = self._ip_holder(net, ip) if ok else None
                if holder is not None:
                    raise ApiError(400, "Fixed IP address %s is already in use on instance %s."
                                   % (ip, holder["device_id"]))
                if not ok:
                    # nova-api does not look at the subnets: the build fails when the port is made
                    build_fault = ("Build of instance %%s aborted: Invalid input received: Fixed IP %s is not a "
                                   "valid ip address for network %s." % (ip, net["id"]))
            nets.append((net, ip))
        if not requested:
            # no network named: nova takes the only network of the project (its own or a shared one)
            available = [x for x in self._db["networks"].values()
                         if x["shared"] or x["project_id"] == token["project"]["id"]]
            if len(available) > 1:
                raise ApiError(409, "Multiple possible networks found, use a Network ID to be more specific.")
            nets = [(x, None) for x in available]
        bdms = s.get("block_device_mapping_v2") or []
        boot_volume = None
        for b in bdms:
            if not isinstance(b, dict):
                raise ApiError(400, "Block Device Mapping is Invalid.")
            if b.get("source_type") == "volume":
                vol = self._db["volumes"].get(b.get("uuid"))
                if vol is None:
                    raise ApiError(400, "Block Device Mapping is Invalid: failed to get volume %s." % b.get("uuid"))
                if vol["status"] != "available":
                    raise ApiError(400, "Invalid volume: volume %s status must be available, but the current status "
                                        "is %s." % (vol["id"], vol["status"]))
                if str(b.get("boot_index")) == "0":
                    if not vol["bootable"]:
                        raise ApiError(400, "Block Device %s is not bootable." % vol["id"])
                    boot_volume = (vol, _as_bool(b.get("delete_on_termination", False)))
        image = s.get("imageRef") or ""
        if boot_volume is None:
            if not image:
                raise ApiError(400, "Block Device Mapping is Invalid: Boot sequence for the instance and image/block "
                                    "device mapping combination is not valid.")
            if image not in self._db["images"]:
                raise ApiError(400, "Can not find requested image")
        hints = body.get("OS-SCH-HNT:scheduler_hints") or s.get("OS-SCH-HNT:scheduler_hints") or {}
        group = None
        if isinstance(hints, dict) and hints.get("group") is not None:
            group = self._db["server_groups"].get(hints["group"])
            if group is None:
                raise ApiError(400, "Invalid server group: %s could not be found." % hints["group"])
        host = self._schedule(group)
        sid = _new_id()
        rec = self._new_server_record(sid, name, "BUILD", str(flavor), "" if boot_volume else image, metadata, groups,
                                      az or "nova", s.get("key_name"), token["project"]["id"], token["user"]["id"],
                                      host, None, s.get("accessIPv4", ""), s.get("accessIPv6", ""), "",
                                      s.get("OS-DCF:diskConfig", "MANUAL"))
        rec["task_state"] = "spawning"
        self._db["servers"][sid] = rec
        if group is not None:
            group["members"].append(sid)
        if host is not None:
            for net, ip in nets:
                self._plug(rec, net, ip)
            if boot_volume:
                self._attach_now(rec, boot_volume[0], "/dev/vda", boot_volume[1])

        def finish():
            rec["task_state"] = None
            if host is None:
                rec["status"] = "ERROR"
                rec["fault"] = {"code": 500, "created": _iso(_utcnow()),
                                "message": "No valid host was found. There are not enough hosts available."}
            elif build_fault is not None:
                self._abort_build(rec, build_fault % sid)
            else:
                rec["status"] = "ACTIVE"
            rec["updated"] = _iso(_utcnow())

        self._begin("servers", sid, "server_build", finish)
        reply = {"server": {"id": sid, "links": self._links("servers", sid), "OS-DCF:diskConfig": rec["disk_config"],
                            "security_groups": [{"name": g} for g in groups], "adminPass": secrets.token_urlsafe(9)}}
        return Response.json(202, reply, [("Location", self._links("servers", sid)[0]["href"])])

    def _abort_build(self, rec, message):
        """A build that the compute host gave up: as nova leaves it, without ports, host or zone, its
        volumes released in the block storage but still listed by the server."""
        rec["status"] = "ERROR"
        rec["fault"] = {"code": 500, "created": _iso(_utcnow()), "message": message}
        for pid in [p["id"] for p in self._db["ports"].values() if p["device_id"] == rec["id"]]:
            del self._db["ports"][pid]
        rec["addresses"] = {}
        for v in rec["volumes"]:
            vol = self._db["volumes"].get(v["id"])
            self._unlink_device(rec, v["device"])
            if vol is not None:
                vol["attachments"] = [a for a in vol["attachments"] if a["server_id"] != rec["id"]]
                if not vol["attachments"]:
                    vol["status"] = "available"
        rec["host"] = None
        rec["availability_zone"] = ""

    def _ip_holder(self, net, ip):
        """The port of the network that holds the address, or None."""
        for p in self._db["ports"].values():
            if p["network_id"] == net["id"] and any(x["ip_address"] == ip for x in p["fixed_ips"]):
                return p
        return None

    def _schedule(self, group):
        hosts = [h["hypervisor_hostname"] for h in self._db["hypervisors"].values()
                 if h["state"] == "up" and h["status"] == "enabled"]
        if group is not None:
            member_hosts = {self._db["servers"][m]["host"] for m in group["members"] if m in self._db["servers"]}
            if group["policy"] == "anti-affinity":
                hosts = [h for h in hosts if h not in member_hosts]
            elif group["policy"] == "affinity" and member_hosts:
                hosts = [h for h in hosts if h in member_hosts]
        if not hosts:
            return None
        load = {h: 0 for h in hosts}
        for s in self._db["servers"].values():
            if s["host"] in load:
                load[s["host"]] += 1
        return min(hosts, key=lambda h: (load[h], hosts.index(h)))

    def _check_lock(self, srv, token):
        # nova lets an administrator act on a locked server
        if srv["locked"] and not token["admin"]:
            raise ApiError(409, "Instance %s is locked" % srv["id"])

    def _server_delete(self, sid, token):
        srv = self._visible_server(sid, token)
        self._check_lock(srv, token)
        if srv["task_state"] == "deleting":
            return Response.empty(204)
        srv["task_state"] = "deleting"
        self._begin("servers", sid, "server_delete", lambda: self._finish_server_delete(sid))
        return Response.empty(204)

    def _finish_server_delete(self, sid):
        srv = self._db["servers"].pop(sid, None)
        self._pending.pop(("servers", sid), None)
        if srv is None:
            return
        self._gone["servers"].add(sid)
        for v in srv["volumes"]:
            vol = self._db["volumes"].get(v["id"])
            self._unlink_device(srv, v["device"])
            if vol is None:
                continue
            vol["attachments"] = [a for a in vol["attachments"] if a["server_id"] != sid]
            if v["delete_on_termination"]:
                self._finish_volume_delete(vol["id"])
            elif not vol["attachments"]:
                vol["status"] = "available"
        for pid in [p["id"] for p in self._db["ports"].values() if p["device_id"] == sid]:
            del self._db["ports"][pid]
        for g in self._db["server_groups"].values():
            if sid in g["members"]:
                g["members"].remove(sid)

    def _server_action(self, sid, text, token):
        srv = self._visible_server(sid, token)
        body = _json_body(text)
        if "lock" in body:
            srv["locked"] = True
            return Response.empty(202)
        if "unlock" in body:
            srv["locked"] = False
            return Response.empty(202)
        if body.keys() & {"os-stop", "os-start", "reboot"}:
            self._check_lock(srv, token)
        if "os-stop" in body:
            srv["status"] = "SHUTOFF"
        elif "os-start" in body:
            srv["status"] = "ACTIVE"
        elif "reboot" in body:
            srv["status"] = "ACTIVE"
        else:
            raise ApiError(400, "There is no such action: %s" % ",".join(body))
        return Response.empty(202)

    def _render_attachment(self, srv, v, mv=(2, 1)):
        out = {"device": self._reported_device(srv["id"], v["device"]), "id": v["id"], "serverId": srv["id"],
               "volumeId": v["id"]}
        if mv >= (2, 70):
            out["tag"] = None
        if mv >= (2, 79):
            out["delete_on_termination"] = v["delete_on_termination"]
        if mv >= (2, 89):
            del out["id"]
            out["attachment_id"] = v["attachment_id"]
            out["bdm_uuid"] = v.setdefault("bdm_uuid", _new_id())
        return out

    def _update_attachment(self, sid, vid, text, token, mv):
        srv = self._visible_server(sid, token)
        body = _json_body(text)
        att = body.get("volumeAttachment")
        if not isinstance(att, dict):
            raise ApiError(400, "Invalid input for field/attribute volumeAttachment.")
        allowed = {"volumeId", "delete_on_termination"} if mv >= (2, 85) else {"volumeId"}
        extra = sorted(set(att) - allowed)
        if extra:
            raise ApiError(400, "Invalid input for field/attribute volumeAttachment. Value: %s. Additional "
                                "properties are not allowed (%s was unexpected)"
                           % (att, ", ".join("'%s'" % k for k in extra)))
        if not isinstance(att.get("volumeId"), str):
            raise ApiError(400, "Invalid input for field/attribute volumeAttachment. Value: %s. 'volumeId' is "
                                "a required property" % (att,))
        flag = att.get("delete_on_termination", None)
        if flag is not None and not isinstance(flag, bool):
            raise ApiError(400, "Invalid input for field/attribute delete_on_termination. Value: %s. %r is not "
                                "of type 'boolean'" % (flag, flag))
        if att["volumeId"] != vid:
            raise ApiError(400, "Swapping a volume is not supported by this cloud")
        entry = next((v for v in srv["volumes"] if v["id"] == vid), None)
        if entry is None:
            raise ApiError(404, "No volume Block Device Mapping with id %s." % vid)
        # Nova changes an attachment's flags without looking at the server's lock (only a swap
        # does).
        if flag is not None:
            entry["delete_on_termination"] = flag
        return Response.empty(202)

    def _attach(self, sid, text, token, mv=(2, 1)):
        srv = self._visible_server(sid, token)
        body = _json_body(text)
        att = body.get("volumeAttachment")
        if not isinstance(att, dict) or not isinstance(att.get("volumeId"), str):
            raise ApiError(400, "Invalid input for field/attribute volumeAttachment.")
        self._check_lock(srv, token)
        if srv["status"] == "BUILD" or srv["task_state"] == "deleting":
            raise ApiError(409, "Cannot 'attach_volume' instance %s while it is in vm_state %s"
                           % (sid, self._vm_state(srv["status"])))
        vol = self._db["volumes"].get(att["volumeId"])
        if vol is None or vol["project_id"] != token["project"]["id"] and not token["admin"]:
            raise ApiError(404, "Volume %s could not be found." % att["volumeId"])
        if vol["status"] != "available":
            raise ApiError(400, "Invalid input received: Invalid volume: Volume %s status must be available or "
                                "downloading to reserve, but the current status is %s. (HTTP 400)"
                           % (vol["id"], vol["status"]))
        device = att.get("device")
        if device is None:
            device = self._next_device(srv)
        elif not isinstance(device, str) or not re.match(r"^/dev/[a-z]+$", device):
            raise ApiError(400, "The supplied device path (%s) is invalid." % (device,))
        elif device in {v["device"] for v in srv["volumes"]}:
            raise ApiError(400, "The supplied device path (%s) is in use." % device)
        entry = {"id": vol["id"], "device": device, "delete_on_termination": False, "attachment_id": _new_id()}

        def reserve():
            if vol["id"] not in self._db["volumes"] or vol["status"] != "available" \
                    or sid not in self._db["servers"]:
                return  # nova's API fails the attachment and drops its side of it
            vol["status"] = "attaching"
            srv["volumes"].append(entry)
            if srv["name"] not in ends:
                self._begin("volumes", vol["id"], "volume_attach", finish)
            elif outcome is not None:
                self._begin("volumes", vol["id"], "volume_attach", give_up)

        def finish():
            if vol["id"] not in self._db["volumes"]:
                return
            if sid not in self._db["servers"]:
                vol["status"] = "available"
                return
            vol["attachments"].append({"server_id": sid, "attachment_id": entry["attachment_id"],
                                       "attached_at": _iso(_utcnow(), True), "host_name": srv["host"],
                                       "volume_id": vol["id"], "device": device, "id": vol["id"]})
            vol["status"] = "in-use"
            self._link_device(srv, vol, device)

        ends = self._cfg["attachment_ends"]
        outcome = ends.get(srv["name"])

        def give_up():
            # nova drops its side of an attachment that failed; the volume keeps the outcome
            if entry in srv["volumes"]:
                srv["volumes"].remove(entry)
            if vol["id"] in self._db["volumes"]:
                vol["status"] = outcome

        lost = self._cfg["attach_reply_lost"]
        if lost:
            self._pending[("volumes", vol["id"])] = {"polls": lost, "apply": reserve}
        else:
            reserve()
        if lost is not None:
            dropped = Response.empty(0)
            dropped.drop = True
            return dropped
        return Response.json(200, {"volumeAttachment": self._render_attachment(srv, entry, mv)})

    def _detach(self, sid, vid, token):
        srv = self._visible_server(sid, token)
        entry = next((v for v in srv["volumes"] if v["id"] == vid), None)
        if entry is None:
            raise ApiError(404, "volume_id not found: %s" % vid)
        self._check_lock(srv, token)
        if entry["device"] == "/dev/vda" and srv["volumes"] and srv["volumes"][0] is entry:
            raise ApiError(403, "Can't detach root device volume")
        vol = self._db["volumes"].get(vid)
        if vol is None or vol["status"] != "in-use":
            raise ApiError(400, "Invalid volume: Unable to detach volume. Volume status must be 'in-use' and "
                                "attach_status must be 'attached' to detach.")
        vol["status"] = "detaching"

        def finish():
            if entry in srv["volumes"]:
                srv["volumes"].remove(entry)
            self._unlink_device(srv, entry["device"])
            if vid in self._db["volumes"]:
                vol["attachments"] = [a for a in vol["attachments"] if a["server_id"] != sid]
                vol["status"] = "in-use" if vol["attachments"] else "available"

        self._begin("volumes", vid, "volume_detach", finish)
        return Response.empty(202)

    # server groups

    def _render_group(self, g, mv=(2, 1)):
        return {"id": g["id"], "name": g["name"], "policies": [g["policy"]], "members": list(g["members"]),
                "metadata": {}}

    def _server_groups(self, method, seg, text, token):
        visible = [g for g in self._db["server_groups"].values()
                   if g["project_id"] == token["project"]["id"] or token["admin"]]
        if len(seg) == 1:
            if method == "GET":
                return Response.json(200, {"server_groups": [self._render_group(g) for g in visible]})
            if method == "POST":
                body = _json_body(text).get("server_group") or {}
                pol = (body.get("policies") or [body.get("policy")])[0]
                if not body.get("name") or pol not in ("anti-affinity", "affinity", "soft-anti-affinity",
                                                       "soft-affinity"):
                    raise ApiError(400, "Invalid input for field/attribute server_group.")
                g = self.add_server_group(body["name"], policy=pol, project_id=token["project"]["id"],
                                          user_id=token["user"]["id"])
                return Response.json(200, {"server_group": self._render_group(self._db["server_groups"][g["id"]])})
            raise _bad_method()
        g = next((x for x in visible if x["id"] == seg[1]), None) if len(seg) == 2 else None
        if g is None:
            raise ApiError(404, "Server group %s could not be found." % seg[1])
        if method == "GET":
            return Response.json(200, {"server_group": self._render_group(g)})
        if method == "DELETE":
            del self._db["server_groups"][g["id"]]
            return Response.empty(204)
        raise _bad_method()

    # -- image (client tools only) ------------------------------------------------------

    def _image(self, method, sub, params, headers):
        root = self._root("compute") + "/image"
        if sub == "/" and method == "GET":
            return Response.json(300, {"versions": [{"id": "v2.9", "status": "CURRENT",
                                                     "links": [{"rel": "self", "href": root + "/v2/"}]}]})
        self._authorize(headers)
        seg = [s for s in sub.split("/") if s]
        if seg[:2] == ["v2", "images"] and method == "GET":
            imgs = [self._render_image(i) for i in self._db["images"].values()]
            if len(seg) == 2:
                return Response.json(200, {"images": imgs, "schema": "/v2/schemas/images",
                                           "first": "/v2/images"})
            for i in imgs:
                if i["id"] == seg[2]:
                    return Response.json(200, i)
            return Response(404, "404 Not Found\n\nNo image found with ID %s\n\n" % seg[2], content_type="text/plain")
        raise _not_found_route()

    def _render_image(self, i):
        out = {"id": i["id"], "name": i["name"], "status": i["status"], "size": i["size"], "min_disk": i["min_disk"],
               "min_ram": i["min_ram"], "disk_format": i["disk_format"], "container_format": i["container_format"],
               "visibility": "public", "protected": False, "tags": [], "self": "/v2/images/" + i["id"],
               "file": "/v2/images/%s/file" % i["id"], "schema": "/v2/schemas/image"}
        out.update(i["properties"])
        return out

    # -- volume -------------------------------------------------------------------------

    def _volume_file(self, vid):
        return os.path.join(self.data_dir, "volumes", vid + ".img")

    def _snapshot_file(self, sid):
        return os.path.join(self.data_dir, "snapshots", sid + ".img")

    def _create_file(self, path, size_gb, data):
        with open(path, "wb") as f:
            f.truncate(int(size_gb) * int(self._cfg["bytes_per_gb"]))
            if data:
                f.seek(0)
                f.write(data)

    def _new_volume_record(self, id, size, name, status, bootable, metadata, image_meta, az, volume_type,
                           description, snapshot_id, source_volid, project_id, user_id, encrypted, multiattach):
        now = _iso(_utcnow(), True)
        return {"id": id or _new_id(), "size": int(size), "name": name, "status": status,
                "bootable": _as_bool(bootable), "metadata": dict(metadata or {}),
                "volume_image_metadata": copy.deepcopy(image_meta) if image_meta is not None else None,
                "availability_zone": az, "volume_type": volume_type, "description": description,
                "snapshot_id": snapshot_id, "source_volid": source_volid, "project_id": self._project(project_id),
                "user_id": user_id or next(iter(self._db["users"].values()))["id"], "encrypted": bool(encrypted),
                "multiattach": bool(multiattach), "attachments": [], "created_at": now, "updated_at": now,
                "extra": {}, "omit": []}

    def _render_volume(self, v, admin=True):
        out = {"id": v["id"], "status": v["status"], "size": v["size"], "availability_zone": v["availability_zone"],
               "created_at": v["created_at"], "updated_at": v["updated_at"], "name": v["name"] or None,
               "description": v["description"], "volume_type": v["volume_type"], "snapshot_id": v["snapshot_id"],
               "source_volid": v["source_volid"], "metadata": copy.deepcopy(v["metadata"]),
               "links": [{"rel": "self", "href": "%s/v3/%s/volumes/%s" % (self._root("volume"), v["project_id"],
                                                                            v["id"])}],
               "user_id": v["user_id"], "bootable": "true" if v["bootable"] else "false",
               "encrypted": v["encrypted"], "replication_status": None, "consistencygroup_id": None,
               "multiattach": v["multiattach"],
               "attachments": [dict(a, device=self._reported_device(a["server_id"], a["device"]),
                                    host_name=a["host_name"] if admin else None) for a in v["attachments"]],
               "migration_status": None, "group_id": None, "provider_id": None, "service_uuid": None,
               "shared_targets": True, "cluster_name": None, "volume_type_id": hashlib.md5(
                   (v["volume_type"] or "").encode()).hexdigest(), "consumes_quota": True,
               "os-vol-tenant-attr:tenant_id": v["project_id"]}
        if admin:
            out["os-vol-host-attr:host"] = "cinder-volume@lvm#lvm"
            out["os-vol-mig-status-attr:migstat"] = None
            out["os-vol-mig-status-attr:name_id"] = None
        if v["volume_image_metadata"] is not None:
            out["volume_image_metadata"] = copy.deepcopy(v["volume_image_metadata"])
        out.update(copy.deepcopy(v["extra"]))
        for k in v["omit"]:
            out.pop(k, None)
        return out

    def _render_snapshot(self, s):
        return {"id": s["id"], "name": s["name"] or None, "description": s["description"], "volume_id": s["volume_id"],
                "status": s["status"], "size": s["size"], "metadata": copy.deepcopy(s["metadata"]),
                "created_at": s["created_at"], "updated_at": None, "os-extended-snapshot-attributes:progress":
                    "100%" if s["status"] == "available" else "0%",
                "os-extended-snapshot-attributes:project_id": s["project_id"]}

    def _volume(self, method, sub, params, text, token):
        seg = [s for s in sub.split("/") if s]
        resp = self._volume_route(method, seg, params, text, token)
        self._complete_due()
        resp.headers += [("OpenStack-API-Version", "volume 3.0"), ("Vary", "OpenStack-API-Version"),
                         ("x-openstack-request-id", "req-" + _new_id())]
        return resp

    def _own(self, rec, token):
        return rec is not None and (rec["project_id"] == token["project"]["id"] or token["admin"])

    def _volume_route(self, method, seg, params, text, token):
        n = len(seg)
        if seg[:1] == ["volumes"]:
            if n == 1 and method == "POST":
                return self._volume_create(text, token)
            if n == 1 or (n == 2 and seg[1] == "detail"):
                if method != "GET":
                    raise _bad_method()
                vols = [v for v in self._db["volumes"].values() if self._own(v, token)]
                if n == 1:
                    return Response.json(200, {"volumes": [{"id": v["id"], "name": v["name"] or None, "links": []}
                                                           for v in vols]})
                return Response.json(200, {"volumes": [self._render_volume(v, token["admin"]) for v in vols]})
            if n == 2:
                vid = seg[1]
                vol = self._db["volumes"].get(vid)
                if not self._own(vol, token):
                    raise ApiError(404, "Volume %s could not be found." % vid)
                if method == "GET":
                    self._poll("volumes", vid)
                    vol = self._db["volumes"].get(vid)
                    if vol is None:
                        raise ApiError(404, "Volume %s could not be found." % vid)
                    return Response.json(200, {"volume": self._render_volume(vol, token["admin"])})
                if method == "DELETE":
                    return self._volume_delete(vol)
                raise _bad_method()
            if n == 3 and seg[2] == "action":
                vol = self._db["volumes"].get(seg[1])
                if not self._own(vol, token):
                    raise ApiError(404, "Volume %s could not be found." % seg[1])
                if method != "POST":
                    raise _bad_method()
                return self._volume_action(vol, text)
            raise _not_found_route()
        if seg[:1] == ["snapshots"]:
            if n == 1 and method == "POST":
                return self._snapshot_create(text, token)
            if n == 1 or (n == 2 and seg[1] == "detail"):
                if method != "GET":
                    raise _bad_method()
                snaps = [s for s in self._db["snapshots"].values() if self._own(s, token)]
                return Response.json(200, {"snapshots": [self._render_snapshot(s) for s in snaps]})
            if n == 2:
                snap = self._db["snapshots"].get(seg[1])
                if not self._own(snap, token):
                    raise ApiError(404, "Snapshot %s could not be found." % seg[1])
                if method == "GET":
                    self._poll("snapshots", seg[1])
                    snap = self._db["snapshots"].get(seg[1])
                    if snap is None:
                        raise ApiError(404, "Snapshot %s could not be found." % seg[1])
                    return Response.json(200, {"snapshot": self._render_snapshot(snap)})
                if method == "DELETE":
                    if snap["status"] not in ("available", "error"):
                        raise ApiError(400, "Invalid snapshot: Snapshot status must be available or error and must "
                                            "not be part of a group.")
                    snap["status"] = "deleting"
                    self._begin("snapshots", snap["id"], "snapshot_delete",
                                lambda: self._finish_snapshot_delete(snap["id"]))
                    return Response.empty(202)
                raise _bad_method()
        raise _not_found_route()

    _BOOL_WORDS = {True: True, "True": True, "TRUE": True, "true": True, "1": True, "ON": True, "On": True,
                   "on": True, "YES": True, "Yes": True, "yes": True, "y": True, "t": True, False: False,
                   "False": False, "FALSE": False, "false": False, "0": False, "OFF": False, "Off": False,
                   "off": False, "NO": False, "No": False, "no": False, "n": False, "f": False}
    _METADATA_KEY = re.compile(r"^[a-zA-Z0-9-_:. /]{1,255}$")

    def _volume_action(self, vol, text):
        """os-set_bootable and os-set_image_metadata, with cinder's checks and replies."""
        body = _json_body(text)
        if not isinstance(body, dict) or len(body) != 1:
            raise ApiError(400, "Invalid request body: one action expected.")
        (action, args), = body.items()
        if action == "os-set_bootable":
            if not isinstance(args, dict) or "bootable" not in args:
                raise ApiError(400, "Invalid input for field/attribute os-set_bootable. Value: %s. 'bootable' is a "
                                    "required property" % (args,))
            flag = args["bootable"]
            if isinstance(flag, (dict, list)) or flag not in self._BOOL_WORDS or (
                    isinstance(flag, int) and not isinstance(flag, bool)):
                raise ApiError(400, "Invalid input for field/attribute bootable. Value: %s. %r is not one of %s"
                               % (flag, flag, list(self._BOOL_WORDS)))
            vol["bootable"] = self._BOOL_WORDS[flag]
            vol["updated_at"] = _iso(_utcnow(), True)
            return Response(200, b"", content_type="text/html")
        if action == "os-set_image_metadata":
            if not isinstance(args, dict) or "metadata" not in args:
                raise ApiError(400, "Invalid input for field/attribute os-set_image_metadata. Value: %s. 'metadata' "
                                    "is a required property" % (args,))
            meta = args["metadata"]
            if not isinstance(meta, dict):
                raise ApiError(400, "Invalid input for field/attribute metadata. Value: %s. %r is not of type "
                                    "'object'" % (meta, meta))
            for key, value in meta.items():
                if not self._METADATA_KEY.match(key):
                    raise ApiError(400, "Invalid input for field/attribute metadata. Value: %s. %r does not match "
                                        "any of the regexes: '^[a-zA-Z0-9-_:. /]{1,255}$'" % (meta, key))
                if not isinstance(value, str):
                    raise ApiError(400, "Invalid input for field/attribute %s. Value: %s. %r is not of type "
                                        "'string'" % (key, value, value))
                if len(value) > 255:
                    raise ApiError(400, "Invalid input for field/attribute %s. Value: %s. %r is too long"
                                   % (key, value, value))
            merged = dict(vol["volume_image_metadata"] or {})
            merged.update(meta)
            vol["volume_image_metadata"] = merged
            vol["updated_at"] = _iso(_utcnow(), True)
            return Response.json(200, {"metadata": copy.deepcopy(merged)})
        raise ApiError(404, "There is no such action: %s" % action)

    def _image_metadata(self, img):
        meta = {"image_id": img["id"], "image_name": img["name"],
                "checksum": hashlib.md5(img["_data"] or b"").hexdigest(), "container_format": img["container_format"],
                "disk_format": img["disk_format"], "min_disk": str(img["min_disk"]), "min_ram": str(img["min_ram"]),
                "size": str(img["size"])}
        meta.update({k: str(x) for k, x in img["properties"].items()})
        return meta

    def _volume_create(self, text, token):
        body = _json_body(text)
        v = body.get("volume")
        if not isinstance(v, dict):
            raise ApiError(400, "Missing required element 'volume' in request body.")
        for key in ("name", "description", "availability_zone", "volume_type", "snapshot_id", "source_volid",
                    "imageRef", "consistencygroup_id"):
            if v.get(key) is not None and not isinstance(v.get(key), str):
                raise ApiError(400, "Invalid input for field/attribute %s. Value: %s. %r is not of type 'string'"
                               % (key, v.get(key), v.get(key)))
        size = v.get("size")
        if size is not None:
            try:
                size = int(size)
                if size <= 0 or isinstance(v.get("size"), bool):
                    raise ValueError
            except (ValueError, TypeError):
                raise ApiError(400, "Invalid input for field/attribute size. Value: %s." % (v.get("size"),))
        metadata = v.get("metadata") or {}
        if not isinstance(metadata, dict) or not all(isinstance(x, str) for x in metadata.values()):
            raise ApiError(400, "Invalid input for field/attribute metadata. Value: %s. None is not of type 'string'"
                           % (metadata,))
        if v.get("consistencygroup_id"):
            raise ApiError(404, "ConsistencyGroup %s could not be found." % v["consistencygroup_id"])
        az = v.get("availability_zone") or "nova"
        if az not in self._availability_zones:
            raise ApiError(400, "Invalid input received: Availability zone '%s' is invalid." % az)
        vtype = v.get("volume_type") or "__DEFAULT__"
        if vtype not in self._volume_types:
            raise ApiError(404, "Volume type with name %s could not be found." % vtype)
        source_file = None
        bootable = False
        image_meta = None
        src_size = None
        if v.get("snapshot_id"):
            snap = self._db["snapshots"].get(v["snapshot_id"])
            if not self._own(snap, token):
                raise ApiError(404, "Snapshot %s could not be found." % v["snapshot_id"])
            if snap["status"] != "available":
                raise ApiError(400, "Invalid snapshot: Originating snapshot status must be one of 'available' values")
            origin = self._db["volumes"].get(snap["volume_id"])
            bootable = origin["bootable"] if origin else False
            image_meta = origin["volume_image_metadata"] if origin else None
            source_file, src_size = self._snapshot_file(snap["id"]), snap["size"]
        elif v.get("source_volid"):
            src = self._db["volumes"].get(v["source_volid"])
            if not self._own(src, token):
                raise ApiError(404, "Volume %s could not be found." % v["source_volid"])
            if src["status"] not in ("available", "in-use"):
                raise ApiError(400, "Invalid volume: Volume %s status must be available or in-use, but current "
                                    "status is: %s." % (src["id"], src["status"]))
            bootable, image_meta = src["bootable"], src["volume_image_metadata"]
            source_file, src_size = self._volume_file(src["id"]), src["size"]
        elif v.get("imageRef"):
            img = self._db["images"].get(v["imageRef"])
            if img is None:
                raise ApiError(400, "Invalid image identifier or unable to access requested image.")
            bootable = True
            image_meta = self._image_metadata(img)
        if size is None:
            if src_size is None:
                raise ApiError(400, "Missing required element 'size' in request body.")
            size = src_size
        if src_size is not None and size < src_size:
            raise ApiError(400, "Invalid input received: Volume size '%d'GB cannot be smaller than the snapshot size "
                                "%dGB. They must be >= original snapshot size." % (size, src_size))
        rec = self._new_volume_record(None, size, v.get("name") or "", "creating", bootable, metadata, image_meta, az,
                                      vtype, v.get("description"), v.get("snapshot_id"), v.get("source_volid"),
                                      token["project"]["id"], token["user"]["id"], False,
                                      _as_bool(v.get("multiattach", False)))
        self._db["volumes"][rec["id"]] = rec
        path = self._volume_file(rec["id"])
        if source_file:
            _copy_sparse(source_file, path)
            with open(path, "r+b") as f:
                f.truncate(size * int(self._cfg["bytes_per_gb"]))
        else:
            img = self._db["images"].get(v.get("imageRef") or "")
            self._create_file(path, size, img["_data"] if img else None)

        def finish():
            if rec["status"] == "creating":
                rec["status"] = "available"

        self._begin("volumes", rec["id"], "volume_create", finish)
        self._other_task_ahead()
        return Response.json(202, {"volume": self._render_volume(rec, token["admin"])})

    def _volume_delete(self, vol):
        has_snaps = any(s["volume_id"] == vol["id"] for s in self._db["snapshots"].values())
        if vol["attachments"] or has_snaps or vol["status"] not in ("available", "error", "error_restoring",
                                                                     "error_extending", "error_managing"):
            if vol["status"] == "deleting":
                return Response.empty(202)
            status = int(self._cfg["conflict_status"])
            raise ApiError(status, "Invalid volume: Volume status must be available or error or error_restoring or "
                                   "error_extending or error_managing and must not be migrating, attached, belong "
                                   "to a group, have snapshots, awaiting a transfer, or be disassociated from "
                                   "snapshots after volume transfer.", name=NOVA_ERROR_NAMES.get(status))
        vol["status"] = "deleting"
        self._begin("volumes", vol["id"], "volume_delete", lambda: self._finish_volume_delete(vol["id"]))
        return Response.empty(202)

    def _finish_volume_delete(self, vid):
        vol = self._db["volumes"].pop(vid, None)
        self._pending.pop(("volumes", vid), None)
        if vol is None:
            return
        self._gone["volumes"].add(vid)
        # every server entry of the volume goes, also that of an attachment still in progress
        for srv in self._db["servers"].values():
            for entry in [x for x in srv["volumes"] if x["id"] == vid]:
                srv["volumes"].remove(entry)
                self._unlink_device(srv, entry["device"])
        try:
            os.unlink(self._volume_file(vid))
        except OSError:
            pass

    def _finish_snapshot_delete(self, sid):
        self._pending.pop(("snapshots", sid), None)
        if self._db["snapshots"].pop(sid, None) is None:
            return
        self._gone["snapshots"].add(sid)
        try:
            os.unlink(self._snapshot_file(sid))
        except OSError:
            pass

    def _snapshot_create(self, text, token):
        body = _json_body(text)
        s = body.get("snapshot")
        if not isinstance(s, dict) or not isinstance(s.get("volume_id"), str):
            raise ApiError(400, "Invalid input for field/attribute snapshot.")
        vol = self._db["volumes"].get(s["volume_id"])
        if not self._own(vol, token):
            raise ApiError(404, "Volume %s could not be found." % s["volume_id"])
        force = _as_bool(s.get("force", False))
        if vol["status"] != "available" and not (force and vol["status"] == "in-use"):
            raise ApiError(400, "Invalid volume: Volume %s status must be available, but current status is: %s."
                           % (vol["id"], vol["status"]))
        rec = {"id": _new_id(), "name": s.get("name") or "", "description": s.get("description"),
               "volume_id": vol["id"], "status": "creating", "size": vol["size"],
               "metadata": dict(s.get("metadata") or {}), "created_at": _iso(_utcnow(), True),
               "project_id": token["project"]["id"]}
        self._db["snapshots"][rec["id"]] = rec
        _copy_sparse(self._volume_file(vol["id"]), self._snapshot_file(rec["id"]))

        def finish():
            if rec["status"] == "creating":
                rec["status"] = "available"

        self._begin("snapshots", rec["id"], "snapshot_create", finish)
        return Response.json(202, {"snapshot": self._render_snapshot(rec)})

    # -- network ---------------------------------------------------------------------

    def _render_network(self, n):
        return {"id": n["id"], "name": n["name"], "status": "ACTIVE", "subnets": [n["subnet_id"]],
                "admin_state_up": True, "shared": n["shared"], "tenant_id": n["project_id"],
                "project_id": n["project_id"], "router:external": False, "mtu": 1450, "port_security_enabled": True,
                "availability_zones": ["nova"], "ipv4_address_scope": None, "ipv6_address_scope": None,
                "description": "", "tags": [], "revision_number": 1}

    def _render_port(self, p):
        return {"id": p["id"], "name": p["name"], "network_id": p["network_id"], "mac_address": p["mac_address"],
                "fixed_ips": copy.deepcopy(p["fixed_ips"]), "device_id": p["device_id"],
                "device_owner": p["device_owner"], "status": p["status"], "tenant_id": p["project_id"],
                "project_id": p["project_id"], "admin_state_up": True, "security_groups": [],
                "binding:vnic_type": "normal", "description": "", "tags": [], "revision_number": 1,
                "allowed_address_pairs": [], "extra_dhcp_opts": [], "port_security_enabled": True}

    def _render_subnet(self, n):
        return {"id": n["subnet_id"], "name": n["name"] + "-subnet", "network_id": n["id"], "cidr": n["cidr"],
                "ip_version": ipaddress.ip_network(n["cidr"]).version, "gateway_ip": n["gateway_ip"],
                "enable_dhcp": True, "tenant_id": n["project_id"], "project_id": n["project_id"],
                "allocation_pools": [], "dns_nameservers": [], "host_routes": []}

    def _network(self, method, sub, params, text, token):
        seg = [s for s in sub.split("/") if s]
        if not seg:
            return Response.json(200, {"resources": [
                {"name": k[:-1], "collection": k, "links": [{"rel": "self", "href": "%s/v2.0/%s" % (
                    self._root("network"), k)}]} for k in ("networks", "ports", "subnets")]})
        kind = seg[0]
        if kind.endswith(".json"):
            kind = kind[:-5]
        if kind not in ("networks", "ports", "subnets") or method != "GET":
            raise ApiError(404, "The resource could not be found.", name="HTTPNotFound")
        nets = [x for x in self._db["networks"].values()
                if x["shared"] or token["admin"] or x["project_id"] == token["project"]["id"]]
        if kind == "networks":
            items = [self._render_network(x) for x in nets]
        elif kind == "subnets":
            items = [self._render_subnet(x) for x in nets]
        else:
            items = [self._render_port(p) for p in self._db["ports"].values()
                     if token["admin"] or p["project_id"] == token["project"]["id"]]
        if len(seg) == 2:
            for it in items:
                if it["id"] == seg[1]:
                    return Response.json(200, {kind[:-1]: it})
            name = {"networks": "NetworkNotFound", "ports": "PortNotFound", "subnets": "SubnetNotFound"}[kind]
            raise ApiError(404, "%s %s could not be found." % (kind[:-1].capitalize(), seg[1]), name=name)
        fields = params.get("fields") or []
        for key, values in params.items():
            if key in ("fields", "limit", "marker", "sort_key", "sort_dir", "page_reverse"):
                continue
            if key == "fixed_ips" and kind == "ports":
                # neutron's "fixed_ips=ip_address=<ip>" (or subnet_id=<id>): a port with such an address
                wanted = [tuple(x.split("=", 1)) for x in values if "=" in x]
                items = [it for it in items if any(ip.get(k) == want for ip in it["fixed_ips"] for k, want in wanted)]
                continue
            if items and key not in items[0]:
                continue  # neutron ignores filters on unknown attributes
            items = [it for it in items if key in it and str(it[key]) in values or
                     (isinstance(it.get(key), bool) and str(it[key]).lower() in [v.lower() for v in values])]
        if fields:
            items = [{k: it[k] for k in fields if k in it} for it in items]
        return Response.json(200, {kind: items})


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


def host_double_devices(state_path):
    """The devices of the lsblk/udevadm stand-ins' device state."""
    with open(state_path, encoding="utf-8") as f:
        return json.load(f)["devices"]


def _copy_sparse(source, target):
    """Copies a volume file; the holes of a sparse file stay holes."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        offset = 0
        while offset < size:
            try:
                start = os.lseek(src.fileno(), offset, os.SEEK_DATA)
            except OSError:  # no data after offset
                break
            end = os.lseek(src.fileno(), start, os.SEEK_HOLE)
            src.seek(start)
            dst.seek(start)
            left = end - start
            while left > 0:
                chunk = src.read(min(left, 1 << 20))
                if not chunk:
                    break
                dst.write(chunk)
                left -= len(chunk)
            offset = end
        dst.truncate(size)


def _to_bytes(data):
    if data is None:
        return None
    if isinstance(data, str):
        return data.encode("utf-8")
    return bytes(data)


def _mac():
    return "fa:16:3e:%02x:%02x:%02x" % tuple(os.urandom(3))


def _guess_cidr(addrs):
    for a in addrs:
        try:
            return str(ipaddress.ip_network(a["addr"] + "/24", strict=False))
        except (KeyError, ValueError):
            pass
    return "10.0.9.0/24"


def _json_body(text):
    try:
        value = json.loads(text)
    except ValueError as e:
        raise ApiError(400, "Malformed request body: %s" % e)
    if not isinstance(value, dict):
        raise ApiError(400, "Malformed request body: not a JSON object")
    return value


def _not_found_route():
    return ApiError(404, "The resource could not be found.")


def _bad_method():
    return ApiError(405, "The method specified is not allowed for this resource.")


# ---------------------------------------------------------------------------
# process mode
# ---------------------------------------------------------------------------


def main(argv=None):
    ap = argparse.ArgumentParser(description="Stand-in Zurozo (OpenStack) cloud for tests")
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--state", help="preset state JSON file")
    ap.add_argument("--config", help="JSON object of settings (see configure)")
    ap.add_argument("--tls", choices=("good", "wrong-host"))
    ap.add_argument("--tls-dir")
    ap.add_argument("--url-file")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    args = ap.parse_args(argv)

    cloud = ZurozoCloud(data_dir=args.data_dir, tls=args.tls, tls_dir=args.tls_dir,
                        config=json.loads(args.config) if args.config else None, control=True)
    if args.state:
        cloud.load_state(path=args.state)
    stop = cloud._stop_event

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    cloud.start()
    urls = cloud.urls
    if args.url_file:
        tmp = args.url_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(urls, f)
        os.replace(tmp, args.url_file)
    sys.stdout.write("ZUROZO_CLOUD_READY %s\n" % json.dumps(urls))
    sys.stdout.flush()
    if args.exit_on_stdin_eof:
        def watch_stdin():
            # the raw descriptor: a daemon thread blocked in the buffered reader aborts interpreter exit
            try:
                while os.read(0, 4096):
                    pass
            except (OSError, ValueError):
                pass
            stop.set()

        threading.Thread(target=watch_stdin, daemon=True).start()
    while not stop.wait(0.5):
        pass
    cloud.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
