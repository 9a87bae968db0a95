#pragma once
// OpenNebula's own lock on a machine, held for the lifetime of an object, and the Ceph disks of
// a machine.
#include <string>
#include <vector>

namespace kr_opennebula_common {

// Holds the onevm lock of one machine: taken by the constructor, released by the destructor.
// Refusals are Warnings, never exceptions: the caller asks is_locked().
class VM_lock {
 public:
  VM_lock();
  explicit VM_lock(const std::string& vm);
  ~VM_lock();
  // A copy would release the same lock twice.
  VM_lock(const VM_lock&) = delete;
  VM_lock& operator=(const VM_lock&) = delete;

  bool lock(const std::string& vm);
  void lock_manage_actions(const std::string& vm);
  bool is_locked();
  // The held state afterwards: false when released or never held.
  bool unlock();

 private:
  // Gives back a lock that OpenNebula took but whose hold could not be confirmed.
  void release_unconfirmed();

  std::string vm;
  bool locked;
};

// A Ceph-backed disk of a machine.
struct RBD_disk {
  std::string image;  // the image part of the Ceph name
  std::string vm_id;
  std::string disk_id;
  std::string target;  // the guest's device name

  RBD_disk() = default;
  ~RBD_disk() = default;
  RBD_disk(RBD_disk&&) = default;
  RBD_disk(const RBD_disk&) = default;
  RBD_disk& operator=(RBD_disk&&) = default;
  RBD_disk& operator=(const RBD_disk&) = default;
};

// Appends the machine's Ceph disks (CD-ROMs left out).
int get_vm_rbd_disks(const std::string& vm, std::vector<RBD_disk>& disks);
// Takes apart a Ceph name "one-<image>-<vm>-<disk>". A name shorter than the prefix raises
// std::out_of_range.
RBD_disk fill_rbd_disk_struct_from_target(const std::string& name, const std::string& target);
// 1 with the part after the first "." of the path's file name, 0 with the file name itself.
int parse_rbd_disk_name(const std::string& path, std::string& name);

}  // namespace kr_opennebula_common
