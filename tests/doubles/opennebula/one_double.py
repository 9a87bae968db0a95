#!/usr/bin/python3
"""Stand-in for the outside programs of the OpenNebula functions.

One file (python3 standard library only) answers for every program: onevm, oneimage, onetemplate,
onehost, onedatastore, virsh, ssh, qemu-img, lvs, rbd and md5sum. Tests install it under a test
root (install(root) makes the symbolic links: <root>/usr/bin/onevm, ..., <root>/usr/sbin/lvs,
<root>/path-bin/rbd for the programs found through the search path) and set KREVANTO_ROOT. The
name it runs under selects the program; "one_double.py PROGRAM ARGS..." works too.

Every call is answered from a scenario file that the test writes, never from the machine:

  {"calls": [{"argv": ["onevm", "show", "42", "-x"], "stdout": "<VM>...</VM>",
              "stderr": "", "status": 0}, ...]}

"argv" is the program's base name followed by its arguments. For ssh the argument vector is
["ssh", "root@HOST", WORD, ...]: ssh joins its remaining arguments with blanks into one remote
command line and the remote shell splits it again, so WORDs are the words that the host's shell
would see (a value quoted for the local shell only falls apart here, as it would on the host). A
remote pipeline or redirection is refused: the callers run those parts locally.

The k-th call of one argument vector takes the k-th entry with that vector; later calls take the
last such entry again. Missing "stdout"/"stderr" mean empty, a missing "status" means 0.

qemu-img reads its arguments as the real one does before any entry is looked at: an argument
that begins with '-' is an option; one it does not know, or no single file name, ends it with
status 1 and the real one's message.

A call that no entry answers is a fault of the caller or of the test: the stand-in writes
"one_double: unexpected call: [...]" on stderr, exits with 97 and marks the call "unexpected" in
the log, which the test fixtures check after every case.

FILES AND ENVIRONMENT
  KR_ONE_DOUBLE_SCENARIO   the scenario; default $KREVANTO_ROOT/one-double/scenario.json
  KR_ONE_DOUBLE_LOG        one JSON line per call: {"argv": [...], "raw": [program, arguments as
                           received], "lang": $LANG or null, "status": N, "unexpected": bool};
                           default $KREVANTO_ROOT/one-double/calls.jsonl
"""

import json
import os
import shlex
import sys

PROGRAMS = {
    "onevm": "usr/bin",
    "oneimage": "usr/bin",
    "onetemplate": "usr/bin",
    "onehost": "usr/bin",
    "onedatastore": "usr/bin",
    "virsh": "usr/bin",
    "ssh": "usr/bin",
    "qemu-img": "usr/bin",
    "md5sum": "usr/bin",
    "lvs": "usr/sbin",
    "rbd": "path-bin",
}
# Real programs the callers' local pipelines use, linked into the test root.
PIPELINE_TOOLS = {"bin/grep": "/bin/grep", "usr/bin/awk": "/usr/bin/awk"}


def install(root):
    """Links every program of the stand-in, and the real grep and awk, below `root`."""
    me = os.path.abspath(__file__)
    for program, directory in PROGRAMS.items():
        target_dir = os.path.join(root, directory)
        os.makedirs(target_dir, exist_ok=True)
        link = os.path.join(target_dir, program)
        if not os.path.lexists(link):
            os.symlink(me, link)
    for relative, real in PIPELINE_TOOLS.items():
        link = os.path.join(root, relative)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not os.path.lexists(link):
            os.symlink(real, link)
    os.makedirs(os.path.join(root, "one-double"), exist_ok=True)


def _default(name, variable):
    value = os.environ.get(variable)
    if value:
        return value
    root = os.environ.get("KREVANTO_ROOT")
    if not root:
        sys.stderr.write("one_double: neither %s nor KREVANTO_ROOT is set\n" % variable)
        sys.exit(2)
    return os.path.join(root, "one-double", name)


