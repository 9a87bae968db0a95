#pragma once
// The abstract backup module. A module program builds one concrete module on its options, calls
// init with the command line and, when that succeeds, run once; run's result is the exit status.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/config_file.h"
#include "common/module_resource_lock.h"
#include "framework/kr_module_options.h"
#include "framework/kr_module_signal_handler.h"
#include "framework/os_snapshot.h"

class KrModuleUniversal {
  // Its handlers run the module's pause, continue and shutdown steps.
  friend class KrModuleSignalHandler;

 public:
  // One storage of the task's client-defined storage file.
  struct ClientDefinedStorageInfo {
    int method = 0;  // 1 local directory, 2 S3, 3 the module's default storage
    int id = 0;      // the storage's id as the client numbers it
    // The directory for 1, the JSON text of the S3 settings for 2 (it may hold credentials and
    // is never logged), empty for 3.
    std::string params;
  };

  // The parts of an archive name "<method>@<id>@<name>" of a client-defined storage.
  struct ClientDefinedArchiveInfo {
    int method = 0;
    int id = 0;
    std::string name;
  };

  static bool split_client_defined_storage_record(const std::string& text,
                                                  ClientDefinedStorageInfo& info);
  static bool split_client_defined_archive_name(const std::string& text,
                                                ClientDefinedArchiveInfo& info);

  // What lsblk tells about one block device.
  struct block_device_info {
    std::string name;
    uintmax_t size = 0;
    bool ro = false;
    std::string type;
    std::vector<std::string> mountpoints;
    std::string fstype;
    std::string fsver;
    std::string label;
    std::string uuid;
    uintmax_t fsavail = 0;
  };

  explicit KrModuleUniversal(const KrModuleOptions& options);
  virtual ~KrModuleUniversal();

  KrModuleUniversal(const KrModuleUniversal&) = delete;
  KrModuleUniversal& operator=(const KrModuleUniversal&) = delete;

  bool init(int argc, char** argv);
  unsigned int run();

  // Command line.
  bool parse_module_options(int argc, char** argv, KrModuleOptions& options);
  void usage(const std::string& program);
  void module_properties();

  const KrModuleOptions& options() const { return options_; }

  // Module parameters (-e) that the framework does not consume itself.
  bool find_special_param(const std::string& key, std::string& value) const;
  bool has_special_param_passed_from_client(const std::string& key) const;

 protected:
  // Operations every module supplies.
  virtual bool prepare_resource_before_backup(const bool& replica) = 0;
  virtual bool release_resource_after_backup() = 0;
  virtual bool load_module_config() = 0;
  virtual void usage_custom() = 0;
  virtual int check_client(const bool& verbose) = 0;
  virtual std::string get_full_module_version() = 0;
  virtual int list_header_labels() = 0;
  virtual int list_all_resources() = 0;
  virtual int list_all_resources_with_header_labels() = 0;
  virtual bool resource_exists() = 0;
  virtual bool before_restore() = 0;
  virtual bool after_restore() = 0;
  virtual bool after_restore_last_file() = 0;
  virtual bool deployment(const bool& replica) = 0;
  virtual void autonomous_options() = 0;
  // Deletes the backed-up resource after a complete backup; false when anything of it is left.
  virtual bool make_archiving() = 0;

