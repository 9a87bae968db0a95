#pragma once
// Point-in-time snapshots of a block device of the module host, so that a backup of host files
// reads a frozen copy: an LVM snapshot of a logical volume, or a dattobd snapshot of any device.
#include <cstdint>
#include <memory>
#include <string>

class Snapshot {
 public:
  virtual ~Snapshot() = default;
  // Whether a snapshot of `origin` can be made now.
  virtual bool check(const std::string& origin) = 0;
  // Makes the snapshot; `name` is the device-mapper name of `origin` (lsblk's name), `mount_point`
  // the mount point of its file system, `size` the snapshot size in bytes. On success
  // `snapshot_device` names the snapshot's device.
  virtual bool create(const std::string& origin, const std::string& name,
                      const std::string& mount_point, const std::string& task_id, uintmax_t size,
                      std::string& snapshot_device) = 0;
  virtual bool remove(const std::string& origin) = 0;
};

class SnapshotLVM : public Snapshot {
 public:
  bool check(const std::string& origin) override;
  bool create(const std::string& origin, const std::string& name, const std::string& mount_point,
              const std::string& task_id, uintmax_t size, std::string& snapshot_device) override;
  // Removes the snapshot that create made; the origin is not needed for that.
  bool remove(const std::string& origin) override;

  const std::string& path() const { return snapshot_path; }

 private:
  std::string snapshot_path;
};

class SnapshotDattobd : public Snapshot {
 public:
  bool check(const std::string& origin) override;
  bool create(const std::string& origin, const std::string& name, const std::string& mount_point,
              const std::string& task_id, uintmax_t size, std::string& snapshot_device) override;
  // Finds the snapshot of `origin` through the driver's status file and destroys it.
  bool remove(const std::string& origin) override;

  // Whether the driver's kernel module is loaded.
  bool is_dattobd_ready() const;
  // false when the status file cannot be read; otherwise `exists` tells whether `origin` has a
  // snapshot and `minor` is its minor number.
  bool is_dattobd_snapshot_exists(const std::string& origin, bool& exists,
                                  std::string& minor) const;
  // The minor number after the largest one in use ("0" when none is). Throws when the status file
  // holds a minor that is not a number.
  bool get_dattobd_free_minor(std::string& minor);

  const std::string& chosen_minor() const { return minor; }

 private:
  std::string minor;
};

class SnapshotFactory {
 public:
  // `block_device_type` is lsblk's type of the origin device, `snapshot_type` "lvm" or "dattobd";
  // empty when no strategy fits.
  std::unique_ptr<Snapshot> createSnapshot(const std::string& block_device_type,
                                           const std::string& snapshot_type);
};

// One snapshot of several taken for one task.
struct OsSnapshot {
  OsSnapshot(std::unique_ptr<Snapshot> snapshot, std::string mount_directory,
             std::string block_device)
      : snapshot(std::move(snapshot)),
        mount_directory(std::move(mount_directory)),
        block_device(std::move(block_device)) {}
  OsSnapshot(OsSnapshot&&) = default;
  OsSnapshot& operator=(OsSnapshot&&) = default;
  OsSnapshot(const OsSnapshot&) = delete;
  OsSnapshot& operator=(const OsSnapshot&) = delete;

  std::unique_ptr<Snapshot> snapshot;
  std::string mount_directory;
  std::string block_device;
};
