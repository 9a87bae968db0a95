// The local disk of a volume just attached to the Krevanto VM: the evidence of the scans, the
// cloud's answers and the state before go in, the disk (or why none) comes out.
#include "zurozo/disk_lookup.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <sstream>

#include "common/kr_clock.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "zurozo/openstack.h"

namespace openstack {
namespace {

constexpr unsigned long long kGiB = 1ull << 30;
constexpr unsigned long long kMiB = 1ull << 20;

// The largest header that cryptsetup writes at the front of an encrypted volume, which the disk
// of such a volume lacks. cryptsetup-luksFormat(8): LUKS2's metadata area (binary header and JSON)
// is at most 4096 kB (--luks2-metadata-size: 16 kB to 4096 kB), and the format keeps two copies;
// its keyslots area is at most 128 MB (--luks2-keyslots-size); the data begins after them, on a
// 1 MiB boundary by default, which 136 MiB already is. A LUKS1 header is about 2 MiB, a LUKS2 one
// 16 MiB by default.
constexpr unsigned long long kLargestLuksHeader = 2 * 4 * kMiB + 128 * kMiB;

// ---------------------------------------------------------------- what a serial number says

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first `length` characters of a UUID ("0b7f3c2e-5a41-..."), as a volume id or as the part
// of it that virtio-blk keeps.
bool uuid_shaped(std::string const& text, std::size_t length) {
  if (text.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Whether `serial` is "<model>_<tail>", as udev joins an ATA or SCSI disk's model and serial.
bool ends_in_part(std::string const& serial, std::string const& tail) {
  return serial.size() > tail.size() &&
         serial.compare(serial.size() - tail.size(), tail.size(), tail) == 0 &&
         serial[serial.size() - tail.size() - 1] == '_';
}

// A serial that names some volume: its id, the part virtio-blk and ATA keep, or a SCSI or ATA
// serial that ends in either.
bool names_a_volume(std::string const& serial) {
  constexpr std::size_t id_length = 36;
  for (const std::size_t length : {id_length, virtio_serial_length}) {
    if (uuid_shaped(serial, length)) return true;
    if (serial.size() > length && serial[serial.size() - length - 1] == '_' &&
        uuid_shaped(serial.substr(serial.size() - length), length))
      return true;
  }
  return false;
}

// What QEMU gives a disk that it was given no serial for: the drive's name ("drive-scsi0-0-0-1",
// "drive-virtio-disk1"), or on ATA a number of its own ("QM00005").
bool is_a_placeholder_of_the_hypervisor(std::string const& serial) {
  if (serial.rfind("drive-", 0) == 0) {
    if (serial.size() == 6) return false;
    return std::all_of(serial.begin() + 6, serial.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.';
    });
  }
  return serial.size() == 7 && serial.compare(0, 2, "QM") == 0 &&
         std::all_of(serial.begin() + 2, serial.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<const std::string*> serials_of(LocalDisk const& disk) {
  return {&disk.serial, &disk.serial_short, &disk.scsi_serial};
}

enum class DiskOwner { volume, volume_truncated, other_volume, none };

DiskOwner owner_of(LocalDisk const& disk, std::string const& volume_id) {
  const std::string& serial = disk.serial;
  if (serial == volume_id || disk.serial_short == volume_id || disk.scsi_serial == volume_id ||
      ends_in_part(serial, volume_id))
    return DiskOwner::volume;
  const std::string truncated = volume_id.substr(0, virtio_serial_length);
  if ((!serial.empty() && serial == truncated) || disk.serial_short == truncated ||
      ends_in_part(serial, truncated))
    return DiskOwner::volume_truncated;
  for (const std::string* value : serials_of(disk))
    if (names_a_volume(*value)) return DiskOwner::other_volume;
  return DiskOwner::none;
}

// ---------------------------------------------------------------- what a disk is

// A disk that the guest made itself (nbd, zram, ram, loop, dm, md) sits under /devices/virtual;
// one that the hypervisor plugged in, on whatever bus, never does. The kernel gives the device
// path before udev has processed the disk.
bool is_made_by_the_guest(LocalDisk const& disk) {
  return disk.devpath.rfind("/devices/virtual/", 0) == 0;
}

bool is_a_device_of_the_hypervisor(LocalDisk const& disk) {
  return !disk.devpath.empty() && !is_made_by_the_guest(disk);
}

// The hypervisor's placeholder, alone or after a vendor and model, as udev joins them
// ("0QEMU_QEMU_HARDDISK_drive-scsi0-0-0-1", "QEMU_HARDDISK_QM00005").
bool is_placeholder_or_its_model(std::string const& serial) {
  if (is_a_placeholder_of_the_hypervisor(serial)) return true;
  const std::string::size_type joint = serial.rfind('_');
  return joint != std::string::npos && is_a_placeholder_of_the_hypervisor(serial.substr(joint + 1));
}

// Each serial udev shows is absent or the hypervisor's placeholder.
bool has_no_serial_or_a_placeholder(LocalDisk const& disk) {
  for (const std::string* value : serials_of(disk))
    if (!value->empty() && !is_placeholder_or_its_model(*value)) return false;
  return true;
}

// Whether a disk can be any volume's at all: the guest's own devices, and disks that show a
// serial of something else (a LUN's WWN, a USB serial) beside whatever else they show, cannot.
// Unknown to udev, it may be, unless the kernel's device path shows it as the guest's own.
bool may_be_a_volumes_disk(LocalDisk const& disk) {
  if (is_made_by_the_guest(disk)) return false;
  if (!disk.known_to_udev) return true;
  if (!is_a_device_of_the_hypervisor(disk)) return false;
  for (const std::string* value : serials_of(disk))
    if (!value->empty() && !names_a_volume(*value) && !is_placeholder_or_its_model(*value))
      return false;
  return true;
}

// The volume's size in bytes: the disk of an encrypted volume is a header smaller.
bool has_the_volumes_size(LocalDisk const& disk, unsigned long long volume_gib) {
  if (disk.bytes == 0 || volume_gib == 0 || volume_gib > ~0ull / kGiB) return false;
  const unsigned long long volume_bytes = volume_gib * kGiB;
  return disk.bytes <= volume_bytes && volume_bytes - disk.bytes <= kLargestLuksHeader;
}

// What udev showed of the disk under one name: DISKSEQ and USEC_INITIALIZED belong to one
// appearance of a disk. A disk that udev had not processed then and has processed now keeps its
// DISKSEQ.
struct Appearance {
  std::string diskseq;
  std::string usec_initialized;

  // udev never forgets that it has processed a disk: one that it shows unprocessed under a name
  // where it showed a processed one is another disk, also where the kernel gives no DISKSEQ.
  bool is_another(LocalDisk const& disk) const {
    return (!diskseq.empty() && !disk.diskseq.empty() && diskseq != disk.diskseq) ||
           (!usec_initialized.empty() && !disk.usec_initialized.empty() &&
            usec_initialized != disk.usec_initialized) ||
           (!usec_initialized.empty() && disk.shown_by_udev && disk.usec_initialized.empty());
  }
  void note(LocalDisk const& disk) {
    if (!disk.diskseq.empty()) diskseq = disk.diskseq;
    if (!disk.usec_initialized.empty()) usec_initialized = disk.usec_initialized;
  }
};

// ---------------------------------------------------------------- small helpers

std::string quoted_list(std::vector<std::string> const& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "'" : ", '") + name + "'";
  return out;
}

bool listed(std::vector<std::string> const& list, std::string const& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool listed(std::vector<LocalDisk> const& disks, std::string const& name) {
  return std::any_of(disks.begin(), disks.end(),
                     [&](LocalDisk const& disk) { return disk.name == name; });
}

bool same_listing(std::vector<LocalDisk> const& a, std::vector<LocalDisk> const& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](LocalDisk const& x, LocalDisk const& y) {
                      return x.name == y.name && x.bytes == y.bytes;
                    });
}

// The same listing, and under each name the same appearance of a disk as udev shows it.
bool same_disks(std::vector<LocalDisk> const& a, std::vector<LocalDisk> const& b) {
  return same_listing(a, b) && std::equal(a.begin(), a.end(), b.begin(), b.end(),
                                          [](LocalDisk const& x, LocalDisk const& y) {
                                            return x.diskseq == y.diskseq &&
                                                   x.usec_initialized == y.usec_initialized &&
                                                   x.known_to_udev == y.known_to_udev;
                                          });
}

// What tells one node at a path from another that comes in its place: the file it is, the device
// it opens, and the appearance of the disk that udev shows there.
struct NodeIdentity {
  bool there = false;
  dev_t device = 0;
  ino_t inode = 0;
  dev_t opens = 0;
  std::string diskseq, usec_initialized;

  // A node that could not be looked at is the same as none: it may have gone, and another may
  // come in its place.
  bool operator==(NodeIdentity const& other) const {
    return there && other.there && device == other.device && inode == other.inode &&
           opens == other.opens && diskseq == other.diskseq &&
           usec_initialized == other.usec_initialized;
  }
};

NodeIdentity identity_of(std::string const& path, LocalDisk const& disk) {
  NodeIdentity identity;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return identity;
  identity.there = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.opens = info.st_rdev;
  identity.diskseq = disk.diskseq;
  identity.usec_initialized = disk.usec_initialized;
  return identity;
}

// The paths in the device directory (none when there is no such directory).
bool list_device_nodes(std::set<std::string>& nodes) {
  boost::system::error_code error;
  const std::string dir = krevanto::paths::dev_dir();
  if (!boost::filesystem::exists(dir, error))
    return !error || error == boost::system::errc::no_such_file_or_directory;
  boost::filesystem::directory_iterator entry(dir, error), end;
  for (; !error && entry != end; entry.increment(error))
    nodes.insert(dir + "/" + entry->path().filename().string());
  return !error;
}

// The local disks, each with what udev shows of it.
bool list_disks_with_udev(std::vector<LocalDisk>& disks) {
  if (list_local_disks(disks) != 0) return false;
  for (LocalDisk& disk : disks) read_udev_properties(disk);
  return true;
}

// What the cloud answered after one scan: its list of the machine's attachments, and the
// attachment of each volume listed before that no disk names (the others are settled).
struct CloudAnswers {
  bool readable = false;
  std::vector<std::string> attached;
  struct State {
    bool read = false;
    std::string status, attachment;
  };
  std::map<std::string, State> states;
};

// ---------------------------------------------------------------- the lookup

class Lookup {
 public:
  Lookup(std::string const& volume_id, unsigned long long volume_gib,
         std::string const& attachment_device, StateBefore const* before,
         AttachmentsView const& cloud, std::string const& vm, std::set<std::string>* stuck)
      : volume_id_(volume_id),
        volume_gib_(volume_gib),
        attachment_device_(attachment_device),
        before_(before),
        cloud_(cloud),
        vm_(vm),
        provable_(before != nullptr && volume_gib > 0 && cloud.list_attached &&
                  cloud.attachment_state),
        stuck_(stuck != nullptr ? *stuck : own_stuck_) {
    if (before_ == nullptr) return;
    for (const LocalDisk& disk : before_->disks) {
      remember(disk);
      listed_last_.push_back(disk.name);
      appearances_[disk.name].note(disk);
    }
  }

  // One scan: true with `device` when the disk is found.
  bool scan(std::string& device);
  // Why nothing was found: the new disks in doubt and what kept them so.
  std::string why_not_found() const;

 private:
  // What the scans so far showed of the disk under one name.
  struct Seen {
    bool named_other_volume = false;
    LocalDisk as_named;       // what it showed then
    bool no_volumes = false;  // can be no volume's disk at all
  };

  void remember(LocalDisk const& disk);
  void follow_the_names(std::vector<LocalDisk> const& disks);
  LocalDisk const* before_under(std::string const& name) const;
  // Whether the disk under `name` is the one listed under it before the attachment.
  bool listed_before(std::string const& name) const {
    return before_under(name) != nullptr && gone_.count(name) == 0;
  }
  bool fits_a_volume_of(LocalDisk const& disk, std::vector<std::string> const& ids);
  bool may_have_been_the_disk_of(LocalDisk const& disk, std::string const& id);
  long long most_matched(std::vector<std::string> const& ids,
                         std::vector<LocalDisk const*> const& disks);
  std::string detachment_under_way(std::string const& id, std::string const& status);
  bool stood_before(std::string const& path) const;
  std::string why_not_this_volumes(LocalDisk const& disk) const;
  std::string disk_naming(std::string const& id, std::vector<LocalDisk> const& disks);
  CloudAnswers read_cloud(std::vector<LocalDisk> const& disks);
  bool cloud_proves_alone(CloudAnswers const& answers, std::vector<LocalDisk> const& disks,
                          bool reported, std::string& doubt);
  // What stands at the reported path: nothing that may be this volume's disk, a disk that may
  // be, or one that udev has not processed yet.
  enum class Node { none, candidate, unknown };
  Node reported_node(std::vector<LocalDisk> const& disks);
  NodeIdentity reported_node_now() const;
  void refuse(std::string const& disk, std::string const& why);
  bool take(std::string const& path, std::string const& how, std::string& device) const;

  const std::string& volume_id_;
  const unsigned long long volume_gib_;
  const std::string& attachment_device_;
  StateBefore const* const before_;
  AttachmentsView const& cloud_;
  const std::string& vm_;
  const bool provable_;
  std::set<std::string> own_stuck_;
  // The volumes whose detachment was found stuck, each named in a Warning once.
  std::set<std::string>& stuck_;
  unsigned int scans_ = 0;
  // The size of volumes attached before, as the cloud gives it (absent: not read).
  std::map<std::string, unsigned long long> gib_of_;
  // The node at the reported path as the scan that found it there saw it.
  NodeIdentity reported_identity_;
  // What a disk showed once is remembered for the whole wait: udev may publish another task's
  // serial seconds after its disk appears, and lose it again.
  std::map<std::string, Seen> history_;
  // The names of the last listing, and the names of disks listed before the attachment that
  // have gone since: the kernel gives a new disk the lowest free name, so another disk may come
  // under such a name.
  std::vector<std::string> listed_last_;
  std::set<std::string> gone_;
  // What udev showed under each name listed, from before the attachment on.
  std::map<std::string, Appearance> appearances_;
  std::vector<std::string> in_doubt_;
  std::string doubt_;
  std::string logged_doubt_;
  // New disks that are not this volume's, each with why, in the order they were seen.
  std::vector<std::string> refused_;
};

void Lookup::remember(LocalDisk const& disk) {
  if (!disk.known_to_udev) {
    if (!may_be_a_volumes_disk(disk)) history_[disk.name].no_volumes = true;
    return;
  }
  Seen& seen = history_[disk.name];
  if (owner_of(disk, volume_id_) == DiskOwner::other_volume) {
    seen.named_other_volume = true;
    seen.as_named = disk;
  }
  if (!may_be_a_volumes_disk(disk)) seen.no_volumes = true;
}

LocalDisk const* Lookup::before_under(std::string const& name) const {
  if (before_ == nullptr) return nullptr;
  for (const LocalDisk& disk : before_->disks)
    if (disk.name == name) return &disk;
  return nullptr;
}

// A disk that a scan missed is gone, and so is one whose DISKSEQ or USEC_INITIALIZED now differs
// from what udev showed under its name before, or, listed before, whose device path or serials
// differ from what udev showed of it then: what shows under its name now is another disk, and
// what the scans showed under that name before is forgotten.
void Lookup::follow_the_names(std::vector<LocalDisk> const& disks) {
  auto forget = [this](std::string const& name) {
    history_.erase(name);
    if (before_under(name) != nullptr) gone_.insert(name);
  };
  for (const auto& name : listed_last_)
    if (!listed(disks, name)) {
      forget(name);
      appearances_.erase(name);
    }
  listed_last_.clear();
  for (const LocalDisk& disk : disks) {
    listed_last_.push_back(disk.name);
    Appearance& seen = appearances_[disk.name];
    if (seen.is_another(disk)) {
      forget(disk.name);
      seen = Appearance();
    }
    seen.note(disk);
    const LocalDisk* then = before_under(disk.name);
    if (then == nullptr || gone_.count(disk.name) != 0) continue;
    // The kernel gives the device path before udev has processed the disk; serials come from udev.
    const bool moved =
        !then->devpath.empty() && !disk.devpath.empty() && then->devpath != disk.devpath;
    auto has_serial = [](LocalDisk const& d) {
      return !d.serial.empty() || !d.serial_short.empty() || !d.scsi_serial.empty();
    };
    const bool renamed = then->known_to_udev && disk.known_to_udev && has_serial(*then) &&
                         has_serial(disk) &&
                         (then->serial != disk.serial || then->serial_short != disk.serial_short ||
                          then->scsi_serial != disk.scsi_serial);
    if (moved || renamed) forget(disk.name);
  }
}

// Whether `disk` may be the disk of one of the volumes `ids`: its size fits one of them, or the
// size of one of them is not known.
bool Lookup::fits_a_volume_of(LocalDisk const& disk, std::vector<std::string> const& ids) {
  for (const auto& id : ids) {
    auto known = gib_of_.find(id);
    if (known == gib_of_.end()) {
      unsigned long long gib = 0;
      if (!cloud_.volume_gib || cloud_.volume_gib(id, gib) != 0) return true;
      known = gib_of_.emplace(id, gib).first;
    }
    if (known->second == 0 || has_the_volumes_size(disk, known->second)) return true;
  }
  return false;
}

// Whether `disk`, listed before the attachment, may have been the disk of volume `id` then: a disk
// that names a volume is that volume's, and a volume that a disk named had that disk; a disk that
// names no volume may have been any other volume's whose size it fits.
bool Lookup::may_have_been_the_disk_of(LocalDisk const& disk, std::string const& id) {
  if (!may_be_a_volumes_disk(disk)) return false;
  auto names_it = [&id](LocalDisk const& d) {
    const DiskOwner owner = owner_of(d, id);
    return owner == DiskOwner::volume || owner == DiskOwner::volume_truncated;
  };
  if (names_it(disk)) return true;
  if (owner_of(disk, id) == DiskOwner::other_volume) return false;
  if (std::any_of(before_->disks.begin(), before_->disks.end(), names_it)) return false;
  return fits_a_volume_of(disk, {id});
}

// The most volumes of `ids` that can each be given a disk of `disks` of its own that may have
// been its disk (a largest matching; the lists are a few entries long).
long long Lookup::most_matched(std::vector<std::string> const& ids,
                               std::vector<LocalDisk const*> const& disks) {
  std::vector<std::vector<std::size_t>> may;
  for (const auto& id : ids) {
    may.emplace_back();
    for (std::size_t d = 0; d < disks.size(); ++d)
      if (may_have_been_the_disk_of(*disks[d], id)) may.back().push_back(d);
  }
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<std::size_t> volume_of(disks.size(), kNone);
  long long matched = 0;
  for (std::size_t v = 0; v < ids.size(); ++v) {
    std::vector<bool> tried(disks.size(), false);
    // Gives volume `w` a disk, moving volumes given one before to another where that frees one.
    std::function<bool(std::size_t)> give = [&](std::size_t w) {
      for (const std::size_t d : may[w]) {
        if (tried[d]) continue;
        tried[d] = true;
        if (volume_of[d] == kNone || give(volume_of[d])) {
          volume_of[d] = w;
          return true;
        }
      }
      return false;
    };
    if (give(v)) ++matched;
  }
  return matched;
}

// The node that `path` names in the device directory (which may be reached by another path, a
// link to it), or "" when it names none there.
std::string node_in_the_device_directory(std::string const& path) {
  const boost::filesystem::path node(path);
  const std::string dir = krevanto::paths::dev_dir();
  boost::system::error_code error;
  if (!boost::filesystem::equivalent(node.parent_path(), dir, error) || error) return std::string();
  return dir + "/" + node.filename().string();
}

// A node at the reported path that was there before the attachment (a partition, a dm node, the
// unlisted disk of an earlier volume) is not this volume's. Outside the device directory nothing
// tells.
bool Lookup::stood_before(std::string const& path) const {
  const std::string node = node_in_the_device_directory(path);
  return node.empty() || before_->nodes.count(node) != 0;
}

std::string Lookup::why_not_this_volumes(LocalDisk const& disk) const {
  if (!is_a_device_of_the_hypervisor(disk))
    return "not a device of the hypervisor (" +
           (disk.devpath.empty() ? std::string("no device path") : disk.devpath) + ")";
  if (!has_no_serial_or_a_placeholder(disk))
    return "a serial number that is no volume's (" + krevanto::as_quoted_single(disk.serial) + ")";
  if (!has_the_volumes_size(disk, volume_gib_))
    return std::to_string(disk.bytes) + " bytes, not the size of the volume (" +
           std::to_string(volume_gib_) + " GiB)";
  return std::string();
}

// The disk that named the volume `id` in some scan, or "".
std::string Lookup::disk_naming(std::string const& id, std::vector<LocalDisk> const& disks) {
  for (const LocalDisk& disk : disks) {
    const Seen& seen = history_[disk.name];
    if (!seen.named_other_volume) continue;
    const DiskOwner owner = owner_of(seen.as_named, id);
    if (owner == DiskOwner::volume || owner == DiskOwner::volume_truncated) return disk.name;
  }
  return std::string();
}

CloudAnswers Lookup::read_cloud(std::vector<LocalDisk> const& disks) {
  CloudAnswers answers;
  answers.readable = cloud_.list_attached(answers.attached) == 0;
  if (!answers.readable) return answers;
  for (const auto& id : answers.attached) {
    if (id == volume_id_ || before_->attachments.count(id) == 0 || !disk_naming(id, disks).empty())
      continue;
    CloudAnswers::State& state = answers.states[id];
    state.read = cloud_.attachment_state(id, state.status, state.attachment) == 0;
  }
  return answers;
}

// Why a volume attached before, and no longer in use, keeps a new disk in doubt. A detachment
// that was under way before the attachment and has lasted past its bound is stuck: a Warning
// says so, once for each volume.
std::string Lookup::detachment_under_way(std::string const& id, std::string const& status) {
  const bool detaching =
      before_->detaching.count(id) != 0 && (status == "detaching" || status == "available");
  if (!detaching) return id + "' (" + status + ")";
  if (scans_ > kStuckDetachmentSeconds && stuck_.insert(id).second)
    KrLogStream(KrLogLvl::Warning)
        << "The detachment of volume '" << id << "' from VM '" << vm_ << "' has not ended in "
        << kStuckDetachmentSeconds << " seconds: while the cloud lists it, only a disk that names "
        << "volume '" << volume_id_ << "' can be taken" << std::endl;
  return id + "' (" + status + (stuck_.count(id) != 0 ? ", its detachment is stuck" : "") + ")";
}

// Whether the cloud shows that no attachment but this one can have made a new disk of `disks`
// (and of the node at the reported path, with `reported`); else why not, in `doubt`.
bool Lookup::cloud_proves_alone(CloudAnswers const& answers, std::vector<LocalDisk> const& disks,
                                bool reported, std::string& doubt) {
  if (!answers.readable) {
    doubt = "the cloud's list of the attachments of VM '" + vm_ + "' could not be read";
    return false;
  }
  if (!listed(answers.attached, volume_id_)) {
    doubt =
        "the cloud does not list the attachment of volume '" + volume_id_ + "' to VM '" + vm_ + "'";
    return false;
  }
  std::vector<std::string> others;
  // A volume attached before whose disk was not there yet then, but names itself now.
  long long late_before = 0;
  for (const auto& id : answers.attached) {
    if (id == volume_id_) continue;
    const std::string named = disk_naming(id, disks);
    const auto then = before_->attachments.find(id);
    if (!named.empty()) {
      if (then != before_->attachments.end() && !listed_before(named)) ++late_before;
      continue;
    }
    if (then == before_->attachments.end()) {
      others.push_back(id + "' (attached since this attachment began)");
      continue;
    }
    // The same volume may have been detached and attached again: a new attachment. A detachment
    // that was under way and failed leaves the volume in use with the attachment it had.
    const CloudAnswers::State& state = answers.states.at(id);
    const auto detaching = before_->detaching.find(id);
    const bool rolled_back = detaching != before_->detaching.end() && !detaching->second.empty() &&
                             state.attachment == detaching->second;
    if (!state.read)
      others.push_back(id + "' (status unknown)");
    else if (state.status != "in-use")
      others.push_back(detachment_under_way(id, state.status));
    else if (state.attachment != then->second && !rolled_back)
      others.push_back(id + "' (" +
                       (then->second.empty() ? "its attachment was not done when this one began"
                                             : "attached again since this attachment began") +
                       ")");
  }
  if (!others.empty()) {
    doubt = "the cloud lists other attachments to VM '" + vm_ + "' under way: volume(s) ";
    for (std::size_t i = 0; i < others.size(); ++i) doubt += (i ? ", '" : "'") + others[i];
    if (doubt != logged_doubt_)
      KrLogStream(KrLogLvl::Info) << "Volume '" << volume_id_
                                  << "': waiting for the disks of other attachments to VM '" << vm_
                                  << "' to show whose they are; " << doubt << std::endl;
    logged_doubt_ = doubt;
    return false;
  }
  // Every volume attached before and still listed has its disk: beyond the disks that were there
  // before, the machine shows as many new disks that may be volumes' as the cloud lists new
  // attachments (and late disks of volumes attached before). Disks that can be no volume's (the
  // guest's own, a LUN) come and go without a word from the cloud, so they are not counted.
  //
  // A disk listed before that has gone may have been the disk of a volume still listed, which then
  // owes its disk: if that disk comes back it is a new disk that names no volume, like this one's.
  // Such a volume owes nothing once a disk that names it shows, and a disk of its own may still be
  // among those listed before and there now. Each volume had one disk at most, each disk was one
  // volume's at most, and a volume had a disk wherever one fits. So the volumes still listed owe
  // as many disks as every largest assignment of them to the disks listed before puts on disks
  // that left (one that fits no disk listed before owes none); and, whatever that assignment, the
  // disks that left count as owed as far as the volumes that the cloud no longer lists cannot have
  // had them (their disks went with them, or they never had one: a late disk, an attachment that
  // failed), up to as many volumes still listed as can have had them.
  std::vector<std::string> owing;
  std::vector<std::string> volumes_gone;
  long long listed_before_now = 0;
  for (const auto& entry : before_->attachments) {
    if (!listed(answers.attached, entry.first)) {
      volumes_gone.push_back(entry.first);
      continue;
    }
    ++listed_before_now;
    if (disk_naming(entry.first, disks).empty()) owing.push_back(entry.first);
  }
  long long disks_still = 0;
  std::vector<LocalDisk const*> staying;
  std::vector<LocalDisk const*> departed;
  for (const LocalDisk& disk : before_->disks) {
    if (gone_.count(disk.name) == 0) {
      const auto seen = history_.find(disk.name);
      if (seen != history_.end() && seen->second.no_volumes) continue;
      ++disks_still;
      if (seen == history_.end() || !seen->second.named_other_volume) staying.push_back(&disk);
    } else if (may_be_a_volumes_disk(disk)) {
      departed.push_back(&disk);
    }
  }
  std::vector<LocalDisk const*> departed_owed;
  for (LocalDisk const* disk : departed)
    if (std::any_of(owing.begin(), owing.end(),
                    [&](std::string const& id) { return may_have_been_the_disk_of(*disk, id); }))
      departed_owed.push_back(disk);
  std::vector<LocalDisk const*> listed_then = staying;
  listed_then.insert(listed_then.end(), departed_owed.begin(), departed_owed.end());
  // A largest assignment of the volumes to disks listed before puts as many of them on disks that
  // stayed as can be on those alone: the rest must have lost a disk that left.
  const long long lost = most_matched(owing, listed_then) - most_matched(owing, staying);
  const long long may_owe = most_matched(owing, departed_owed);
  const long long unexplained =
      static_cast<long long>(departed_owed.size()) - most_matched(volumes_gone, departed_owed);
  const long long owed = std::max(lost, std::min(unexplained, may_owe)) + late_before;
  const long long volumes_disks_now =
      std::count_if(disks.begin(), disks.end(),
                    [this](LocalDisk const& d) { return !history_[d.name].no_volumes; });
  const long long new_disks = volumes_disks_now - disks_still + (reported ? 1 : 0);
  const long long new_attachments =
      static_cast<long long>(answers.attached.size()) - listed_before_now;
  if (new_disks - new_attachments != owed) {
    doubt = "the disks of VM '" + vm_ + "' do not match its " +
            std::to_string(answers.attached.size()) +
            " attached volumes as they did before the attachment";
    return false;
  }
  return true;
}

// Whether the node at the reported path may be this volume's disk: the guest does not list it,
// it was not there before the attachment, and what udev and lsblk show of it fits as a listed
// disk's must (udev's device path, serials and the size).
Lookup::Node Lookup::reported_node(std::vector<LocalDisk> const& disks) {
  boost::system::error_code error;
  LocalDisk node;
  node.name = boost::filesystem::path(attachment_device_).filename().string();
  if (!boost::filesystem::exists(attachment_device_, error) || listed(disks, node.name) ||
      listed_before(node.name) || stood_before(attachment_device_) ||
      history_[node.name].named_other_volume)
    return Node::none;
  if (!read_udev_properties(node)) return Node::unknown;
  if (owner_of(node, volume_id_) == DiskOwner::other_volume) {
    remember(node);
    return Node::none;
  }
  if (read_node_size(attachment_device_, node.bytes) != 0) {
    refuse(attachment_device_, "lsblk shows no size of it");
    return Node::none;
  }
  const std::string why_not = why_not_this_volumes(node);
  if (!why_not.empty()) {
    refuse(attachment_device_, why_not);
    return Node::none;
  }
  reported_identity_ = identity_of(attachment_device_, node);
  if (!reported_identity_.there) return Node::none;
  return Node::candidate;
}

NodeIdentity Lookup::reported_node_now() const {
  LocalDisk node;
  node.name = boost::filesystem::path(attachment_device_).filename().string();
  read_udev_properties(node);
  return identity_of(attachment_device_, node);
}

void Lookup::refuse(std::string const& disk, std::string const& why) {
  const std::string entry = disk + "' (" + why + ")";
  if (listed(refused_, entry)) return;
  refused_.erase(
      std::remove_if(refused_.begin(), refused_.end(),
                     [&](std::string const& e) { return e.rfind(disk + "' (", 0) == 0; }),
      refused_.end());
  refused_.push_back(entry);
  KrLogStream(KrLogLvl::Debug) << "Local disk '" << disk << "' of VM '" << vm_
                               << "' is not the disk of volume '" << volume_id_ << "': " << why
                               << std::endl;
}

bool Lookup::take(std::string const& path, std::string const& how, std::string& device) const {
  device = path;
  KrLogStream(KrLogLvl::Debug) << "Volume '" << volume_id_ << "' is the local disk '" << device
                               << "' (" << how << ")" << std::endl;
  return true;
}

bool Lookup::scan(std::string& device) {
  ++scans_;
  std::vector<LocalDisk> disks;
  if (!list_disks_with_udev(disks)) return false;
  follow_the_names(disks);
  for (const LocalDisk& disk : disks) remember(disk);
  auto local = [](std::string const& name) { return krevanto::paths::dev_dir() + "/" + name; };

  for (const LocalDisk& disk : disks)
    if (disk.known_to_udev && owner_of(disk, volume_id_) == DiskOwner::volume)
      return take(local(disk.name), "its serial number", device);
  // Other volumes' ids may share their first 20 characters with this one: a disk that was there
  // before is another volume's.
  for (const LocalDisk& disk : disks)
    if (disk.known_to_udev && owner_of(disk, volume_id_) == DiskOwner::volume_truncated &&
        !listed_before(disk.name))
      return take(local(disk.name), "its serial number", device);
  if (!provable_) return false;

  // New disks that name no volume and may be this volume's: the ones udev knows, and the ones it
  // does not know yet.
  std::vector<std::string> candidates;
  std::vector<std::string> unknown;
  for (const LocalDisk& disk : disks) {
    if (listed_before(disk.name) || history_[disk.name].named_other_volume) continue;
    const std::string why_not = why_not_this_volumes(disk);
    if (!disk.known_to_udev && may_be_a_volumes_disk(disk)) {
      unknown.push_back(disk.name);
      continue;
    }
    if (why_not.empty())
      candidates.push_back(disk.name);
    else
      refuse(disk.name, why_not);
  }
  // A guest may show the disk only at the path the attachment reported, not in its listing.
  Node node = Node::none;
  if (candidates.empty() && unknown.empty() && !attachment_device_.empty())
    node = reported_node(disks);
  const bool reported = node != Node::none;

  in_doubt_ = candidates;
  in_doubt_.insert(in_doubt_.end(), unknown.begin(), unknown.end());
  if (reported) in_doubt_.push_back(attachment_device_);
  if (in_doubt_.empty()) {
    doubt_.clear();
    return false;
  }
  // Read even while several disks are in doubt, so that the failure can say why.
  std::string doubt;
  const bool alone = cloud_proves_alone(read_cloud(disks), disks, reported, doubt);
  if (in_doubt_.size() > 1) {
    doubt_ =
        "more than one disk that names no volume appeared since the attachment, none of them "
        "surely this volume's" +
        (alone ? std::string() : "; " + doubt);
    return false;
  }
  if (!unknown.empty() || node == Node::unknown) {
    doubt_ = "udev does not know the new disk yet" + (alone ? std::string() : "; " + doubt);
    return false;
  }
  if (!alone) {
    doubt_ = doubt;
    return false;
  }
  // The proof holds for the disks of the scan; they must still be the same disks after the
  // cloud's answers, or an attachment that ended in between may have left a disk of its own, under
  // the name of one that went.
  std::vector<LocalDisk> again;
  if (!list_disks_with_udev(again) || !same_disks(disks, again) ||
      (reported && !(reported_node_now() == reported_identity_))) {
    doubt_ = "the disks of VM '" + vm_ + "' changed while the cloud was read";
    return false;
  }
  const std::string why =
      "the only new disk, which names no volume, while the cloud lists no other attachment to "
      "VM '" +
      vm_ + "' under way";
  if (reported) {
    KrLogStream(KrLogLvl::Warning)
        << "No local disk of VM '" << vm_ << "' shows itself as volume '" << volume_id_
        << "'; using the device path reported by its attachment: '" << attachment_device_ << "'"
        << std::endl;
    return take(attachment_device_, why + ", at the path its attachment reported", device);
  }
  return take(local(candidates.front()), why, device);
}

std::string Lookup::why_not_found() const {
  std::string why;
  if (!in_doubt_.empty()) why = "; new disk(s) in doubt: " + quoted_list(in_doubt_) + "; " + doubt_;
  if (!refused_.empty()) {
    why += "; new disk(s) that are not this volume's: ";
    for (std::size_t i = 0; i < refused_.size(); ++i) why += (i ? ", '" : "'") + refused_[i];
  }
  // The guest then shows the disk elsewhere, or not yet.
  const std::string node = provable_ ? node_in_the_device_directory(attachment_device_) : "";
  if (!node.empty() && before_->nodes.count(node) != 0)
    why += "; the node at the path its attachment reported ('" + attachment_device_ +
           "') was there before the attachment";
  return why;
}

}  // namespace

bool read_udev_properties(LocalDisk& disk) {
  if (!is_plain_device_name(disk.name)) return false;
  const std::string command =
      program_word(krevanto::paths::udevadm()) + " info --name=" + krevanto::shell_quote(disk.name);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) return false;
  LocalDisk read;
  read.name = disk.name;
  read.bytes = disk.bytes;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("P: ", 0) == 0 && read.devpath.empty()) {
      read.devpath = line.substr(3);
      continue;
    }
    if (line.rfind("E: ", 0) != 0) continue;
    const std::string::size_type equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(3, equals - 3);
    const std::string value = line.substr(equals + 1);
    if (key == "DEVPATH")
      read.devpath = value;
    else if (key == "ID_SERIAL")
      read.serial = value;
    else if (key == "ID_SERIAL_SHORT")
      read.serial_short = value;
    else if (key == "ID_SCSI_SERIAL")
      read.scsi_serial = value;
    else if (key == "DISKSEQ")
      read.diskseq = value;
    else if (key == "USEC_INITIALIZED")
      read.usec_initialized = value;
  }
  read.shown_by_udev = true;
  // What udev shows of a disk before it has processed it comes from the kernel alone: any serial
  // shown without it is not udev's.
  if (read.usec_initialized.empty()) {
    LocalDisk unprocessed;
    unprocessed.name = disk.name;
    unprocessed.bytes = disk.bytes;
    unprocessed.shown_by_udev = true;
    unprocessed.diskseq = read.diskseq;
    unprocessed.devpath = read.devpath;
    disk = std::move(unprocessed);
    return false;
  }
  read.known_to_udev = true;
  disk = std::move(read);
  return true;
}

