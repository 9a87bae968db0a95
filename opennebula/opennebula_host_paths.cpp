#include "opennebula/opennebula_host_paths.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <set>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "opennebula/opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

bool is_this_machine(std::string const& host) {
  return host.empty() || host == kr_utils_common::get_nodename();
}

void remove_newlines(std::string& text) { boost::algorithm::erase_all(text, "\n"); }

// A file name as an operand of qemu-img or readlink: a relative name goes after "./", so that it
// is never read as an option ("-x") nor, by qemu-img, as a protocol ("nbd:host:port",
// "json:{...}"). An absolute name cannot be either.
std::string file_operand(std::string const& name) {
  return name.empty() || name[0] == '/' ? name : "./" + name;
}

// "qemu-img info" of one image in JSON, here or on `host`. It runs alone, not in a pipeline, so
// that its own exit status and its own error text come back.
std::string qemu_img_info(std::string const& image, bool force_share, bool on_host,
                          std::string const& host) {
  const std::string arguments = std::string(" info ") + (force_share ? "--force-share " : "") +
                                krevanto::shell_quote(file_operand(image)) + " --output=json";
  return on_host ? xml::on_host(host, "/usr/bin/qemu-img" + arguments)
                 : xml::program_word(krevanto::paths::qemu_img()) + arguments;
}

// The object that "qemu-img info --output=json" printed. It starts at the beginning of a line;
// whatever else reached the output (warnings of ssh or of qemu-img) is passed over. Only the
// object's own members count: newer qemu-img versions repeat keys such as "virtual-size" for the
// image's child nodes.
bool parse_image_info(std::string const& output, boost::json::object& info) {
  for (std::size_t start = 0; start < output.size();) {
    if (output[start] == '{') {
      boost::json::stream_parser parser;
      boost::system::error_code error;
      parser.write_some(output.data() + start, output.size() - start, error);
      if (!error && parser.done()) {
        boost::json::value value = parser.release();
        if (value.is_object()) {
          info = std::move(value.as_object());
          return true;
        }
      }
    }
    const std::size_t newline = output.find('\n', start);
    if (newline == std::string::npos) break;
    start = newline + 1;
  }
  return false;
}

// A host name as the qemu+ssh URI takes it: anything else (a '/', '?', '@' or ':') would change
// what the URI names, such as the program that libvirt runs to reach the host.
bool is_plain_host_name(std::string const& host) {
  if (host.empty() || host.front() == '-' || host.front() == '.') return false;
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// The source column of the line of "virsh domblklist" whose target column is `target` exactly
// (one target's name may begin another's: vda and vdaa). Empty when no line has it.
std::string domblklist_source(std::string const& output, std::string const& target) {
  std::vector<std::string> lines;
  boost::algorithm::split(lines, output, boost::algorithm::is_any_of("\n"));
  // The table's rows follow the line of dashes under its header; without a header all are rows.
  std::size_t first = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = boost::algorithm::trim_copy(lines[i]);
    if (!line.empty() && line.find_first_not_of('-') == std::string::npos) {
      first = i + 1;
      break;
    }
  }
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string line = boost::algorithm::trim_copy(lines[i]);
    const std::size_t blank = line.find_first_of(" \t");
    if (blank == std::string::npos || line.compare(0, blank, target) != 0 || blank != target.size())
      continue;
    return boost::algorithm::trim_copy(line.substr(blank));
  }
  return std::string();
}

}  // namespace

int read_file_link(std::string const& path, std::string& target, std::string const& host,
                   bool follow_all) {
  if (is_this_machine(host)) {
    namespace fs = boost::filesystem;
    try {
      if (fs::is_symlink(path)) {
        target = fs::canonical(path, fs::current_path()).string();
        if (!fs::exists(target)) {
          KrLogStream(KrLogLvl::Error)
              << __PRETTY_FUNCTION__ << ": can't find file: " << target << std::endl;
          return 1;
        }
      }
    } catch (const fs::filesystem_error& error) {
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": boost::filesystem error" << error.what() << std::endl;
      return 1;
    }
  } else {
    const std::string command =
        xml::on_host(host, std::string("/bin/readlink ") + (follow_all ? "-f " : "") +
                               krevanto::shell_quote(file_operand(path)));
    std::string output;
    if (xml::run(command, output) != 0) {
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": can't run readlink for " << path << std::endl;
      return 1;
    }
    remove_newlines(output);
    target = output;
  }
  if (target.empty()) target = path;
  if (target != path)
    KrLogStream(KrLogLvl::Info) << "The path: '" << path << "' is a link to " << target
                                << std::endl;
  return 0;
}

