#!/usr/bin/python3
"""Stand-ins for ssh and scp that reach a "remote host" kept in a directory of the test root.

One self-contained file (python3 standard library only). Tests install it under a test root as
<KREVANTO_ROOT>/usr/bin/ssh and <KREVANTO_ROOT>/usr/bin/scp (install(root) makes both symbolic
links); the name it runs under selects the program ("remote_host.py PROGRAM ARGS..." works too).

THE REMOTE HOST
  Its file system is the directory $KR_REMOTE_ROOT (default $KREVANTO_ROOT/remote-host). It has
  the module host's layout: a path below the test root on the module host, <root>/X, is
  <remote root>/X on the remote host. Only paths below the test root exist for the stand-ins:
  any other absolute path in a remote command or a copy is a usage error, so that a test never
  touches the machine. File contents are not rewritten: a copied archiver list still names its
  sources by their module-host paths, which the remote archiver reads as they are (as over a
  shared storage).
  Hosts that accept a key-based login: $KR_REMOTE_HOSTS, comma-separated (default
  "backup-host"); users: $KR_REMOTE_USERS (default "root"). Any other host cannot be resolved
  (exit 255); any other user is refused ("Permission denied (publickey).", exit 255 for ssh,
  1 for scp).

SSH
  ssh [options] DESTINATION [options] COMMAND...
  Options as OpenSSH parses them (before and after the destination): -q and the other flags
  without a value, -l USER, -o KEY=VALUE (or -oKEY=VALUE), -p PORT, -i FILE and the other flags
  with a value. DESTINATION is HOST or USER@HOST. Without a COMMAND: usage error (no terminal
  sessions). The COMMAND words are joined with blanks, as ssh sends them; in that text every
  occurrence of the test root followed by "/" becomes the remote root followed by "/". The text
  runs through /bin/sh -c in the remote root, with the caller's environment (so the archiver
  stand-in's controls reach a remote archiver), standard input empty and the output passed
  through. The status is the remote command's, or 255 when it was ended by a signal.
  Before it runs, the command text is split as /bin/sh words (shlex): a word that starts with
  "/" must be "/" itself or lie below the remote root.

SCP
  scp [options] [--] SOURCE TARGET
  Options: -3 -4 -6 -A -B -C -O -p -q -R -r -T -v without a value, -c -D -F -i -J -l -o -P -S -X
  with one. Exactly one source. An operand "[USER@]HOST:PATH" (a ':' before any '/') is remote,
  any other local. One of the two must be remote, the other local; PATH and the local path are
  absolute and below the test root. A target that is an existing directory receives the source
  under its own name. A missing source or target directory: "scp: PATH: No such file or
  directory", exit 1. The copy has the source's permissions less the caller's umask.

LOG AND CONTROLS
  KR_REMOTE_LOG     one JSON line per run (default $KREVANTO_ROOT/remote-calls.jsonl):
                    {"prog": "ssh"|"scp", "argv": [arguments without the program],
                     "user": ..., "host": ..., "options": {-o key: value},
                     "command": remote command text as received (ssh, else null),
                     "status": exit status}
  KR_REMOTE_FAIL    a text: a run whose arguments, joined with blanks, contain it fails before
                    doing anything, with "remote double: failing as told" on stderr and the
                    status KR_REMOTE_FAIL_STATUS (default 1)

EXIT STATUS
  As above; 2 usage error of the stand-in (a command line the module is not meant to build).
"""

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys

PROGRAMS = ("ssh", "scp")

SSH_FLAGS = set("46AaCfGgKkMNnqsTtVvXxYy")
SSH_VALUED = set("BbcDEeFIiJLlmOoPpQRSWw")
SCP_FLAGS = set("346ABCOpqRrTv")
SCP_VALUED = set("cDFiJloPSX")


class Usage(Exception):
    pass


class Ended(Exception):
    def __init__(self, status, message=None):
        super().__init__(message)
        self.status = status
        self.message = message