int read_state_before(AttachmentsView const& cloud, std::string const& volume_id,
                      std::string const& vm, StateBefore& state, std::string& failure,
                      unsigned int tries) {
  // `detaching`, when given, gets the volumes whose detachment from the machine is under way.
  auto read_cloud = [&](std::map<std::string, std::string>& attachments,
                        std::map<std::string, std::string>* detaching) {
    std::vector<std::string> ids;
    if (cloud.list_attached(ids) != 0) {
      failure = "unable to list the volumes attached to VM '" + vm + "' before volume '" +
                volume_id + "' is attached";
      return false;
    }
    for (const auto& id : ids) {
      std::string status;
      std::string attachment;
      if (cloud.attachment_state(id, status, attachment) != 0) {
        failure = "unable to read the attachment of volume '" + id + "' to VM '" + vm +
                  "' before volume '" + volume_id + "' is attached";
        return false;
      }
      attachments[id] = status == "in-use" ? attachment : std::string();
      // Block storage reads a volume `detaching` from the request on, and `available` once the
      // guest has let its disk go, while the compute service lists it a little longer.
      if (detaching != nullptr && (status == "detaching" || status == "available"))
        (*detaching)[id] = attachment;
    }
    return true;
  };
  bool changed = false;
  std::string unshown;
  for (unsigned int attempt = 1;; ++attempt) {
    StateBefore read;
    if (!read_cloud(read.attachments, &read.detaching)) return 2;
    std::map<std::string, std::string> again;
    const bool listed = list_disks_with_udev(read.disks) && list_device_nodes(read.nodes);
    // A disk that udev does not show (one that comes or goes at that instant) shows nothing that
    // would tell another disk under its name from it later.
    const auto hidden = std::find_if(read.disks.begin(), read.disks.end(),
                                     [](LocalDisk const& disk) { return !disk.shown_by_udev; });
    unshown = listed && hidden != read.disks.end() ? hidden->name : std::string();
    // A disk that left while udev was asked about it would be counted as there without being
    // known: the disks must be the same after it too.
    std::vector<LocalDisk> disks_again;
    const bool steady =
        !listed || (list_local_disks(disks_again) == 0 && same_listing(read.disks, disks_again));
    if (!read_cloud(again, nullptr)) return 2;
    changed = again != read.attachments || !steady;
    if (changed || !unshown.empty()) {
      if (attempt >= tries) break;
      krevanto::sleep_seconds(1);
      continue;
    }
    if (!listed) {
      KrLogStream(KrLogLvl::Warning)
          << "The local disks of VM '" << vm << "' could not be listed before volume '" << volume_id
          << "' is attached: only a disk that names the volume will be taken" << std::endl;
      return 1;
    }
    state = std::move(read);
    return 0;
  }
  if (!changed) {
    KrLogStream(KrLogLvl::Warning)
        << "udev does not show the local disk '" << unshown << "' of VM '" << vm
        << "' before volume '" << volume_id << "' is attached: only a disk that names the volume "
        << "will be taken" << std::endl;
    return 1;
  }
  KrLogStream(KrLogLvl::Warning) << "The attachments of VM '" << vm
                                 << "' changed while they were read with its local disks, " << tries
                                 << " times, before volume '" << volume_id
                                 << "' is attached: only a disk that names the volume will be taken"
                                 << std::endl;
  return 1;
}

