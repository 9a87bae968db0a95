/*
 * Makes and removes point-in-time snapshots of a block device by running external commands and
 * checking their exit codes. SnapshotLVM builds an LVM snapshot under the device-mapper directory
 * and keeps its path in `snapshot_path`, which `remove` later needs. SnapshotDattobd reads the
 * driver's JSON status file to find snapshots and minors. Its `check` must run before `create`,
 * because `check` stores the free minor in the `minor` field that `create` passes to dbdctl.
 * SnapshotFactory chooses one of the two strategies from the device type and snapshot type
 * strings.
 */
#include "framework/os_snapshot.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "framework/json_text.h"

using krevanto::shell_quote;

namespace {

// The device node of a dattobd minor: minor "3" gives dev_dir() + "/datto3".
std::string datto_device(const std::string& minor) {
  return krevanto::paths::dev_dir() + "/datto" + minor;
}

// The driver's status file as an object; every failure is logged after `signature`.
bool read_datto_info(const char* signature, boost::json::object& info) {
  // The status file is read by running the cat program through execute_command. On a non-zero exit
  // the captured output is logged and false is returned; otherwise parse_object fills `info` or
  // fails.
  const std::string command = shell_quote(krevanto::paths::cat_program()) + " " +
                              shell_quote(krevanto::paths::datto_info());
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << signature << ": command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << output << std::endl;
    return false;
  }
  return krevanto::json_text::parse_object(output, signature, info);
}

// The driver's "devices" array, null where the status file has none; `info` holds it.
bool read_datto_devices(const char* signature, boost::json::object& info,
                        const boost::json::array*& devices) {
  // The pointer is cleared first so that a failed read never leaves a stale one. On success it
  // points into `info`, so the caller's `info` must outlive its use of `devices`.
  devices = nullptr;
  if (!read_datto_info(signature, info)) return false;
  const auto found = info.find("devices");
  // A status file without "devices" still counts as success, with `devices` left null. The
  // existence check reads this as "no snapshot", while the free-minor search treats it as failure.
  if (found == info.end()) return true;
  if (!found->value().is_array()) {
    KrLogStream(KrLogLvl::Error) << signature << ": json value is not an array" << std::endl;
    return false;
  }
  devices = &found->value().as_array();
  return true;
}

}  // namespace

// LVM.

bool SnapshotLVM::check(const std::string&) { return true; }

