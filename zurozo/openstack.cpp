// The ssh probe of a compute host, and what lsblk and udevadm say of the Krevanto VM's disks.
#include "zurozo/openstack.h"

#include <boost/algorithm/string/find.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <new>
#include <sstream>
#include <utility>

#include "common/kr_clock.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "zurozo/disk_lookup.h"

namespace openstack {
namespace {

// Letters and digits are ASCII only, and any other character must appear in `extra`. Empty text
// passes, so callers check emptiness themselves.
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
  // The name reaches the shell below, so it must be plain before it is quoted.
  if (!is_plain_device_name(device))
    return fail("device name is not plain: " + krevanto::as_quoted_single(device));

  // The pipeline's exit status is grep's, which is nonzero when no line matches, so a disk without
  // any ID_SERIAL line fails here rather than below.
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
  // The serial is the rest of the output after the first match, less one trailing newline: "E:
  // ID_SERIAL=abc\n" gives "abc".
  serial.assign(key.end(), output.end());
  if (!serial.empty() && serial.back() == '\n') serial.pop_back();
  return 0;
}

}  // namespace

// "/usr/bin/lsblk" is returned as it is, while "/opt/my tools/ssh" or an empty path comes back
// shell-quoted.
std::string program_word(std::string const& path) {
  if (!path.empty() && all_of_chars(path, "/._+-")) return path;
  return krevanto::shell_quote(path);
}

// Apart from host names, only an address containing ':' and no '%' is accepted, which is an IPv6
// form.
bool is_plain_host(std::string const& host) {
  if (kr_utils_common::is_hostname(host)) return true;
  // An IPv6 zone ("%eth0") would have to be escaped inside a URI; the cloud reports none.
  return host.find('%') == std::string::npos && host.find(':') != std::string::npos &&
         kr_utils_common::is_ip_address(host);
}

// A leading '-' is refused so that ssh cannot read the name as an option.
bool is_plain_name(std::string const& name) {
  return !name.empty() && name[0] != '-' && all_of_chars(name, "._+:@-");
}

// "/dev/vdb" is checked as "vdb". A bare "/dev/" leaves an empty name and is refused. A leading
// '.' is refused so that "." and ".." never pass, and '/' is not allowed after the prefix.
bool is_plain_device_name(std::string const& device) {
  std::string name = device;
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  return !name.empty() && name[0] != '-' && name[0] != '.' && all_of_chars(name, "._+:-");
}

// Only an absolute path passes, and every component between slashes is compared in full:
// "/dev/../etc" is refused, while "/dev/..x" is not.
bool is_plain_device_path(std::string const& path) {
  if (path.empty() || path[0] != '/' || !all_of_chars(path, "/._+:-")) return false;
  // No component may climb out of the directory that the path seems to name.
  std::string::size_type begin = 0;
  // The bound `<=` also checks the last component, the one after the final slash. Once it is done,
  // begin becomes size + 1 and the loop ends.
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
  // Always false, so that each refusal can return it directly.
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

  // BatchMode stops ssh from prompting. StrictHostKeyChecking=accept-new stores an unknown host
  // key but refuses a changed one, and ConnectTimeout bounds only the connection phase.
  std::string command = program_word(krevanto::paths::ssh()) + " ";
  if (!identity_file.empty()) command += "-i " + krevanto::shell_quote(identity_file) + " ";
  if (!verbose) command += "-q ";
  command += "-l " + krevanto::shell_quote(user) + " " + krevanto::shell_quote(host) +
             " -o ConnectTimeout=" + std::to_string(timeout_s) +
             " -o PasswordAuthentication=no -o PubkeyAuthentication=yes -o BatchMode=yes -o "
             "StrictHostKeyChecking=accept-new 'exit 0'";
  std::string output;
  // A zero status means the login worked and the remote 'exit 0' ran.
  if (kr_utils_common::execute_command(command, output) == 0) return true;

  std::string message = "unable to connect via ssh to host: " + krevanto::as_quoted_single(host);
  if (!output.empty()) message += ", command output: " + krevanto::as_quoted_single(output);
  return report(message);
}

