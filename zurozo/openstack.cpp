// The ssh probe of a compute host and the disk lookups of the Krevanto VM.
#include "zurozo/openstack.h"

#include <algorithm>
#include <boost/algorithm/string/find.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <new>
#include <sstream>

#include "common/kr_clock.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"

namespace openstack {
namespace {

bool all_of_chars(std::string const& text, const char* extra) {
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string(extra).find(c) == std::string::npos) return false;
  }
  return true;
}

// The serial lookup of get_disk_serial_number. With `report` a failure is an Error, else only a
// Debug line.
int read_serial(std::string const& device, std::string& serial, bool report) {
  const char* const signature =
      "int openstack::get_disk_serial_number(const string&, std::__cxx11::string&)";
  auto fail = [&](std::string const& text) {
    KrLogStream(report ? KrLogLvl::Error : KrLogLvl::Debug)
        << signature << ": " << text << std::endl;
    return 1;
  };
  if (!is_plain_device_name(device))
    return fail("device name is not plain: " + krevanto::as_quoted_single(device));

  const std::string command = program_word(krevanto::paths::udevadm()) +
                              " info --name=" + krevanto::shell_quote(device) + " | grep ID_SERIAL";
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0)
    return fail("This command produced an error: " + command + "\n: command output: " + output);

  // grep also passes lines such as ID_SERIAL_SHORT=; only ID_SERIAL= carries the value.
  const auto key = boost::algorithm::ifind_first(output, "ID_SERIAL=");
  if (key.empty())
    return fail("no ID_SERIAL property in the output of: " + command +
                "\n: command output: " + output);
  serial.assign(key.end(), output.end());
  if (!serial.empty() && serial.back() == '\n') serial.pop_back();
  return 0;
}

// The serial numbers udev shows of a disk: ID_SERIAL (virtio-blk: the serial itself; SCSI:
// vendor, model and serial joined), and on SCSI disks ID_SERIAL_SHORT and ID_SCSI_SERIAL.
struct DiskSerials {
  std::string serial;
  std::string serial_short;
  std::string scsi_serial;
};

// False when udevadm does not know the disk (it may have gone since the listing).
bool read_disk_serials(std::string const& disk, DiskSerials& out) {
  if (!is_plain_device_name(disk)) return false;
  const std::string command =
      program_word(krevanto::paths::udevadm()) + " info --name=" + krevanto::shell_quote(disk);
  std::string output;
  if (kr_utils_common::execute_command(command, output) != 0) return false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("E: ", 0) != 0) continue;
    const std::string::size_type equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(3, equals - 3);
    const std::string value = line.substr(equals + 1);
    if (key == "ID_SERIAL")
      out.serial = value;
    else if (key == "ID_SERIAL_SHORT")
      out.serial_short = value;
    else if (key == "ID_SCSI_SERIAL")
      out.scsi_serial = value;
  }
  return true;
}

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

// A serial that names some volume: its id, the part virtio-blk keeps, or a SCSI serial that ends
// in the id.
bool names_a_volume(std::string const& serial) {
  constexpr std::size_t id_length = 36;
  return uuid_shaped(serial, id_length) || uuid_shaped(serial, virtio_serial_length) ||
         (serial.size() > id_length &&
          uuid_shaped(serial.substr(serial.size() - id_length), id_length));
}

enum class DiskOwner { volume, volume_truncated, other_volume, none };

DiskOwner owner_of(DiskSerials const& serials, std::string const& volume_id) {
  const std::string& serial = serials.serial;
  if (serial == volume_id || serials.serial_short == volume_id ||
      serials.scsi_serial == volume_id ||
      (serial.size() > volume_id.size() &&
       serial.compare(serial.size() - volume_id.size(), volume_id.size(), volume_id) == 0))
    return DiskOwner::volume;
  if (!serial.empty() && serial == volume_id.substr(0, virtio_serial_length))
    return DiskOwner::volume_truncated;
  for (const std::string* value : {&serial, &serials.serial_short, &serials.scsi_serial})
    if (names_a_volume(*value)) return DiskOwner::other_volume;
  return DiskOwner::none;
}

}  // namespace

