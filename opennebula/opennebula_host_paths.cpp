#include "opennebula/opennebula_host_paths.h"

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem.hpp>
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

// "qemu-img info" of one image, here or on `host`, filtered by grep for `key` on this machine.
std::string qemu_img_info(std::string const& image, bool force_share, bool on_host,
                          std::string const& host, char const* key) {
  const std::string arguments = std::string(" info ") + (force_share ? "--force-share " : "") +
                                krevanto::shell_quote(image) + " --output=json";
  const std::string info = on_host ? xml::on_host(host, "/usr/bin/qemu-img" + arguments)
                                   : xml::program_word(krevanto::paths::qemu_img()) + arguments;
  return info + " | " + xml::program_word(krevanto::paths::grep()) + " " +
         krevanto::shell_quote(key);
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
                               krevanto::shell_quote(path));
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
  const std::string options =
      host == kr_utils_common::get_nodename()
          ? std::string()
          : " -q -c " + krevanto::shell_quote("qemu+ssh://root@" + host + "/system") + " -q";
  const std::string virsh = "LANG=C " + xml::program_word(krevanto::paths::virsh()) + options +
                            " domblklist " + krevanto::shell_quote(deploy_id);
  const std::string command = virsh + " | " + xml::program_word(krevanto::paths::grep()) + " " +
                              krevanto::shell_quote(device.target) + " | " +
                              xml::program_word(krevanto::paths::awk()) + " '{print $2}'";
  std::string output;
  if (!xml::run_reported(command, output, xml::Report::OwnText, __PRETTY_FUNCTION__,
                         ": can't get domblklist for " + device.target))
    return 1;
  remove_newlines(output);
  if (output.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": unable to get source path for device: " << device.target
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << "Probably the following command failed: " << virsh << std::endl;
    KrLogStream(KrLogLvl::Error) << "Please make sure that all configurations settings "
                                 << "from Krevanto module instruction have been performed"
                                 << std::endl;
    return 1;
  }
  device.device_file = output;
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

    const std::string command =
        qemu_img_info(current, force_share, !host.empty(), host, "full-backing-filename");
    std::string output;
    const int status = xml::run(command, output);
    if (!output.empty()) {
      boost::algorithm::trim_all(output);
      remove_newlines(output);
      boost::algorithm::erase_all(output, "\"");
      if (!output.empty()) output.pop_back();
    }
    if (status != 0) return 0;  // grep found no backing file: the chain ends here

    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, output, boost::algorithm::is_any_of(" "));
    if (pieces.size() < 2) {
      xml::report_failure(xml::Report::OwnText, __PRETTY_FUNCTION__, command, output,
                          ": can't find backing filename");
      return 1;
    }
    current = pieces[1];
  }
}

int get_image_virtual_size(std::string const& image_file, bool force_share, std::string const& host,
                           std::uint64_t& size) {
  const std::string command =
      qemu_img_info(image_file, force_share, !is_this_machine(host), host, "virtual-size");
  std::string output;
  if (!xml::run_reported(command, output, xml::Report::FollowingProducedAnError,
                         __PRETTY_FUNCTION__))
    return 1;
  if (output.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": got empty virtual size for image: " << image_file
                                 << std::endl;
    return 1;
  }
  boost::algorithm::trim_all(output);
  remove_newlines(output);
  boost::algorithm::erase_all(output, "\"");
  boost::algorithm::erase_all(output, "virtual-size: ");
  if (!output.empty()) output.pop_back();
  size = std::stoull(output, nullptr, 0);
  return 0;
}

}  // namespace kr_opennebula_common
