#pragma once
// Cross-process exclusive lock of one (module, resource) pair, held through an empty lock file
// under krevanto::paths::lock_dir() whose name is a keyed hash of the pair. The lock is an fcntl
// record lock: it belongs to the process, never waits unless asked to, and the system drops it
// when the process ends.
//
// Only a regular file of the process's user or of root at the lock path is used. Anything else
// there (a link, a directory, a FIFO, a socket, another user's file, a file with more than one
// link) is refused at once with an Error: it is neither waited on nor changed. So is a lock
// directory, or a directory on its way, that users other than its owner may write to without the
// sticky bit; its owner is trusted, whoever it is.
#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <cstddef>
#include <string>

namespace krevanto::module {

constexpr std::size_t hash_substr_length = 8;

// Called, where set, with the lock path once the file there has been opened and checked, before
// it is kept for the lock; tests change what stands at the path here. The program never sets it.
extern void (*lock_file_checked_hook)(const std::string& path);

// The lock that boost::interprocess::file_lock takes (an fcntl write lock of the whole file), so
// that other modules' locks of the same file still exclude ours, but taken on the descriptor of
// the file that was checked rather than on whatever the path names when it is opened again.
// Owns the descriptor; failures throw boost::interprocess::interprocess_exception.
class descriptor_file_lock {
 public:
  descriptor_file_lock() = default;
  explicit descriptor_file_lock(int fd) : fd_(fd) {}
  ~descriptor_file_lock();
  descriptor_file_lock(descriptor_file_lock&& other) noexcept { swap(other); }
  descriptor_file_lock& operator=(descriptor_file_lock&& other) noexcept {
    swap(other);
    return *this;
  }
  descriptor_file_lock(const descriptor_file_lock&) = delete;
  descriptor_file_lock& operator=(const descriptor_file_lock&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  bool is_open() const { return fd_ >= 0; }
  void swap(descriptor_file_lock& other) noexcept;

 private:
  int fd_ = -1;
};

class resource_lock_file_handler {
 public:
  resource_lock_file_handler() = default;
  resource_lock_file_handler(std::string module, std::string resource);

  static std::string make_lock_file_name(std::string const& module, std::string const& resource);
  static boost::filesystem::path make_lock_files_dir_path();
  static boost::filesystem::path make_lock_file_path(std::string const& name);

  std::string const& module_name() const { return module_; }
  std::string const& resource_name() const { return resource_; }
  boost::filesystem::path const& resource_lock_file_path() const { return path_; }

  // Makes sure that something stands at the lock path, making an empty file of mode 0600 when
  // nothing does (and the missing directories of mode 0755); throws when it cannot be made, a
  // file-system error while the directories are made as Boost's filesystem_error.
  void create() const;
  // Deletes the lock file; reports a failure at Error and returns false, never throws.
  bool remove() const;

 protected:
  void swap(resource_lock_file_handler& other) noexcept;

 private:
  // Refuses, with an Error, a directory on the way to `directory` that users other than its owner
  // may write to without the sticky bit: they could remove or rename a held lock file.
  void check_directories(const boost::filesystem::path& directory) const;

  std::string module_;
  std::string resource_;
  boost::filesystem::path path_;
};

class resource_file_scoped_lock;

class resource_file_lock : public resource_lock_file_handler {
 public:
  resource_file_lock() = default;
  // Creates the lock file when it is missing and opens it; takes no lock. A file of a wider mode
  // is narrowed to 0600 whenever it is opened, where the process may. Throws when what stands at
  // the path is refused.
  resource_file_lock(std::string module, std::string resource);
  ~resource_file_lock();

  resource_file_lock(resource_file_lock&& other) noexcept;
  resource_file_lock& operator=(resource_file_lock&& other) noexcept;
  resource_file_lock(const resource_file_lock&) = delete;
  resource_file_lock& operator=(const resource_file_lock&) = delete;

  // One attempt; true when taken (also when this process holds it already).
  bool try_lock();
  // Waits until the lock is taken.
  void lock();
  void unlock();

  void swap(resource_file_lock& other) noexcept;

 private:
  friend class resource_file_scoped_lock;

  // Opens the file at the path without following a link and checks it before using it.
  void open_lock_file();
  void close_lock_file() noexcept;
  // Refuses what stands at the path: logs the Error and throws.
  [[noreturn]] void refuse(const std::string& what) const;
  void narrow_mode(int fd, mode_t mode) const;
  // Whether the path still names the file whose lock this object takes.
  bool holds_file_at_path() const;

  // Its descriptor stays open, so the locked file's device and inode cannot be reused while we
  // compare them.
  descriptor_file_lock file_lock_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

class resource_file_scoped_lock {
 public:
  resource_file_scoped_lock() = default;
  explicit resource_file_scoped_lock(resource_file_lock& lock);
  resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type);
  resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::accept_ownership_type);
  resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type);

  resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept;
  resource_file_scoped_lock& operator=(resource_file_scoped_lock&& other) noexcept;

  void swap(resource_file_scoped_lock& other) noexcept;

  bool owns() const { return lock_.owns(); }
  resource_file_lock* resource_lock() const { return resource_lock_; }

 private:
  boost::interprocess::scoped_lock<descriptor_file_lock> lock_;
  resource_file_lock* resource_lock_ = nullptr;
};

inline void swap(resource_file_lock& a, resource_file_lock& b) noexcept { a.swap(b); }
inline void swap(resource_file_scoped_lock& a, resource_file_scoped_lock& b) noexcept { a.swap(b); }

}  // namespace krevanto::module