std::string program_word(std::string const& path) {
  if (!path.empty() && all_of_chars(path, "/._+-")) return path;
  return krevanto::shell_quote(path);
}

bool is_plain_host(std::string const& host) {
  if (kr_utils_common::is_hostname(host)) return true;
  // An IPv6 zone ("%eth0") would have to be escaped inside a URI; the cloud reports none.
  return host.find('%') == std::string::npos && host.find(':') != std::string::npos &&
         kr_utils_common::is_ip_address(host);
}

bool is_plain_name(std::string const& name) {
  return !name.empty() && name[0] != '-' && all_of_chars(name, "._+:@-");
}

bool is_plain_device_name(std::string const& device) {
  std::string name = device;
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  return !name.empty() && name[0] != '-' && name[0] != '.' && all_of_chars(name, "._+:-");
}

bool is_plain_device_path(std::string const& path) {
  if (path.empty() || path[0] != '/' || !all_of_chars(path, "/._+:-")) return false;
  // No component may climb out of the directory that the path seems to name.
  std::string::size_type begin = 0;
  while (begin <= path.size()) {
    std::string::size_type end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (path.compare(begin, end - begin, "..") == 0) return false;
    begin = end + 1;
  }
  return true;
}

bool test_ssh_connection(std::string const& host, std::string const& user, unsigned int timeout_s,
                         bool log_as_error, std::string const& identity_file, bool verbose) {
  auto report = [&](std::string const& text) {
    if (log_as_error)
      KrLogStream(KrLogLvl::Error) << "bool openstack::test_ssh_connection(const string&, const "
                                      "string&, unsigned int, bool, const string&, bool): "
                                   << text << std::endl;
    else
      KrLogStream(KrLogLvl::Warning) << text << std::endl;
    return false;
  };
  // A host or user that begins with '-' would reach ssh as an option even when quoted.
  if (!is_plain_host(host))
    return report("refusing to connect via ssh to host: " + krevanto::as_quoted_single(host) +
                  ", it is not a plain host name or IP address");
  if (!is_plain_name(user))
    return report("refusing to connect via ssh as user: " + krevanto::as_quoted_single(user) +
                  ", it is not a plain user name");

  std::string command = program_word(krevanto::paths::ssh()) + " ";
  if (!identity_file.empty()) command += "-i " + krevanto::shell_quote(identity_file) + " ";
  if (!verbose) command += "-q ";
  command += "-l " + krevanto::shell_quote(user) + " " + krevanto::shell_quote(host) +
             " -o ConnectTimeout=" + std::to_string(timeout_s) +
             " -o PasswordAuthentication=no -o PubkeyAuthentication=yes -o BatchMode=yes -o "
             "StrictHostKeyChecking=accept-new 'exit 0'";
  std::string output;
  if (kr_utils_common::execute_command(command, output) == 0) return true;

  std::string message = "unable to connect via ssh to host: " + krevanto::as_quoted_single(host);
  if (!output.empty()) message += ", command output: " + krevanto::as_quoted_single(output);
  return report(message);
}

int get_block_devices_list(std::vector<std::string>& disks) {
  const std::string signature =
      "int openstack::get_block_devices_list(std::vector<std::__cxx11::basic_string<char> >&): ";
  auto fail = [&](std::string const& text, int code) {
    KrLogStream(KrLogLvl::Error) << signature << text << std::endl;
    return code;
  };
  try {
    const std::string command = program_word(krevanto::paths::lsblk()) + " --json";
    std::string output;
    if (kr_utils_common::execute_command(command, output) != 0)
      return fail("This command produced an error: " + command + "\n: command output: " + output,
                  6);

    const boost::json::value listing = boost::json::parse(output);
    if (!listing.is_object()) return fail("json value is not block devices object", 6);
    if (listing.get_object().empty()) return fail("block devices object is empty", 6);
    for (const auto& member : listing.get_object()) {
      if (member.key() != "blockdevices") continue;
      if (!member.value().is_array()) return fail("json is not an array of block devices", 6);
      for (const auto& device : member.value().get_array()) {
        if (!device.is_object()) return fail("json value is not block device object", 6);
        if (device.get_object().empty())
          return fail("json object is empty. Expected block device info", 6);
        const std::string name(device.at("name").as_string());
        const std::string type(device.at("type").as_string());
        if (type != "disk") continue;
        // The names become /dev paths and udevadm arguments.
        if (!is_plain_device_name(name) || name.find('/') != std::string::npos) {
          KrLogStream(KrLogLvl::Warning) << signature << "skipping a disk whose name is not plain: "
                                         << krevanto::as_quoted_single(name) << std::endl;
          continue;
        }
        disks.push_back(name);
      }
    }
    return 0;
  } catch (const std::bad_alloc& e) {
    return fail(std::string("json parsing failed: ") + e.what(), 6);
  } catch (const boost::system::system_error& e) {
    return fail(std::string("boost::json: ") + e.what(), 2);
  } catch (const std::exception& e) {
    return fail(std::string("exception:") + e.what(), 2);
  }
}