int get_target_device_path(std::string const& host, std::string const& deploy_id,
                           opennebula_device_info& device) {
  if (device.target.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty disk target" << std::endl;
    return 1;
  }
  std::string options;
  if (host != kr_utils_common::get_nodename()) {
    if (!host.empty() && !is_plain_host_name(host)) {
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": wrong host name: " << host << std::endl;
      return 1;
    }
    options = " -q -c " + krevanto::shell_quote("qemu+ssh://root@" + host + "/system") + " -q";
  }
  const std::string command = "LANG=C " + xml::program_word(krevanto::paths::virsh()) + options +
                              " domblklist " + krevanto::shell_quote(deploy_id);
  std::string output;
  if (!xml::run_reported(command, output, xml::Report::OwnText, __PRETTY_FUNCTION__,
                         ": can't get domblklist for " + device.target))
    return 1;
  const std::string device_file = domblklist_source(output, device.target);
  if (device_file.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": unable to get source path for device: " << device.target
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << "Probably the following command failed: " << command
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << "Please make sure that all configurations settings "
                                 << "from Krevanto module instruction have been performed"
                                 << std::endl;
    return 1;
  }
  device.device_file = device_file;
  KrLogStream(KrLogLvl::Info) << "A VM device found, TM_MAD: " << TM_MAD_TYPE_STR.at(device.tm_mad)
                              << ", target: " << device.target
                              << ", device file: " << device.device_file << std::endl;
  return 0;
}

int fill_backing_image_chain(std::string const& image_file, std::vector<std::string>& chain,
                             bool force_share, std::string const& host) {
  // A corrupt image whose chain comes back to one of its own files would otherwise never end.
  std::set<std::string> seen;
  std::string current = image_file;
  for (;;) {
    std::string resolved;
    if (read_file_link(current, resolved, host, true) != 0) {
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": can't read link for file" << current << std::endl;
      return 1;
    }
    current = resolved;
    if (!seen.insert(current).second) {
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": backing image chain comes back to " << current << std::endl;
      return 1;
    }
    KrLogStream(KrLogLvl::Info) << "Adding to backing image chain: " << current << std::endl;
    chain.push_back(current);

    const std::string command = qemu_img_info(current, force_share, !host.empty(), host);
    std::string output;
    if (!xml::run_reported(command, output, xml::Report::FollowingProducedAnError,
                           __PRETTY_FUNCTION__))
      return 1;
    boost::json::object info;
    if (!parse_image_info(output, info)) {
      xml::report_failure(xml::Report::OwnText, __PRETTY_FUNCTION__, command, output,
                          ": can't find backing filename");
      return 1;
    }
    const boost::json::value* backing = info.if_contains("full-backing-filename");
    if (!backing) return 0;  // no backing file: the chain ends here
    if (!backing->is_string() || backing->as_string().empty()) {
      xml::report_failure(xml::Report::OwnText, __PRETTY_FUNCTION__, command, output,
                          ": can't find backing filename");
      return 1;
    }
    current = std::string(backing->as_string());
  }
}

int get_image_virtual_size(std::string const& image_file, bool force_share, std::string const& host,
                           std::uint64_t& size) {
  const std::string command = qemu_img_info(image_file, force_share, !is_this_machine(host), host);
  std::string output;
  if (!xml::run_reported(command, output, xml::Report::FollowingProducedAnError,
                         __PRETTY_FUNCTION__))
    return 1;
  boost::json::object info;
  const boost::json::value* value =
      parse_image_info(output, info) ? info.if_contains("virtual-size") : nullptr;
  if (!value) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": got empty virtual size for image: " << image_file
                                 << std::endl;
    return 1;
  }
  // A size that is no number raises the conversion's exception, as a text would.
  const std::string text =
      value->is_string() ? std::string(value->as_string()) : boost::json::serialize(*value);
  size = std::stoull(text, nullptr, 0);
  return 0;
}

}  // namespace kr_opennebula_common
