// Backup of a Zurozo server through volume snapshots: every volume is snapshotted, a temporary
// volume is made from each snapshot and attached to the Krevanto VM, and the archiver reads the
// block devices that show up there. Nothing of the disks passes through the cloud's API.
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud_records.h"
#include "cloud/curl_api.h"
#include "common/kr_clock.h"
#include "common/kr_interruption.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "zurozo/disk_lookup.h"
#include "zurozo/kr_module_zurozo.h"
#include "zurozo/openstack.h"

namespace fs = boost::filesystem;

namespace {

// Polls of every wait on a cloud object, one second apart.
constexpr unsigned int kWaitPolls = 300;

const char* const kPrepare =
    "virtual bool KrModuleZurozo::prepare_resource_before_backup(const bool&)";
const char* const kRelease = "virtual bool KrModuleZurozo::release_resource_after_backup()";
const char* const kCheckDevice = "int check_block_device(const string&, const string&)";

// Volume ids and device names come from the cloud and from the machine's tools; they name local
// work files and the members of the archive, which a restore writes as files again. Only names
// that cannot leave their directory or split an archiver list line are taken.
bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

const char* backup_type_word(int type) {
  switch (type) {
    case 1:
      return "full";
    case 2:
      return "incremental";
    case 3:
      return "differential";
    default:
      return "";
  }
}

// Writes one saved record; false when the file cannot be created or the text not written whole.
bool write_record_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) return false;
  out << text;
  out.close();
  return !out.fail();
}

// The Error text of a record that is too large for a restore to read: `what` names the server or
// the volume, `items` counts its metadata.
std::string too_large_for_a_restore(const std::string& what, std::size_t bytes, std::size_t items) {
  return what + " can't be backed up: its record takes " + std::to_string(bytes) +
         " bytes (metadata of " + std::to_string(items) + " items), more than the " +
         std::to_string(kMaxSavedRecordBytes) + " bytes that a restore reads";
}

}  // namespace

int check_block_device(const std::string& device, const std::string& server_name) {
  try {
    if (!fs::exists(device)) {
      KrLogStream(KrLogLvl::Error)
          << kCheckDevice << ": attached device '" << device << "' does not exist in server '"
          << server_name << "'" << std::endl;
      return 2;
    }
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(device, error);
    if (error) {
      KrLogStream(KrLogLvl::Error) << kCheckDevice << ": lsstat failed" << std::endl;
      return 2;
    }
    if (status.type() != fs::block_file) {
      KrLogStream(KrLogLvl::Error)
          << kCheckDevice << ": volume was attached to server: '" << server_name << "' as device '"
          << device << "' but it is not a block device" << std::endl;
      return 2;
    }
    return 0;
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << kCheckDevice << ": boost::filesystem:" << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kCheckDevice << ": exception:" << e.what() << std::endl;
  }
  return 2;
}

