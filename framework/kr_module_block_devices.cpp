// Which file system holds a path, which block device carries a mount point, and what lsblk says
// about that device: what the file-system snapshots need to know before they snapshot a device.
#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <fstream>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "framework/host_mounts.h"
#include "framework/json_text.h"
#include "framework/kr_modules_common.h"

using krevanto::shell_quote;

namespace {

// Removes every newline, not just a trailing one, so a stat or realpath reply becomes a single
// line.
std::string without_newlines(std::string text) {
  boost::algorithm::erase_all(text, "\n");
  return text;
}

// Runs `command`; a failure is logged with the command and its output after `signature`.
bool run_query(const char* signature, const std::string& command, std::string& output) {
  // Success is an exit status of 0; `output` holds the command's output in either case.
  if (kr_utils_common::execute_command(command, output) == 0) return true;
  KrLogStream(KrLogLvl::Error) << signature << ": command: " << command << std::endl;
  KrLogStream(KrLogLvl::Error) << output << std::endl;
  return false;
}

// The first element of "blockdevices" (the device itself, not its partitions); false after an
// Error when the member is malformed. `found` stays null when the output has no such member.
bool first_block_device(const char* signature, const boost::json::object& top,
                        const boost::json::object*& found) {
  found = nullptr;
  for (const auto& member : top) {
    if (member.key() != "blockdevices") continue;
    const auto& value = member.value();
    const char* problem = nullptr;
    if (!value.is_array())
      problem = ": json value is not an array";
    else if (value.as_array().empty())
      problem = ": array is empty";
    else if (!value.as_array().front().is_object())
      problem = ": json value is not an object";
    else if (value.as_array().front().as_object().empty())
      problem = ": json object value is empty";
    if (problem) {
      KrLogStream(KrLogLvl::Error) << signature << problem << std::endl;
      return false;
    }
    found = &value.as_array().front().as_object();
  }
  return true;
}

}  // namespace

namespace krevanto::host_mounts {

// Each line's first field, up to the first blank, is taken as the device, and the text up to the
// next blank (or the end of the line) as the mount point. Because blanks in the mount point are
// written as \040, "/mnt/my disk" matches the field "/mnt/my\040disk". Only blanks are translated.
// Lines without a blank are skipped, and the first matching line wins.
Lookup find_device(const std::string& mount_point, std::string& device) {
  std::ifstream mounts(krevanto::paths::proc_mounts());
  if (!mounts.is_open()) return Lookup::Unreadable;
  const std::string key = boost::algorithm::replace_all_copy(mount_point, " ", "\\040");
  std::string line;
  while (std::getline(mounts, line)) {
    const std::string::size_type first = line.find(' ');
    if (first == std::string::npos) continue;
    std::string::size_type second = line.find(' ', first + 1);
    if (second == std::string::npos) second = line.size();
    if (line.compare(first + 1, second - first - 1, key) != 0) continue;
    device = line.substr(0, first);
    return Lookup::Found;
  }
  return Lookup::NotFound;
}

}  // namespace krevanto::host_mounts

// Returns an empty string after an Error when stat fails. The "--" keeps a path beginning with '-'
// from being read as an option.
std::string KrModuleUniversal::get_mountpoint(const std::string& path) const {
  static const char* const kSignature =
      "std::__cxx11::string KrModuleUniversal::get_mountpoint(const string&) const";
  const std::string command =
      shell_quote(krevanto::paths::stat_program()) + " -c %m -- " + shell_quote(path);
  std::string output;
  if (!run_query(kSignature, command, output)) return "";
  return without_newlines(output);
}

// Returns "" after an Error when the mount table cannot be read or has no such mount point.
// Without `resolve`, the device field is returned as it stands. With it, realpath's answer is
// returned, or "" when realpath fails.
std::string KrModuleUniversal::get_block_device(const std::string& mount_point,
                                                bool resolve) const {
  static const char* const kSignature =
      "std::__cxx11::string KrModuleUniversal::get_block_device(const string&, bool) const";
  std::string device;
  switch (krevanto::host_mounts::find_device(mount_point, device)) {
    case krevanto::host_mounts::Lookup::Unreadable:
      KrLogStream(KrLogLvl::Error) << kSignature << ": can't open /proc/mounts" << std::endl;
      return "";
    case krevanto::host_mounts::Lookup::NotFound:
      KrLogStream(KrLogLvl::Error)
          << "Mount point " << mount_point << " not found in '/proc/mounts'" << std::endl;
      return "";
    case krevanto::host_mounts::Lookup::Found:
      break;
  }
  if (!resolve) return device;
  const std::string command =
      shell_quote(krevanto::paths::realpath_program()) + " " + krevanto::shell_quote_file(device);
  std::string output;
  if (!run_query(kSignature, command, output)) return "";
  return without_newlines(output);
}

// Two lsblk queries fill `info`: -bJ gives the type, name, size in bytes and read-only flag, and
// -bfJ gives the file-system columns. Fields are only assigned when present and are never cleared,
// and mount points are appended. Output without "blockdevices" fills nothing and still succeeds.
bool KrModuleUniversal::get_block_device_info(const std::string& device,
                                              block_device_info& info) const {
  static const char* const kSignature =
      "bool KrModuleUniversal::get_block_device_info(const string&, "
      "KrModuleUniversal::block_device_info&) const";
  using krevanto::json_text::unquoted;
  const auto query = [&](const char* flags, const boost::json::object*& first,
                         boost::json::object& top) {
    const std::string command = shell_quote(krevanto::paths::lsblk()) + " " + flags + " " +
                                krevanto::shell_quote_file(device);
    std::string output;
    return run_query(kSignature, command, output) &&
           krevanto::json_text::parse_object(output, kSignature, top) &&
           first_block_device(kSignature, top, first);
  };
  const auto report_number = [&](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": can't convert " << text << " to uintmax_t"
                                 << std::endl;
  };

  boost::json::object top;
  const boost::json::object* first = nullptr;
  // `first` points into `top`, and the second query replaces `top`, so the query reassigns both
  // and `first` is read only after the query that set it.
  if (!query("-bJ", first, top)) return false;
  if (first) {
    for (const auto& member : *first) {
      const std::string value = unquoted(member.value());
      if (member.key() == "type") {
        info.type = value;
      } else if (member.key() == "name") {
        info.name = value;
      } else if (member.key() == "size") {
        if (!krevanto::json_text::to_uintmax(value, info.size)) {
          report_number(value);
          return false;
        }
      } else if (member.key() == "ro") {
        // Only the text true sets `ro`; false, 0, 1 or null all leave it false.
        info.ro = value == "true";
      }
    }
  }

  if (!query("-bfJ", first, top)) return false;
  if (first) {
    for (const auto& member : *first) {
      if (member.key() == "mountpoints") {
        // Each mount point keeps its JSON text, quotes included: "/home" is stored with its double
        // quotes, and null as null. A mountpoints member that is not an array adds nothing.
        if (member.value().is_array())
          for (const auto& element : member.value().as_array())
            info.mountpoints.push_back(boost::json::serialize(element));
        continue;
      }
      const std::string value = unquoted(member.value());
      if (member.key() == "fstype") {
        info.fstype = value;
      } else if (member.key() == "fsver") {
        info.fsver = value;
      } else if (member.key() == "label") {
        info.label = value;
      } else if (member.key() == "uuid") {
        info.uuid = value;
      } else if (member.key() == "fsavail") {
        // Unmounted file systems have no free space to tell; that alone fails nothing.
        if (!krevanto::json_text::to_uintmax(value, info.fsavail)) report_number(value);
      }
    }
  }
  return true;
}
