#pragma once
// What the module captures of a cloud server and of its volumes. server_conf and volume are saved
// into the backup archive as Boost text archives and read back by later restores, so the order of
// the saved members and the class versions below are a file format: never reorder or drop a
// member, and add new ones only behind a new class version.
#include <boost/serialization/version.hpp>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct vm_address {
  std::string ip_version;
  std::string addr;
  std::string type;
  std::string mac_addr;
  std::string network_id;
  unsigned int class_version = 0;  // not saved: the version of the last archive read or written

  template <class Archive>
  void serialize(Archive& archive, const unsigned int version);
};

struct volume_attachment {
  std::string attachment_id;
  std::string host_name;
  std::string device;
  unsigned int class_version = 0;

  template <class Archive>
  void serialize(Archive& archive, const unsigned int version);
};

struct volume_image_metadata {
  std::string image_type;
  std::string distro;
  std::string hw_vif_model;
  std::string hw_qemu_guest_agent;
  std::string hw_disk_bus;
  std::string hw_scsi_model;
  std::string image_id;
  std::string image_name;
  std::string checksum;
  std::string container_format;
  std::string disk_format;
  std::string min_disk;
  std::string min_ram;
  std::string size;
  unsigned int class_version = 0;

  template <class Archive>
  void serialize(Archive& archive, const unsigned int version);
};

struct server_conf {
  std::string id;
  std::string name;
  std::string status;
  std::string tenant_id;
  std::string user_id;
  std::vector<std::pair<std::string, std::string>> metadata;  // value kept as JSON text
  std::string host_id;
  std::string image_id;
  std::string flavor_id;
  std::string network_name;
  std::vector<vm_address> addresses;
  std::string access_ipv4;
  std::string access_ipv6;
  std::string disk_config;
  std::string availability_zone;
  std::string config_drive;
  std::string key_name;
  std::vector<std::string> security_groups;
  std::string host;
  std::string instance_name;
  std::string hypervisor_hostname;
  std::string hypervisor_type;
  std::string hypervisor_ip;
  std::vector<std::string> volumes_attached;
  std::string anti_affinity_group;  // saved from class version 1 on
  unsigned int class_version = 0;

  template <class Archive>
  void serialize(Archive& archive, const unsigned int version);
};

struct volume {
  std::string id;
  std::string status;
  std::string size;
  std::string availability_zone;
  std::string name;
  std::string description;
  std::string volume_type;
  std::string snapshot_id;
  std::string source_volid;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string user_id;
  std::string bootable;
  std::string encrypted;
  std::string replication_status;
  std::string consistencygroup_id;
  std::string multiattach;
  std::vector<volume_attachment> attachments;
  std::string tenant_id;
  volume_image_metadata image_metadata;
  std::string device_name;  // block device of the backup's copy on the Krevanto VM, e.g. vdb
  unsigned int class_version = 0;

  template <class Archive>
  void serialize(Archive& archive, const unsigned int version);
};

BOOST_CLASS_VERSION(server_conf, 1)
BOOST_CLASS_VERSION(vm_address, 0)
BOOST_CLASS_VERSION(volume_attachment, 0)
BOOST_CLASS_VERSION(volume_image_metadata, 0)
BOOST_CLASS_VERSION(volume, 0)

// One hypervisor of the compute service's hypervisor list.
struct zurozo_hypervisor_info {
  std::string hypervisor_hostname;
  std::string hypervisor_type;
  std::string host_ip;
};

// The largest saved record, in bytes of its text, that a restore reads: a record file is read
// whole into memory. The cloud bounds no record (Cinder caps each metadata key and value at 255
// characters, but not how many there are), so a backup refuses a larger one rather than write
// what its restore would refuse; restores already in use read no more either.
constexpr std::size_t kMaxSavedRecordBytes = std::size_t{1} << 20;

// The text of a saved record: the archive header and the record, without a trailing line end.
// Throws boost::archive::archive_exception when the stream fails.
std::string save_record_text(const server_conf& record);
std::string save_record_text(const volume& record);

// Reads one record from archive text; throws boost::archive::archive_exception on a bad header,
// an archive of a newer library, or text that ends early, and std::length_error when the text is
// longer than kMaxSavedRecordBytes or names a string or a collection larger than what is left of
// it.
void load_record_text(const std::string& text, server_conf& record);
void load_record_text(const std::string& text, volume& record);