namespace {

using Failure = std::function<int(std::string const&, int)>;

// Runs "lsblk --json" with `options` and hands the listing to `read`, within the failure handling
// that the listings of the disks share: each failure is logged at `level` (an Error unless said
// otherwise), beginning with `signature`. 0 or what `read` returns; 6 when lsblk fails or prints
// no object; 2 on a JSON error.
int read_lsblk(std::string const& signature, std::string const& options,
               std::function<int(boost::json::object const&, Failure const&)> const& read,
               KrLogLvl::Level level = KrLogLvl::Error) {
  // Logs and then returns `code`, so the `read` callbacks can end with `return fail(...)`.
  const Failure fail = [&](std::string const& text, int code) {
    KrLogStream(level) << signature << text << std::endl;
    return code;
  };
  try {
    const std::string command = program_word(krevanto::paths::lsblk()) + " --json" + options;
    std::string output;
    if (kr_utils_common::execute_command(command, output) != 0)
      return fail("This command produced an error: " + command + "\n: command output: " + output,
                  6);
    // A malformed document throws boost::system::system_error, which is reported below with code
    // 2.
    const boost::json::value listing = boost::json::parse(output);
    if (!listing.is_object()) return fail("json value is not block devices object", 6);
    return read(listing.get_object(), fail);
  } catch (const std::bad_alloc& e) {
    return fail(std::string("json parsing failed: ") + e.what(), 6);
  } catch (const boost::system::system_error& e) {
    return fail(std::string("boost::json: ") + e.what(), 2);
  } catch (const std::exception& e) {
    return fail(std::string("exception:") + e.what(), 2);
  }
}

// The names become /dev paths and udevadm arguments: one that is not plain is skipped.
bool plain_disk_name(std::string const& signature, std::string const& name) {
  // Names from lsblk must be bare: is_plain_device_name would accept a "/dev/vdb" form, which the
  // '/' check refuses here.
  if (is_plain_device_name(name) && name.find('/') == std::string::npos) return true;
  KrLogStream(KrLogLvl::Warning) << signature << "skipping a disk whose name is not plain: "
                                 << krevanto::as_quoted_single(name) << std::endl;
  return false;
}

// At most 19 digits, so the value stays below 10^19, under 2^64 (about 1.8·10^19), and cannot
// overflow. An empty string, a sign or a blank returns false.
bool read_digits(std::string const& text, unsigned long long& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

// lsblk prints a size in bytes as a number; older versions as a string of digits.
bool read_size(boost::json::value const& value, unsigned long long& bytes) {
  // Boost.JSON stores a non-negative integer that fits int64 as int64 and only a larger one as
  // uint64, so both branches are needed.
  if (value.is_uint64()) {
    bytes = value.get_uint64();
    return true;
  }
  if (value.is_int64()) {
    if (value.get_int64() < 0) return false;
    bytes = static_cast<unsigned long long>(value.get_int64());
    return true;
  }
  return value.is_string() && read_digits(std::string(value.get_string()), bytes);
}

}  // namespace

// A device without a string "name" or "type" makes at() or as_string() throw, which read_lsblk
// turns into 2.
int get_block_devices_list(std::vector<std::string>& disks) {
  const std::string signature =
      "int openstack::get_block_devices_list(std::vector<std::__cxx11::basic_string<char> >&): ";
  return read_lsblk(signature, "", [&](boost::json::object const& listing, Failure const& fail) {
    if (listing.empty()) return fail("block devices object is empty", 6);
    for (const auto& member : listing) {
      // A listing with no "blockdevices" member returns 0 and appends nothing.
      if (member.key() != "blockdevices") continue;
      if (!member.value().is_array()) return fail("json is not an array of block devices", 6);
      for (const auto& device : member.value().get_array()) {
        if (!device.is_object()) return fail("json value is not block device object", 6);
        if (device.get_object().empty())
          return fail("json object is empty. Expected block device info", 6);
        const std::string name(device.at("name").as_string());
        const std::string type(device.at("type").as_string());
        if (type == "disk" && plain_disk_name(signature, name)) disks.push_back(name);
      }
    }
    return 0;
  });
}

// --nodeps leaves out partitions and other children, and --bytes gives SIZE in bytes. Unlike
// get_block_devices_list, missing fields are checked here and give 6 instead of an exception.
int list_local_disks(std::vector<LocalDisk>& disks) {
  const std::string signature =
      "int openstack::list_local_disks(std::vector<openstack::LocalDisk>&): ";
  return read_lsblk(
      signature, " --bytes --nodeps --output NAME,TYPE,SIZE",
      [&](boost::json::object const& listing, Failure const& fail) {
        const boost::json::value* devices = listing.if_contains("blockdevices");
        if (devices == nullptr || !devices->is_array())
          return fail("json is not an array of block devices", 6);
        for (const auto& entry : devices->get_array()) {
          const boost::json::object* device = entry.if_object();
          if (device == nullptr) return fail("json value is not block device object", 6);
          const boost::json::value* name = device->if_contains("name");
          const boost::json::value* type = device->if_contains("type");
          if (name == nullptr || !name->is_string() || type == nullptr || !type->is_string())
            return fail("block device without a name or type", 6);
          if (type->get_string() != "disk") continue;
          LocalDisk disk;
          disk.name = std::string(name->get_string());
          if (!plain_disk_name(signature, disk.name)) continue;
          // A size that cannot be read is 0, which fits no volume.
          const boost::json::value* size = device->if_contains("size");
          if (size == nullptr || !read_size(*size, disk.bytes)) disk.bytes = 0;
          disks.push_back(std::move(disk));
        }
        return 0;
      });
}

// Asks lsblk about one path only. Anything other than exactly one device with a size above zero
// fails; the log goes to Debug and every failure code becomes 1.
int read_node_size(std::string const& path, unsigned long long& bytes) {
  const std::string signature =
      "int openstack::read_node_size(const string&, long long unsigned int&): ";
  // The lookup asks again at its next scan: a failure here is no fault of its own.
  const int result = read_lsblk(
      signature, " --bytes --nodeps --output NAME,TYPE,SIZE " + krevanto::shell_quote(path),
      [&](boost::json::object const& listing, Failure const& fail) {
        const boost::json::value* devices = listing.if_contains("blockdevices");
        if (devices == nullptr || !devices->is_array() || devices->get_array().size() != 1)
          return fail("lsblk does not show one block device at " + krevanto::as_quoted_single(path),
                      6);
        const boost::json::object* device = devices->get_array().front().if_object();
        const boost::json::value* size = device != nullptr ? device->if_contains("size") : nullptr;
        if (size == nullptr || !read_size(*size, bytes) || bytes == 0)
          return fail(
              "lsblk shows no size of the block device at " + krevanto::as_quoted_single(path), 6);
        return 0;
      },
      KrLogLvl::Debug);
  return result == 0 ? 0 : 1;
}

// Accepts only plain digits: "20" gives 20, while "", "10.5" or "-1" give 0.
unsigned long long size_in_gib(std::string const& size) {
  unsigned long long gib = 0;
  return read_digits(size, gib) ? gib : 0;
}

// Failures are logged at Error, unlike the quieter lookup that read_serial also serves.
int get_disk_serial_number(std::string const& device, std::string& serial) {
  return read_serial(device, serial, true);
}

int get_attached_block_device_name(std::string const& serial, std::string const& vm,
                                   std::string& name) {
  const std::string signature =
      "int openstack::get_attached_block_device_name(const string&, const string&, "
      "std::__cxx11::string&): ";
  // The counter runs down from 300 after each one-second sleep, and the pass that finds it at 1
  // times out. The passes with counters 300 to 2 scan, so there are 299 scans over about 300
  // seconds.
  for (unsigned int counter = 300;;) {
    krevanto::sleep_seconds(1);
    if (counter-- == 1) {
      KrLogStream(KrLogLvl::Error)
          << signature << "can't get device name of the disk attached to VM '" << vm
          << "', break by timeout 300" << std::endl;
      return 1;
    }
    std::vector<std::string> disks;
    // A failed listing is logged and retried at the next second; it does not end the wait.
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
      // The serials must match exactly, and the first matching disk in lsblk's order wins.
      if (disk_serial == serial) {
        name = disk;
        return 0;
      }
    }
  }
}

}  // namespace openstack
