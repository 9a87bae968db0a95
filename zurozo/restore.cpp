// Restore of a Zurozo server's volumes: the checks around the archiver's unpacking, the listing of
// the restore parameters, the reading of the saved records and the copy of every disk image onto
// a cloud volume through the Krevanto VM.
#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/cloud_records.h"
#include "cloud/curl_api.h"
#include "common/kr_clock.h"
#include "common/kr_interruption.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "common/kr_validators.h"
#include "zurozo/disk_lookup.h"
#include "zurozo/kr_module_zurozo.h"
#include "zurozo/openstack.h"

namespace fs = boost::filesystem;
using krevanto::as_quoted_single;

namespace {

// Polls of every wait on a cloud object, one second apart.
constexpr unsigned int kWaitPolls = 300;

const char* const kBeforeRestore = "virtual bool KrModuleZurozo::before_restore()";
const char* const kListParameters = "virtual void KrModuleZurozo::list_restore_parameters()";
const char* const kFillServer =
    "int KrModuleZurozo::fill_server_config(const string&, server_conf&)";
const char* const kFillVolume = "int fill_volume_config(const string&, const string&, volume&)";
const char* const kRestoreVolumes =
    "int KrModuleZurozo::restore_volumes(const server_conf&, const string&, const "
    "std::vector<volume>&, std::set<std::__cxx11::basic_string<char> >&, const string&, "
    "std::__cxx11::string&)";
const char* const kCheckInputs =
    "int KrModuleZurozo::check_restore_inputs(const server_conf&, const string&, "
    "std::vector<volume>&)";
const char* const kRemoveVolumes = "void KrModuleZurozo::remove_restore_volumes(curlAPI&)";
const char* const kShutdown = "virtual void KrModuleZurozo::handle_shutdown_signal()";

const char* const kSeparator = "##SEP##";

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : separator) + items[i];
  return out;
}

// Loads the record saved in `path` into `out`, every failure logged under `signature`: 0; what
// `check` returns when it refuses the file (0 lets the load go on); 7 when the file cannot be read
// or holds no record.
template <typename Record, typename Check>
int load_saved_record(const char* signature, const std::string& path, Check check, Record& out) {
  try {
    if (const int refused = check()) return refused;
    std::string text;
    switch (kr_utils_common::read_bounded_file(path, kMaxSavedRecordBytes, text)) {
      case kr_utils_common::BoundedRead::Read:
        break;
      case kr_utils_common::BoundedRead::TooLarge:
        KrLogStream(KrLogLvl::Error)
            << signature << ": " << path << " holds more than " << kMaxSavedRecordBytes
            << " bytes: not a saved record" << std::endl;
        return 7;
      case kr_utils_common::BoundedRead::CannotOpen:
      case kr_utils_common::BoundedRead::ReadError:
        KrLogStream(KrLogLvl::Error) << signature << ": unable to open " << path << std::endl;
        return 7;
    }
    load_record_text(text, out);
    return 0;
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << signature << ": boost::filesystem: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << signature << ": exception:" << e.what() << std::endl;
  }
  return 7;
}

// A decimal number of gigabytes as the cloud writes a volume's size; false for anything else.
bool size_in_gigabytes(const std::string& text, std::uintmax_t& gigabytes) {
  if (text.empty() || text.size() > 12) return false;
  gigabytes = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    gigabytes = gigabytes * 10 + static_cast<std::uintmax_t>(c - '0');
  }
  return true;
}

bool is_listed(const std::vector<std::string>& ids, const std::string& id) {
  for (const auto& listed : ids)
    if (listed == id) return true;
  return false;
}

}  // namespace