int get_disk_serial_number(std::string const& device, std::string& serial) {
  return read_serial(device, serial, true);
}

int get_attached_block_device_name(std::string const& serial, std::string const& vm,
                                   std::string& name) {
  const std::string signature =
      "int openstack::get_attached_block_device_name(const string&, const string&, "
      "std::__cxx11::string&): ";
  for (unsigned int counter = 300;;) {
    krevanto::sleep_seconds(1);
    if (counter-- == 1) {
      KrLogStream(KrLogLvl::Error)
          << signature << "can't get device name of the disk attached to VM '" << vm
          << "', break by timeout 300" << std::endl;
      return 1;
    }
    std::vector<std::string> disks;
    if (get_block_devices_list(disks) != 0) {
      KrLogStream(KrLogLvl::Error)
          << signature << "unable to get list of block devices on VM '" << vm << "'" << std::endl;
      continue;
    }
    for (const auto& disk : disks) {
      std::string disk_serial;
      if (get_disk_serial_number(disk, disk_serial) != 0) {
        // A disk without a serial (the machine's own boot disk, say) must not hide the disks
        // after it, or the wait could never succeed on such a machine.
        KrLogStream(KrLogLvl::Error) << signature << "unable to get serial number of block device '"
                                     << disk << "' inside the VM '" << vm << "'" << std::endl;
        continue;
      }
      if (disk_serial == serial) {
        name = disk;
        return 0;
      }
    }
  }
}

// Scans (seconds) in which a disk that carries a serial shows itself after the attachment, and
// in which udev publishes the serial of a disk that has appeared.
constexpr unsigned int kScansBeforeTheReportedPath = 10;

namespace {

// What the scans so far have shown of one disk name.
struct DiskHistory {
  // The scan since which the disk has been listed and read without any serial in every scan;
  // 0 while it is not so.
  unsigned int quiet_since = 0;
  bool showed_serial = false;
  bool showed_other_volume = false;
};

std::string quoted_list(std::vector<std::string> const& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "'" : ", '") + name + "'";
  return out;
}

}  // namespace

