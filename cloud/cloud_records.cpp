#include "cloud/cloud_records.h"

#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>
#include <sstream>
#include <stdexcept>

// The text archive reader as the records are read back: it takes a string's length and a
// collection's count from the text and reserves that much memory before it reads a byte of it.
// A saved record comes from a backup, which anyone may have altered, so here a length or count
// that the rest of the text cannot hold ends the reading before anything is reserved.
class bounded_text_iarchive : public boost::archive::text_iarchive_impl<bounded_text_iarchive> {
 public:
  bounded_text_iarchive(std::istream& stream, std::size_t text_size)
      : text_iarchive_impl<bounded_text_iarchive>(stream, 0),
        stream_(stream),
        text_size_(text_size) {
    init();
  }

 protected:
  friend class boost::archive::detail::interface_iarchive<bounded_text_iarchive>;
  friend class boost::archive::load_access;
  using text_iarchive_impl<bounded_text_iarchive>::load;

  void load(std::string& text) {
    std::size_t size = 0;
    load_number(size);
    // One blank separates the length from the characters.
    if (size >= left())
      throw std::length_error("the record names a string of " + std::to_string(size) +
                              " bytes where its text holds only " + std::to_string(left()) +
                              " more");
    stream_.get();
    text.resize(size);
    if (size > 0) stream_.read(&text[0], static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(stream_.gcount()) != size && size > 0)
      boost::serialization::throw_exception(
          boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }

  void load(boost::serialization::collection_size_type& count) {
    std::size_t number = 0;
    load_number(number);
    // Every element takes at least a digit and a blank of the text.
    if (number > left() / 2)
      throw std::length_error("the record names a collection of " + std::to_string(number) +
                              " elements where its text holds only " + std::to_string(left()) +
                              " more bytes");
    count = boost::serialization::collection_size_type(number);
  }

 private:
  void load_number(std::size_t& number) {
    // Digits only: the stream would also take "-1" and turn it into the largest number.
    stream_ >> std::ws;
    const int next = stream_.peek();
    if (next < '0' || next > '9')
      boost::serialization::throw_exception(
          boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    text_iarchive_impl<bounded_text_iarchive>::load(number);
  }

  // Bytes of the text not read yet.
  std::size_t left() const {
    const std::streamoff at = stream_.tellg();
    if (at < 0 || static_cast<std::size_t>(at) > text_size_) return 0;
    return text_size_ - static_cast<std::size_t>(at);
  }

  std::istream& stream_;
  std::size_t text_size_;
};

namespace boost {
namespace archive {
template class detail::archive_serializer_map<bounded_text_iarchive>;
template class basic_text_iarchive<bounded_text_iarchive>;
template class text_iarchive_impl<bounded_text_iarchive>;
}  // namespace archive
}  // namespace boost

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
  template void type::serialize(bounded_text_iarchive&, const unsigned int);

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
  if (text.size() > kMaxSavedRecordBytes)
    throw std::length_error("the record text of " + std::to_string(text.size()) +
                            " bytes is longer than a saved record may be (" +
                            std::to_string(kMaxSavedRecordBytes) + " bytes)");
  std::stringstream stream(text, std::ios_base::in | std::ios_base::out);
  bounded_text_iarchive archive(stream, text.size());
  archive >> record;
}

}  // namespace

std::string save_record_text(const server_conf& record) { return save_text(record); }
std::string save_record_text(const volume& record) { return save_text(record); }
void load_record_text(const std::string& text, server_conf& record) { load_text(text, record); }
void load_record_text(const std::string& text, volume& record) { load_text(text, record); }