def install(root):
    """Makes <root>/usr/bin/ssh and <root>/usr/bin/scp run this file."""
    bin_dir = os.path.join(root, "usr", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for name in PROGRAMS:
        os.symlink(os.path.abspath(__file__), os.path.join(bin_dir, name))


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


def test_root():
    root = os.environ.get("KREVANTO_ROOT", "").rstrip("/")
    if not root:
        raise Usage("KREVANTO_ROOT is not set")
    return root


def remote_root():
    return os.environ.get("KR_REMOTE_ROOT") or test_root() + "/remote-host"


def below(path, directory):
    path = os.path.normpath(path)
    return path == directory or path.startswith(directory + "/")


def parse_options(args, flags, valued, record):
    """Consumes leading options of args (a list); returns after the first non-option."""
    while args and args[0].startswith("-") and args[0] != "-":
        word = args.pop(0)
        if word == "--":
            return
        letters = word[1:]
        while letters:
            letter, letters = letters[0], letters[1:]
            if letter in flags:
                record["flags"].append(letter)
                continue
            if letter not in valued:
                raise Usage("unknown option -%s" % letter)
            if letters:
                value, letters = letters, ""
            elif args:
                value = args.pop(0)
            else:
                raise Usage("option -%s needs a value" % letter)
            if letter == "o":
                key, _, option_value = value.partition("=")
                record["options"][key] = option_value
            else:
                record["valued"][letter] = value


def check_login(user, host):
    hosts = os.environ.get("KR_REMOTE_HOSTS", "backup-host").split(",")
    users = os.environ.get("KR_REMOTE_USERS", "root").split(",")
    if host not in hosts:
        raise Ended(255, "ssh: Could not resolve hostname %s: Name or service not known" % host)
    if user not in users:
        raise Ended(255, "%s@%s: Permission denied (publickey)." % (user, host))


def to_remote(path):
    root = test_root()
    if not path.startswith("/") or not below(path, root):
        raise Usage("remote path outside the test root: %r" % path)
    return remote_root() + os.path.normpath(path)[len(root):]


def run_ssh(args, entry):
    record = {"flags": [], "options": {}, "valued": {}}
    parse_options(args, SSH_FLAGS, SSH_VALUED, record)
    if not args:
        raise Usage("no destination")
    destination = args.pop(0)
    parse_options(args, SSH_FLAGS, SSH_VALUED, record)
    user, at, host = destination.rpartition("@")
    if not at:
        user = record["valued"].get("l", os.environ.get("USER", "root"))
    entry.update(user=user, host=host, options=record["options"])
    if not args:
        raise Usage("no remote command")
    command = " ".join(args)
    entry["command"] = command
    check_login(user, host)

    remote = remote_root()
    if not os.path.isdir(remote):
        raise Usage("the remote root %s does not exist" % remote)
    text = command.replace(test_root() + "/", remote + "/")
    try:
        words = shlex.split(text)
    except ValueError as e:
        raise Usage("remote command is not shell text: %s" % e)
    for word in words:
        if word.startswith("/") and word != "/" and not below(word, remote):
            raise Usage("remote command names a path outside the test root: %r" % word)
    sys.stdout.flush()
    completed = subprocess.run(["/bin/sh", "-c", text], cwd=remote, stdin=subprocess.DEVNULL)
    return 255 if completed.returncode < 0 else completed.returncode


def split_operand(operand):
    """(user, host, path) of a remote operand, or None for a local one."""
    colon = operand.find(":")
    slash = operand.find("/")
    if colon <= 0 or (0 <= slash < colon):
        return None
    user, at, host = operand[:colon].rpartition("@")
    return (user if at else os.environ.get("USER", "root"), host, operand[colon + 1:])


def run_scp(args, entry):
    record = {"flags": [], "options": {}, "valued": {}}
    parse_options(args, SCP_FLAGS, SCP_VALUED, record)
    entry["options"] = record["options"]
    if len(args) != 2:
        raise Usage("exactly one source and one target expected, got %r" % args)
    source, target = args
    remote_source, remote_target = split_operand(source), split_operand(target)
    if (remote_source is None) == (remote_target is None):
        raise Usage("one operand must be remote and the other local: %r" % args)
    user, host, remote_path = remote_source or remote_target
    entry.update(user=user, host=host)
    try:
        check_login(user, host)
    except Ended as e:
        raise Ended(1, e.message)
    local = source if remote_target else target
    if not local.startswith("/") or not below(local, test_root()):
        raise Usage("local path outside the test root: %r" % local)
    if below(local, remote_root()):
        raise Usage("local path inside the remote host: %r" % local)
    remote = to_remote(remote_path)
    source_path, target_path = (local, remote) if remote_target else (remote, local)
    shown_source = source if remote_target else remote_path
    if not os.path.isfile(source_path):
        raise Ended(1, "scp: %s: No such file or directory" % shown_source)
    if os.path.isdir(target_path):
        target_path = os.path.join(target_path, os.path.basename(source_path))
    if not os.path.isdir(os.path.dirname(target_path)):
        raise Ended(1, "scp: %s: No such file or directory" % (remote_path if remote_target
                                                                else local))
    mask = os.umask(0)
    os.umask(mask)
    shutil.copyfile(source_path, target_path)
    os.chmod(target_path, os.stat(source_path).st_mode & 0o777 & ~mask)
    return 0


def main(argv):
    program = os.path.basename(argv[0])
    args = list(argv[1:])
    if program not in PROGRAMS and args and args[0] in PROGRAMS:
        program = args.pop(0)
    entry = {"prog": program, "argv": list(args), "user": None, "host": None, "options": {},
             "command": None, "status": None}
    status = 3
    try:
        if program not in PROGRAMS:
            raise Usage("run as ssh or scp, not %r" % program)
        failing = os.environ.get("KR_REMOTE_FAIL")
        if failing and failing in " ".join(args):
            raise Ended(int(os.environ.get("KR_REMOTE_FAIL_STATUS", "1")),
                        "remote double: failing as told")
        status = run_ssh(args, entry) if program == "ssh" else run_scp(args, entry)
    except Usage as e:
        sys.stderr.write("%s double: %s\n" % (program, e))
        status = 2
    except Ended as e:
        if e.message:
            sys.stderr.write(e.message + "\n")
        status = e.status
    finally:
        entry["status"] = status
        try:
            log = os.environ.get("KR_REMOTE_LOG") or test_root() + "/remote-calls.jsonl"
            with open(log, "a") as f:
                f.write(json.dumps(entry) + "\n")
        except Usage:
            pass
    return status


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv))