int find_volume_device_by_serial(std::string const& volume_id, std::string const& attachment_device,
                                 std::vector<std::string> const* disks_before,
                                 std::string const& vm, std::string& device, unsigned int scans) {
  const std::string signature =
      "int openstack::find_volume_device_by_serial(const string&, const string&, const "
      "std::vector<std::__cxx11::basic_string<char> >*, const string&, std::__cxx11::string&, "
      "unsigned int): ";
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
  auto found = [&](std::string const& disk, std::string const& how) {
    device = krevanto::paths::dev_dir() + "/" + disk;
    KrLogStream(KrLogLvl::Debug) << "Volume '" << volume_id << "' is the local disk '" << device
                                 << "' (" << how << ")" << std::endl;
    return 0;
  };
  auto was_there = [&](std::string const& disk) {
    return disks_before != nullptr &&
           std::find(disks_before->begin(), disks_before->end(), disk) != disks_before->end();
  };
  // Another task may attach a volume to this machine at the same moment, and udev may publish
  // its disk's serial seconds after the disk appears: what a disk showed once is remembered for
  // the whole wait.
  std::map<std::string, DiskHistory> history;

  // The attachment's path is the cloud's guess of the name the guest kernel gives the disk: the
  // last resort, and never a disk that was there before or that belongs to another volume.
  auto reported_path_taken = [&] {
    boost::system::error_code error;
    if (attachment_device.empty() || !boost::filesystem::exists(attachment_device, error))
      return false;
    const std::string disk = boost::filesystem::path(attachment_device).filename().string();
    DiskSerials serials;
    const bool other = (is_plain_device_name(disk) && read_disk_serials(disk, serials) &&
                        owner_of(serials, volume_id) == DiskOwner::other_volume) ||
                       history[disk].showed_other_volume;
    if (other || was_there(disk)) return false;
    KrLogStream(KrLogLvl::Warning)
        << "No local disk of VM '" << vm << "' shows itself as volume '" << volume_id
        << "'; using the device path reported by its attachment: '" << attachment_device << "'"
        << std::endl;
    device = attachment_device;
    return true;
  };

  // New disks that never showed a serial (or whose serial could not be read) in the last scan.
  std::vector<std::string> candidates;
  for (unsigned int scan = 1; scan <= scans; ++scan) {
    if (scan > 1) krevanto::sleep_seconds(1);
    std::vector<std::string> disks;
    if (get_block_devices_list(disks) != 0) continue;

    // A disk that left is gone; one that comes back under its name waits its own time.
    for (auto& entry : history)
      if (std::find(disks.begin(), disks.end(), entry.first) == disks.end())
        entry.second.quiet_since = 0;

    std::string by_truncated;
    candidates.clear();
    for (const auto& disk : disks) {
      DiskHistory& seen = history[disk];
      DiskSerials serials;
      const bool read = read_disk_serials(disk, serials);
      if (read) {
        // A serial names the disk at this moment: a match is this volume's disk at once.
        const DiskOwner owner = owner_of(serials, volume_id);
        if (owner == DiskOwner::volume) return found(disk, "its serial number");
        if (owner == DiskOwner::volume_truncated && by_truncated.empty()) by_truncated = disk;
        if (owner == DiskOwner::other_volume) seen.showed_other_volume = true;
        if (!serials.serial.empty() || !serials.serial_short.empty() ||
            !serials.scsi_serial.empty())
          seen.showed_serial = true;
      }
      if (!read || seen.showed_serial) seen.quiet_since = 0;
      if (disks_before == nullptr || was_there(disk) || seen.showed_serial) continue;
      // A new disk whose serial could not be read may still be the other one: it keeps the
      // choice open as well.
      candidates.push_back(disk);
      if (read && seen.quiet_since == 0) seen.quiet_since = scan;
    }
    if (!by_truncated.empty()) return found(by_truncated, "its serial number");
    // Where the hypervisor gives disks no serial, the one new disk that never showed one is the
    // volume's, but only once its own serial has had the time to show: until then it may be
    // another task's disk whose serial udev has not published yet. Two or more such disks leave
    // the choice open, whatever path the attachment reported.
    if (candidates.size() == 1) {
      const DiskHistory& seen = history[candidates.front()];
      if (seen.quiet_since != 0 && scan >= seen.quiet_since + kScansBeforeTheReportedPath)
        return found(candidates.front(),
                     "the only disk that appeared since the attachment, without a serial number "
                     "in " +
                         std::to_string(scan - seen.quiet_since + 1) + " scans");
    }
    // A guest that shows the volume's disk neither by a serial nor in its listing would
    // otherwise cost the whole wait: once a disk with a serial has had time to show itself, a
    // node at the reported path is taken.
    if (candidates.empty() && scan >= kScansBeforeTheReportedPath && reported_path_taken())
      return 0;
  }

  if (candidates.empty() && reported_path_taken()) return 0;
  std::string why;
  if (candidates.size() > 1)
    why =
        "; more than one disk without a serial number appeared since the attachment, none of "
        "them surely this volume's: " +
        quoted_list(candidates);
  else if (!candidates.empty())
    why =
        "; the one disk without a serial number that appeared since the attachment was not "
        "seen long enough to be this volume's: " +
        quoted_list(candidates);
  KrLogStream(KrLogLvl::Error) << signature << "can't find the block device of volume '"
                               << volume_id << "' attached to VM '" << vm << "', break by timeout "
                               << scans << why << std::endl;
  return 1;
}

}  // namespace openstack
