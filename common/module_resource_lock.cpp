#include "common/module_resource_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/kr_hash.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"

namespace krevanto::module {

void (*lock_file_checked_hook)(const std::string& path) = nullptr;

namespace {

const char* const lock_file_prefix = "Krevanto_MOD_mutex_";

// Owner only: whoever can open a lock file can take a read lock on it, and every backup and
// restore of its resource would then wait for the lock in vain.
constexpr mode_t lock_file_mode = 0600;
// As an installation makes them: no other user may put anything at a lock path.
constexpr mode_t lock_dir_mode = 0755;

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Each retry means that another process removed or replaced the lock file between two of our
// steps; that settles after a few rounds, so the bound only guards against a broken file system.
constexpr int max_open_attempts = 100;

boost::interprocess::interprocess_exception open_failure(int error) {
  return boost::interprocess::interprocess_exception(boost::interprocess::error_info(error),
                                                     "unable to open lock file");
}

// Makes the missing directories of `directory` with lock_dir_mode whatever the umask; one that
// was there keeps its mode. Boost makes each one with mode 0777 less the umask, so the umask is
// set for the call and no directory is ever wider than lock_dir_mode; the umask is the process's,
// and the program has one thread. A file-system error propagates as Boost's filesystem_error.
void make_directories(const boost::filesystem::path& directory) {
  struct UmaskForCall {
    const mode_t previous = ::umask(0777 & ~lock_dir_mode);
    ~UmaskForCall() { ::umask(previous); }
  } umask_for_call;
  boost::filesystem::create_directories(directory);
}

// Whether users other than the owner of the directory that `info` describes may remove or rename
// what it holds.
bool open_to_others(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
}

// Why what `info` describes cannot serve as a lock file, or empty when it can. Another user's
// file, or a link to any file, would let that user hold the lock or have the mode of a file that
// is not ours narrowed.
std::string refusal(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a symbolic link";
  if (S_ISDIR(info.st_mode)) return "a directory";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  if (S_ISCHR(info.st_mode)) return "a character device";
  if (S_ISBLK(info.st_mode)) return "a block device";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != ::geteuid() && info.st_uid != 0)
    return "a file of another user (uid " + std::to_string(info.st_uid) + ")";
  if (info.st_nlink > 1) return "a file with " + std::to_string(info.st_nlink) + " links";
  return "";
}

bool set_record_lock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) != -1;
}

boost::interprocess::interprocess_exception lock_failure(int error) {
  return boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

}  // namespace

// ---------------------------------------------------------------- descriptor_file_lock

descriptor_file_lock::~descriptor_file_lock() {
  if (fd_ >= 0) ::close(fd_);
}

void descriptor_file_lock::lock() {
  if (!set_record_lock(fd_, F_WRLCK, true)) throw lock_failure(errno);
}

bool descriptor_file_lock::try_lock() {
  if (set_record_lock(fd_, F_WRLCK, false)) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw lock_failure(errno);
}

void descriptor_file_lock::unlock() {
  if (!set_record_lock(fd_, F_UNLCK, false)) throw lock_failure(errno);
}

void descriptor_file_lock::swap(descriptor_file_lock& other) noexcept { std::swap(fd_, other.fd_); }

// ---------------------------------------------------------------- resource_lock_file_handler

resource_lock_file_handler::resource_lock_file_handler(std::string module, std::string resource)
    : module_(std::move(module)),
      resource_(std::move(resource)),
      path_(make_lock_file_path(make_lock_file_name(module_, resource_))) {
  create();
}

std::string resource_lock_file_handler::make_lock_file_name(std::string const& module,
                                                            std::string const& resource) {
  using digest = std::array<unsigned char, 32>;
  const std::string hex =
      krevanto::hash::to_string(krevanto::hash::sha::make_hash<digest>(module + resource));
  KrLogStream(KrLogLvl::Debug) << "module " << krevanto::as_quoted(module) << " resource "
                               << krevanto::as_quoted(resource) << " hash string is " << hex << "."
                               << " will be truncated to " << hash_substr_length
                               << " characters at begin." << std::endl;
  return lock_file_prefix + hex.substr(0, hash_substr_length);
}

boost::filesystem::path resource_lock_file_handler::make_lock_files_dir_path() {
  return boost::filesystem::path(krevanto::paths::lock_dir());
}

boost::filesystem::path resource_lock_file_handler::make_lock_file_path(std::string const& name) {
  return make_lock_files_dir_path() / name;
}