def _log(entry):
    with open(_default("calls.jsonl", "KR_ONE_DOUBLE_LOG"), "a") as log:
        log.write(json.dumps(entry) + "\n")


def _previous_calls(argv):
    path = _default("calls.jsonl", "KR_ONE_DOUBLE_LOG")
    if not os.path.exists(path):
        return 0
    count = 0
    with open(path) as log:
        for line in log:
            if json.loads(line).get("argv") == argv:
                count += 1
    return count


def _call_vector(program, args):
    if program != "ssh":
        return [program] + args
    if not args or not args[0].startswith("root@") or len(args) < 2:
        return None
    remote = " ".join(args[1:])
    try:
        lexer = shlex.shlex(remote, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        words = list(lexer)
    except ValueError:
        return None
    if any(word and all(c in "();<>|&" for c in word) for word in words):
        return None
    return ["ssh", args[0]] + words


# The options of "qemu-img info": flags, and options that take a value (after "=" or as the next
# argument).
QEMU_IMG_INFO_FLAGS = {"-U", "--force-share", "--backing-chain", "--image-opts", "-h", "--help"}
QEMU_IMG_INFO_VALUED = {"-f", "--format", "--output", "--object", "-t", "--cache"}


def _qemu_img_refusal(args):
    """What qemu-img prints when it refuses its arguments, or None. As the real one (getopt), it
    reads every argument that begins with '-' as an option up to a "--", wherever it stands: a
    file name that begins with '-' is never taken for a file."""
    if not args or args[0] != "info":
        return None
    files = []
    i = 1
    while i < len(args):
        word = args[i]
        if word == "--":
            files += args[i + 1:]
            break
        if word.startswith("-") and word != "-":
            name = word.split("=", 1)[0]
            if name in QEMU_IMG_INFO_VALUED:
                if "=" not in word:
                    i += 1
                    if i == len(args):
                        return "qemu-img: option '%s' requires an argument\n" % word
            elif name not in QEMU_IMG_INFO_FLAGS:
                return ("qemu-img: unrecognized option '%s'\n"
                        "Try 'qemu-img --help' for more information\n" % word)
        else:
            files.append(word)
        i += 1
    if len(files) != 1:
        return ("qemu-img: Expecting one image file name\n"
                "Try 'qemu-img --help' for more information\n")
    return None


def main():
    program = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    if program == "one_double.py":
        if not args:
            sys.stderr.write("one_double: no program given\n")
            return 2
        program, args = os.path.basename(args[0]), args[1:]

    argv = _call_vector(program, args)
    entry = {"argv": argv, "raw": [program] + args, "lang": os.environ.get("LANG")}

    answer = None
    refusal = None
    if argv is not None:
        command = argv[2:] if program == "ssh" else argv
        if command and os.path.basename(command[0]) == "qemu-img":
            refusal = _qemu_img_refusal(command[1:])
    if refusal is not None:
        entry.update({"status": 1, "unexpected": False})
        _log(entry)
        sys.stderr.write(refusal)
        return 1
    if argv is not None:
        scenario_path = _default("scenario.json", "KR_ONE_DOUBLE_SCENARIO")
        calls = []
        if os.path.exists(scenario_path):
            with open(scenario_path) as scenario:
                calls = json.load(scenario).get("calls", [])
        matching = [call for call in calls if call.get("argv") == argv]
        if matching:
            answer = matching[min(_previous_calls(argv), len(matching) - 1)]

    if answer is None:
        entry.update({"status": 97, "unexpected": True})
        _log(entry)
        sys.stderr.write("one_double: unexpected call: %s\n" % json.dumps([program] + args))
        return 97

    status = int(answer.get("status", 0))
    entry.update({"status": status, "unexpected": False})
    _log(entry)
    sys.stdout.write(answer.get("stdout", ""))
    sys.stderr.write(answer.get("stderr", ""))
    return status


if __name__ == "__main__":
    sys.exit(main())
