#!/usr/bin/python3
"""Stand-in for the archiver /opt/krevanto/bin/krfd, for tests under a test root.

Tests install this file (copy or symlink; it is self-contained and needs only the python3
standard library), or its launcher krfd beside it, which runs it compiled, as
<KREVANTO_ROOT>/opt/krevanto/bin/krfd. It really archives and restores:
a backup stores every member's exact bytes, a restore gives them back byte for byte, and an
incremental or differential run stores only the blocks that changed since its reference meta
file while a restore from the last archive of a chain gives back the full data.

COMMAND LINES (flags in any order, each at most once; every flag with a value takes exactly
the next word; a missing value, a value that is itself one of the flags below, an unknown flag,
a stray word, a flag that does not belong to the selected use, a missing required flag or a
repeated flag is a usage error: message on stderr, exit 2, nothing else happens)

  backup / replica creation (selected by -c)
    required  -a ALG  (-2 | -5)  -b BLOCK  -c SOURCE  -x EXCL[,EXCL...]  -m META
              and either autonomous:  -n ARCHIVE_FILE
              or server mode:         -M MEDIA_SERVER -N ARCHIVE_NAME -T TASK_ID -s SECRET_FILE
    optional  -p N  -e ITEMS  --numeric-owner  -S REFERENCE_META  -z WORD
              --memory-threshold N  -X RESTRICTION_LIST  -g SIGN_FILE --passin KEY --sign KEY
              -C ALG -k KEY_FILE
  restore / replica application (selected by -r or -R)
    required  -a ALG  (-2 | -5)  -b BLOCK  -d TARGET_DIR
              and either autonomous:  -r ARCHIVE_FILE
              or server mode:         -R RECORD_ID -M MEDIA_SERVER -T TASK_ID -s SECRET_FILE
                                      -m META
    optional  -E  -p N  -f GRANULAR  --set-to-numeric  -e ITEMS  -C ALG -k KEY_FILE
  adding files to an archive (selected by --add)
    required  -a ALG  (-2 | -5)  -b BLOCK  --add LIST_FILE
              and either autonomous:  -u ARCHIVE_FILE
              or server mode:         -U ARCHIVE_NAME -M MEDIA_SERVER -T TASK_ID -s SECRET_FILE
                                      -m META
    optional  -p N  -z WORD  --memory-threshold N  -g SIGN_FILE --passin KEY --sign KEY
              -C ALG -k KEY_FILE
  content listing (selected by -l)
    required  -l META        optional  -v LEVEL
  signature check (selected by --verify)
    required  --verify  -n ARCHIVE_FILE  -g SIGN_FILE  --public-key KEY_FILE

  Values: ALG is a word of letters, digits, "_" or "-"; -2 and -5 (hash length 256 or other)
  exclude each other; BLOCK, -p N and --memory-threshold N are positive decimal integers; -v
  LEVEL a decimal integer >= 0; -z WORD one of None, fast, optimal, best; -e ITEMS is
  NAME:VALUE[,NAME:VALUE...] with NAME one of worker_parallelism, network_parallelism,
  enable_multithreading, enable_flexible_dedup (VALUE may be empty, each NAME at most once);
  -g, --passin and --sign come together; -C and -k come together. Empty values are refused.

  SOURCE (-c) is a krfd list file when its first line is exactly "KRFD file list:"; every
  further line is three blanks, a source path, " : " and the member name, split at the first
  " : " (nothing else, not even an empty line, is accepted). Otherwise SOURCE itself is
  archived: a directory as its tree (member names relative to it, so "-c ." after "cd /"
  takes the current directory), a regular file or block device under its base name. A list
  source that is a directory gives members "NAME/..."; a list source that is a symbolic link
  is followed. Block devices and regular files are archived by content, directories and
  symbolic links inside a tree as such; other special files inside a tree are skipped with a
  notice, and named as a source they are an error (exit 1). Sources whose absolute path equals or lies below an -x item, or a line
  of the -X file (blank lines and "#" lines ignored), are left out. Member names must be
  relative, without "." or ".." components; names must be unique.
  -m META must lie in an existing directory. The backup refuses an -S meta of the other mode.
  Autonomous mode overwrites an existing ARCHIVE_FILE; server mode refuses an ARCHIVE_NAME
  that the store already holds (exit 1).
  -d TARGET_DIR is created when missing. -f GRANULAR is a file of member names (one a line)
  when such a file exists, else a comma-separated list of names; a directory member selects
  its tree; a name that the archive lacks is an error (exit 1). -E, --set-to-numeric and
  --numeric-owner are accepted and change nothing (owners are never restored).
  -C/-k: the archive records the algorithm and a digest of the key file's bytes (the content
  itself is not enciphered); restoring an archive made with -C needs the same -C and a key
  file of the same bytes. Key files (-k, --passin, --sign, --public-key), SECRET_FILE, -X and
  -S must exist (exit 1 otherwise).
  Signatures (-g): the signature file holds the raw bytes of a public-key signature of the
  archive file's SHA-256, made with the private key of --sign (its passphrase, when it has one,
  is the first line of the --passin file); --verify checks it with the public key of
  --public-key (exit 1 and "Verification: FAILED" when it does not verify, also for a key that
  is no key). Both run the platform's /usr/bin/openssl ("dgst -sha256 -sign" / "-verify"), so a
  signature made with "openssl dgst -sha256 -sign KEY" is one the stand-in accepts, and the hex
  "archive_sign" of an e-sign request can be built from the signature file of a signed backup.

SERVER-MODE STORE (a "media server" under the test root)
  Directory: $KRFD_DOUBLE_STORE, else $KREVANTO_ROOT/krfd-store; neither set in server mode is
  an error (exit 1). An archive named N is kept as <store>/archives/<N percent-encoded>.krfd.
  A restore with -R ID reads <store>/records/ID when that file exists (its first line is the
  archive name), else takes ID itself as the archive name. The -m META of a server restore
  must be the meta file of that archive (same archive id), else exit 1. -M and -T are
  recorded in the archive's index and not checked; -s must name a readable file.
  Chains: an incremental/differential archive names the archives that hold its unchanged
  blocks (server: by archive name in the store; autonomous: by absolute path, and when that
  file is gone, by the same base name beside the archive being restored). A restore checks
  each one's id and every block's SHA-256 (exit 1 on a mismatch or a missing archive).

OUTPUT (stdout, one flush per line; errors and notices go to stderr as "krfd: ...")
  "KRFD PID: <pid>"                      backup and restore: the first line, once the arguments
                                         are valid (listing, adding and verifying print none)
  "Packed: <P>%"                         backup and add: 0% ... 100% in steps of 10 by bytes read
  "Transferred: <P>%"                    server-mode backup and add: "Transferred: 100%", after
                                         "Packed: 100%", is the last line
  "Unpacked: <P>%"                       restore: 0% ... 100% by bytes written
  "Members: <n>, read: <bytes>, stored: <bytes>"   backup and server-mode add: summary, just
                                         before "Packed: 100%"
  listing: one line per member; -v 0: the name; -v >= 1 (or no -v): "<t> <size> <name>" with
  t "-" regular file, "b" block-device content, "d" directory, "l" symbolic link (then
  " -> <target>" follows the name).
  verify: "Verification: OK" or "Verification: FAILED".

EXIT STATUS
  0 success; 1 error (unreadable source, missing archive or key, broken chain, bad
  signature, ...); 2 usage error; 3 unexpected failure of the stand-in itself; with the
  controls below: any status of KRFD_DOUBLE_EXIT or death by a signal.

ENVIRONMENT CONTROLS
  KRFD_DOUBLE_LOG=FILE         append one JSON line per run, before anything is checked:
                               {"argv": [args without the program], "cwd": ..., "pid": ...,
                               "umask": "0022"}
  KRFD_DOUBLE_ONLY=USES        the controls below act only on these uses (comma-separated of
                               backup, restore, add, list, verify); default every use
  KRFD_DOUBLE_EXIT=N           end with status N (0..255) instead of 0
  KRFD_DOUBLE_EXIT_WHEN=W      "after" (default): do the work first (so 100 gives a complete
                               archive with a defect status); "before": end right after the
                               PID line, having done nothing
  KRFD_DOUBLE_SIGNAL=SIG       right after the PID line (where one is printed), kill itself
                               with SIG (a name such as TERM, KILL, SEGV, with or without
                               "SIG", or a number); stop signals are refused (exit 2)
  KRFD_DOUBLE_SIGNAL_TARGET=T  "self" (default) or "shell": first send the same signal to the
                               parent process when that is a shell (sh, dash, bash), so that a
                               caller that runs "cd / && krfd ... 2>&1" through /bin/sh sees
                               the shell end by that signal (dash does not exec the last
                               command: without this the caller sees the shell's exit status
                               128 + signal)
  KRFD_DOUBLE_SLOW_MS=MS       sleep MS milliseconds (at most 5000) before each progress line
                               (at most 12 per run), for pause/continue/terminate tests
  KRFD_DOUBLE_READY_FILE=FILE  after the PID line, write the pid into FILE (signal tests wait
                               for it)
  KRFD_DOUBLE_SIGNAL_LOG=FILE  append the line "krfd-double <pid> received SIGTSTP" (or SIGCONT)
                               to FILE for each such signal, from before the PID line on; a
                               SIGTSTP still stops the stand-in (it stops itself with SIGSTOP
                               once the line is written), SIGCONT lets it go on
  KRFD_DOUBLE_OUTPUT=STYLES    comma-separated: "crlf" (stdout lines end with "\\r\\n"),
                               "no-final-newline" (the last stdout line has no line end),
                               "bad-pid" (the PID line reads "KRFD PID: notapid"), "no-pid"
                               (no PID line)
  KRFD_DOUBLE_NO_META=1        a backup or server-mode add writes no meta file
  KRFD_DOUBLE_SPARSE=MODE      restore output that is not dense: "holes" (or "1") leaves every
                               all-zero block as a hole (data intact); "lost" writes only each
                               file's first block and extends it to full size (data lost, as on
                               a full disk)
  A control with a value outside the ones above is a usage error (exit 2), so a mistyped
  control does not go unnoticed. Without controls every restored file is written densely.
"""