void resource_lock_file_handler::create() const {
  const boost::filesystem::path directory = path_.parent_path();
  check_directories(directory);
  if (boost::filesystem::exists(path_)) return;
  // A file where the directory belongs is no directory: making it then says what stands there.
  if (!boost::filesystem::is_directory(directory)) {
    make_directories(directory);
    if (!boost::filesystem::is_directory(directory)) {
      KrLogStream(KrLogLvl::Error)
          << "lock file parent directories creation at " << directory << " fails!" << std::endl;
      throw std::runtime_error("unable to prepare resources lock file parent directories");
    }
    // Another process may have made some of them meanwhile.
    check_directories(directory);
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, lock_file_mode);
  // A file that another process made meanwhile is theirs to keep as it is.
  if (fd < 0 && errno == EEXIST) return;
  // The umask may have taken bits of the mode away, the owner's among them.
  const bool created = fd >= 0 && ::fchmod(fd, lock_file_mode) == 0;
  if (fd >= 0) ::close(fd);
  if (!created) {
    KrLogStream(KrLogLvl::Error) << "lock file " << path_ << " for module "
                                 << krevanto::as_quoted(module_) << " with resource "
                                 << krevanto::as_quoted(resource_) << " creation fails!"
                                 << std::endl;
    throw std::runtime_error("unable to create lock file");
  }
}

// Every directory that resolving the path passes through: each one that the path names (taken as
// what it leads to) and, since a link may lead elsewhere, each one above the real directory. One
// that is missing yet is checked once it is made.
void resource_lock_file_handler::check_directories(const boost::filesystem::path& directory) const {
  std::vector<boost::filesystem::path> named;
  boost::filesystem::path way;
  for (const boost::filesystem::path& part : directory) {
    way /= part;
    struct stat info {};
    if (::stat(way.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) break;
    named.push_back(way);
  }
  if (named.empty()) return;
  std::vector<boost::filesystem::path> passed;
  boost::system::error_code error;
  const boost::filesystem::path real = boost::filesystem::canonical(named.back(), error);
  if (!error) {
    // The real directories first: a link is named by what it leads to.
    way.clear();
    for (const boost::filesystem::path& part : real) passed.push_back(way /= part);
  }
  passed.insert(passed.end(), named.begin(), named.end());
  for (const boost::filesystem::path& passing : passed) {
    struct stat info {};
    if (::stat(passing.c_str(), &info) != 0 || !open_to_others(info)) continue;
    const std::string mode = octal_mode(info.st_mode);
    KrLogStream(KrLogLvl::Error)
        << "lock file " << path_ << " for module " << krevanto::as_quoted(module_)
        << " with resource " << krevanto::as_quoted(resource_) << " is under directory " << passing
        << " of mode " << mode
        << ", which users other than its owner may write to: they could remove or replace a held "
        << "lock file. It is not used; make the directory writable by its owner only (chmod go-w "
        << krevanto::shell_quote(passing.string()) << ") or set its sticky bit (chmod +t "
        << krevanto::shell_quote(passing.string()) << ")." << std::endl;
    throw std::runtime_error("lock file " + path_.string() + " is under directory " +
                             passing.string() + " of mode " + mode +
                             ", which users other than its owner may write to");
  }
}

bool resource_lock_file_handler::remove() const {
  if (path_.empty()) return true;
  boost::system::error_code error;
  if (!boost::filesystem::remove(path_, error)) {
    KrLogStream(KrLogLvl::Error) << "unable to remove lock file " << path_ << " for module "
                                 << krevanto::as_quoted(module_) << " with resource "
                                 << krevanto::as_quoted(resource_) << " (" << error.to_string()
                                 << ")!" << std::endl;
    return false;
  }
  return true;
}

void resource_lock_file_handler::swap(resource_lock_file_handler& other) noexcept {
  module_.swap(other.module_);
  resource_.swap(other.resource_);
  path_.swap(other.path_);
}

// ---------------------------------------------------------------- resource_file_lock

resource_file_lock::resource_file_lock(std::string module, std::string resource)
    : resource_lock_file_handler(std::move(module), std::move(resource)) {
  open_lock_file();
}

resource_file_lock::~resource_file_lock() {
  try {
    if (!module_name().empty() && !resource_name().empty() && !resource_lock_file_path().empty()) {
      // Succeeds when this process holds the lock or nobody does; either way no other process
      // is using the file, so the last one out removes it.
      if (try_lock()) {
        KrLogStream(KrLogLvl::Debug)
            << "resource_file_lock dtor:"
            << " module " << krevanto::as_quoted(module_name()) << ", resource "
            << krevanto::as_quoted(resource_name()) << ", file lock path "
            << resource_lock_file_path() << " -> try remove..." << std::endl;
        remove();
        unlock();
      }
    }
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << "file lock releasing fails (" << e.what() << ")!" << std::endl;
  }
  close_lock_file();
}

resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept { swap(other); }

resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept {
  swap(other);
  return *this;
}

void resource_file_lock::swap(resource_file_lock& other) noexcept {
  resource_lock_file_handler::swap(other);
  file_lock_.swap(other.file_lock_);
  std::swap(device_, other.device_);
  std::swap(inode_, other.inode_);
}

void resource_file_lock::open_lock_file() {
  close_lock_file();
  const std::string path = resource_lock_file_path().string();
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) create();
    // Never through a link, and never waiting for the other end of a FIFO.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT && attempt < max_open_attempts) continue;
      // A link, a directory, a socket or another user's file do not open; say which it is.
      if (error != ENOENT && ::lstat(path.c_str(), &info) == 0) {
        const std::string what = refusal(info);
        if (!what.empty()) refuse(what);
      }
      // Root's file, say, met by a process of another user.
      KrLogStream(KrLogLvl::Error) << "lock file " << resource_lock_file_path() << " for module "
                                   << krevanto::as_quoted(module_name()) << " with resource "
                                   << krevanto::as_quoted(resource_name()) << " cannot be opened ("
                                   << std::strerror(error) << ")." << std::endl;
      throw open_failure(error);
    }
    descriptor_file_lock opened(fd);
    if (::fstat(fd, &info) != 0) throw open_failure(errno);
    const std::string what = refusal(info);
    if (!what.empty()) refuse(what);
    narrow_mode(fd, info.st_mode);
    if (lock_file_checked_hook) lock_file_checked_hook(path);
    file_lock_.swap(opened);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return;
  }
}

