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

enum class DiskOwner { volume, volume_truncated, other_volume, none };

DiskOwner owner_of(DiskSerials const& serials, std::string const& volume_id) {
  const std::string& serial = serials.serial;
  if (serial == volume_id || serials.serial_short == volume_id ||
      serials.scsi_serial == volume_id ||
      (serial.size() > volume_id.size() &&
       serial.compare(serial.size() - volume_id.size(), volume_id.size(), volume_id) == 0))
    return DiskOwner::volume;
  const std::string truncated = volume_id.substr(0, virtio_serial_length);
  if ((!serial.empty() && serial == truncated) || serials.serial_short == truncated ||
      ends_in_part(serial, truncated))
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

namespace {

// What the scans so far have shown of one disk name.
struct DiskHistory {
  bool showed_other_volume = false;
  // What it showed when it named another volume.
  DiskSerials other_serials;
};

std::string quoted_list(std::vector<std::string> const& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "'" : ", '") + name + "'";
  return out;
}

bool listed(std::vector<std::string> const& list, std::string const& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

int find_volume_device_by_serial(std::string const& volume_id, std::string const& attachment_device,
                                 std::vector<std::string> const* disks_before,
                                 AttachmentsView const& cloud, std::string const& vm,
                                 std::string& device, unsigned int scans) {
  const std::string signature =
      "int openstack::find_volume_device_by_serial(const string&, const string&, const "
      "std::vector<std::__cxx11::basic_string<char> >*, const openstack::AttachmentsView&, const "
      "string&, std::__cxx11::string&, unsigned int): ";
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
  auto found = [&](std::string const& path, std::string const& how) {
    device = path;
    KrLogStream(KrLogLvl::Debug) << "Volume '" << volume_id << "' is the local disk '" << device
                                 << "' (" << how << ")" << std::endl;
    return 0;
  };
  auto local = [](std::string const& disk) { return krevanto::paths::dev_dir() + "/" + disk; };
  // A disk that names no volume can be told apart only with both lists from before.
  const bool provable = disks_before != nullptr && cloud.before != nullptr && cloud.list_attached &&
                        cloud.attachment_state;
  auto was_there = [&](std::string const& disk) {
    return disks_before != nullptr && listed(*disks_before, disk);
  };
  // What a disk showed once is remembered for the whole wait: udev may publish another task's
  // serial seconds after its disk appears, and lose it again.
  std::map<std::string, DiskHistory> history;

  // Whether the cloud shows that no attachment but this one can have made a new disk, when the
  // machine shows `disk_count` disks; else why not, in `doubt`.
  std::string logged_doubt;
  // The disks of the last scan: another attachment whose disk named its volume in some scan
  // leaves no disk in doubt.
  std::vector<std::string> disks;
  auto disk_of = [&](std::string const& id) {
    for (const auto& disk : disks) {
      const DiskHistory& seen = history[disk];
      if (!seen.showed_other_volume) continue;
      const DiskOwner owner = owner_of(seen.other_serials, id);
      if (owner == DiskOwner::volume || owner == DiskOwner::volume_truncated) return disk;
    }
    return std::string();
  };
  auto cloud_proves_alone = [&](std::size_t disk_count, std::string& doubt) {
    std::vector<std::string> attached;
    if (cloud.list_attached(attached) != 0) {
      doubt = "the cloud's list of the attachments of VM '" + vm + "' could not be read";
      return false;
    }
    if (!listed(attached, volume_id)) {
      doubt =
          "the cloud does not list the attachment of volume '" + volume_id + "' to VM '" + vm + "'";
      return false;
    }
    std::vector<std::string> others;
    // A volume attached before whose disk was not there yet then, but names itself now.
    long long late_before = 0;
    for (const auto& id : attached) {
      if (id == volume_id) continue;
      const std::string named = disk_of(id);
      const auto then = cloud.before->find(id);
      if (!named.empty()) {
        if (then != cloud.before->end() && !was_there(named)) ++late_before;
        continue;
      }
      if (then == cloud.before->end()) {
        others.push_back(id + "' (attached since this attachment began)");
        continue;
      }
      // The same volume may have been detached and attached again: a new attachment.
      std::string status;
      std::string attachment;
      if (cloud.attachment_state(id, status, attachment) != 0)
        others.push_back(id + "' (status unknown)");
      else if (status != "in-use")
        others.push_back(id + "' (" + status + ")");
      else if (attachment != then->second)
        others.push_back(id + "' (" +
                         (then->second.empty() ? "its attachment was not done when this one began"
                                               : "attached again since this attachment began") +
                         ")");
    }
    if (!others.empty()) {
      doubt = "the cloud lists other attachments to VM '" + vm + "' under way: volume(s) ";
      for (std::size_t i = 0; i < others.size(); ++i) doubt += (i ? ", '" : "'") + others[i];
      if (doubt != logged_doubt)
        KrLogStream(KrLogLvl::Info)
            << "Volume '" << volume_id << "': waiting for the disks of other attachments to VM '"
            << vm << "' to show whose they are; " << doubt << std::endl;
      logged_doubt = doubt;
      return false;
    }
    const long long extra_before = static_cast<long long>(disks_before->size()) + late_before -
                                   static_cast<long long>(cloud.before->size());
    const long long extra_now =
        static_cast<long long>(disk_count) - static_cast<long long>(attached.size());
    if (extra_now != extra_before) {
      doubt = "the disks of VM '" + vm + "' do not match its " + std::to_string(attached.size()) +
              " attached volumes as they did before the attachment";
      return false;
    }
    return true;
  };

  std::vector<std::string> in_doubt;
  std::string doubt;
  for (unsigned int scan = 1; scan <= scans; ++scan) {
    if (scan > 1) krevanto::sleep_seconds(1);
    disks.clear();
    if (get_block_devices_list(disks) != 0) continue;

    std::string by_truncated;
    // New disks that name no volume: the ones udev knows, and the ones it does not know yet.
    std::vector<std::string> candidates;
    std::vector<std::string> unknown;
    for (const auto& disk : disks) {
      DiskHistory& seen = history[disk];
      DiskSerials serials;
      const bool read = read_disk_serials(disk, serials);
      if (read) {
        const DiskOwner owner = owner_of(serials, volume_id);
        if (owner == DiskOwner::volume) return found(local(disk), "its serial number");
        if (owner == DiskOwner::volume_truncated && by_truncated.empty()) by_truncated = disk;
        if (owner == DiskOwner::other_volume) {
          seen.showed_other_volume = true;
          seen.other_serials = serials;
        }
      }
      if (!provable || was_there(disk) || seen.showed_other_volume) continue;
      (read ? candidates : unknown).push_back(disk);
    }
    if (!by_truncated.empty()) return found(local(by_truncated), "its serial number");
    if (!provable) continue;

    // A guest may show the disk only at the path the attachment reported, not in its listing.
    std::size_t disk_count = disks.size();
    std::string reported;
    if (candidates.empty() && unknown.empty() && !attachment_device.empty()) {
      boost::system::error_code error;
      const std::string name = boost::filesystem::path(attachment_device).filename().string();
      if (boost::filesystem::exists(attachment_device, error) && !listed(disks, name) &&
          !was_there(name) && !history[name].showed_other_volume) {
        DiskSerials serials;
        if (is_plain_device_name(name) && read_disk_serials(name, serials) &&
            owner_of(serials, volume_id) == DiskOwner::other_volume) {
          history[name].showed_other_volume = true;
          history[name].other_serials = serials;
        } else {
          reported = name;
          ++disk_count;
        }
      }
    }

    in_doubt = candidates;
    in_doubt.insert(in_doubt.end(), unknown.begin(), unknown.end());
    if (!reported.empty()) in_doubt.push_back(attachment_device);
    if (in_doubt.empty()) {
      doubt.clear();
      continue;
    }
    // Read even while several disks are in doubt, so that the failure can say why.
    const bool alone = cloud_proves_alone(disk_count, doubt);
    if (in_doubt.size() > 1) {
      doubt =
          "more than one disk that names no volume appeared since the attachment, none of "
          "them surely this volume's" +
          (alone ? std::string() : "; " + doubt);
      continue;
    }
    if (!unknown.empty()) {
      doubt = "udev does not know the new disk yet" + (alone ? std::string() : "; " + doubt);
      continue;
    }
    if (!alone) continue;
    const std::string why =
        "the only new disk, which names no volume, while the cloud lists no other attachment to "
        "VM '" +
        vm + "' under way";
    if (!reported.empty()) {
      KrLogStream(KrLogLvl::Warning)
          << "No local disk of VM '" << vm << "' shows itself as volume '" << volume_id
          << "'; using the device path reported by its attachment: '" << attachment_device << "'"
          << std::endl;
      return found(attachment_device, why + ", at the path its attachment reported");
    }
    return found(local(candidates.front()), why);
  }

  std::string why;
  if (!in_doubt.empty()) why = "; new disk(s) in doubt: " + quoted_list(in_doubt) + "; " + doubt;
  KrLogStream(KrLogLvl::Error) << signature << "can't find the block device of volume '"
                               << volume_id << "' attached to VM '" << vm << "', break by timeout "
                               << scans << why << std::endl;
  return 1;
}

}  // namespace openstack