bool KrModuleZurozo::before_restore() {
  auto error = [](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << kBeforeRestore << ": " << text << std::endl;
  };
  try {
    curlAPI api(config);
    if (api.login(false) != 0) {
      error("unable to login");
      return false;
    }
    // Every parameter may reach a JSON request of the cloud, which holds only UTF-8 text: other
    // bytes would be refused there, after the disks were copied.
    std::string value;
    for (const char* name : {"dd_block_size", "keep_original_vm_name", "network_uuid", "fixed_ip",
                             "image_uuid", "new_name", "server_group_id"}) {
      if (find_special_param(name, value) && !kr_utils_common::is_utf8(value)) {
        error(std::string("invalid value of ") + name + " parameter provided: not UTF-8 text");
        return false;
      }
    }
    // The ids reach the cloud's requests and the new server; each must be a well-formed UUID,
    // and a server group or network one that the cloud lists.
    if (find_special_param("image_uuid", value) && !kr_utils_common::is_valid_uuid(value)) {
      error("invalid value of image_uuid parameter provided: " + as_quoted_single(value));
      return false;
    }
    struct Listed {
      const char* name;
      const char* list_failed;
      const char* not_found;
      const char* among;
      int (curlAPI::*ids)(std::vector<std::string>&);
    };
    const Listed listed[] = {
        {"server_group_id", "unable to get list of available server groups",
         "unable to find server group with id: ", " among ZUROZO server groups",
         &curlAPI::get_server_group_ids},
        {"network_uuid", "unable to get list of available networks",
         "unable to find network with id: ", " among ZUROZO networks", &curlAPI::get_network_ids},
    };
    for (const auto& parameter : listed) {
      if (!find_special_param(parameter.name, value)) continue;
      if (!kr_utils_common::is_valid_uuid(value)) {
        error(std::string("invalid value of ") + parameter.name +
              " parameter provided: " + as_quoted_single(value));
        return false;
      }
      std::vector<std::string> ids;
      if ((api.*parameter.ids)(ids) != 0) {
        error(parameter.list_failed);
        return false;
      }
      if (!is_listed(ids, value)) {
        error(parameter.not_found + as_quoted_single(value) + parameter.among);
        return false;
      }
    }
    KrLogStream(KrLogLvl::Info) << "Got a task to restore an archive " << options_.record_id
                                << std::endl;
    const std::string& directory = options_.tmp_operation_directory;
    if (!fs::is_directory(directory)) {
      error("directory " + directory + " doesn't exist");
      return false;
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    error(std::string("boost::filesystem:") + e.what());
  } catch (const std::exception& e) {
    error(std::string("exception:") + e.what());
  }
  return false;
}

void KrModuleZurozo::list_restore_parameters() {
  auto error = [](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << kListParameters << ": " << text << std::endl;
  };
  if (!load_module_config()) {
    error("unable to load module config");
    return;
  }
  try {
    curlAPI api(config);
    if (api.login(false) != 0) {
      error("unable to login");
      return;
    }
    std::vector<std::string> groups;
    if (api.get_server_group_ids(groups) != 0) {
      error("unable to get list of available server groups ");
      return;
    }
    std::vector<std::string> networks;
    if (api.get_network_ids(networks) != 0) {
      error("unable to get list of available networks ");
      return;
    }
    // An empty first choice lets the client create the server outside of any group.
    const std::string group_choices = groups.empty() ? "" : kSeparator + joined(groups, kSeparator);
    const std::string network_choices = joined(networks, kSeparator);
    std::cout << "dd_block_size"
              << ": unsigned ::"
              << "Block size for dd operations, Megabytes:" << std::endl;
    std::cout << "keep_original_vm_name"
              << ": bool :false:"
              << "Set this flag when necessary to obtain server with original name after the "
                 "restore:"
              << std::endl;
    std::cout << "network_uuid"
              << ": UUID :" << network_choices
              << ":UUID of network to use for the new server:" << std::endl;
    std::cout << "fixed_ip"
              << ": IPv4 ::"
              << "Fixed IP address to use for the new server:" << std::endl;
    std::cout << "image_uuid"
              << ": UUID ::"
              << "Operation system image UUID to use for the new server:" << std::endl;
    std::cout << "new_name"
              << ": string ::"
              << "Specifies the name that will be used for VM at restore:" << std::endl;
    std::cout << "server_group_id"
              << ": UUID :" << group_choices
              << ":UUID of server group to use for the new server:" << std::endl;
  } catch (const std::exception& e) {
    error(std::string("exception:") + e.what());
  }
}

int KrModuleZurozo::fill_server_config(const std::string& dir, server_conf& out) {
  const std::string path = dir + "/vm.config";
  return load_saved_record(
      kFillServer, path,
      [&] {
        if (!fs::exists(path)) {
          KrLogStream(KrLogLvl::Error)
              << kFillServer << ": " << path << " doesn't exist" << std::endl;
          return 7;
        }
        if (check_file_to_restore_for_sparse(path) != 0) {
          KrLogStream(KrLogLvl::Warning)
              << kFillServer << ": sparse file detected: " << as_quoted_single(path) << std::endl;
          return 12;
        }
        return 0;
      },
      out);
}

int fill_volume_config(const std::string& dir, const std::string& volume_id, volume& out) {
  // The id comes from the archived server configuration and names a file of the restore
  // directory: it must not lead anywhere else.
  if (!is_safe_path_component(volume_id)) {
    KrLogStream(KrLogLvl::Error) << kFillVolume << ": the volume id " << as_quoted_single(volume_id)
                                 << " of the saved server configuration is not a plain file name"
                                 << std::endl;
    return 7;
  }
  const std::string path = dir + "/" + volume_id + ".conf";
  return load_saved_record(
      kFillVolume, path,
      [&] {
        if (fs::exists(path)) return 0;
        KrLogStream(KrLogLvl::Error)
            << kFillVolume << ": : " << path << " doesn't exist" << std::endl;
        return 7;
      },
      out);
}

int KrModuleZurozo::check_restored_image(const std::string& dir, const volume& v,
                                         const std::string& prefix, std::string& image) const {
  // The image name comes from the archived record and reaches dd: only a file of the restore
  // directory itself may be read, never a path elsewhere or a link to one.
  if (!is_safe_path_component(v.device_name)) {
    KrLogStream(KrLogLvl::Error) << prefix << "the disk image name "
                                 << as_quoted_single(v.device_name) << " of volume '" << v.id
                                 << "' is not a plain file name of the restore directory"
                                 << std::endl;
    return 7;
  }
  image = dir + "/" + v.device_name;
  boost::system::error_code code;
  const fs::file_status status = fs::symlink_status(image, code);
  if (code || !fs::exists(status)) {
    KrLogStream(KrLogLvl::Error) << prefix << "restored device file '" << image << "' doesn't exist"
                                 << std::endl;
    return 7;
  }
  if (status.type() != fs::regular_file) {
    KrLogStream(KrLogLvl::Error) << prefix << "restored device file '" << image
                                 << "' is not a regular file" << std::endl;
    return 7;
  }
  std::uintmax_t gigabytes = 0;
  if (size_in_gigabytes(v.size, gigabytes)) {
    const std::uintmax_t bytes = fs::file_size(image);
    if (bytes > (gigabytes << 30)) {
      KrLogStream(KrLogLvl::Error)
          << prefix << "restored device file '" << image << "' holds " << bytes
          << " bytes, more than its volume '" << v.id << "' of " << v.size << " GB" << std::endl;
      return 7;
    }
  }
  if (check_file_to_restore_for_sparse(image) != 0) {
    KrLogStream(KrLogLvl::Warning)
        << prefix << "sparse file detected: '" << image << "'" << std::endl;
    return 12;
  }
  return 0;
}

int KrModuleZurozo::check_restore_inputs(const server_conf& sc, const std::string& dir,
                                         std::vector<volume>& records) {
  const std::string prefix = std::string(kCheckInputs) + ": ";
  records.clear();
  try {
    for (const auto& id : sc.volumes_attached) {
      volume v;
      if (fill_volume_config(dir, id, v) != 0) {
        KrLogStream(KrLogLvl::Error)
            << prefix << "unable to get volume info from " << id << ".conf file" << std::endl;
        return 7;
      }
      std::string image;
      const int checked = check_restored_image(dir, v, prefix, image);
      if (checked != 0) return checked;
      records.push_back(std::move(v));
    }
    return 0;
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << prefix << "boost::filesystem:" << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << prefix << "exception:" << e.what() << std::endl;
  }
  return 7;
}

void KrModuleZurozo::remove_restore_volumes(curlAPI& api) {
  // A server that was not asked to go keeps its volumes' flags as they were.
  if (!switched_flag_ids.empty()) restore_deletion_flags(api);
  // Another task may wait to attach a volume while this one holds the machine: the volume that
  // holds it goes first, within the clean-up's bound for attachments under way.
  unsigned int settle_polls = kWaitPolls;
  let_go_of_held_attachment(api, restore_attached_ids, settle_polls);
  std::set<std::string> attached = restore_attached_ids;
  std::set<std::string> volumes = restore_volume_ids;
  // Nothing that the restore made may stay attached to this machine or in the cloud: each volume
  // is detached before it is deleted, and what a passing fault left gets a second pass. A volume
  // that the service no longer knows is gone. The cloud refuses to detach or delete a volume
  // whose attachment is still under way (its reply lost, say): such an attachment is awaited
  // first, within one bound for the whole clean-up.
  for (int pass = 1; pass <= 2 && (!attached.empty() || !volumes.empty()); ++pass) {
    if (pass > 1) {
      KrLogStream(KrLogLvl::Warning)
          << kRemoveVolumes << ": removing again what the clean-up left: " << volumes.size()
          << " volume(s)" << std::endl;
      krevanto::sleep_seconds(1);
    }
    std::set<std::string> settling;
    for (const auto& id : attached)
      if (pass > 1 || attachments_under_way.count(id) != 0) settling.insert(id);
    api.wait_for_attachments_to_settle(settling, config.krevanto_vm_id, attachments_unanswered,
                                       settle_polls);
    std::set<std::string> attached_left;
    if (!attached.empty() && api.detach_volumes(attached, config.krevanto_vm_id) != 0) {
      for (const auto& id : attached) {
        std::string status;
        if (api.get_volume_status(id, status) != 0 ||
            (status != "available" && status != "volume-does-not-exist"))
          attached_left.insert(id);
      }
    }
    // An attachment that the cloud made after its detach found nothing to undo is undone again.
    std::vector<std::string> listed;
    if (!restore_attached_ids.empty() &&
        api.get_attached_volume_ids(config.krevanto_vm_id, listed) == 0) {
      for (const auto& id : listed)
        if (restore_attached_ids.count(id) != 0) attached_left.insert(id);
    }
    std::set<std::string> volumes_left;
    for (const auto& id : volumes) {
      if (api.delete_volume(id) == 0 || api.get_http_code() == 404) continue;
      KrLogStream(KrLogLvl::Warning)
          << kRemoveVolumes << ": unable to delete volume '" << id << "'" << std::endl;
      volumes_left.insert(id);
    }
    attached.swap(attached_left);
    volumes.swap(volumes_left);
  }
  for (const auto& id : attached)
    KrLogStream(KrLogLvl::Error) << kRemoveVolumes << ": volume '" << id
                                 << "' is left attached to the Krevanto VM '"
                                 << config.krevanto_vm_id << "'" << std::endl;
  for (const auto& id : volumes)
    KrLogStream(KrLogLvl::Error) << kRemoveVolumes << ": restored volume '" << id
                                 << "' is left in the cloud" << std::endl;
  for (const auto& id : replaced_volume_ids)
    KrLogStream(KrLogLvl::Error) << kRemoveVolumes << ": volume '" << id
                                 << "' of the replaced server '" << replaced_server_id
                                 << "' is kept in the cloud; the restore "
                                 << (restore_written_ids.count(id) != 0
                                         ? "had started writing to it"
                                         : "wrote nothing to it")
                                 << std::endl;
  restore_attached_ids.clear();
  restore_volume_ids.clear();
  attachments_under_way.clear();
  attachments_unanswered.clear();
  forget_replaced_volumes();
}

void KrModuleZurozo::forget_replaced_volumes() {
  replaced_server_id.clear();
  replaced_volume_ids.clear();
  restore_written_ids.clear();
}

int KrModuleZurozo::restore_volumes(const server_conf& sc, const std::string& dir,
                                    const std::vector<volume>& existing,
                                    std::set<std::string>& restored_ids,
                                    const std::string& image_uuid, std::string& boot_id) {
  const std::string prefix = std::string(kRestoreVolumes) + ": ";
  auto error = [&prefix](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << prefix << text << std::endl;
  };
  if (!existing.empty() && existing.size() != sc.volumes_attached.size()) {
    error("Incorrect number of volumes in existing VM: " + std::to_string(existing.size()) +
          ", volumes number in backup: " + std::to_string(sc.volumes_attached.size()));
    return 7;
  }
  curlAPI api(config);
  // Whatever ends the restore early, the volumes it used are detached from this machine and
  // those it made are deleted: a half-written copy is of no use and must not stay behind. The
  // volumes of a replaced server are the user's own and stay.
  auto fail = [&](int code) {
    remove_restore_volumes(api);
    return code;
  };
  auto track = [&](const std::string& id) {
    restored_ids.insert(id);
    restore_volume_ids.insert(id);
  };
  try {
    if (api.login(false) != 0) {
      error("unable to login to url: " + config.identity_url);
      return 7;
    }
    restore_volume_order.clear();
    for (std::size_t i = 0; i < sc.volumes_attached.size(); ++i) {
      std::string target;
      if (i < existing.size()) {
        target = existing[i].id;
        if (existing[i].bootable == "true") boot_id = target;
      }
      volume v;
      if (fill_volume_config(dir, sc.volumes_attached[i], v) != 0) {
        error("unable to get volume info from " + sc.volumes_attached[i] + ".conf file");
        return fail(7);
      }
      if (v.bootable == "true" && !image_uuid.empty()) v.image_metadata.image_id = image_uuid;
      std::string image;
      const int checked = check_restored_image(dir, v, prefix, image);
      if (checked != 0) return fail(checked);

      if (target.empty()) {
        KrLogStream(KrLogLvl::Info)
            << "Creating a copy of backed up volume '" << v.id << "' ..." << std::endl;
        int created = 0;
        {
          // Only the reply names the new volume: a terminating signal waits for it (the
          // request's time-out bounds the wait), so that the clean-up knows what to delete.
          krevanto::interruption::DeferEnding until_named;
          created = api.create_volume(v, target, "");
          // A reply that failed after naming the new volume still leaves that volume behind.
          if (!target.empty()) track(target);
        }
        if (created != 0) {
          error("unable to create volume to restore original one: '" + v.id + "'");
          return fail(7);
        }
        KrLogStream(KrLogLvl::Info)
            << "Wait while new volume '" << target << "' becomes available..." << std::endl;
        for (unsigned int poll = 1;; ++poll) {
          krevanto::sleep_seconds(1);
          std::string status;
          if (api.get_volume_status(target, status) != 0) {
            error("unable to get status of volume: '" + target + "'");
            return fail(7);
          }
          if (status == "available") break;
          if (status != "creating" && status != "downloading") {
            error("volume '" + target + "' has unexpected status: " + status);
            return fail(7);
          }
          if (poll == kWaitPolls) {
            error("volume: '" + target + "' is still not available. Break by timeout 300");
            return fail(7);
          }
        }
        KrLogStream(KrLogLvl::Info)
            << "New volume '" << target << "' is available now" << std::endl;
        if (v.bootable == "true") {
          // A copy made without an image (the backed-up volume had none, or it is gone) is not
          // bootable, and the compute service would refuse to boot from it; the image properties
          // keep the server's disk bus, SCSI model and guest agent as they were.
          if (api.set_volume_bootable(target) != 0 ||
              api.set_volume_image_metadata(target, v.image_metadata) != 0) {
            error("unable to make volume '" + target + "' bootable like the backed-up volume '" +
                  v.id + "'");
            return fail(7);
          }
          boot_id = target;
        }
      } else {
        restored_ids.insert(target);
        if (std::find(replaced_volume_ids.begin(), replaced_volume_ids.end(), target) ==
            replaced_volume_ids.end())
          replaced_volume_ids.push_back(target);
      }
      restore_volume_order.push_back(target);

      // dd must write onto the disk whose serial is this volume's id (or that the cloud proves
      // to be its disk) and no other. The volume is recorded just before its attachment is asked
      // for: an attachment whose reply got lost is detached all the same.
      std::string device;
      if (attach_to_krevanto_vm(api, target, openstack::size_in_gib(v.size), restore_attached_ids,
                                target, v.id, prefix, device) != 0)
        return fail(7);
      if (check_block_device(device, config.krevanto_vm_name) != 0) return fail(7);
      KrLogStream(KrLogLvl::Info) << "Volume '" << target << "' was successfully attached to VM '"
                                  << config.krevanto_vm_id << "'" << std::endl;

      const std::string command =
          openstack::program_word(krevanto::paths::dd()) + " if=" + krevanto::shell_quote(image) +
          " of=" + krevanto::shell_quote(device) + " bs=" + std::to_string(dd_block_size) + "M" +
          // Every byte is on the volume when dd ends, before the volume leaves this machine.
          " conv=fsync";
      KrLogStream(KrLogLvl::Debug) << "Copy: " << command << std::endl;
      restore_written_ids.insert(target);
      std::string output;
      if (kr_utils_common::execute_command(command, output) != 0) {
        error("unable to copy archive to block device: " + output);
        return fail(7);
      }
    }

    if (api.detach_volumes(restore_attached_ids, config.krevanto_vm_id) != 0) {
      // A volume that stays attached here cannot serve the new server: give them all up.
      return fail(7);
    }
    restore_attached_ids.clear();
    attachments_under_way.clear();
    attachments_unanswered.clear();
    KrLogStream(KrLogLvl::Info) << "The following volume(s) are now available after the restore:"
                                << std::endl;
    for (const auto& id : restored_ids)
      KrLogStream(KrLogLvl::Info) << "volume ID: " << id << std::endl;
    return 0;
  } catch (const fs::filesystem_error& e) {
    error(std::string("boost::filesystem:") + e.what());
  } catch (const std::exception& e) {
    error(std::string("exception:") + e.what());
  }
  return fail(7);
}

void KrModuleZurozo::handle_shutdown_signal() {
  // A restore ended by a signal must not leave volumes attached to this machine or half-written
  // volumes in the cloud.
  if (restore_in_progress()) {
    try {
      curlAPI api(config);
      remove_restore_volumes(api);
    } catch (const std::exception& e) {
      KrLogStream(KrLogLvl::Error) << kShutdown << ": exception:" << e.what() << std::endl;
    }
  }
  KrModuleUniversal::handle_shutdown_signal();
}
