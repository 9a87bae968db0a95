#pragma once
// Cross-process exclusive lock of one (module, resource) pair, held through an empty lock file
// under krevanto::paths::lock_dir() whose name is a keyed hash of the pair. The lock is an fcntl
// record lock: it belongs to the process, never waits unless asked to, and the system drops it
// when the process ends.
#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <cstddef>
#include <string>

namespace krevanto::module {

constexpr std::size_t hash_substr_length = 8;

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

  // Makes sure that the lock file exists, making it empty and of mode 0600 when it is missing;
  // throws when it cannot be made.
  void create() const;
  // Deletes the lock file; reports a failure at Error and returns false, never throws.
  bool remove() const;

 protected:
  void swap(resource_lock_file_handler& other) noexcept;

 private:
  std::string module_;
  std::string resource_;
  boost::filesystem::path path_;
};

class resource_file_scoped_lock;

class resource_file_lock : public resource_lock_file_handler {
 public:
  resource_file_lock() = default;
  // Creates the lock file when it is missing and opens it; takes no lock. A file of a wider mode
  // is narrowed to 0600 whenever it is opened.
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

  // Opens the file at the path: first a descriptor that pins its identity, then the lock.
  void open_lock_file();
  void close_lock_file() noexcept;
  void narrow_mode(int fd, mode_t mode) const;
  // Whether the path still names the file whose lock this object takes.
  bool holds_file_at_path() const;

  boost::interprocess::file_lock file_lock_;
  // Kept open so that the locked file's device and inode cannot be reused while we compare them.
  int pin_fd_ = -1;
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
  boost::interprocess::scoped_lock<boost::interprocess::file_lock> lock_;
  resource_file_lock* resource_lock_ = nullptr;
};

inline void swap(resource_file_lock& a, resource_file_lock& b) noexcept { a.swap(b); }
inline void swap(resource_file_scoped_lock& a, resource_file_scoped_lock& b) noexcept { a.swap(b); }

}  // namespace krevanto::module