import hashlib
import json
import os
import re
import signal
import stat
import struct
import sys
import time
import urllib.parse
import uuid

MAGIC = b"KRFDDBL1\n"
TRAILER_MAGIC = b"KRFDIDX1"
TRAILER = struct.Struct(">QQ8s")
FORMAT = "krfd-double/1"
LIST_HEADER = "KRFD file list:"
LIST_ENTRY = re.compile(r"^   (\S.*?) : (.+)$")
ZERO_CACHE = {}
OPENSSL = "/usr/bin/openssl"

# Flags and the kind of value each takes (None: no value).
FLAGS = {
    "-a": "word", "-2": None, "-5": None, "-b": "posint", "-c": "text", "-p": "posint",
    "-e": "items", "-x": "text", "--numeric-owner": None, "-S": "text", "-z": "zword",
    "--memory-threshold": "posint", "-n": "text", "-m": "text", "-M": "text", "-N": "text",
    "-T": "text", "-s": "text", "-g": "text", "--passin": "text", "--sign": "text",
    "-X": "text", "-C": "word", "-k": "text", "-r": "text", "-R": "text", "-d": "text",
    "-E": None, "-f": "text", "--set-to-numeric": None, "-u": "text", "-U": "text",
    "--add": "text", "-l": "text", "-v": "uint", "--verify": None, "--public-key": "text",
}
TUNING_NAMES = ("worker_parallelism", "network_parallelism", "enable_multithreading",
                "enable_flexible_dedup")