void KrModuleZurozo::clean_up_cloud(curlAPI& api) {
  const char* const signature = "void KrModuleZurozo::clean_up_cloud(curlAPI&)";
  std::set<std::string> volumes = temp_volume_ids;
  std::vector<std::string> snapshots = snapshot_ids;
  // The steps of the cloud client's clean-up after a backup (detach and delete the volumes, then
  // delete the snapshots), with the outcome of each deletion kept: what a passing fault left
  // behind gets a second pass instead of staying in the cloud. An object the service no longer
  // knows is gone. The cloud refuses to detach or delete a volume whose attachment is still
  // under way (its reply lost, say): such an attachment is awaited first, within one bound for
  // the whole clean-up.
  unsigned int settle_polls = kWaitPolls;
  // Another task may wait to attach a volume while this one holds the machine: the volume that
  // holds it goes first.
  let_go_of_held_attachment(api, temp_attached_ids, settle_polls);
  for (int pass = 1; pass <= 2 && (!volumes.empty() || !snapshots.empty()); ++pass) {
    if (pass > 1) {
      KrLogStream(KrLogLvl::Warning)
          << signature << ": removing again what the clean-up left: " << volumes.size()
          << " volume(s), " << snapshots.size() << " snapshot(s)" << std::endl;
      krevanto::sleep_seconds(1);
    }
    // A volume whose attachment was never asked for is not attached: asking the compute service
    // to detach it only brings an error back.
    std::set<std::string> attached;
    std::set<std::string> settling;
    for (const auto& id : volumes) {
      if (temp_attached_ids.count(id) == 0) continue;
      attached.insert(id);
      if (pass > 1 || attachments_under_way.count(id) != 0) settling.insert(id);
    }
    api.wait_for_attachments_to_settle(settling, config.krevanto_vm_id, attachments_unanswered,
                                       settle_polls);
    api.detach_volumes(attached, config.krevanto_vm_id);
    std::set<std::string> volumes_left;
    for (const auto& id : volumes) {
      if (api.delete_volume(id) == 0 || api.get_http_code() == 404) continue;
      KrLogStream(KrLogLvl::Warning)
          << signature << ": unable to delete volume '" << id << "'" << std::endl;
      volumes_left.insert(id);
    }
    std::vector<std::string> snapshots_left;
    for (const auto& id : snapshots) {
      if (api.delete_snapshot(id) == 0 || api.get_http_code() == 404) continue;
      snapshots_left.push_back(id);
    }
    volumes.swap(volumes_left);
    snapshots.swap(snapshots_left);
  }
  for (const auto& id : volumes)
    KrLogStream(KrLogLvl::Error) << signature << ": temporary volume '" << id
                                 << "' is left in the cloud" << std::endl;
  for (const auto& id : snapshots)
    KrLogStream(KrLogLvl::Error) << signature << ": temporary snapshot '" << id
                                 << "' is left in the cloud" << std::endl;
  // Handled once: a later release (a terminating signal after the release, say) would otherwise
  // wait on volumes that are already gone.
  snapshot_ids.clear();
  temp_volume_ids.clear();
  temp_attached_ids.clear();
  attachments_under_way.clear();
  attachments_unanswered.clear();
}

