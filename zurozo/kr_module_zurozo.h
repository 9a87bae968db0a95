#pragma once
// The framework's module for Zurozo virtual machines.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud_records.h"
#include "cloud/server_parameters.h"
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
  bool make_archiving() override;
  void list_restore_parameters() override;
  void handle_shutdown_signal() override;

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

  // Attaches `volume_id` (of `volume_gib` GiB) to the Krevanto VM, waits until it reads "in-use"
  // and finds its local disk (openstack::find_volume_device_by_serial), into `device`. No other
  // task of this module attaches a volume to that machine from just before the request until the
  // disk is found. The volume goes into `attach_requested` just before its attachment is asked
  // for, so that a clean-up detaches what may be attached and nothing else; it stays in
  // attachments_under_way until it reads "in-use", and in attachments_unanswered until a reply
  // comes. The Errors of a wait for "in-use" that runs out and of a lookup that finds no disk
  // name `wait_named_id` and `lookup_named_id`; `prefix` begins every Error. 0; 1 after an Error,
  // with the volume maybe attached (the caller's clean-up detaches it).
  int attach_to_krevanto_vm(curlAPI& api, std::string const& volume_id,
                            unsigned long long volume_gib, std::set<std::string>& attach_requested,
                            std::string const& wait_named_id, std::string const& lookup_named_id,
                            std::string const& prefix, std::string& device);

  // Reads the server configuration "vm.config" of the restore directory `dir`. 0; 7 when it is
  // missing, unreadable or malformed; 12 when it is a sparse file.
  int fill_server_config(std::string const& dir, server_conf& out);

  // Puts every disk image of the restore directory `dir` onto a volume: a new one made from the
  // saved record, or existing[i] (a volume of the server being replaced, in the backed-up
  // server's order). Each volume is attached to the Krevanto VM, found there by its serial
  // number, written with dd and, at the end, detached. `restored_ids` receives every volume
  // used, `boot_id` the bootable one; a non-empty `image_uuid` replaces the image id recorded
  // for the bootable volume. 0; 7 on a failure; 12 for a sparse image. A failure detaches every
  // volume of `restored_ids` from the Krevanto VM and deletes those it created; the reused ones
  // stay, named with whether they were written to.
  int restore_volumes(server_conf const& sc, std::string const& dir,
                      std::vector<volume> const& existing, std::set<std::string>& restored_ids,
                      std::string const& image_uuid, std::string& boot_id);

  // Creates the restored server booting from `boot_volume_id` under the first free name made of
  // sc.name and a suffix, and waits until it is ACTIVE. 0 or 7; sets sc.id and sc.name.
  int deploy_vm(std::string const& boot_volume_id, zurozo_server_parameters const& params,
                server_conf& sc);

  // Checks, before anything in the cloud changes, that everything a restore from `dir` reads is
  // there and sound: each volume record readable, each disk image a plain file name of the
  // directory, present, no larger than its volume and not sparse. 0, 7, or 12 for a sparse
  // image. `records` receives the volume records in the backed-up server's order.
  int check_restore_inputs(server_conf const& sc, std::string const& dir,
                           std::vector<volume>& records);

  // Checks, before any disk is written or a server replaced, that the compute service will not
  // refuse the restored server for its networks as create_server will ask for them: each fixed
  // address inside a subnet of its network and held by no port but those of the server
  // `replaced_id` (which goes before the new one is made), and, when no network is named, a
  // project with one network at most. 0, or 7 after an Error that names the restore parameter
  // to use instead.
  int check_server_networks(server_conf const& sc, zurozo_server_parameters const& params,
                            std::string const& replaced_id);

  // Runs the script after the snapshots in the guest: set while the script before them has run
  // and its counterpart has not, so that a failure or a terminating signal in between does not
  // leave the guest quiesced. Run and cleared by the preparation's failure path and the release.
  std::function<void()> pending_after_script;
  void run_pending_after_script();

  std::vector<std::string> snapshot_ids;
  std::vector<std::string> volume_config_files;
  std::set<std::string> temp_volume_ids;
  // The temporary volumes whose attachment to the Krevanto VM was asked for: only they are
  // detached by the clean-up.
  std::set<std::string> temp_attached_ids;
  // Of the volumes whose attachment to the Krevanto VM was asked for, those not yet seen
  // attached, and those whose request got no reply: the cloud may still be attaching them, and a
  // clean-up waits for that to end before it detaches them.
  std::set<std::string> attachments_under_way;
  std::set<std::string> attachments_unanswered;
  std::uint32_t dd_block_size = 5;
  std::string vm_name;
  // The name of each backed-up volume by its id, for the account of an archiving that a signal
  // ends.
  std::map<std::string, std::string> volume_names;
  conf config;
  zurozo_vm_info target_vm;
  std::string vm_config_file;

  // The volumes of the running restore, so that a failure or a terminating signal can remove
  // them: every volume created or reused for it that no restored server owns yet, and those of
  // them attached to the Krevanto VM now.
  std::set<std::string> restore_volume_ids;
  std::set<std::string> restore_attached_ids;
  // The volumes of the server that the running restore replaces, from the request for its
  // deletion until a restored server holds what the restore wrote: they are the user's own data,
  // never deleted by the restore, and a failure names them. Those the copy began to write to are
  // also in restore_written_ids.
  std::string replaced_server_id;
  std::vector<std::string> replaced_volume_ids;
  std::set<std::string> restore_written_ids;
  // The volumes of the server being replaced that the restore told the compute service to keep
  // when that server is deleted, from the first such request until the server is asked to go: a
  // failure or a terminating signal in between sets them back to be deleted with it, as they were.
  std::string flags_server_id;
  std::vector<std::string> switched_flag_ids;
  // The restored volumes in the backed-up server's order (restore_volumes fills it), so that the
  // new server gets its data volumes in the order the original had them.
  std::vector<std::string> restore_volume_order;
  // Held while this task attaches a volume to the Krevanto VM until it has found its disk, or
  // after a failure until that volume is detached.
  krevanto::module::resource_file_lock attachments_lock;
  // The volume whose attachment holds attachments_lock ("" while none does).
  std::string held_attachment;
  // The volumes whose detachment from the Krevanto VM this task found stuck: each is named in one
  // Warning only.
  std::set<std::string> stuck_detachments;
  // Suffix of the next name tried when the restored server's name is taken.
  unsigned int name_suffix = 2;

 private:
  // After a failure with the attachments lock held: waits, within `settle_polls`, for the held
  // volume's attachment to end if it is still under way, detaches it and lets the lock go, so
  // that other tasks need not wait for the rest of this one's clean-up; the volume leaves
  // `attach_requested` unless its attachment may still come (its request got no reply and it has
  // not shown). False, with the volume left to the clean-up and the lock held until the process
  // ends, when it could not be detached.
  bool let_go_of_held_attachment(curlAPI& api, std::set<std::string>& attach_requested,
                                 unsigned int& settle_polls);
  // Removes the snapshots and temporary volumes of this backup from the cloud, detaching the
  // volumes from the Krevanto VM first. Failures are logged and do not stop it; what a first
  // pass could not remove gets a second one. Empties both lists.
  void clean_up_cloud(curlAPI& api);
  // Detaches from the Krevanto VM the volumes of the running restore and deletes those it
  // created; failures are logged and do not stop it. Names each volume of the replaced server,
  // which stays, and whether the restore began to write to it. Empties the restore's lists.
  void remove_restore_volumes(curlAPI& api);
  // Empties the record of the replaced server's volumes once they are named, or held by a
  // restored server.
  void forget_replaced_volumes();
  // True while the restore holds volumes that a failure must detach, delete or name.
  bool restore_in_progress() const {
    return !restore_volume_ids.empty() || !restore_attached_ids.empty() ||
           !replaced_volume_ids.empty() || !switched_flag_ids.empty();
  }
  // Sets every volume of switched_flag_ids back to be deleted with its server, and empties the
  // list; a volume whose flag stays switched is named in an Error.
  void restore_deletion_flags(curlAPI& api);
  // Deletes the volumes of the replaced server that the restored server did not reuse, once it
  // runs with every restored volume; a volume that stays is named in a Warning.
  void delete_replaced_volumes(curlAPI& api, std::set<std::string> const& restored);
  // Names the restored server that a failed deployment leaves in the cloud, with its volumes.
  void report_left_server(server_conf const& sc);
  // The disk image of the volume record `v` in the restore directory `dir`, into `image`, checked
  // as check_restore_inputs says; `prefix` begins the messages. 0, 7 or 12.
  int check_restored_image(std::string const& dir, volume const& v, std::string const& prefix,
                           std::string& image) const;
};

// Reads the volume record "<dir>/<volume_id>.conf". 0; 7 when it is missing, unreadable or
// malformed, or when the id is not a plain file name.
int fill_volume_config(std::string const& dir, std::string const& volume_id, volume& out);

// 0 when `device` exists and is a block device (not a symbolic link to one); 2 otherwise, with an
// Error that names `server_name`.
int check_block_device(const std::string& device, const std::string& server_name);