bool SnapshotLVM::create(const std::string& origin, const std::string& name, const std::string&,
                         const std::string& task_id, uintmax_t size, std::string& snapshot_device) {
  static const char* const kSignature =
      "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const "
      "string&, uintmax_t, std::__cxx11::string&)";
  // For example, name "vg-root" gives dev_dir() + "/mapper/vg-root" and a snapshot path of
  // ".../mapper/vg-root--kr--snap--T1" for task "T1".
  const std::string volume = krevanto::paths::dev_dir() + "/mapper/" + name;
  // LVM reads the mapper path back as volume group and volume; the doubled dashes keep the
  // suffix inside the volume's name, so the snapshot appears under this path.
  snapshot_path = volume + "--kr--snap--" + task_id;
  // The size is passed in bytes with a "B" suffix, so 1073741824 becomes "--size=1073741824B".
  const std::string command = shell_quote(krevanto::paths::lvcreate()) +
                              " --size=" + std::to_string(size) + "B --snapshot --name " +
                              shell_quote(snapshot_path) + " " + krevanto::shell_quote_file(volume);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": Unable create LVM snapshot for " << volume
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << output << std::endl;
    KrLogStream(KrLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
    // Nothing was made, so nothing is left for a later removal to find.
    snapshot_path.clear();
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "The snapshot was created: " << snapshot_path << std::endl;
  snapshot_device = snapshot_path;
  // Opening the new device for reading confirms that its node is usable. If it is not, `remove`
  // deletes the snapshot through `snapshot_path`, and create returns false even when that removal
  // succeeds; `snapshot_device` has already been set by then.
  std::ifstream probe(snapshot_path, std::ios::binary);
  if (!probe.is_open()) {
    const int error = errno;
    KrLogStream(KrLogLvl::Error) << kSignature << ": Unable to read LVM snapshot: " << snapshot_path
                                 << ". Error: " << std::strerror(error) << std::endl;
    if (remove(origin))
      KrLogStream(KrLogLvl::Warning) << "LVM snapshot has been deleted" << std::endl;
    return false;
  }
  return true;
}

bool SnapshotLVM::remove(const std::string&) {
  // An empty path means create was never called or failed, since a failed lvcreate clears the
  // path.
  if (snapshot_path.empty()) {
    KrLogStream(KrLogLvl::Error)
        << "SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot" << std::endl;
    return false;
  }
  const std::string command =
      shell_quote(krevanto::paths::lvremove()) + " -y " + krevanto::shell_quote_file(snapshot_path);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << "SnapshotLVM: command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << output << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "LVM snapshot was removed: " << snapshot_path << std::endl;
  return true;
}

// dattobd.

bool SnapshotDattobd::is_dattobd_ready() const {
  // The result is true only when grep finds a line of lsmod output that begins with "dattobd";
  // grep exits non-zero when nothing matches.
  const std::string command = shell_quote(krevanto::paths::lsmod()) + " | " +
                              shell_quote(krevanto::paths::grep_program()) + " ^dattobd";
  std::string output;
  return kr_utils_common::execute_command(command, output) == 0;
}

bool SnapshotDattobd::check(const std::string& origin) {
  if (!is_dattobd_ready()) {
    KrLogStream(KrLogLvl::Warning) << "Dattobd is not ready or not installed" << std::endl;
    return false;
  }
  bool exists = false;
  // The lookup writes into the member `minor` only when a snapshot of `origin` is found, and the
  // hint below then quotes that minor. Otherwise `minor` is left as it was until the free-minor
  // search overwrites it.
  if (!is_dattobd_snapshot_exists(origin, exists, minor)) {
    KrLogStream(KrLogLvl::Error)
        << "SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: "
        << origin << std::endl;
    return false;
  }
  if (exists) {
    KrLogStream(KrLogLvl::Warning) << "Can't create dattobd snapshot of the device " << origin
                                   << ". The snapshot exists: " << datto_device(minor) << std::endl;
    KrLogStream(KrLogLvl::Warning)
        << "You can remove it by hand if you are sure it is obsoleted. Command to destroy the "
           "snapshot: "
        << "dbdctl destroy " << minor << std::endl;
    return false;
  }
  // The free minor stays in `minor` for `create`. Calling create without a successful check passes
  // an empty or stale minor to dbdctl.
  if (get_dattobd_free_minor(minor)) {
    KrLogStream(KrLogLvl::Info) << "Free dattobd minor to create a snapshot: " << minor
                                << std::endl;
    return true;
  }
  KrLogStream(KrLogLvl::Error) << "Can't get free minor of dattobd to create snapshot" << std::endl;
  return false;
}

bool SnapshotDattobd::create(const std::string& origin, const std::string&,
                             const std::string& mount_point, const std::string& task_id,
                             uintmax_t size, std::string& snapshot_device) {
  static const char* const kSignature =
      "virtual bool SnapshotDattobd::create(const string&, const string&, const string&, const "
      "string&, uintmax_t, std::__cxx11::string&)";
  // The cache size is rounded down to whole MiB: 1610612736 bytes gives 1536, and anything under
  // 1048576 bytes gives 0.
  const uintmax_t cache_mib = size / 1048576;
  // The copy-on-write file lies on the snapshotted file system itself, as the driver requires.
  const std::string command =
      shell_quote(krevanto::paths::dbdctl()) + " setup-snapshot -f " + std::to_string(cache_mib) +
      " " + krevanto::shell_quote_file(origin) + " " +
      krevanto::shell_quote_file(mount_point + "/.krevanto_dattobd_" + task_id) + " " +
      shell_quote(minor);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << output << std::endl;
    return false;
  }
  snapshot_device = datto_device(minor);
  KrLogStream(KrLogLvl::Info) << "Dattobd snapshot was created: " << snapshot_device << std::endl;
  return true;
}

