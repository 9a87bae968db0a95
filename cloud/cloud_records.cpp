#include "cloud/cloud_records.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>
#include <sstream>

template <class Archive>
void vm_address::serialize(Archive& archive, const unsigned int version) {
  archive& ip_version;
  archive& addr;
  archive& type;
  archive& mac_addr;
  archive& network_id;
  class_version = version;
}

template <class Archive>
void volume_attachment::serialize(Archive& archive, const unsigned int version) {
  archive& attachment_id;
  archive& host_name;
  archive& device;
  class_version = version;
}

template <class Archive>
void volume_image_metadata::serialize(Archive& archive, const unsigned int version) {
  archive& image_type;
  archive& distro;
  archive& hw_vif_model;
  archive& hw_qemu_guest_agent;
  archive& hw_disk_bus;
  archive& hw_scsi_model;
  archive& image_id;
  archive& image_name;
  archive& checksum;
  archive& container_format;
  archive& disk_format;
  archive& min_disk;
  archive& min_ram;
  archive& size;
  class_version = version;
}

template <class Archive>
void server_conf::serialize(Archive& archive, const unsigned int version) {
  archive& id;
  archive& name;
  archive& status;
  archive& tenant_id;
  archive& user_id;
  archive& metadata;
  archive& host_id;
  archive& image_id;
  archive& flavor_id;
  archive& network_name;
  archive& addresses;
  archive& access_ipv4;
  archive& access_ipv6;
  archive& disk_config;
  archive& availability_zone;
  archive& config_drive;
  archive& key_name;
  archive& security_groups;
  archive& host;
  archive& instance_name;
  archive& hypervisor_hostname;
  archive& hypervisor_type;
  archive& hypervisor_ip;
  archive& volumes_attached;
  // Records of backups made before server groups were captured have no group.
  if (version != 0) archive& anti_affinity_group;
  class_version = version;
}

template <class Archive>
void volume::serialize(Archive& archive, const unsigned int version) {
  archive& id;
  archive& status;
  archive& size;
  archive& availability_zone;
  archive& name;
  archive& description;
  archive& volume_type;
  archive& snapshot_id;
  archive& source_volid;
  archive& metadata;
  archive& user_id;
  archive& bootable;
  archive& encrypted;
  archive& replication_status;
  archive& consistencygroup_id;
  archive& multiattach;
  archive& attachments;
  archive& tenant_id;
  archive& image_metadata;
  archive& device_name;
  class_version = version;
}

#define KR_INSTANTIATE_SERIALIZE(type)                                               \
  template void type::serialize(boost::archive::text_oarchive&, const unsigned int); \
  template void type::serialize(boost::archive::text_iarchive&, const unsigned int);

KR_INSTANTIATE_SERIALIZE(vm_address)
KR_INSTANTIATE_SERIALIZE(volume_attachment)
KR_INSTANTIATE_SERIALIZE(volume_image_metadata)
KR_INSTANTIATE_SERIALIZE(server_conf)
KR_INSTANTIATE_SERIALIZE(volume)

namespace {

template <class Record>
std::string save_text(const Record& record) {
  std::stringstream stream(std::ios_base::in | std::ios_base::out);
  boost::archive::text_oarchive archive(stream, 0);
  archive << record;
  // Taken while the archive is open: closing it would append a line end that the saved files
  // never had.
  return stream.str();
}

template <class Record>
void load_text(const std::string& text, Record& record) {
  std::stringstream stream(text, std::ios_base::in | std::ios_base::out);
  boost::archive::text_iarchive archive(stream, 0);
  archive >> record;
}

}  // namespace

std::string save_record_text(const server_conf& record) { return save_text(record); }
std::string save_record_text(const volume& record) { return save_text(record); }
void load_record_text(const std::string& text, server_conf& record) { load_text(text, record); }
void load_record_text(const std::string& text, volume& record) { load_text(text, record); }
