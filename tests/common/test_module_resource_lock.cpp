// Resource lock files: names, creation and removal, who may open them, and exclusion between
// real processes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/kr_hash.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "common/module_resource_lock.h"
#include "tests/common/lock_holder.h"
#include "tests/common/process_test_support.h"

namespace {

using kr_test::LockHolder;
using krevanto::module::resource_file_lock;
using krevanto::module::resource_file_scoped_lock;
using krevanto::module::resource_lock_file_handler;

const char* const built_in_key =
    "128548780781004774585110538734380120334368171902806875991102500880088100856278293513975269021";

// The lock file name computed with the openssl program from the same key and text.
std::string name_by_openssl(const std::string& key, const std::string& text) {
  std::string output;
  const int status = kr_utils_common::execute_command("printf '%s' " + krevanto::shell_quote(text) +
                                                          " | openssl dgst -sha256 -hmac " +
                                                          krevanto::shell_quote(key),
                                                      output);
  EXPECT_EQ(status, 0) << output;
  const auto at = output.rfind("= ");
  if (at == std::string::npos) return "no digest in: " + output;
  std::string hex = output.substr(at + 2, 64);
  std::string reversed;
  for (std::size_t i = hex.size(); i >= 2; i -= 2) reversed += hex.substr(i - 2, 2);
  return "Krevanto_MOD_mutex_" + reversed.substr(0, 8);
}

class ResourceLock : public kr_test::TempRootTest {
 protected:
  // The directories that the tests make stand for an installation's, whatever the runner's umask
  // (0002 on some systems): a lock directory that its group may write to is refused.
  void SetUp() override {
    TempRootTest::SetUp();
    runners_umask_ = umask(022);
  }
  void TearDown() override {
    umask(runners_umask_);
    TempRootTest::TearDown();
  }
  std::string lock_dir() const { return path_in_root("/opt/krevanto/var/krevanto-modules"); }
  std::string lock_path(const std::string& module, const std::string& resource) const {
    return lock_dir() + "/" + resource_lock_file_handler::make_lock_file_name(module, resource);
  }
  static bool exists(const std::string& path) { return boost::filesystem::exists(path); }
  static ino_t inode(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  static std::string octal(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
  }
  static mode_t mode_of(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
  }
  // The test root is private; another user must be able to reach the lock directory so that only
  // the lock file's own mode stands in its way.
  void open_way_to_lock_dir() const {
    boost::filesystem::create_directories(lock_dir());
    for (boost::filesystem::path dir = lock_dir(); dir.string().size() >= root_.size();
         dir = dir.parent_path())
      ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
  }
  // Runs `body` in a child process as the unprivileged user nobody; its result is the child's
  // exit status (255 when the switch failed).
  template <class Body>
  static int as_nobody(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
      const gid_t nobody = 65534;
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(255);
      _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  mode_t runners_umask_ = 022;
};

// Gives `dir` the default ACL u::rwx,g::rwx,o::rwx (as setfacl -d would), so that what is made in
// it is open to every user whatever the umask; its own mode stays. False where the file system
// keeps no ACLs.
bool let_everyone_write_what_is_made_in(const std::string& dir) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version;
    Entry entries[3];
  } acl = {2, {{0x01, 07, ~0u}, {0x04, 07, ~0u}, {0x20, 07, ~0u}}};  // owner, group, others
  return setxattr(dir.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

// ---------------------------------------------------------------- names

TEST_F(ResourceLock, NamesAreTheKeyedHashOfTheConcatenatedPair) {
  EXPECT_STREQ(krevanto::hash::default_hmac_key, built_in_key);
  const std::pair<std::string, std::string> pairs[] = {
      {"kr_module_zurozo", "0b5c9d3e-6a7f-4e1b-9c2d-3f4a5b6c7d8e"},
      {"kr_module_zurozo", "vm with 'quotes' and $(dollar)"},
      {"", "r"},
      {"m", std::string(300, 'x')},
  };
  for (const auto& [module, resource] : pairs) {
    const std::string name = resource_lock_file_handler::make_lock_file_name(module, resource);
    EXPECT_EQ(name, name_by_openssl(built_in_key, module + resource)) << module << resource;
    EXPECT_EQ(name.size(), 27u);
  }
  // Only the concatenation counts.
  EXPECT_EQ(resource_lock_file_handler::make_lock_file_name("ab", "c"),
            resource_lock_file_handler::make_lock_file_name("a", "bc"));
  EXPECT_NE(resource_lock_file_handler::make_lock_file_name("m", "r1"),
            resource_lock_file_handler::make_lock_file_name("m", "r2"));
}

TEST_F(ResourceLock, HashTextIsTheDigestFromItsLastByte) {
  const auto digest = krevanto::hash::sha::make_hash<std::array<unsigned char, 32>>("mr");
  const std::string text = krevanto::hash::to_string(digest);
  ASSERT_EQ(text.size(), 64u);
  std::string forward;
  for (unsigned char byte : digest) {
    static const char digits[] = "0123456789abcdef";
    forward = std::string{digits[byte >> 4], digits[byte & 0xf]} + forward;
  }
  EXPECT_EQ(text, forward);
  resource_lock_file_handler::make_lock_file_name("m", "r");
  EXPECT_TRUE(logged("module \"m\" resource \"r\" hash string is " + text +
                     ". will be truncated to 8 characters at begin."))
      << all_log();
}

TEST_F(ResourceLock, KeyFileReplacesTheBuiltInKey) {
  const std::string before = resource_lock_file_handler::make_lock_file_name("m", "r");
  write_file(path_in_root("/opt/krevanto/etc/krevanto_hmac.key"), "site-specific key\n");
  const std::string after = resource_lock_file_handler::make_lock_file_name("m", "r");
  EXPECT_NE(after, before);
  EXPECT_EQ(after, name_by_openssl("site-specific key", "mr"));

  // An empty key file leaves the built-in key in force.
  write_file(path_in_root("/opt/krevanto/etc/krevanto_hmac.key"), "");
  EXPECT_EQ(resource_lock_file_handler::make_lock_file_name("m", "r"), before);
}

// ---------------------------------------------------------------- files

TEST_F(ResourceLock, ConstructionCreatesTheFileButTakesNoLock) {
  {
    resource_file_lock lock("kr_module_zurozo", "vm-1");
    EXPECT_EQ(lock.module_name(), "kr_module_zurozo");
    EXPECT_EQ(lock.resource_name(), "vm-1");
    EXPECT_EQ(lock.resource_lock_file_path().string(), lock_path("kr_module_zurozo", "vm-1"));
    EXPECT_TRUE(exists(lock_path("kr_module_zurozo", "vm-1")));
    EXPECT_EQ(boost::filesystem::file_size(lock_path("kr_module_zurozo", "vm-1")), 0u);
    LockHolder other("kr_module_zurozo", "vm-1");
    EXPECT_TRUE(other.holds());
    other.release();
  }
  EXPECT_FALSE(exists(lock_path("kr_module_zurozo", "vm-1")));
}

TEST_F(ResourceLock, ExistingFileIsLeftUntouched) {
  // A file left with a wider mode only has its mode narrowed; one of mode 0600 keeps even its
  // change time.
  for (const mode_t mode : {0600, 0644}) {
    SCOPED_TRACE(octal(mode));
    const std::string path = lock_path("m", "r");
    write_file(path, "left by someone");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    {
      resource_file_lock lock("m", "r");
      EXPECT_EQ(read_file(path), "left by someone");
      struct stat info {};
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
      EXPECT_EQ(octal(info.st_mode & 07777), "0600");
      if (mode == 0600) {
        EXPECT_EQ(info.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(info.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
      }
    }
  }
}

// ---------------------------------------------------------------- who may open the file
//
// Anyone who can open a lock file can take a read lock on it, and every backup and restore of
// its resource then waits for the lock in vain; so only the owner may open one.

TEST_F(ResourceLock, NewFileIsForItsOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE("umask " + octal(mask));
    const mode_t previous = umask(mask);
    const std::string resource = "r" + std::to_string(mask);
    {
      // The bare handler makes the file without opening it to lock.
      resource_lock_file_handler handler("m", "handler-" + resource);
      EXPECT_EQ(octal(mode_of(handler.resource_lock_file_path().string())), "0600");
      resource_file_lock lock("m", "lock-" + resource);
      EXPECT_EQ(octal(mode_of(lock.resource_lock_file_path().string())), "0600");
      EXPECT_TRUE(lock.try_lock());
    }
    umask(previous);
  }
}

// The directories are made as an installation makes them, so that no other user may put anything
// at a lock path; a directory that was there keeps its mode.
TEST_F(ResourceLock, DirectoriesItMakesAre0755WhateverTheUmask) {
  struct Case {
    mode_t mask;
    // A directory of the way that is there before, with its mode; empty when none is.
    std::string existing;
    mode_t existing_mode;
  };
  const std::string made[] = {"/opt", "/opt/krevanto", "/opt/krevanto/var",
                              "/opt/krevanto/var/krevanto-modules"};
  for (const Case& c : {Case{0000, "", 0}, Case{0077, "", 0}, Case{0000, "/opt/krevanto", 0750},
                        Case{0022, "/opt/krevanto/var", 01777}}) {
    SCOPED_TRACE("umask " + octal(c.mask) + " " + c.existing);
    boost::filesystem::remove_all(path_in_root("/opt"));
    if (!c.existing.empty()) {
      boost::filesystem::create_directories(path_in_root(c.existing));
      ASSERT_EQ(chmod(path_in_root(c.existing).c_str(), c.existing_mode), 0);
    }
    const mode_t previous = umask(c.mask);
    { resource_file_lock lock("m", "r"); }
    umask(previous);
    for (const std::string& dir : made) {
      // The test made the directories above the one that was there.
      if (dir != c.existing && c.existing.compare(0, dir.size() + 1, dir + "/") == 0) continue;
      EXPECT_EQ(octal(mode_of(path_in_root(dir))),
                octal(dir == c.existing ? c.existing_mode : 0755))
          << dir;
    }
  }
}

TEST_F(ResourceLock, WiderFileOfAnOlderVersionIsNarrowedWhenOpenedToLock) {
  struct Case {
    mode_t mode;
    // Whether the file appears only after the lock object was built (an older module released
    // the lock, removed its file and made a new one), so the lock reopens it to take it.
    bool replaced_before_locking;
  };
  for (const Case& c : {Case{0644, false}, Case{0666, false}, Case{0644, true}, Case{0666, true}}) {
    SCOPED_TRACE(octal(c.mode) + (c.replaced_before_locking ? " replaced" : ""));
    const std::string path = lock_path("m", "r");
    const auto leave_file = [&] {
      write_file(path, "");
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    };
    if (!c.replaced_before_locking) leave_file();
    resource_file_lock lock("m", "r");
    if (c.replaced_before_locking) {
      ASSERT_TRUE(boost::filesystem::remove(path));
      leave_file();
    } else {
      EXPECT_EQ(octal(mode_of(path)), "0600");
    }
    ASSERT_TRUE(lock.try_lock());
    EXPECT_EQ(octal(mode_of(path)), "0600");
    EXPECT_FALSE(logged("cannot be narrowed")) << all_log();
  }
}

TEST_F(ResourceLock, OtherUsersCannotOpenTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  open_way_to_lock_dir();
  const std::string path = lock_path("m", "r");
  // What opening the file for a read lock gives: 0 when it opens, else the error.
  const auto open_to_read = [&] {
    const int fd = open(path.c_str(), O_RDONLY);
    return fd < 0 ? errno : 0;
  };
  // The file as the lock object finds it: missing (0), or left with a wider mode.
  for (const mode_t left : {0000, 0644, 0666}) {
    SCOPED_TRACE(octal(left));
    if (left != 0) {
      write_file(path, "");
      ASSERT_EQ(chmod(path.c_str(), left), 0);
    }
    resource_file_lock lock("m", "r");
    EXPECT_EQ(as_nobody(open_to_read), EACCES);
  }
}

// A process that may not change the file's mode still locks it, and says that the file stays open
// to others.
TEST_F(ResourceLock, FileThatCannotBeNarrowedIsLockedWithAWarning) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  open_way_to_lock_dir();
  const std::string path = lock_path("m", "r");
  write_file(path, "");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  // Exit statuses: 1 the lock was not taken, 2 no Warning, 3 another text, 4 an exception.
  const int status = as_nobody([&] {
    try {
      resource_file_lock lock("m", "r");
      if (!lock.try_lock()) return 1;
      if (!logged("cannot be narrowed to 0600")) return 2;
      if (!logged("lock file \"" + path + "\" has mode 0666")) return 3;
      return 0;
    } catch (...) {
      return 4;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(octal(mode_of(path)), "0666");
}

// Root's file that a process of another user may not open for writing (left 0644 by an older
// version, or 0600 while a task of root's holds it) cannot be locked: the task fails with an
// Error that names the file and the reason, and no Warning.
TEST_F(ResourceLock, FileThatCannotBeOpenedForWritingFailsWithItsPath) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  open_way_to_lock_dir();
  const std::string path = lock_path("m", "r");
  for (const mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(octal(mode));
    boost::filesystem::remove(path);
    write_file(path, "");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    // Exit statuses: 1 no exception, 2 no Error naming the file and the reason, 3 a Warning.
    const int status = as_nobody([&] {
      try {
        resource_file_lock lock("m", "r");
        return 1;
      } catch (const std::exception&) {
        if (!logged("Error: lock file \"" + path +
                    "\" for module \"m\" with resource \"r\" cannot be opened (" +
                    std::strerror(EACCES) + ")"))
          return 2;
        return logged("Warning") ? 3 : 0;
      }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(octal(mode_of(path)), octal(mode));
  }
}

// ---------------------------------------------------------------- what stands at the path
//
// A lock directory made by hand may be open to every user. Whatever another user put at a lock
// path is refused at once: it is neither waited on nor changed, and neither is a file it leads
// to. Only a regular file of this process's user or of root serves as the lock file.

// What a path shows without following a link: its type, mode, owner and number of links.
struct Standing {
  mode_t mode = 0;
  uid_t owner = 0;
  nlink_t links = 0;
  bool operator==(const Standing& other) const {
    return mode == other.mode && owner == other.owner && links == other.links;
  }
};

Standing standing_at(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return {};
  return {info.st_mode, info.st_uid, info.st_nlink};
}

// An interrupted system call instead of a hang: a lock that blocks in open() on a FIFO fails the
// test rather than stalling it.
class AlarmGuard {
 public:
  explicit AlarmGuard(unsigned seconds) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
    sigaction(SIGALRM, &action, &previous_);
    alarm(seconds);
  }
  ~AlarmGuard() {
    alarm(0);
    sigaction(SIGALRM, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
};

TEST_F(ResourceLock, OnlyARegularFileOfOurUserOrRootIsUsed) {
  const std::string path = lock_path("m", "r");
  // A file of root's elsewhere, which a link at the lock path may lead to.
  const std::string elsewhere = path_in_root("/etc-passwd-of-root");
  struct Case {
    const char* name;
    // The text of the Error after the path; empty when the file is used.
    std::string refusal;
    bool needs_root;
    std::function<void()> put;
  };
  const Case cases[] = {
      {"symbolic link to another file", "a symbolic link", false,
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); }},
      {"hard link to another file", "a file with 2 links", false,
       [&] { ASSERT_EQ(link(elsewhere.c_str(), path.c_str()), 0); }},
      {"directory", "a directory", false, [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
      {"FIFO", "a FIFO", false, [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
      {"socket", "a socket", false,
       [&] {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, path.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       }},
      {"file of another user", "a file of another user (uid 65534)", true,
       [&] {
         write_file(path, "");
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       }},
      {"file of this process's user", "", false,
       [&] {
         write_file(path, "");
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      std::cout << "row '" << c.name << "' skipped: making another user's file needs root\n";
      continue;
    }
    boost::filesystem::remove_all(lock_dir());
    boost::filesystem::create_directories(lock_dir());
    write_file(elsewhere, "root's own");
    ASSERT_EQ(chmod(elsewhere.c_str(), 0644), 0);
    c.put();
    const Standing before = standing_at(path);
    log_->clear();
    if (c.refusal.empty()) {
      AlarmGuard guard(20);
      resource_file_lock lock("m", "r");
      EXPECT_TRUE(lock.try_lock());
      EXPECT_EQ(octal(mode_of(path)), "0600");
      EXPECT_FALSE(logged("Error")) << all_log();
      continue;
    }
    {
      AlarmGuard guard(20);
      EXPECT_THROW(resource_file_lock("m", "r"), std::exception);
    }
    EXPECT_TRUE(logged("Error: lock file \"" + path +
                       "\" for module \"m\" with resource \"r\" is " + c.refusal + ","))
        << all_log();
    EXPECT_TRUE(standing_at(path) == before) << "what stands at the path was changed";
    EXPECT_EQ(octal(mode_of(elsewhere)), "0644");
    EXPECT_EQ(read_file(elsewhere), "root's own");
  }
}

// A process of another user than root uses root's file (its mode stays, with the Warning of
// FileThatCannotBeNarrowedIsLockedWithAWarning) and its own, but never a third user's.
TEST_F(ResourceLock, ProcessOfAnotherUserUsesOnlyItsOwnOrRootsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  open_way_to_lock_dir();
  const std::string path = lock_path("m", "r");
  struct Case {
    uid_t owner;
    bool used;
  };
  for (const Case& c : {Case{0, true}, Case{65534, true}, Case{65533, false}}) {
    SCOPED_TRACE("file of uid " + std::to_string(c.owner));
    boost::filesystem::remove(path);
    write_file(path, "");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    // Exit statuses: 0 as expected, 1 used when it should not be (or the reverse), 2 no Error.
    const int status = as_nobody([&] {
      try {
        resource_file_lock lock("m", "r");
        return c.used && lock.try_lock() ? 0 : 1;
      } catch (...) {
        if (c.used) return 1;
        return logged("Error: lock file \"" + path +
                      "\" for module \"m\" with resource \"r\" is a file of another user (uid " +
                      std::to_string(c.owner) + "),")
                   ? 0
                   : 2;
      }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(octal(mode_of(path)), c.owner == 65534 ? "0600" : "0666");
  }
}

// ---------------------------------------------------------------- the directories on the way
//
// Whoever may write to a directory on the way to a lock file can remove or rename a held lock
// file, or the lock directory itself, and the next task then locks a fresh file beside the
// holder. So a directory that users other than its owner may write to, without the sticky bit, is
// refused like a link at the lock path: the task fails at once, and nothing is made or changed.
// The directory's owner is trusted, whoever it is: a module of the product may run as another user
// than root and make the lock directory.

TEST_F(ResourceLock, DirectoryThatOthersMayWriteToIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string var = path_in_root("/opt/krevanto/var");
  const std::string elsewhere = path_in_root("/elsewhere");
  const std::string path = lock_path("m", "r");
  const auto set = [](const std::string& dir, mode_t mode, uid_t owner, gid_t group = 0) {
    ASSERT_EQ(chown(dir.c_str(), owner, group), 0) << dir;
    ASSERT_EQ(chmod(dir.c_str(), mode), 0) << dir;
  };
  // The lock directory as a link to elsewhere/modules, a directory of mode 0755 in a directory of
  // mode `outer`.
  const auto link_lock_dir = [&](mode_t outer) {
    boost::filesystem::remove(lock_dir());
    boost::filesystem::create_directories(elsewhere + "/modules");
    set(elsewhere, outer, 0);
    set(elsewhere + "/modules", 0755, 0);
    ASSERT_EQ(symlink((elsewhere + "/modules").c_str(), lock_dir().c_str()), 0);
  };
  struct Case {
    const char* name;
    // Sets the scene once the way to the lock directory is open to every user.
    std::function<void()> put;
    // The directory that the Error names and its mode; empty when the lock directory is used.
    std::string refused;
    const char* mode;
    // What another user tries to rename away while the lock is held (the lock file or a
    // directory on its way), and whether it may where the directory is used: then a second task
    // takes the lock.
    std::string moved;
    bool breaks_in = true;
    // The scene needs a file system that keeps POSIX ACLs.
    bool needs_acls = false;
  };
  const std::string modules = elsewhere + "/modules";
  const Case cases[] = {
      {"root's lock directory of mode 0755", [&] { set(lock_dir(), 0755, 0); }, "", "", path,
       false},
      {"sticky lock directory of mode 1777", [&] { set(lock_dir(), 01777, 0); }, "", "", path,
       false},
      {"lock directory of another user", [&] { set(lock_dir(), 0755, 65534, 65534); }, "", "", path,
       true},
      {"sticky parent of mode 1777", [&] { set(var, 01777, 0); }, "", "", lock_dir(), false},
      {"lock directory of mode 0777", [&] { set(lock_dir(), 0777, 0); }, lock_dir(), "0777", path},
      {"lock directory that its group may write to", [&] { set(lock_dir(), 0775, 0, 65534); },
       lock_dir(), "0775", path},
      {"lock directory that others may write to", [&] { set(lock_dir(), 0757, 0); }, lock_dir(),
       "0757", path},
      {"parent of mode 0777", [&] { set(var, 0777, 0); }, var, "0777", lock_dir()},
      {"missing lock directory in a parent of mode 0777",
       [&] {
         boost::filesystem::remove(lock_dir());
         set(var, 0777, 0);
       },
       var, "0777", lock_dir()},
      {"lock directory linked to one in a directory of mode 0777", [&] { link_lock_dir(0777); },
       elsewhere, "0777", modules},
      {"link in a parent of mode 0777 to a lock directory",
       [&] {
         link_lock_dir(0755);
         set(var, 0777, 0);
       },
       var, "0777", lock_dir()},
      // The parent passes the check made before the lock directory is, yet the directory made
      // there comes out wider than asked for, whatever the umask: only a check of what was made
      // sees it. Another process that makes the directory meanwhile, of its own mode, is seen
      // the same way.
      {"lock directory made in a parent whose default ACL lets every user write",
       [&] {
         boost::filesystem::remove(lock_dir());
         ASSERT_TRUE(let_everyone_write_what_is_made_in(var));
         ASSERT_EQ(octal(mode_of(var)), "0755");
       },
       lock_dir(), "0777", path, true, true},
  };
  const bool acls = [&] {
    const std::string probe = path_in_root("/acl-probe");
    boost::filesystem::create_directories(probe);
    return let_everyone_write_what_is_made_in(probe);
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_acls && !acls) {
      std::cout << "row '" << c.name << "' skipped: the file system keeps no ACLs\n";
      continue;
    }
    boost::filesystem::remove_all(path_in_root("/opt"));
    boost::filesystem::remove_all(elsewhere);
    open_way_to_lock_dir();
    c.put();
    log_->clear();
    std::unique_ptr<resource_file_lock> held;
    try {
      held = std::make_unique<resource_file_lock>("m", "r");
    } catch (const std::exception& e) {
      std::cout << "what(): " << e.what() << "\n";
    }
    if (c.refused.empty()) {
      ASSERT_TRUE(held) << all_log();
    } else {
      EXPECT_FALSE(held) << "the directory was used";
      EXPECT_TRUE(logged("Error: lock file \"" + path +
                         "\" for module \"m\" with resource \"r\" is under directory \"" +
                         c.refused + "\" of mode " + c.mode + ","))
          << all_log();
      EXPECT_TRUE(logged("(chmod go-w " + krevanto::shell_quote(c.refused) + ")")) << all_log();
      EXPECT_TRUE(logged("(chmod +t " + krevanto::shell_quote(c.refused) + ")")) << all_log();
      EXPECT_EQ(octal(mode_of(c.refused)), c.mode);
      EXPECT_FALSE(exists(path));
      // Where the directory is used all the same, the break-in below shows why it must not be.
      if (!held) continue;
    }
    ASSERT_TRUE(held->try_lock());
    // A directory renamed away is replaced with an empty one of that user's.
    const int moved = as_nobody([&] {
      const bool directory = c.moved != path;
      if (rename(c.moved.c_str(), (c.moved + ".old").c_str()) != 0) return 1;
      return !directory || mkdir(c.moved.c_str(), 0755) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(moved == 0 || moved == 1) << moved;
    LockHolder second("m", "r");
    if (c.refused.empty()) {
      EXPECT_EQ(moved == 0, c.breaks_in);
      EXPECT_EQ(second.holds(), c.breaks_in);
    } else {
      EXPECT_FALSE(second.holds()) << "a second task took the lock beside the holder";
    }
  }
}

TEST_F(ResourceLock, ReleaseRemovesTheFileAndSaysSo) {
  const std::string path = lock_path("m", "r");
  {
    resource_file_lock lock("m", "r");
    ASSERT_TRUE(lock.try_lock());
    EXPECT_TRUE(lock.try_lock());  // again in the same process
  }
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(logged("resource_file_lock dtor: module \"m\", resource \"r\", file lock path \"" +
                     path + "\" -> try remove..."))
      << all_log();
}

TEST_F(ResourceLock, DefaultBuiltLockDoesNothing) {
  { resource_file_lock lock; }
  EXPECT_FALSE(exists(lock_dir()));
  EXPECT_TRUE(log_->empty()) << all_log();
  resource_lock_file_handler handler;
  EXPECT_TRUE(handler.remove());
}

TEST_F(ResourceLock, RemovingAFileThatIsGoneIsReported) {
  resource_file_lock lock("m", "r");
  const std::string path = lock.resource_lock_file_path().string();
  ASSERT_TRUE(boost::filesystem::remove(path));
  EXPECT_FALSE(lock.remove());
  EXPECT_TRUE(
      logged("unable to remove lock file \"" + path + "\" for module \"m\" with resource \"r\" ("))
      << all_log();
}

// A file-system error while the lock directory and its missing parents are made reaches the
// caller as Boost's filesystem_error, with the system's reason and the path where it was met; the
// task's Error shows its text.
TEST_F(ResourceLock, DirectoryThatCannotBeMadeFailsWithTheSystemsReason) {
  const std::string var = path_in_root("/opt/krevanto/var");
  struct Case {
    const char* name;
    std::function<void()> put;
    bool as_nobody;
    int error;
    // The path where the error was met.
    std::string at;
  };
  const Case cases[] = {
      {"file where the lock directory belongs",
       [&] { write_file(lock_dir(), "a file where the directory belongs"); }, false, EEXIST,
       lock_dir()},
      {"file where a parent belongs",
       [&] { write_file(var, "a file where the directory's parent belongs"); }, false, EEXIST, var},
      {"parent that the process's user may not write",
       [&] {
         open_way_to_lock_dir();
         boost::filesystem::remove(lock_dir());
       },
       true, EACCES, lock_dir()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && geteuid() != 0) {
      std::cout << "row '" << c.name << "' skipped: acting as another user needs root\n";
      continue;
    }
    boost::filesystem::remove_all(path_in_root("/opt"));
    c.put();
    log_->clear();
    // Exit statuses: 0 as expected, 1 no exception, 2 another exception, 3 another error code,
    // 4 the reason or the path missing from its text, 5 the Error of a creation that reported
    // no error.
    const auto attempt = [&] {
      try {
        resource_file_lock lock("m", "r");
        return 1;
      } catch (const boost::filesystem::filesystem_error& e) {
        const std::string what = e.what();
        std::cout << "what(): " << what << "\n";
        if (e.code().value() != c.error) return 3;
        if (what.find(std::strerror(c.error)) == std::string::npos ||
            what.find("\"" + c.at + "\"") == std::string::npos)
          return 4;
        return logged("fails!") ? 5 : 0;
      } catch (const std::exception& e) {
        std::cout << "what(): " << e.what() << "\n";
        return 2;
      }
    };
    EXPECT_EQ(c.as_nobody ? as_nobody(attempt) : attempt(), 0) << all_log();
  }
}

// ---------------------------------------------------------------- exclusion between processes

TEST_F(ResourceLock, SecondProcessIsRefusedAndRemovesNothing) {
  resource_file_lock mine("m", "vm-1");
  ASSERT_TRUE(mine.try_lock());
  {
    LockHolder other("m", "vm-1");
    EXPECT_EQ(other.verdict(), 'B');
    other.release();
  }
  EXPECT_TRUE(exists(lock_path("m", "vm-1")));
  EXPECT_TRUE(mine.try_lock());
}

TEST_F(ResourceLock, HolderInAnotherProcessKeepsUsOut) {
  LockHolder other("m", "vm-1");
  ASSERT_TRUE(other.holds());
  {
    resource_file_lock mine("m", "vm-1");
    EXPECT_FALSE(mine.try_lock());
  }
  // Our refused lock left the holder's file in place.
  EXPECT_TRUE(exists(lock_path("m", "vm-1")));
  other.release();
  EXPECT_FALSE(exists(lock_path("m", "vm-1")));
  resource_file_lock mine("m", "vm-1");
  EXPECT_TRUE(mine.try_lock());
}

TEST_F(ResourceLock, DifferentResourcesAreLockedSideBySide) {
  LockHolder first("m", "vm-1");
  LockHolder record("m", "record-7");
  ASSERT_TRUE(first.holds());
  EXPECT_TRUE(record.holds());
  resource_file_lock mine("m", "vm-2");
  EXPECT_TRUE(mine.try_lock());
  first.release();
  record.release();
}

TEST_F(ResourceLock, HolderKilledWithSigkillFreesTheLock) {
  LockHolder other("m", "vm-1");
  ASSERT_TRUE(other.holds());
  other.kill_hard();
  EXPECT_TRUE(exists(lock_path("m", "vm-1")));  // nobody removed it
  {
    resource_file_lock mine("m", "vm-1");
    EXPECT_TRUE(mine.try_lock());
  }
  EXPECT_FALSE(exists(lock_path("m", "vm-1")));
}

// A process opened the lock file; meanwhile the holder released and removed it and a newcomer
// created and locked a fresh file of the same name. The old file must not be locked as if it
// still guarded the resource, and must not lead to removing the newcomer's file.
TEST_F(ResourceLock, StaleFileIsNotTakenForTheResource) {
  const std::string path = lock_path("m", "vm-1");
  resource_file_lock late("m", "vm-1");
  const ino_t stale = inode(path);
  ASSERT_TRUE(boost::filesystem::remove(path));
  LockHolder newcomer("m", "vm-1");
  ASSERT_TRUE(newcomer.holds());
  ASSERT_NE(inode(path), stale);

  EXPECT_FALSE(late.try_lock());

  newcomer.release();
  ASSERT_TRUE(late.try_lock());
  // We hold the file that is at the path now, so a third process is kept out.
  LockHolder third("m", "vm-1");
  EXPECT_EQ(third.verdict(), 'B');
  third.release();
}

TEST_F(ResourceLock, StaleLockObjectDoesNotRemoveTheNewFile) {
  const std::string path = lock_path("m", "vm-1");
  auto late = std::make_unique<resource_file_lock>("m", "vm-1");
  ASSERT_TRUE(boost::filesystem::remove(path));
  LockHolder newcomer("m", "vm-1");
  ASSERT_TRUE(newcomer.holds());
  const ino_t fresh = inode(path);

  late.reset();
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(inode(path), fresh);
  LockHolder third("m", "vm-1");
  EXPECT_EQ(third.verdict(), 'B');
  third.release();
  newcomer.release();
}

// The lock is taken on the descriptor that was checked, never on what the path names when it is
// opened again: here another file takes the path between the checks and the lock, and the lock
// file is back before the lock is tried.
TEST_F(ResourceLock, LockIsTakenOnTheFileThatWasChecked) {
  static std::string path, other_file;
  path = lock_path("m", "r");
  other_file = path_in_root("/root-file");
  struct Case {
    const char* name;
    void (*put)(const std::string& path);
  };
  const Case cases[] = {
      {"link to a file of root's",
       [](const std::string& at) { ASSERT_EQ(symlink(other_file.c_str(), at.c_str()), 0); }},
      {"another file of this process's user",
       [](const std::string& at) { TempRootTest::write_file(at, ""); }},
  };
  struct Unhook {
    ~Unhook() { krevanto::module::lock_file_checked_hook = nullptr; }
  } unhook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(lock_dir());
    write_file(other_file, "root's own");
    ASSERT_EQ(chmod(other_file.c_str(), 0644), 0);
    static void (*put)(const std::string&);
    put = c.put;
    krevanto::module::lock_file_checked_hook = [](const std::string& at) {
      ASSERT_EQ(at, path);
      ASSERT_EQ(rename(path.c_str(), (path + ".checked").c_str()), 0);
      put(path);
    };
    resource_file_lock lock("m", "r");
    krevanto::module::lock_file_checked_hook = nullptr;
    ASSERT_EQ(rename((path + ".checked").c_str(), path.c_str()), 0);

    ASSERT_TRUE(lock.try_lock());
    LockHolder second("m", "r");
    EXPECT_EQ(second.verdict(), 'B') << "the lock was taken on another file";
    second.release();
    EXPECT_EQ(octal(mode_of(other_file)), "0644");
  }
}

// Several processes take, hold and release one resource over and over; whoever holds it marks
// the resource as in use with a file that must not exist yet.
TEST_F(ResourceLock, NeverTwoHoldersUnderContention) {
  const std::string marker = root_ + "/inside";
  const int workers = 4;
  const int rounds = 150;
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      int overlaps = 0;
      for (int round = 0; round < rounds; ++round) {
        try {
          resource_file_lock lock("m", "contended");
          if (!lock.try_lock()) continue;
          const int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
          if (fd < 0) {
            ++overlaps;
            continue;
          }
          close(fd);
          usleep(50);
          unlink(marker.c_str());
        } catch (const std::exception& e) {
          fprintf(stderr, "lock failed: %s\n", e.what());
          _exit(100);
        }
      }
      _exit(overlaps > 0 ? 1 : 0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: two holders at once; 100: lock failed";
  }
}

// ---------------------------------------------------------------- moves and scoped locks

TEST_F(ResourceLock, MovedLockKeepsHoldingAndCleansUpOnce) {
  const std::string path = lock_path("m", "r");
  resource_file_lock target;
  {
    resource_file_lock source("m", "r");
    ASSERT_TRUE(source.try_lock());
    target = std::move(source);
    EXPECT_TRUE(source.module_name().empty());
  }
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(target.resource_name(), "r");
  LockHolder other("m", "r");
  EXPECT_EQ(other.verdict(), 'B');
  other.release();

  resource_file_lock moved(std::move(target));
  EXPECT_TRUE(moved.try_lock());
}

TEST_F(ResourceLock, ScopedLockAdoptsAndReleases) {
  resource_file_lock lock("m", "r");
  {
    resource_file_scoped_lock held;
    EXPECT_FALSE(held.owns());
    ASSERT_TRUE(lock.try_lock());
    resource_file_scoped_lock adopted(lock, boost::interprocess::accept_ownership);
    held.swap(adopted);
    EXPECT_TRUE(held.owns());
    EXPECT_EQ(held.resource_lock(), &lock);
    EXPECT_FALSE(adopted.owns());
    LockHolder other("m", "r");
    EXPECT_EQ(other.verdict(), 'B');
    other.release();
  }
  LockHolder after("m", "r");
  EXPECT_TRUE(after.holds());
  {
    resource_file_scoped_lock attempt(lock, boost::interprocess::try_to_lock);
    EXPECT_FALSE(attempt.owns());
    resource_file_scoped_lock deferred(lock, boost::interprocess::defer_lock);
    EXPECT_FALSE(deferred.owns());
  }
  after.release();
  resource_file_lock fresh("m", "r");
  resource_file_scoped_lock attempt(fresh, boost::interprocess::try_to_lock);
  EXPECT_TRUE(attempt.owns());
  resource_file_scoped_lock moved(std::move(attempt));
  EXPECT_TRUE(moved.owns());
  EXPECT_FALSE(attempt.owns());
}

TEST_F(ResourceLock, BlockingScopedLockWaitsForTheHolder) {
  LockHolder other("m", "r");
  ASSERT_TRUE(other.holds());
  resource_file_lock lock("m", "r");
  // The holder goes while we wait; it removes its file on the way out, so the wait ends on the
  // fresh file that takes its place.
  std::thread releasing([&] { other.release(); });
  resource_file_scoped_lock waited(lock);
  releasing.join();
  EXPECT_TRUE(waited.owns());
  LockHolder third("m", "r");
  EXPECT_EQ(third.verdict(), 'B');
  third.release();
}

}  // namespace