COMPRESS_WORDS = ("None", "fast", "optimal", "best")
SERVER_FLAGS = {"-M", "-T", "-s", "-m"}
SIGN_GROUP = {"-g", "--passin", "--sign"}
CRYPTO_GROUP = {"-C", "-k"}
SELECTORS = {"-c": "backup", "-r": "restore", "-R": "restore", "--add": "add", "-l": "list",
             "--verify": "verify"}

# Per use: flags always required, and the optional ones (autonomous/server flags are added below).
USES = {
    "backup": ({"-a", "-b", "-c", "-x", "-m"},
               {"-p", "-e", "--numeric-owner", "-S", "-z", "--memory-threshold", "-X"}
               | SIGN_GROUP | CRYPTO_GROUP),
    "restore": ({"-a", "-b", "-d"},
                {"-E", "-p", "-f", "--set-to-numeric", "-e"} | CRYPTO_GROUP),
    "add": ({"-a", "-b", "--add"},
            {"-p", "-z", "--memory-threshold"} | SIGN_GROUP | CRYPTO_GROUP),
    "list": ({"-l"}, {"-v"}),
    "verify": ({"--verify", "-n", "-g", "--public-key"}, set()),
}
HASH_LENGTH_USES = {"backup", "restore", "add"}


class UsageError(Exception):
    pass


class KrfdError(Exception):
    pass


# ---------------------------------------------------------------- argument vector


def parse_args(argv):
    opts = {}
    i = 0
    while i < len(argv):
        word = argv[i]
        if word not in FLAGS:
            if word.startswith("-"):
                raise UsageError("unknown flag " + repr(word))
            raise UsageError("stray word " + repr(word))
        if word in opts:
            raise UsageError("flag " + word + " given twice")
        kind = FLAGS[word]
        if kind is None:
            opts[word] = True
            i += 1
            continue
        if i + 1 >= len(argv) or argv[i + 1] in FLAGS:
            raise UsageError("flag " + word + " needs a value")
        opts[word] = check_value(word, kind, argv[i + 1])
        i += 2

    chosen = {SELECTORS[f] for f in opts if f in SELECTORS}
    if len(chosen) != 1 or ("-r" in opts and "-R" in opts):
        raise UsageError("exactly one of -c, -r, -R, --add, -l, --verify is required")
    use = chosen.pop()
    required, optional = (set(s) for s in USES[use])
    if use == "backup":
        if "-n" in opts:
            required |= {"-n"}
        else:
            required |= {"-M", "-N", "-T", "-s"}
    elif use == "restore":
        if "-R" in opts:
            required |= {"-R"} | SERVER_FLAGS
        else:
            required |= {"-r"}
    elif use == "add":
        if "-U" in opts:
            required |= {"-U"} | SERVER_FLAGS
        else:
            required |= {"-u"}
    if use in HASH_LENGTH_USES:
        if ("-2" in opts) == ("-5" in opts):
            raise UsageError("exactly one of -2 and -5 is required")
        optional |= {"-2", "-5"}
    for flag in sorted(required):
        if flag not in opts:
            raise UsageError("flag " + flag + " is required for " + use)
    for flag in opts:
        if flag not in required and flag not in optional:
            raise UsageError("flag " + flag + " does not belong to " + use)
    for group in (SIGN_GROUP, CRYPTO_GROUP):
        present = group & set(opts)
        if use != "verify" and present and present != group:
            raise UsageError("flags " + ", ".join(sorted(group)) + " go together")
    return use, opts


def check_value(flag, kind, value):
    if value == "":
        raise UsageError("flag " + flag + " has an empty value")
    if kind == "word":
        if not re.fullmatch(r"[A-Za-z0-9_-]+", value):
            raise UsageError("bad value of " + flag + ": " + repr(value))
    elif kind in ("posint", "uint"):
        if not re.fullmatch(r"[0-9]+", value) or (kind == "posint" and int(value) == 0):
            raise UsageError("bad number for " + flag + ": " + repr(value))
        return int(value)
    elif kind == "zword":
        if value not in COMPRESS_WORDS:
            raise UsageError("bad compression word " + repr(value))
    elif kind == "items":
        seen = set()
        for item in value.split(","):
            name, colon, _ = item.partition(":")
            if not colon or name not in TUNING_NAMES or name in seen:
                raise UsageError("bad -e item " + repr(item))
            seen.add(name)
    return value


# ---------------------------------------------------------------- output and controls


class Output:
    def __init__(self, styles):
        self.eol = b"\r\n" if "crlf" in styles else b"\n"
        self.hold_last = "no-final-newline" in styles
        self.held = None
        self.slow = 0.0

    def _emit(self, text, end):
        sys.stdout.buffer.write(text.encode() + (self.eol if end else b""))
        sys.stdout.buffer.flush()

    def line(self, text):
        if self.hold_last:
            if self.held is not None:
                self._emit(self.held, True)
            self.held = text
        else:
            self._emit(text, True)

    def progress(self, text):
        if self.slow:
            time.sleep(self.slow)
        self.line(text)

    def close(self):
        if self.held is not None:
            self._emit(self.held, False)
            self.held = None


def note(text):
    sys.stderr.write("krfd: " + text + "\n")
    sys.stderr.flush()