bool SnapshotDattobd::remove(const std::string& origin) {
  bool exists = false;
  std::string found;
  // The minor is looked up again here instead of using the member. An unreadable status file or a
  // missing snapshot both count as success, so a second remove, or a remove after a failed create,
  // returns true.
  if (!is_dattobd_snapshot_exists(origin, exists, found) || !exists) return true;
  const std::string command =
      shell_quote(krevanto::paths::dbdctl()) + " destroy " + shell_quote(found);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << "virtual bool SnapshotDattobd::remove(const string&)"
                                 << ": command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << output << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "Dattobd snapshot was destroyed: " << datto_device(found)
                              << std::endl;
  return true;
}

bool SnapshotDattobd::is_dattobd_snapshot_exists(const std::string& origin, bool& exists,
                                                 std::string& found_minor) const {
  static const char* const kSignature =
      "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, "
      "std::__cxx11::string&) const";
  // `exists` is reset up front, while `found_minor` is written only on a match.
  exists = false;
  boost::json::object info;
  const boost::json::array* devices = nullptr;
  if (!read_datto_devices(kSignature, info, devices)) return false;
  if (!devices) return true;
  // The first entry whose "block_device" equals `origin` wins. A key missing from an entry leaves
  // its string empty, and an entry that fails check_filled_object makes the whole lookup return
  // false.
  for (const auto& entry : *devices) {
    if (!krevanto::json_text::check_filled_object(entry, kSignature)) return false;
    std::string device;
    std::string entry_minor;
    for (const auto& field : entry.as_object()) {
      if (field.key() == "block_device")
        device = krevanto::json_text::unquoted(field.value());
      else if (field.key() == "minor")
        entry_minor = krevanto::json_text::unquoted(field.value());
    }
    if (device == origin) {
      found_minor = entry_minor;
      exists = true;
      return true;
    }
  }
  return true;
}

bool SnapshotDattobd::get_dattobd_free_minor(std::string& free_minor) {
  static const char* const kSignature =
      "bool SnapshotDattobd::get_dattobd_free_minor(std::__cxx11::string&)";
  boost::json::object info;
  const boost::json::array* devices = nullptr;
  // A missing "devices" array fails here, while an empty array yields "0".
  if (!read_datto_devices(kSignature, info, devices) || !devices) return false;
  bool any = false;
  int largest = 0;
  for (const auto& entry : *devices) {
    if (!krevanto::json_text::check_filled_object(entry, kSignature)) return false;
    for (const auto& field : entry.as_object()) {
      if (field.key() != "minor") continue;
      // A minor that is not a number, or a negative one, throws to the caller.
      const int value = std::stoi(krevanto::json_text::unquoted(field.value()));
      if (value < 0) throw std::invalid_argument("dattobd minor " + std::to_string(value));
      // Only the largest minor matters, and gaps are not reused: minors 0, 2 and 5 give largest 5
      // and a result of "6".
      if (!any || value > largest) largest = value;
      any = true;
    }
  }
  // The next minor is largest + 1, which would overflow int at its maximum, so that case is
  // refused.
  if (any && largest == std::numeric_limits<int>::max()) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": no minor is left after " << largest
                                 << std::endl;
    return false;
  }
  free_minor = any ? std::to_string(largest + 1) : "0";
  return true;
}

// Choice of strategy.

std::unique_ptr<Snapshot> SnapshotFactory::createSnapshot(const std::string& block_device_type,
                                                          const std::string& snapshot_type) {
  // "lvm" is honoured only for a block device whose type is "lvm"; for any other device type the
  // result is null, after two warnings. "dattobd" is accepted for any device type, and any other
  // snapshot type gives null with an error.
  if (snapshot_type == "lvm") {
    if (block_device_type == "lvm") return std::make_unique<SnapshotLVM>();
    KrLogStream(KrLogLvl::Warning)
        << "Unable to use LVM snapshot for non-LVM volume: " << block_device_type << ", skip"
        << std::endl;
    KrLogStream(KrLogLvl::Warning) << "SnapshotFactory:: it is impossible to determine the "
                                      "snapshot type. "
                                   << "Block device type: " << block_device_type
                                   << ", snapshot type: " << snapshot_type << std::endl;
    return nullptr;
  }
  if (snapshot_type == "dattobd") return std::make_unique<SnapshotDattobd>();
  KrLogStream(KrLogLvl::Error) << "SnapshotFactory:: wrong value of OS snapshot type: "
                               << snapshot_type << std::endl;
  return nullptr;
}
