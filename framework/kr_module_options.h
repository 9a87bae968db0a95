/*
 * Defines the codes of the operations a module run can be asked for, and one record of a run's
 * options that the framework fills and the module's methods read. The archiver command is built
 * from its crypto, compression, signing, parallelism and server fields, and the snapshot code
 * names its snapshot and mount directory after task_id inside tmp_operation_directory.
 */
#pragma once
// The parsed command line of one task together with the module's properties.
#include <string>

#include "framework/resource_list.h"

enum KrModuleOperations : int {
  NoOperation = 0,
  CheckClient = 1,
  UpdateConfig = 2,
  ListAllResources = 3,
  ListAllResourcesWithHeaders = 4,
  ListHeaderLabels = 5,
  BackupTypeSupported = 6,
  DeduplicationSupported = 7,
  ArchivingSupported = 8,
  Backup = 9,
  BackupList = 10,
  Restore = 11,
  CreateReplica = 12,
  ApplyReplica = 13,
  ShowVersion = 14,
  ShowBackupOptions = 15,
  AutonomousSupported = 16,
  ShowModuleProperties = 17,
  ListRestoreParameters = 18,
  DeleteFromClientDefinedStorage = 19,
  VerifyInClientDefinedStorage = 20,
};

struct KrModuleOptions {
  std::string module_path;
  KrModuleOperations operation = NoOperation;
  int backup_type = 1;
  std::string resource;
  ResourceList resource_list;
  std::string resource_list_file;
  std::string tmp_operation_directory;
  std::string archive_name;
  std::string reference_snapshot;
  std::string archive_to_patch;
  // The values 1 to 4 give the archiver -z None, fast, optimal or best; only 0 leaves -z out, so
  // the default still passes -z None.
  int compress_type = 1;
  bool local_restrictions = false;
  std::string module_params;
  // With nocrypt the key file is never checked and no crypto flags are added.
  std::string crypto_algorithm = "nocrypt";
  std::string key_file;
  std::string destination_resource;
  std::string media_server;
  // Must be non-empty and hold neither '/' nor '..' for server mode and for snapshots.
  std::string task_id;
  std::string record_id;
  std::string meta_file;
  std::string reference_meta_file;
  unsigned int parallelism = 1;
  bool archiving = false;
  bool dgst = false;
  bool autonomous = false;
  std::string restriction_list_path;
  std::string granular_list;
  std::string granular_entities;
  std::string delete_json;
  bool incremental_supported = false;
  bool differential_supported = false;
  bool deduplication_supported = false;
  bool archiving_supported = false;
  bool autonomous_supported = false;
  bool single_backup_per_resource = false;
  bool set_to_numeric = false;
  std::string remote_backup_host;
  std::string remote_user = "root";
  unsigned int memory_threshold = 0;
  std::string update_config;
  bool need_esign = false;
  std::string sign_hash;
  std::string esign_json;
};