class Progress:
    """Prints "<prefix><P>%" at 0%, each further 10% step and 100%."""

    def __init__(self, out, prefix, total):
        self.out, self.prefix, self.total = out, prefix, total
        self.done = 0
        self.step = 0
        out.progress(prefix + "0%")

    def add(self, count):
        self.done += count
        if self.total <= 0:
            return
        step = min(self.done * 10 // self.total, 9)
        while self.step < step:
            self.step += 1
            self.out.progress(self.prefix + str(self.step * 10) + "%")

    def finish(self):
        self.out.progress(self.prefix + "100%")


def log_run(argv):
    path = os.environ.get("KRFD_DOUBLE_LOG")
    if not path:
        return
    mask = os.umask(0)
    os.umask(mask)
    record = {"argv": argv, "cwd": os.getcwd(), "pid": os.getpid(), "umask": "%04o" % mask}
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def controls_apply(use):
    only = os.environ.get("KRFD_DOUBLE_ONLY", "")
    return not only or use in [u.strip() for u in only.split(",")]


def parse_signal(text):
    name = text.strip().upper()
    try:
        number = int(name)
    except ValueError:
        if not name.startswith("SIG"):
            name = "SIG" + name
        try:
            number = int(signal.Signals[name])
        except KeyError:
            raise UsageError("KRFD_DOUBLE_SIGNAL: unknown signal " + repr(text))
    stops = {signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU}
    if number in stops:
        raise UsageError("KRFD_DOUBLE_SIGNAL: stop signals are not supported")
    return number


def signal_parent_shell(number):
    parent = os.getppid()
    try:
        with open("/proc/%d/comm" % parent) as f:
            name = f.read().strip()
    except OSError:
        return
    if name in ("sh", "dash", "bash"):
        os.kill(parent, number)


def record_pause_signals(path):
    def record(number, frame):
        with open(path, "a") as f:
            f.write("krfd-double %d received %s\n" % (os.getpid(), signal.Signals(number).name))
        if number == signal.SIGTSTP:
            os.kill(os.getpid(), signal.SIGSTOP)

    signal.signal(signal.SIGTSTP, record)
    signal.signal(signal.SIGCONT, record)


def env_exit_code():
    text = os.environ.get("KRFD_DOUBLE_EXIT", "")
    if not text:
        return None
    if not re.fullmatch(r"[0-9]+", text) or int(text) > 255:
        raise UsageError("KRFD_DOUBLE_EXIT: not a status 0..255: " + repr(text))
    return int(text)


# ---------------------------------------------------------------- archive files


def zero_block(size):
    if size not in ZERO_CACHE:
        ZERO_CACHE[size] = bytes(size)
    return ZERO_CACHE[size]


class ArchiveWriter:
    """Writes data chunks, then the index and a trailer; the file appears only when complete."""

    def __init__(self, path, keep_prefix_of=None):
        self.path = path
        self.tmp = path + ".part"
        if keep_prefix_of is not None:
            # Adding keeps the data region of an existing archive, so its offsets stay valid.
            src, data_end = keep_prefix_of
            with open(src, "rb") as fin, open(self.tmp, "wb") as fout:
                remaining = data_end
                while remaining:
                    chunk = fin.read(min(remaining, 1 << 20))
                    if not chunk:
                        raise KrfdError("archive shorter than its index says: " + src)
                    fout.write(chunk)
                    remaining -= len(chunk)
            self.f = open(self.tmp, "ab")
            self.offset = data_end
        else:
            self.f = open(self.tmp, "wb")
            self.f.write(MAGIC)
            self.offset = len(MAGIC)

    def write(self, data):
        offset = self.offset
        self.f.write(data)
        self.offset += len(data)
        return offset

    def finish(self, index):
        body = json.dumps(index, separators=(",", ":")).encode()
        self.f.write(body)
        self.f.write(TRAILER.pack(self.offset, len(body), TRAILER_MAGIC))
        self.f.close()
        os.replace(self.tmp, self.path)

    def abandon(self):
        try:
            self.f.close()
            os.unlink(self.tmp)
        except OSError:
            pass


def read_archive_index(path):
    """The index of an archive file and the end of its data region."""
    try:
        with open(path, "rb") as f:
            if f.read(len(MAGIC)) != MAGIC:
                raise KrfdError("not an archive: " + path)
            f.seek(0, os.SEEK_END)
            end = f.tell()
            if end < len(MAGIC) + TRAILER.size:
                raise KrfdError("truncated archive: " + path)
            f.seek(end - TRAILER.size)
            offset, length, magic = TRAILER.unpack(f.read(TRAILER.size))
            if magic != TRAILER_MAGIC or offset + length + TRAILER.size != end:
                raise KrfdError("damaged archive trailer: " + path)
            f.seek(offset)
            index = json.loads(f.read(length).decode())
    except FileNotFoundError:
        raise KrfdError("archive not found: " + path)
    except (OSError, ValueError) as e:
        raise KrfdError("cannot read archive " + path + ": " + str(e))
    if index.get("format") != FORMAT:
        raise KrfdError("unknown archive format: " + path)
    return index, offset


def read_meta(path):
    try:
        with open(path, "rb") as f:
            meta = json.loads(f.read().decode())
    except FileNotFoundError:
        raise KrfdError("meta file not found: " + path)
    except (OSError, ValueError) as e:
        raise KrfdError("cannot read meta file " + path + ": " + str(e))
    if not isinstance(meta, dict) or meta.get("format") != FORMAT:
        raise KrfdError("not a meta file of this archiver: " + path)
    return meta


def write_meta(path, index):
    parent = os.path.dirname(path) or "."
    if not os.path.isdir(parent):
        raise KrfdError("directory of the meta file does not exist: " + parent)
    tmp = path + ".part"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(index, f, separators=(",", ":"))
    os.replace(tmp, path)


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.digest()


def key_digest(path):
    require_file(path, "key file")
    return file_sha256(path).hex()


def run_openssl(args):
    """Runs the platform's openssl; (status, its output)."""
    import subprocess  # here: only signing needs it, and every run would pay for its import

    try:
        done = subprocess.run([OPENSSL] + args, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as e:
        raise KrfdError("cannot run " + OPENSSL + ": " + str(e))
    return done.returncode, done.stdout.decode("utf-8", "replace").strip()


def sign_archive(opts, path):
    """The archive's signature: SHA-256 signed with the --sign private key, whose passphrase (if
    any) is the first line of the --passin file."""
    require_file(opts["--sign"], "signing key")
    require_file(opts["--passin"], "passphrase file")
    status, text = run_openssl(["dgst", "-sha256", "-sign", opts["--sign"],
                                "-passin", "file:" + opts["--passin"], "-out", opts["-g"], path])
    if status != 0:
        raise KrfdError("cannot sign " + path + " with " + opts["--sign"] + ": " + text)


def require_file(path, what):
    if not os.path.isfile(path) or not os.access(path, os.R_OK):
        raise KrfdError(what + " does not exist or cannot be read: " + path)


def store_dir():
    store = os.environ.get("KRFD_DOUBLE_STORE")
    if not store:
        root = os.environ.get("KREVANTO_ROOT", "").rstrip("/")
        if not root:
            raise KrfdError("no media server store: set KRFD_DOUBLE_STORE or KREVANTO_ROOT")
        store = root + "/krfd-store"
    return store


def store_path(name):
    return os.path.join(store_dir(), "archives", urllib.parse.quote(name, safe="") + ".krfd")


def record_archive_name(record_id):
    path = os.path.join(store_dir(), "records", urllib.parse.quote(record_id, safe=""))
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as f:
            name = f.readline().strip()
        if not name:
            raise KrfdError("empty record file: " + path)
        return name
    return record_id


def check_member_name(name):
    parts = name.split("/")
    if name.startswith("/") or "\0" in name or any(p in ("", ".", "..") for p in parts):
        raise KrfdError("member name not allowed: " + repr(name))
    return name


# ---------------------------------------------------------------- backup


def read_list_file(path):
    """Entries (source, name) of a krfd list file, or None when the path is no list file."""
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        # A plain file named as the source may be a large image: look at its start first.
        if f.read(len(LIST_HEADER) + 1) != LIST_HEADER.encode() + b"\n":
            return None
        data = f.read()
    lines = [LIST_HEADER] + data.decode("utf-8", "surrogateescape").split("\n")
    if lines[-1] == "":
        lines.pop()
    entries = []
    for number, text in enumerate(lines[1:], start=2):
        match = LIST_ENTRY.match(text)
        if not match:
            raise KrfdError("list file %s line %d malformed: %r" % (path, number, text))
        entries.append((match.group(1), match.group(2)))
    return entries


def exclusions(opts):
    items = [x for x in opts["-x"].split(",") if x]
    if "-X" in opts:
        require_file(opts["-X"], "restriction list")
        with open(opts["-X"], encoding="utf-8", errors="surrogateescape") as f:
            items += [ln.strip() for ln in f if ln.strip() and not ln.strip().startswith("#")]
    return [os.path.normpath(os.path.abspath(x)) for x in items]


def is_excluded(path, excluded):
    path = os.path.normpath(os.path.abspath(path))
    return any(path == x or path.startswith(x.rstrip("/") + "/") for x in excluded)


def collect_sources(opts, excluded):
    """(source path, member name, kind) for every member, directories before their content."""
    source = opts["-c"]
    entries = read_list_file(source)
    if entries is None:
        if os.path.isdir(source):
            entries = [(source, "")]
        else:
            entries = [(source, os.path.basename(os.path.normpath(source)))]
    members = []
    for src, name in entries:
        if is_excluded(src, excluded):
            note("excluded: " + src)
            continue
        try:
            st = os.stat(src)  # a named source is followed when it is a symbolic link
        except OSError as e:
            raise KrfdError("cannot read source " + src + ": " + e.strerror)
        if stat.S_ISDIR(st.st_mode):
            if name:
                members.append((src, check_member_name(name), "dir"))
            walk_directory(src, name, excluded, members)
        elif source_kind(src, st) is None:
            raise KrfdError("source is neither a regular file, a block device nor a directory: "
                            + src)
        else:
            members.append((src, check_member_name(name), source_kind(src, st)))
    names = [m[1] for m in members]
    if len(set(names)) != len(names):
        raise KrfdError("duplicate member names in the source list")
    return members


def walk_directory(top, prefix, excluded, members):
    for root, dirs, files in os.walk(top, onerror=raise_walk_error):
        dirs.sort()
        rel = os.path.relpath(root, top)
        for entry in dirs[:]:
            path = os.path.join(root, entry)
            if is_excluded(path, excluded):
                dirs.remove(entry)
                continue
            if os.path.islink(path):
                dirs.remove(entry)
                files.append(entry)
                continue
            members.append((path, join_name(prefix, rel, entry), "dir"))
        for entry in sorted(files):
            path = os.path.join(root, entry)
            if is_excluded(path, excluded):
                continue
            st = os.lstat(path)
            kind = source_kind(path, st)
            if kind is None:
                note("skipped special file: " + path)
                continue
            members.append((path, join_name(prefix, rel, entry), kind))


def raise_walk_error(error):
    raise KrfdError("cannot read directory " + str(error.filename) + ": " + error.strerror)


def join_name(prefix, rel, entry):
    parts = [p for p in (prefix, "" if rel == "." else rel, entry) if p]
    return check_member_name("/".join(parts))


def source_kind(path, st):
    if stat.S_ISREG(st.st_mode):
        return "file"
    if stat.S_ISBLK(st.st_mode):
        return "block"
    if stat.S_ISLNK(st.st_mode):
        return "symlink"
    return None


def source_size(path, kind):
    if kind not in ("file", "block"):
        return 0
    with open(path, "rb") as f:
        return f.seek(0, os.SEEK_END)


def crypto_record(opts):
    if "-C" not in opts:
        return None
    return {"algorithm": opts["-C"], "key": key_digest(opts["-k"])}


def check_common_files(opts):
    if "-s" in opts:
        require_file(opts["-s"], "task secret file")
    for flag in ("--passin", "--sign"):
        if flag in opts:
            require_file(opts[flag], "key file")


class ArchiveBuilder:
    """Stores members block by block; reuses blocks of a reference index and identical blocks."""

    def __init__(self, writer, block_size, reference, location):
        self.writer = writer
        self.block_size = block_size
        self.archives = [None]  # entry 0 is the archive being written
        self.archive_slot = {}
        self.seen = {}
        self.ref_members = {}
        self.ref_archives = []
        if reference is not None and reference.get("block_size") == block_size:
            self.ref_members = {m["name"]: m for m in reference["members"]}
            self.ref_archives = reference["archives"]
        self.location = location
        self.read = 0
        self.stored = 0

    def slot_of(self, ref_slot):
        entry = self.ref_archives[ref_slot]
        if entry["id"] not in self.archive_slot:
            self.archive_slot[entry["id"]] = len(self.archives)
            self.archives.append(entry)
        return self.archive_slot[entry["id"]]

    def add_blocks(self, name, stream, progress):
        ref = self.ref_members.get(name)
        ref_blocks = ref["blocks"] if ref and ref["type"] == "file" else []
        blocks = []
        size = 0
        while True:
            data = stream.read(self.block_size)
            if not data:
                break
            digest = hashlib.sha256(data).hexdigest()
            n = len(blocks)
            if n < len(ref_blocks) and ref_blocks[n][2] == len(data) and ref_blocks[n][3] == digest:
                old = ref_blocks[n]
                blocks.append([self.slot_of(old[0]), old[1], old[2], digest])
            elif digest in self.seen:
                blocks.append(list(self.seen[digest]))
            else:
                entry = [0, self.writer.write(data), len(data), digest]
                self.seen[digest] = entry
                self.stored += len(data)
                blocks.append(entry)
            size += len(data)
            self.read += len(data)
            progress.add(len(data))
        return blocks, size

    def index(self, base):
        self.archives[0] = {"id": base["id"], "location": self.location}
        base["archives"] = self.archives
        base["block_size"] = self.block_size
        return base


def member_record(src, name, kind, builder, progress):
    st = os.lstat(src) if kind == "symlink" else os.stat(src)
    record = {"name": name, "source": kind, "mode": stat.S_IMODE(st.st_mode),
              "mtime": int(st.st_mtime)}
    if kind == "dir":
        record.update(type="dir", size=0, blocks=[])
    elif kind == "symlink":
        record.update(type="symlink", size=0, blocks=[], target=os.readlink(src))
    else:
        try:
            with open(src, "rb") as stream:
                blocks, size = builder.add_blocks(name, stream, progress)
        except OSError as e:
            raise KrfdError("cannot read source " + src + ": " + e.strerror)
        record.update(type="file", size=size, blocks=blocks)
    return record


def block_size_of(opts):
    return min(max(opts["-b"], 4096), 16 << 20)


def do_backup(opts, out, controls):
    server = "-n" not in opts
    check_common_files(opts)
    crypto = crypto_record(opts)
    excluded = exclusions(opts)
    reference = read_meta(opts["-S"]) if "-S" in opts else None
    if reference is not None and (reference["mode"] == "server") != server:
        raise KrfdError("reference meta file belongs to a backup of the other mode: " + opts["-S"])
    meta_dir = os.path.dirname(opts["-m"]) or "."
    if not os.path.isdir(meta_dir):
        raise KrfdError("directory of the meta file does not exist: " + meta_dir)
    members = collect_sources(opts, excluded)

    if server:
        path = store_path(opts["-N"])
        if os.path.exists(path):
            raise KrfdError("archive '" + opts["-N"] + "' already exists on the media server")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        location = opts["-N"]
    else:
        path = os.path.abspath(opts["-n"])
        location = path

    total = sum(source_size(src, kind) for src, _, kind in members)
    base = {"format": FORMAT, "id": uuid.uuid4().hex, "mode": "server" if server else "autonomous",
            "name": location, "media_server": opts.get("-M"), "task_id": opts.get("-T"),
            "kind": "full" if reference is None else "changes",
            "reference": reference["id"] if reference is not None else None,
            "hash": opts["-a"], "compression": opts.get("-z", "None"), "crypto": crypto,
            "created": int(time.time())}
    writer = ArchiveWriter(path)
    try:
        builder = ArchiveBuilder(writer, block_size_of(opts), reference, location)
        progress = Progress(out, "Packed: ", total)
        base["members"] = [member_record(src, name, kind, builder, progress)
                           for src, name, kind in members]
        index = builder.index(base)
        writer.finish(index)
    except BaseException:
        writer.abandon()
        raise
    finish_written(opts, out, controls, index, path, builder, progress, server)


def finish_written(opts, out, controls, index, path, builder, progress, server):
    if not controls.get("no_meta"):
        write_meta(opts["-m"], index)
    if "-g" in opts:
        sign_archive(opts, path)
    out.line("Members: %d, read: %d, stored: %d" % (len(index["members"]), builder.read,
                                                   builder.stored))
    progress.finish()
    if server:
        out.progress("Transferred: 100%")


def do_add(opts, out, controls):
    server = "-U" in opts
    check_common_files(opts)
    path = store_path(opts["-U"]) if server else os.path.abspath(opts["-u"])
    index, data_end = read_archive_index(path)
    if (index["mode"] == "server") != server:
        raise KrfdError("archive belongs to the other mode: " + path)
    entries = read_list_file(opts["--add"])
    if entries is None:
        raise KrfdError("not a krfd list file: " + opts["--add"])
    members = []
    for src, name in entries:
        kind = source_kind(src, os.stat(src)) if os.path.exists(src) else None
        if kind is None:
            raise KrfdError("cannot add source (not a regular file or block device): " + src)
        members.append((src, check_member_name(name), kind))
    writer = ArchiveWriter(path, keep_prefix_of=(path, data_end))
    try:
        builder = ArchiveBuilder(writer, index["block_size"], None, index["name"])
        builder.archives = index["archives"]
        builder.archive_slot = {a["id"]: i for i, a in enumerate(builder.archives)}
        total = sum(source_size(src, kind) for src, _, kind in members)
        progress = Progress(out, "Packed: ", total)
        added = {name: member_record(src, name, kind, builder, progress)
                 for src, name, kind in members}
        kept = [m for m in index["members"] if m["name"] not in added]
        index["members"] = kept + list(added.values())
        writer.finish(index)
    except BaseException:
        writer.abandon()
        raise
    if server:
        finish_written(opts, out, controls, index, path, builder, progress, server)
    else:
        if "-g" in opts:
            sign_archive(opts, path)
        progress.finish()


# ---------------------------------------------------------------- restore


class ChainReader:
    def __init__(self, index, main_path, server):
        self.index = index
        self.main_path = main_path
        self.server = server
        self.files = {}

    def handle(self, slot):
        if slot in self.files:
            return self.files[slot]
        entry = self.index["archives"][slot]
        if slot == 0:
            path = self.main_path
        elif self.server:
            path = store_path(entry["location"])
        else:
            path = entry["location"]
            if not os.path.exists(path):
                path = os.path.join(os.path.dirname(self.main_path),
                                    os.path.basename(entry["location"]))
        if slot != 0:
            found, _ = read_archive_index(path)
            if found["id"] != entry["id"]:
                raise KrfdError("archive of the chain was replaced: " + path)
        self.files[slot] = open(path, "rb")
        return self.files[slot]

    def read_block(self, block):
        slot, offset, length, digest = block
        f = self.handle(slot)
        f.seek(offset)
        data = f.read(length)
        if len(data) != length or hashlib.sha256(data).hexdigest() != digest:
            raise KrfdError("damaged block in archive " + self.index["archives"][slot]["location"])
        return data

    def close(self):
        for f in self.files.values():
            f.close()


def select_members(index, granular):
    members = index["members"]
    if granular is None:
        return members
    if os.path.isfile(granular):
        with open(granular, encoding="utf-8", errors="surrogateescape") as f:
            wanted = [ln.strip() for ln in f if ln.strip()]
    else:
        wanted = [w for w in granular.split(",") if w]
    chosen = []
    for name in wanted:
        hits = [m for m in members if m["name"] == name or m["name"].startswith(name + "/")]
        if not hits:
            raise KrfdError("member not in the archive: " + name)
        chosen += [m for m in hits if m not in chosen]
    return [m for m in members if m in chosen]


def target_path(target, name):
    check_member_name(name)
    path = os.path.join(target, name)
    real_target = os.path.realpath(target)
    parent = os.path.realpath(os.path.dirname(path))
    if parent != real_target and not parent.startswith(real_target + "/"):
        raise KrfdError("member would leave the target directory: " + name)
    return path


def write_member(reader, member, path, sparse, progress):
    if member["type"] == "dir":
        os.makedirs(path, exist_ok=True)
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path) and (member["type"] == "symlink" or os.path.islink(path)):
        os.unlink(path)
    if member["type"] == "symlink":
        os.symlink(member["target"], path)
        return
    with open(path, "wb") as f:
        for number, block in enumerate(member["blocks"]):
            data = reader.read_block(block)
            if (sparse == "lost" and number > 0) or (sparse == "holes" and
                                                     data == zero_block(len(data))):
                f.seek(len(data), os.SEEK_CUR)
            else:
                f.write(data)
            progress.add(len(data))
        f.truncate(member["size"])
    if member["source"] == "file":
        os.chmod(path, member["mode"] & 0o7777)


def do_restore(opts, out, controls):
    server = "-R" in opts
    check_common_files(opts)
    if server:
        name = record_archive_name(opts["-R"])
        path = store_path(name)
        index, _ = read_archive_index(path)
        meta = read_meta(opts["-m"])
        if meta["id"] != index["id"]:
            raise KrfdError("meta file " + opts["-m"] + " does not describe archive " + name)
    else:
        path = os.path.abspath(opts["-r"])
        index, _ = read_archive_index(path)
    crypto = index.get("crypto")
    if crypto is not None:
        if "-C" not in opts:
            raise KrfdError("archive is encrypted: -C and -k are required")
        if opts["-C"] != crypto["algorithm"] or key_digest(opts["-k"]) != crypto["key"]:
            raise KrfdError("wrong encryption algorithm or key for this archive")
    members = select_members(index, opts.get("-f"))
    target = opts["-d"]
    os.makedirs(target, exist_ok=True)
    reader = ChainReader(index, path, server)
    sparse = controls.get("sparse")
    try:
        progress = Progress(out, "Unpacked: ", sum(m["size"] for m in members))
        for member in members:
            write_member(reader, member, target_path(target, member["name"]), sparse, progress)
    finally:
        reader.close()
    # Directory modes last, so a read-only directory does not stop its own content.
    for member in reversed(members):
        if member["type"] == "dir":
            os.chmod(os.path.join(target, member["name"]), member["mode"] & 0o7777)
    progress.finish()


# ---------------------------------------------------------------- listing and verification


def do_list(opts, out, controls):
    meta = read_meta(opts["-l"])
    verbose = opts.get("-v", 1)
    letters = {"file": "-", "block": "b", "dir": "d", "symlink": "l"}
    for m in meta["members"]:
        if verbose == 0:
            out.line(m["name"])
            continue
        text = "%s %d %s" % (letters[m["source"]], m["size"], m["name"])
        if m["type"] == "symlink":
            text += " -> " + m["target"]
        out.line(text)


def do_verify(opts, out, controls):
    require_file(opts["--public-key"], "public key")
    require_file(opts["-n"], "archive")
    require_file(opts["-g"], "signature file")
    status, text = run_openssl(["dgst", "-sha256", "-verify", opts["--public-key"],
                                "-signature", opts["-g"], opts["-n"]])
    if status != 0:
        out.line("Verification: FAILED")
        raise KrfdError("signature does not match " + opts["-n"] + ": " + text)
    out.line("Verification: OK")


# ---------------------------------------------------------------- main


def check_controls():
    """A mistyped control fails loudly instead of being ignored."""
    choices = {
        "KRFD_DOUBLE_EXIT_WHEN": ("after", "before"),
        "KRFD_DOUBLE_SIGNAL_TARGET": ("self", "shell"),
        "KRFD_DOUBLE_SPARSE": ("0", "1", "holes", "lost"),
        "KRFD_DOUBLE_NO_META": ("0", "1"),
    }
    for name, allowed in choices.items():
        value = os.environ.get(name, "")
        if value and value not in allowed:
            raise UsageError("%s: %r is not one of %s" % (name, value, ", ".join(allowed)))
    lists = {"KRFD_DOUBLE_ONLY": set(SELECTORS.values()),
             "KRFD_DOUBLE_OUTPUT": {"crlf", "no-final-newline", "bad-pid", "no-pid"}}
    for name, allowed in lists.items():
        for item in os.environ.get(name, "").split(","):
            if item.strip() and item.strip() not in allowed:
                raise UsageError("%s: unknown item %r" % (name, item))
    slow = os.environ.get("KRFD_DOUBLE_SLOW_MS", "")
    if slow and not re.fullmatch(r"[0-9]+", slow):
        raise UsageError("KRFD_DOUBLE_SLOW_MS: not a number: " + repr(slow))


def main(argv):
    log_run(argv)
    try:
        check_controls()
        use, opts = parse_args(argv)
        active = controls_apply(use)
        exit_code = env_exit_code() if active else None
        kill_with = None
        if active and os.environ.get("KRFD_DOUBLE_SIGNAL"):
            kill_with = parse_signal(os.environ["KRFD_DOUBLE_SIGNAL"])
        slow = os.environ.get("KRFD_DOUBLE_SLOW_MS", "") if active else ""
    except UsageError as e:
        note("usage error: " + str(e))
        return 2

    styles = set()
    controls = {}
    if active:
        styles = {s.strip() for s in os.environ.get("KRFD_DOUBLE_OUTPUT", "").split(",") if s}
        controls["no_meta"] = os.environ.get("KRFD_DOUBLE_NO_META", "") not in ("", "0")
        sparse = os.environ.get("KRFD_DOUBLE_SPARSE", "")
        controls["sparse"] = {"": None, "0": None, "1": "holes"}.get(sparse, sparse)
    out = Output(styles)
    if slow:
        out.slow = min(int(slow), 5000) / 1000.0

    if active and os.environ.get("KRFD_DOUBLE_SIGNAL_LOG"):
        record_pause_signals(os.environ["KRFD_DOUBLE_SIGNAL_LOG"])

    # Only the runs that the module relays (backup and restore) announce their process id.
    if use in ("backup", "restore"):
        if "bad-pid" in styles:
            out.line("KRFD PID: notapid")
        elif "no-pid" not in styles:
            out.line("KRFD PID: %d" % os.getpid())
    ready = os.environ.get("KRFD_DOUBLE_READY_FILE") if active else None
    if ready:
        with open(ready + ".part", "w") as f:
            f.write("%d\n" % os.getpid())
        os.replace(ready + ".part", ready)
    if kill_with is not None:
        out.close()
        if os.environ.get("KRFD_DOUBLE_SIGNAL_TARGET", "self") == "shell":
            signal_parent_shell(kill_with)
        if kill_with != signal.SIGKILL:
            signal.signal(kill_with, signal.SIG_DFL)
        os.kill(os.getpid(), kill_with)
        time.sleep(5)
    if exit_code is not None and os.environ.get("KRFD_DOUBLE_EXIT_WHEN", "after") == "before":
        out.close()
        return exit_code

    handlers = {"backup": do_backup, "restore": do_restore, "add": do_add, "list": do_list,
                "verify": do_verify}
    try:
        handlers[use](opts, out, controls)
    except KrfdError as e:
        out.close()
        note("error: " + str(e))
        return 1
    except OSError as e:
        out.close()
        note("error: " + str(e))
        return 1
    out.close()
    return exit_code if exit_code is not None else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except SystemExit:
        raise
    except BaseException as e:  # a fault of the stand-in itself
        import traceback
        traceback.print_exc()
        sys.exit(3)
