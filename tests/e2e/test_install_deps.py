"""scripts/install-deps.sh against a stand-in apt-get: it waits while another program holds the
package manager's lock, within its bound, whatever the caller's language, and fails at once on any
other error; as root and, through sudo, as another user, apt-get runs without questions."""
import itertools
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "install-deps.sh")

# apt-get's words in English and, as Debian 12's apt translates them, in German.
FRONTEND_LOCK = ("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1234 "
                 "(apt-get)",
                 "E: Sperre /var/lib/dpkg/lock-frontend konnte nicht erlangt werden. Sie wird von "
                 "Prozess 1234 (apt-get) gehalten.")
LISTS_LOCK = ("E: Unable to lock directory /var/lib/apt/lists/",
              "E: Das Verzeichnis /var/lib/apt/lists/ kann nicht gesperrt werden.")
DPKG_LOCK = ("E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is "
             "another process using it?",
             "E: Erlangen der Sperre für die Dpkg-Oberfläche (/var/lib/dpkg/lock-frontend) nicht "
             "möglich; wird sie von einem anderen Prozess verwendet?")
NOT_FOUND = ("E: Unable to locate package libboost1.81-dev",
             "E: Paket libboost1.81-dev kann nicht gefunden werden.")

LOCALE_VARIABLES = ("LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE")
ENGLISH = {}
GERMAN = {"LANG": "de_DE.UTF-8"}

WAITING = ("install-deps: another program holds the package manager's lock; waiting "
           "(%d s of at most %d s)")
GIVING_UP = ("install-deps: the package manager is still locked by another program after %d s; "
             "giving up")
UPDATE = "update -qq"
INSTALL = "install -y -qq --no-install-recommends "
DONE = "install-deps: all packages installed"


# The user ids that the stand-in `id -u` gives: the script calls apt-get through sudo unless root.
USERS = {"root": 0, "not root": 1000}

# A sudo that runs the command in the environment that real sudo's env_reset leaves (sudoers(5)):
# TERM, PATH, HOME, MAIL, SHELL, LOGNAME and USER, then those of its env_check list (the locale's
# among them) whose values hold no '/' or '%'. Everything else, DEBIAN_FRONTEND too, is dropped.
# PATH stays the caller's, not secure_path, so that the stand-ins are found.
SUDO = textwrap.dedent("""\
    import os, re, sys
    KEPT = ("TERM", "PATH", "HOME", "MAIL", "SHELL", "LOGNAME", "USER")
    CHECKED = re.compile(r"(COLORTERM|LANG|LANGUAGE|LC_.*|LINGUAS|TERM|TZ)")
    env = {name: value for name, value in os.environ.items()
           if name in KEPT or CHECKED.fullmatch(name) and not set(value) & set("/%")}
    os.execvpe(sys.argv[1], sys.argv[1:], env)
    """)


