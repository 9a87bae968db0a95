#pragma once
// The framework's module for Zurozo virtual machines.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "framework/kr_modules_common.h"
#include "zurozo/zurozo_records.h"

class curlAPI;

class KrModuleZurozo : public KrModuleUniversal {
 public:
  explicit KrModuleZurozo(KrModuleOptions options);
  ~KrModuleZurozo() override;

 protected:
  bool prepare_resource_before_backup(const bool& replica) override;
  bool release_resource_after_backup() override;
  bool load_module_config() override;
  void usage_custom() override;
  int check_client(const bool& verbose) override;
  std::string get_full_module_version() override;
  int list_header_labels() override;
  int list_all_resources() override;
  int list_all_resources_with_header_labels() override;
  bool resource_exists() override;
  bool before_restore() override;
  bool after_restore() override;
  bool after_restore_last_file() override;
  bool deployment(const bool& replica) override;
  void autonomous_options() override;
  void make_archiving() override;
  void list_restore_parameters() override;

  bool load_api_version(bool verbose);
  bool get_network_version();
  int check_resource(const std::string& vm_id);
  int list_all_resources(bool header);

  // Runs `path` inside the guest `instance` on the compute host `host` through the QEMU guest
  // agent (virsh over ssh as root) and waits up to `timeout` status polls, one second apart, for
  // it to exit. `args` is split at every blank into the program's arguments and replaced by
  // their JSON-quoted list, as sent. `client` parses the agent's replies. 0 when the program
  // exited with code 0; 1 on every failure (all logged, except a null client). The host and
  // instance come from the cloud and must be plain; the path and arguments reach the guest
  // unchanged, whatever characters they hold.
  int run_script_inside_vm(std::string const& host, std::string const& instance,
                           std::string const& path, std::string& args, curlAPI* client,
                           unsigned int& timeout);

  std::vector<std::string> snapshot_ids;
  std::vector<std::string> volume_config_files;
  std::set<std::string> temp_volume_ids;
  std::uint32_t dd_block_size = 5;
  std::string vm_name;
  conf config;
  zurozo_vm_info target_vm;
  std::string vm_config_file;

 private:
  // Removes the snapshots and temporary volumes of this backup from the cloud, detaching the
  // volumes from the Krevanto VM first. Failures are logged and do not stop it; what a first
  // pass could not remove gets a second one. Empties both lists.
  void clean_up_cloud(curlAPI& api);
};

// 0 when `device` exists and is a block device (not a symbolic link to one); 2 otherwise, with an
// Error that names `server_name`.
int check_block_device(const std::string& device, const std::string& server_name);