bool KrModuleZurozo::prepare_resource_before_backup(const bool&) {
  const std::string& resource = options_.resource;
  const std::string& directory = options_.tmp_operation_directory;
  const std::string& archive = options_.archive_name;
  auto error = [](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << kPrepare << ": " << text << std::endl;
  };

  KrLogStream(KrLogLvl::Info) << "Got a task to make " << backup_type_word(options_.backup_type)
                              << " backup of VM '" << resource << "'" << std::endl;
  KrLogStream(KrLogLvl::Info) << "Copy name: " << archive << std::endl;

  // Built before anything can fail, so that every failure path can remove what was made.
  curlAPI api(config);
  // Whatever ends the preparation early, the snapshots and volumes it made do not outlive it:
  // the framework releases only a preparation that succeeded.
  auto fail = [&] {
    run_pending_after_script();
    clean_up_cloud(api);
    return false;
  };

  try {
    if (check_resource(resource) != 0) {
      error("unable to get status of VM " + resource);
      return false;
    }
    const bool running = target_vm.status == "ACTIVE";

    zurozo_module_conf scripts;
    std::string value;
    if (find_special_param("script_before_snapshot", value)) scripts.script_before_snapshot = value;
    if (find_special_param("script_after_snapshot", value)) scripts.script_after_snapshot = value;
    if (find_special_param("execution_script_timeout", value)) {
      scripts.execution_script_timeout = static_cast<std::uint32_t>(std::stoi(value));
      if (scripts.execution_script_timeout == 0 || scripts.execution_script_timeout > 600) {
        KrLogStream(KrLogLvl::Info)
            << "Selected value '" << scripts.execution_script_timeout
            << "' for parameter 'execution_script_timeout' is out of range [1, 600]" << std::endl;
        KrLogStream(KrLogLvl::Info) << "The default value will be used: 5 (seconds)" << std::endl;
        scripts.execution_script_timeout = 5;
      }
    }
    unsigned int script_timeout = scripts.execution_script_timeout;

    // The configuration capture looks networks up under the versioned network URL.
    if (!get_network_version()) error("unable to get version of network API ");

    server_conf sc;
    if (api.get_server_config(target_vm.id, sc, true, !config.admin_name.empty()) != 0) {
      error("unable to get VM configuration: '" + resource + "'");
      return false;
    }

    const std::string default_script = krevanto::paths::guest_script_default();
    bool default_script_exists = false;
    auto after_script_on_failure = [&](const std::string& after_script) {
      if (after_script.empty()) return;
      pending_after_script = [this, host = sc.hypervisor_ip, instance = sc.instance_name,
                              after_script, script_timeout]() mutable {
        KrLogStream(KrLogLvl::Warning)
            << kPrepare << ": the backup ends after the script before the snapshots ran; "
            << "running the script after them: " << after_script << std::endl;
        curlAPI client(config);
        std::string args = "after";
        run_script_inside_vm(host, instance, after_script, args, &client, script_timeout);
      };
    };
    if (running && !config.admin_name.empty()) {
      if (api.get_hypervisor_info(sc) != 0) {
        error("unable to get info for hypervisor " + sc.hypervisor_hostname);
        return false;
      }
      if (sc.hypervisor_type == "QEMU") {
        // The script after the snapshots is due as soon as the one before them has started: one
        // that failed or timed out may have quiesced the guest all the same.
        if (!scripts.script_before_snapshot.empty()) {
          after_script_on_failure(scripts.script_after_snapshot);
          std::string args = "before";
          if (run_script_inside_vm(sc.hypervisor_ip, sc.instance_name,
                                   scripts.script_before_snapshot, args, &api, script_timeout) != 0)
            return fail();
        } else {
          std::string probe_args = "-f " + default_script;
          unsigned int probe_timeout = 1;
          if (run_script_inside_vm(sc.hypervisor_ip, sc.instance_name, "/usr/bin/test", probe_args,
                                   &api, probe_timeout) == 0) {
            KrLogStream(KrLogLvl::Info)
                << "Default script exists in VM: " << default_script << std::endl;
            default_script_exists = true;
            after_script_on_failure(scripts.script_after_snapshot.empty()
                                        ? default_script
                                        : scripts.script_after_snapshot);
            std::string args = "before";
            if (run_script_inside_vm(sc.hypervisor_ip, sc.instance_name, default_script, args, &api,
                                     script_timeout) != 0)
              return fail();
          }
        }
      }
    }

    // Local path -> name inside the archive; the archiver's list is written in this order.
    std::map<std::string, std::string> files;

    const std::string server_text = save_record_text(sc);
    if (server_text.size() > kMaxSavedRecordBytes) {
      error(too_large_for_a_restore("server '" + resource + "'", server_text.size(),
                                    sc.metadata.size()));
      return fail();
    }
    vm_config_file = directory + "/" + archive + ".vm.config";
    if (!write_record_file(vm_config_file, server_text)) {
      error("unable to create virtual machine config file " + vm_config_file);
      return fail();
    }
    KrLogStream(KrLogLvl::Info) << "VM configuration was captured here: " << vm_config_file
                                << std::endl;
    files[vm_config_file] = "vm.config";

    std::vector<volume> volumes;
    for (const auto& id : sc.volumes_attached) {
      volume vol;
      if (api.get_volume_info(id, vol) != 0) {
        error("unable to get information for volume: '" + id + "'");
        return fail();
      }
      if (!is_plain_file_name(vol.id)) {
        error("volume id " + krevanto::as_quoted_single(vol.id) +
              " can't name an archive member: it is not a plain file name");
        return fail();
      }
      volume_names[vol.id] = vol.name;
      volumes.push_back(std::move(vol));
    }
    // The saved record adds the id of the backup's snapshot and the device name to what the cloud
    // told: a volume whose record is too large without them never gets a snapshot.
    for (const auto& vol : volumes) {
      volume bare = vol;
      bare.snapshot_id.clear();
      bare.device_name.clear();
      const std::size_t bytes = save_record_text(bare).size();
      if (bytes > kMaxSavedRecordBytes) {
        error(too_large_for_a_restore("volume '" + vol.id + "'", bytes, vol.metadata.size()));
        return fail();
      }
    }

    for (auto& vol : volumes) {
      std::string snapshot;
      int created = 0;
      {
        // Only the reply names the new snapshot: a terminating signal waits for it (the request's
        // time-out bounds the wait), so that the clean-up knows what to remove.
        krevanto::interruption::DeferEnding until_named;
        created = api.create_snapshot(archive, vol, snapshot);
        // A reply that failed after naming the new snapshot still leaves that snapshot behind.
        if (!snapshot.empty()) snapshot_ids.push_back(snapshot);
      }
      if (created != 0) {
        error("unable to create snapshot for volume: '" + vol.id + "'");
        return fail();
      }
      vol.snapshot_id = snapshot;
    }

    KrLogStream(KrLogLvl::Info) << "Wait while all snapshots  becomes available ..." << std::endl;
    for (unsigned int pass = 1;; ++pass) {
      krevanto::sleep_seconds(1);
      bool all_available = true;
      for (const auto& vol : volumes) {
        std::string status;
        if (api.get_snapshot_status(vol.snapshot_id, status) != 0) {
          error("unable to get status of snapshot: '" + vol.snapshot_id + "'");
          return fail();
        }
        if (status == "available") continue;
        if (status != "creating") {
          error("snapshot '" + vol.snapshot_id + "' has unexpected status: " + status);
          return fail();
        }
        if (pass == kWaitPolls) {
          error("can't create snapshot: '" + vol.snapshot_id + "' of volume: '" + vol.id +
                "'. Break by timeout 300");
          return fail();
        }
        all_available = false;
      }
      if (all_available) break;
    }
    KrLogStream(KrLogLvl::Info) << "All snapshots are available now" << std::endl;

    for (auto& vol : volumes) {
      const std::string& snapshot = vol.snapshot_id;
      KrLogStream(KrLogLvl::Info) << "Creating a volume from snapshot '" << snapshot << "' ..."
                                  << std::endl;
      std::string new_id;
      int created = 0;
      {
        krevanto::interruption::DeferEnding until_named;  // as for the snapshots above
        created = api.create_volume(vol, new_id, snapshot);
        if (!new_id.empty()) temp_volume_ids.insert(new_id);
      }
      if (created != 0) {
        error("unable to create volume from snapshot : '" + snapshot + "'");
        return fail();
      }

      KrLogStream(KrLogLvl::Info) << "Wait while new volume '" << new_id
                                  << "' becomes available ..." << std::endl;
      for (unsigned int poll = 1;; ++poll) {
        krevanto::sleep_seconds(1);
        std::string status;
        if (api.get_volume_status(new_id, status) != 0) {
          error("unable to get status of volume: '" + new_id + "'");
          return fail();
        }
        if (status == "available") break;
        if (status != "creating") {
          error("volume '" + new_id + "' has unexpected status: " + status);
          return fail();
        }
        if (poll == kWaitPolls) {
          error("can't create volume: '" + new_id + "' from snapshot: '" + snapshot +
                "'. Break by timeout 300");
          return fail();
        }
      }
      KrLogStream(KrLogLvl::Info) << "New volume '" << new_id << "' is available now" << std::endl;

      // The disk whose serial is the new volume's id (or that the cloud proves to be its disk)
      // is the one to archive.
      std::string device;
      if (attach_to_krevanto_vm(api, new_id, openstack::size_in_gib(vol.size), temp_attached_ids,
                                vol.id, vol.id, std::string(kPrepare) + ": ", device) != 0)
        return fail();
      if (check_block_device(device, config.krevanto_vm_name) != 0) return fail();
      KrLogStream(KrLogLvl::Info) << "Volume '" << new_id << "' was successfully attached to VM '"
                                  << config.krevanto_vm_id << "'" << std::endl;

      const std::string device_name = fs::path(device).filename().string();
      if (!is_plain_file_name(device_name)) {
        error("device " + krevanto::as_quoted_single(device) +
              " can't name an archive member: it is not a plain file name");
        return fail();
      }
      vol.device_name = device_name;
      const std::string record_file = directory + "/" + archive + "_" + device_name + ".config";
      const std::string record_text = save_record_text(vol);
      if (record_text.size() > kMaxSavedRecordBytes) {
        error(too_large_for_a_restore("volume '" + vol.id + "'", record_text.size(),
                                      vol.metadata.size()));
        return fail();
      }
      volume_config_files.push_back(record_file);
      if (!write_record_file(record_file, record_text)) {
        error("unable to create volume config file");
        return fail();
      }
      files[record_file] = vol.id + ".conf";
      files[device] = device_name;
    }

    if (running && sc.hypervisor_type == "QEMU") {
      std::string after_script;
      if (!scripts.script_after_snapshot.empty())
        after_script = scripts.script_after_snapshot;
      else if (default_script_exists)
        after_script = default_script;
      // Run here, once: a failure of the script itself leaves it to the clean-up alone.
      pending_after_script = nullptr;
      if (!after_script.empty()) {
        std::string args = "after";
        if (run_script_inside_vm(sc.hypervisor_ip, sc.instance_name, after_script, args, &api,
                                 script_timeout) != 0)
          return fail();
      }
    }

    std::cout << "File list to backup: " << std::endl;
    for (const auto& [path, name] : files) std::cout << path << " : " << name << std::endl;

    vm_name = sc.name;
    options_.resource_list_file = directory + "/" + archive + ".krfd.list";
    if (!add_to_krfd_list_file(options_.resource_list_file, files, false)) return fail();
    return true;
  } catch (const fs::filesystem_error& e) {
    error(std::string("boost::filesystem:") + e.what());
  } catch (const boost::system::system_error& e) {
    error(std::string("json: ") + e.what());
  } catch (const std::exception& e) {
    error(std::string("exception:") + e.what());
  }
  return fail();
}