  // Operations with the framework's own behaviour.
  virtual bool check_supported_client_defined_storage(int method);
  virtual std::string archive_sign_filename();
  virtual int define_restore_directory();
  virtual void list_restore_parameters();
  virtual void load_custom_module_parameters();
  // The clean-up of a terminating signal: for a backup the module's release (unless the signal
  // came while it ran: that release then counts), for a restore the restore directory that this
  // task made, for a replica application the unpacked meta snapshot. It runs on the program's flow
  // at a safe point, so it may log, run commands and make cloud requests. A module that has more
  // to undo (the Zurozo module: the volumes of an interrupted restore) overrides it and calls this
  // version too.
  virtual void handle_shutdown_signal();
  virtual bool apply_replica();
  virtual bool need_esign_for_operation(KrModuleOperations operation);
  virtual bool delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> entries);
  virtual bool verify_in_client_defined_storage();
  virtual bool parse_esign_json(const std::string& json, std::string& archive_name,
                                std::string& archive_sign, std::string& snapshot_sign);
  virtual int get_config_option_presence_type(const std::string& option_name);
  virtual std::string resolve_config_option_merge_conflict(const std::string& option_name,
                                                           const std::string& old_value);
  virtual void close_restore();

  // Steps of run that belong to the framework.
  unsigned int run_operation();
  unsigned int run_locked_operation();
  unsigned int backup_type_supported() const;
  bool load_client_defined_storages();
  bool client_defined_storage_prepare();
  bool parse_json_of_client_defined_storage(const std::string& json,
                                            std::vector<std::pair<int, std::string>>& entries);
  // Operations 19 and 20 after the common frame of run.
  unsigned int run_delete_operation();
  unsigned int run_verify_operation();
  void unpack_beside_snapshot_without_work_directory();
  // E-signatures.
  bool write_esign(const std::string& hex_text, const std::string& path);
  bool check_filename_by_esing(const std::string& key_file, const std::string& sign_hash,
                               const std::string& sign_file, const std::string& file,
                               bool snapshot);
  void parce_param_string();
  bool upgrade_config();
  // The new file's layout with the installed values kept and the forced ones applied.
  kr_config::ConfigFile get_merged_config(const kr_config::ConfigFile& old_file,
                                          const kr_config::ConfigFile& new_file,
                                          const kr_config::ConfigFile& update_file);
  std::vector<std::string> read_local_restrictions() const;
  bool check_local_restrictions() const;
  bool reassign_resource_locker(const std::string& resource);

  // Block devices of the module host.
  std::string get_mountpoint(const std::string& path) const;
  std::string get_block_device(const std::string& mount_point, bool resolve) const;
  bool get_block_device_info(const std::string& device, block_device_info& info) const;

  // File-system snapshots of the module host, for modules that back up the host's own files.
  const std::string& get_OS_snapshot_type() const { return snapshot_type; }
  bool is_OS_snapshot_using() const { return use_snapshot; }
  const std::string& script_before_snapshot() const { return before_snapshot_script; }
  const std::string& script_after_snapshot() const { return after_snapshot_script; }
  const std::string& script_error_snapshot() const { return error_snapshot_script; }
  bool create_OS_snapshot(std::string& device, bool mount, std::string& mount_directory,
                          std::string& mount_point);
  bool create_OS_snapshot_multiple(const std::string& resource, std::string& device, bool mount,
                                   std::string& mount_directory, std::string& mount_point);
  bool mount_OS_snapshot(const std::string& device, std::string& mount_directory,
                         const std::string& options) const;
  bool mount_OS_snapshot_multiple(const std::string& device, std::string& mount_directory,
                                  const std::string& options) const;
  bool umount_OS_snapshot() const;
  bool umount_OS_snapshot_multiple(const std::string& mount_directory) const;
  bool remove_OS_snapshot();
  bool remove_all_OS_snapshots();
  uintmax_t calculate_OS_snapshot_size(uintmax_t device_size) const;
  bool run_script(const std::string& path, const std::string& word);

  // Pause, continue and the release of a backup under signals.
  bool send_signal_to_krfd(int signal);
  void set_to_pause();
  bool is_paused() const;
  void continue_working();
  // release_resource_after_backup, never twice at once: a terminating signal that arrives while it
  // runs waits until it has returned, and the shutdown does not run it again.
  bool release_after_backup_guarded();
  // At shutdown: the work files of a backup that did not end (its snapshot work directory, the
  // packed snapshot it made and the reference snapshot it unpacked).
  void remove_unfinished_backup_files();
  // At shutdown: the signature files that a verification wrote and has not yet removed.
  void remove_esign_files();

  // Archiver runs.
  bool run_krfd_command(const std::string& command, std::string& output, pid_t& pid,
                        std::string& last_result);
  std::string compress_mode_str(unsigned int compress_type) const;
  std::string get_task_secret() const;
  void add_krfd_options_to_command(std::string& command) const;
  bool add_to_krfd_list_file(const std::string& path,
                             const std::map<std::string, std::string>& entries, bool append);
  bool append_some_special();

  // Work files of the task.
  std::string archive_filename() const;
  std::string snapshot_directory_path() const;
  std::string meta_filename() const;
  std::string leveldb_directory_path() const;
  std::string snapshot_filename() const;
  std::string reference_snapshot_directory_path() const;
  int unpack_snapshot_file(const std::string& file);
  int pack_snapshot_file() const;

  // Backup, backup list and replica creation.
  unsigned int run_backup_operation();
  bool make_backup();
  bool make_backup_cmd_common(std::string& command);
  bool make_backup_locally();
  bool make_backup_remotely();
  // Removes what a remote backup copied to or left on the remote host; `prefix` is the ssh
  // command line that reaches it.
  bool cleanup_remote_host(const std::string& prefix);
  // The ssh command line of a remote host that holds copies of the task's files (the task secret
  // among them) until cleanup_remote_host has run; empty while there are none.
  std::string remote_copies_prefix;
  bool close_backup(const bool& replica);

  // Restore and replica application.
  unsigned int run_restore_operation();
  unsigned int run_apply_replica_operation();
  bool make_restore(const bool& replica);
  void remove_reference_snapshot_directory();
  // 0 when the restored file may be used, 7 when it is sparse (it lacks data).
  int check_file_to_restore_for_sparse(const std::string& path) const;

  KrModuleOptions options_;
  std::map<std::string, std::string> special_files;
  bool incremental_without_reference = false;
  bool remove_tmp_operation_directory = true;
  std::string krd_hash_algorithm = "sha2";
  int krd_hash_length = 256;
  unsigned int krd_block_size = 16384;
  bool file_list = false;
  bool numeric_owner = false;
  bool ignore_errors_snapshot = true;
  std::vector<std::string> krfd_flag_names;
  std::map<std::string, std::string> krfd_flags;
  bool last = false;
  std::string tmp_catalog;
  bool without_deployment_restore = false;
  pid_t krfd_pid = 0;
  bool paused = false;
  bool release_running = false;
  // The release after the backup has run: a terminating signal later on (while the backup is
  // closed, say) does not run it again.
  bool release_done = false;
  krevanto::module::resource_file_lock resource_locker;
  std::string reference_snapshot_directory;
  std::unique_ptr<KrModuleSignalHandler> signal_handler;
  std::map<std::string, std::string> special_params;
  bool shutdown_signal_received = false;
  bool backup_done = false;
  bool defect_flag = false;
  std::vector<ClientDefinedStorageInfo> client_defined_storages;
  int client_defined_storage_type = 0;
  int client_defined_storage_id = 0;
  std::unique_ptr<Snapshot> os_snapshot;
  std::vector<OsSnapshot> os_snapshots;
  bool use_snapshot = false;
  std::string snapshot_type;
  int snapshot_size = 10;
  std::string before_snapshot_script;
  std::string after_snapshot_script;
  std::string error_snapshot_script;
  // The restore directory that define_restore_directory chose below the work directory for this
  // task, and so the only directory a restore may remove; empty until then, and empty for a
  // directory given with -i, which belongs to the client.
  std::string own_restore_directory;
  // Set while a verification unpacks the snapshot file that it then checks: the file stays even
  // in server mode.
  bool keep_unpacked_snapshot_file = false;
  // Set once close_backup begins to pack the snapshot of this backup.
  bool snapshot_file_packed = false;
  // Set once close_backup has named the backup's files in its result lines: from then on they are
  // the client's, and no end of the run removes them.
  bool backup_files_named = false;
  // The signature files of a verification while they exist.
  std::vector<std::string> esign_files;
  // The origin device of os_snapshot, so that its removal finds the device the snapshot was
  // made of, also when the caller named it rather than the resource.
  std::string os_snapshot_origin;

 private:
  void init_krfd_flags();
  // The mount directory of the single snapshot, work directory + "/" + task id; empty when there
  // is no work directory or the task id cannot name a directory of its own inside it.
  std::string default_OS_snapshot_directory() const;
  // First steps of create_OS_snapshot and create_OS_snapshot_multiple: false while snapshots are
  // not used; else the task counts as defective until the snapshot is made, and an empty `origin`
  // becomes the block device of the mount point `point` of `resource`.
  bool start_OS_snapshot(const std::string& resource, std::string& point, std::string& origin);
  // Steps of create_OS_snapshot and create_OS_snapshot_multiple after the origin is known.
  bool make_OS_snapshot(const char* signature, const std::string& mount_point,
                        const std::string& origin, std::unique_ptr<Snapshot>& snapshot,
                        std::string& device, bool mount, std::string& mount_directory,
                        bool multiple);
  // Unmounts (when `mounted`) and removes a snapshot that was made but cannot be used.
  void drop_OS_snapshot(std::unique_ptr<Snapshot>& snapshot, const std::string& origin,
                        bool mounted, const std::string& mount_directory, bool multiple);
  // Unmounts the snapshot mounted on `directory` and removes the directory.
  bool unmount_snapshot_directory(const char* signature, const std::string& directory) const;
  // The directory into which a packed snapshot `file` is unpacked.
  std::string reference_snapshot_directory_for(const std::string& file) const;
  void append_signing(std::string& command);
  bool append_crypto(std::string& command) const;
  // Media server and task id of a server-mode archiver run: present, and the task id fit for a
  // file name.
  bool check_server_destination() const;
};

// Whether `text` can be used inside one file name: not empty, no '/' and no "..".
bool is_safe_path_component(const std::string& text);

int split_full_version(const std::string& full, std::string& major_minor, std::string& third,
                       std::string& fourth);

// Escapes shell metacharacters with a backslash, in place.
void shield_string_for_command(std::string& text);