class LockWait(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kr-apt-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.calls = os.path.join(self.dir, "calls")
        self.frontends = os.path.join(self.dir, "frontends")
        # The suite's own interpreter: a version manager's shim found in PATH (pyenv) would put
        # its own directories in front of the PATH that the stand-in is to keep.
        self.write_program("sudo", SUDO, "#!%s\n" % sys.executable)

    def write_program(self, name, body, interpreter="#!/bin/sh\n"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(interpreter + body)
        os.chmod(path, 0o755)

    def stand_in_apt_get(self, failing, message):
        """An apt-get that logs each call and the DEBIAN_FRONTEND it sees, and answers `message`
        (English, German) with status 100 on the calls whose numbers (from 1) are in `failing`.
        It speaks the language of its environment as apt does through gettext: the locale of
        messages is LC_ALL, else LC_MESSAGES, else LANG; unless that is the C locale, LANGUAGE
        comes before it. Every locale named counts as installed."""
        english, german = message
        # gettext(3): LANGUAGE is read "if [it] is set to a nonempty value, and the locale is not
        # the "C" locale"; locale(7): "if the category is set to a valid locale other than "C"".
        # The C library names the C locale "C" whether asked for "C" or "POSIX", but C.UTF-8 is a
        # locale of its own: with LC_ALL=C.UTF-8 and LANGUAGE=de, Debian 12's apt-get answers in
        # German.
        self.write_program("apt-get", textwrap.dedent("""\
            calls=%s
            printf '%%s\\n' "$*" >>"$calls"
            printf '%%s\\n' "${DEBIAN_FRONTEND-(unset)}" >>%s
            language=${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}
            case $language in
              C | POSIX) ;;
              *) language=${LANGUAGE:-$language} ;;
            esac
            case $language in
              de*) reading='Paketlisten werden gelesen…' message=%s ;;
              *) reading='Reading package lists...' message=%s ;;
            esac
            echo "$reading"
            case " %s " in
              *" $(wc -l <"$calls") "*)
                printf '%%s\\n' "$message" >&2
                exit 100 ;;
            esac
            """) % (shlex.quote(self.calls), shlex.quote(self.frontends), shlex.quote(german),
                    shlex.quote(english), " ".join(map(str, failing))))

    def run_script(self, user, locale, **env):
        """Runs the script as `user` (of USERS) with the locale variables `locale` (and no other
        ones) and `env`."""
        self.write_program("id", 'echo %d\n' % USERS[user])
        env = dict(os.environ, PATH=self.dir + os.pathsep + os.environ["PATH"], **env)
        env.pop("DEBIAN_FRONTEND", None)
        for name in LOCALE_VARIABLES:
            env.pop(name, None)
        env.update(locale)
        for name in ("KR_APT_LOCK_WAIT_S", "KR_APT_LOCK_POLL_S"):
            if env[name] is None:
                del env[name]
        done = subprocess.run(["bash", SCRIPT], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        with open(self.calls) as f:
            calls = f.read().splitlines()
        with open(self.frontends) as f:
            self.assertEqual(f.read().splitlines(), ["noninteractive"] * len(calls))
        return done, calls

    def test_waits_for_the_lock_within_its_bound(self):
        # The caller's locale; apt-get's failing calls (numbered from 1) and their words; the
        # script's bound and poll (None: its default); whether it succeeds, the calls it made, the
        # seconds waited and the bound in its waiting lines, and the seconds after which it gave
        # up. Whatever the caller's language, the script hears apt-get's English words, as root
        # and through sudo.
        cases = [
            ("released after a few tries", ENGLISH, [1, 2, 3], FRONTEND_LOCK, None, "0",
             True, [UPDATE] * 4 + [INSTALL], [(0, 900), (1, 900), (2, 900)], None),
            ("taken between update and install", ENGLISH, [2], LISTS_LOCK, "10", "0",
             True, [UPDATE, INSTALL, INSTALL], [(0, 10)], None),
            ("held by dpkg", ENGLISH, [1], DPKG_LOCK, "10", "0",
             True, [UPDATE, UPDATE, INSTALL], [(0, 10)], None),
            ("never released", ENGLISH, range(1, 100), FRONTEND_LOCK, "2", "1",
             False, [UPDATE] * 3, [(0, 2), (1, 2)], 2),
            ("never released, polled without a pause", ENGLISH, range(1, 100), FRONTEND_LOCK, "2",
             "0", False, [UPDATE] * 3, [(0, 2), (1, 2)], 2),
            ("another failure", ENGLISH, [1], NOT_FOUND, None, "0",
             False, [UPDATE], [], None),
            ("another failure at install", ENGLISH, [2], NOT_FOUND, None, "0",
             False, [UPDATE, INSTALL], [], None),
            ("German: released after a few tries", GERMAN, [1, 2], FRONTEND_LOCK, None, "0",
             True, [UPDATE] * 3 + [INSTALL], [(0, 900), (1, 900)], None),
            ("German: taken between update and install", GERMAN, [2], LISTS_LOCK, "10", "0",
             True, [UPDATE, INSTALL, INSTALL], [(0, 10)], None),
            ("German: held by dpkg", GERMAN, [1], DPKG_LOCK, "10", "0",
             True, [UPDATE, UPDATE, INSTALL], [(0, 10)], None),
            ("German: never released", GERMAN, range(1, 100), FRONTEND_LOCK, "2", "1",
             False, [UPDATE] * 3, [(0, 2), (1, 2)], 2),
            ("German: another failure", GERMAN, [1], NOT_FOUND, None, "0",
             False, [UPDATE], [], None),
            ("German in LC_ALL over English in LANG", {"LC_ALL": "de_DE.UTF-8", "LANG": "C.UTF-8"},
             [1], FRONTEND_LOCK, "10", "0", True, [UPDATE, UPDATE, INSTALL], [(0, 10)], None),
            ("German in LANGUAGE", {"LANGUAGE": "de:en", "LANG": "de_DE.UTF-8"},
             [1], FRONTEND_LOCK, "10", "0", True, [UPDATE, UPDATE, INSTALL], [(0, 10)], None),
        ]
        for (name, locale, failing, message, wait_s, poll_s, ok, calls, waits, gave_up), user \
                in itertools.product(cases, USERS):
            with self.subTest(name, user=user):
                for log in (self.calls, self.frontends):
                    if os.path.exists(log):
                        os.remove(log)
                self.stand_in_apt_get(failing, message)
                done, made = self.run_script(user, locale, KR_APT_LOCK_WAIT_S=wait_s,
                                             KR_APT_LOCK_POLL_S=poll_s)
                self.assertEqual(done.returncode == 0, ok, done.stderr)
                self.assertEqual([INSTALL if call.startswith(INSTALL) else call for call in made],
                                 calls)
                lines = done.stderr.splitlines()
                self.assertEqual([line for line in lines if "waiting" in line],
                                 [WAITING % wait for wait in waits])
                self.assertEqual([line for line in lines if "giving up" in line],
                                 [] if gave_up is None else [GIVING_UP % gave_up])
                if ok:
                    self.assertEqual(done.stdout.splitlines()[-1], DONE)
                    packages = made[-1][len(INSTALL):].split()
                    for package in ("cmake", "libboost1.81-dev", "libgtest-dev", "clang"):
                        self.assertIn(package, packages)
                else:
                    self.assertNotIn(DONE, done.stdout)
                    # apt-get's own words are shown, before the line that gives up.
                    self.assertEqual(lines[-2:] if gave_up else lines[-1:],
                                     [message[0]] + ([GIVING_UP % gave_up] if gave_up else []))

    def test_stand_in_speaks_the_language_of_its_environment(self):
        # Without it the rows in German above would prove nothing.
        self.stand_in_apt_get([1], FRONTEND_LOCK)
        cases = [
            (ENGLISH, FRONTEND_LOCK[0]),
            ({"LANG": "C.UTF-8"}, FRONTEND_LOCK[0]),
            (GERMAN, FRONTEND_LOCK[1]),
            ({"LC_MESSAGES": "de_DE.UTF-8", "LANG": "C"}, FRONTEND_LOCK[1]),
            ({"LC_ALL": "C", "LC_MESSAGES": "de_DE.UTF-8"}, FRONTEND_LOCK[0]),
            ({"LC_ALL": "C", "LANGUAGE": "de"}, FRONTEND_LOCK[0]),
            ({"LC_ALL": "POSIX", "LANGUAGE": "de"}, FRONTEND_LOCK[0]),
            ({"LANG": "C", "LANGUAGE": "de"}, FRONTEND_LOCK[0]),
            ({"LANG": "en_US.UTF-8", "LANGUAGE": "de"}, FRONTEND_LOCK[1]),
            ({"LC_ALL": "C.UTF-8", "LANGUAGE": "de"}, FRONTEND_LOCK[1]),
            ({"LANG": "C.utf8", "LANGUAGE": "de:en"}, FRONTEND_LOCK[1]),
        ]
        for locale, words in cases:
            with self.subTest(locale):
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                env = {name: value for name, value in os.environ.items()
                       if name not in LOCALE_VARIABLES}
                done = subprocess.run([os.path.join(self.dir, "apt-get"), "update"],
                                      env=dict(env, **locale), capture_output=True, text=True)
                self.assertEqual(done.returncode, 100)
                self.assertEqual(done.stderr, words + "\n")

    def test_stand_in_sudo_resets_the_environment(self):
        # Without it the rows through sudo above would prove nothing: as real sudo does, it keeps
        # the caller's language and drops DEBIAN_FRONTEND.
        given = {"DEBIAN_FRONTEND": "noninteractive", "LANG": "de_DE.UTF-8", "LANGUAGE": "de:en",
                 "LC_ALL": "C.UTF-8", "LC_MESSAGES": "../de", "KR_APT_LOCK_WAIT_S": "10"}
        env = {name: value for name, value in os.environ.items()
               if name not in LOCALE_VARIABLES and name != "DEBIAN_FRONTEND"}
        done = subprocess.run([os.path.join(self.dir, "sudo"), "env"], env=dict(env, **given),
                              capture_output=True, text=True, check=True)
        seen = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
        self.assertEqual({name: seen.get(name) for name in given},
                         {"DEBIAN_FRONTEND": None, "LANG": "de_DE.UTF-8", "LANGUAGE": "de:en",
                          "LC_ALL": "C.UTF-8", "LC_MESSAGES": None, "KR_APT_LOCK_WAIT_S": None})
        self.assertEqual(seen["PATH"], env["PATH"])


if __name__ == "__main__":
    unittest.main()