void KrModuleZurozo::run_pending_after_script() {
  if (!pending_after_script) return;
  const auto run = std::move(pending_after_script);
  pending_after_script = nullptr;
  try {
    run();
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kPrepare << ": exception:" << e.what() << std::endl;
  }
}

bool KrModuleZurozo::release_resource_after_backup() {
  // Only a terminating signal during the preparation leaves it set.
  run_pending_after_script();
  try {
    curlAPI api(config);
    bool ok = true;
    if (api.login(false) != 0) {
      KrLogStream(KrLogLvl::Error)
          << kRelease << ": unable login to url: " << config.identity_url << std::endl;
      ok = false;
    }
    // Even after a failed login the clean-up is tried (each request logs in by itself): a
    // passing fault of the identity service must not leave the backup's snapshots and volumes,
    // still attached to this machine, behind in the cloud.
    clean_up_cloud(api);
    if (!ok) return false;

    std::vector<std::string> local_files = {options_.resource_list_file, vm_config_file};
    local_files.insert(local_files.end(), volume_config_files.begin(), volume_config_files.end());
    for (const auto& path : local_files) {
      if (path.empty() || !fs::exists(path)) continue;
      KrLogStream(KrLogLvl::Debug) << "Remove obsolete file: " << path << std::endl;
      if (!fs::remove(path)) {
        KrLogStream(KrLogLvl::Error)
            << kRelease << ": Unable to remove obsolete file: " << path << std::endl;
      }
    }
    KrLogStream(KrLogLvl::Info) << "The task to make " << options_.backup_type << " backup of VM '"
                                << options_.resource << "' completed successfully" << std::endl
                                << std::endl;
    return true;
  } catch (const fs::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error) << kRelease << ": fs:" << e.what() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kRelease << ": exception:" << e.what() << std::endl;
  }
  return false;
}

bool KrModuleZurozo::make_archiving() {
  const char* const signature = "virtual bool KrModuleZurozo::make_archiving()";
  KrLogStream(KrLogLvl::Info) << "Archive (delete) the resource: " << options_.resource
                              << std::endl;
  // A terminating signal waits for the request under way, so that what the cloud has deleted is
  // known, and then stops the deletion, which names what is deleted and what is left; the run
  // ends when this returns.
  krevanto::interruption::DeferEnding account_first;
  try {
    curlAPI api(config);
    if (api.login(false) != 0) {
      KrLogStream(KrLogLvl::Error)
          << signature << ": unable login to url: " << config.identity_url << std::endl;
      return false;
    }
    const int deleted = api.delete_server_full(options_.resource, volume_names);
    if (deleted == 17) return false;
    if (deleted != 0) {
      KrLogStream(KrLogLvl::Error)
          << signature << ": unable to delete server: '" << options_.resource << "'" << std::endl;
      return false;
    }
    KrLogStream(KrLogLvl::Info) << "Server '" << vm_name << " is now deleted" << std::endl;
    return true;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << signature << " exception:" << e.what() << std::endl;
  }
  return false;
}