void resource_file_lock::refuse(const std::string& what) const {
  KrLogStream(KrLogLvl::Error) << "lock file " << resource_lock_file_path() << " for module "
                               << krevanto::as_quoted(module_name()) << " with resource "
                               << krevanto::as_quoted(resource_name()) << " is " << what
                               << ", not a regular file of this process's user or of root: it is "
                               << "not used." << std::endl;
  throw std::runtime_error("lock file " + resource_lock_file_path().string() + " is " + what);
}

// Older versions left lock files with the umask's mode. Root's file, which a process of another
// user may not change, still serves as a lock; the operator is told that others can block it.
void resource_file_lock::narrow_mode(int fd, mode_t mode) const {
  if ((mode & 07777) == lock_file_mode) return;
  if (::fchmod(fd, lock_file_mode) == 0) return;
  const int error = errno;
  KrLogStream(KrLogLvl::Warning) << "lock file " << resource_lock_file_path() << " has mode "
                                 << octal_mode(mode) << " and cannot be narrowed to "
                                 << octal_mode(lock_file_mode) << " (" << std::strerror(error)
                                 << "): other users may hold its lock." << std::endl;
}

void resource_file_lock::close_lock_file() noexcept {
  // Closing any descriptor of the file drops this process's lock on it.
  descriptor_file_lock closed;
  file_lock_.swap(closed);
  device_ = 0;
  inode_ = 0;
}

bool resource_file_lock::holds_file_at_path() const {
  struct stat info {};
  // A link to the locked file is no lock file either.
  if (::lstat(resource_lock_file_path().c_str(), &info) != 0) return false;
  return info.st_dev == device_ && info.st_ino == inode_;
}

// A lock taken on a file that another process has meanwhile removed guards nothing: a newcomer
// creates a fresh file at the path and locks that one. So after every lock we check that the
// path still names the file we locked (the pinned descriptor keeps its device and inode from
// being reused) and otherwise start over on the file that is there now.
bool resource_file_lock::try_lock() {
  if (resource_lock_file_path().empty()) return false;
  if (!file_lock_.is_open()) open_lock_file();
  for (int attempt = 0; attempt < max_open_attempts; ++attempt) {
    if (!file_lock_.try_lock()) return false;
    if (holds_file_at_path()) return true;
    open_lock_file();
  }
  return false;
}

void resource_file_lock::lock() {
  if (resource_lock_file_path().empty())
    throw std::runtime_error("resource lock without a lock file");
  if (!file_lock_.is_open()) open_lock_file();
  for (;;) {
    file_lock_.lock();
    if (holds_file_at_path()) return;
    open_lock_file();
  }
}

void resource_file_lock::unlock() {
  if (!file_lock_.is_open()) return;
  file_lock_.unlock();
}

// ---------------------------------------------------------------- resource_file_scoped_lock

namespace {

descriptor_file_lock& locked(resource_file_lock& lock, descriptor_file_lock& file_lock) {
  lock.lock();
  return file_lock;
}

}  // namespace

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock)
    : lock_(locked(lock, lock.file_lock_), boost::interprocess::accept_ownership),
      resource_lock_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock,
                                                     boost::interprocess::defer_lock_type)
    : lock_(lock.file_lock_, boost::interprocess::defer_lock), resource_lock_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock,
                                                     boost::interprocess::accept_ownership_type)
    : lock_(lock.file_lock_, boost::interprocess::accept_ownership), resource_lock_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock,
                                                     boost::interprocess::try_to_lock_type)
    : lock_(lock.file_lock_, boost::interprocess::defer_lock), resource_lock_(&lock) {
  if (lock.try_lock()) {
    boost::interprocess::scoped_lock<descriptor_file_lock> owned(
        lock.file_lock_, boost::interprocess::accept_ownership);
    lock_.swap(owned);
  }
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept {
  swap(other);
}

resource_file_scoped_lock& resource_file_scoped_lock::operator=(
    resource_file_scoped_lock&& other) noexcept {
  swap(other);
  return *this;
}

void resource_file_scoped_lock::swap(resource_file_scoped_lock& other) noexcept {
  lock_.swap(other.lock_);
  std::swap(resource_lock_, other.resource_lock_);
}

}  // namespace krevanto::module