int find_volume_device_by_serial(std::string const& volume_id, unsigned long long volume_gib,
                                 std::string const& attachment_device, StateBefore const* before,
                                 AttachmentsView const& cloud, std::string const& vm,
                                 std::string& device, unsigned int scans,
                                 std::set<std::string>* stuck_detachments) {
  const std::string signature =
      "int openstack::find_volume_device_by_serial(const string&, long long unsigned int, const "
      "string&, const openstack::StateBefore*, const openstack::AttachmentsView&, const string&, "
      "std::__cxx11::string&, unsigned int, std::set<std::__cxx11::basic_string<char> >*): ";
  if (volume_id.empty()) {
    KrLogStream(KrLogLvl::Error) << signature << "volume id is empty" << std::endl;
    return 1;
  }
  if (!attachment_device.empty() && !is_plain_device_path(attachment_device)) {
    KrLogStream(KrLogLvl::Error) << signature << "the attachment of volume '" << volume_id
                                 << "' reported a device path that is not plain: "
                                 << krevanto::as_quoted_single(attachment_device) << std::endl;
    return 1;
  }
  Lookup lookup(volume_id, volume_gib, attachment_device, before, cloud, vm, stuck_detachments);
  for (unsigned int scan = 1; scan <= scans; ++scan) {
    if (scan > 1) krevanto::sleep_seconds(1);
    if (lookup.scan(device)) return 0;
  }
  KrLogStream(KrLogLvl::Error) << signature << "can't find the block device of volume '"
                               << volume_id << "' attached to VM '" << vm << "', break by timeout "
                               << scans << lookup.why_not_found() << std::endl;
  return 1;
}

}  // namespace openstack
