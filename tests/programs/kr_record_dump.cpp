// Loads a saved cloud record the way a restore does and prints it as one JSON object, so that
// end-to-end tests can check what a backup archived.
//   kr_record_dump vm FILE       a server configuration ("vm.config")
//   kr_record_dump volume FILE   a volume record ("<volume id>.conf")
// Exit 0, 1 when the record does not load, 2 on a usage error.
#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cloud/cloud_records.h"

namespace {

namespace json = boost::json;

// Each pair becomes a two-element JSON array rather than an object member, so the output keeps the
// list's order and any duplicate keys; an empty list gives [].
json::array pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  json::array out;
  for (const auto& [key, value] : list)
    out.push_back(json::array{json::string(key), json::string(value)});
  return out;
}

// Copies the strings in list order; an empty list gives an empty JSON array.
json::array strings(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& value : list) out.push_back(json::string(value));
  return out;
}

// Each address becomes an object of its five fields, kept in the record's order, and metadata goes
// through pairs so repeated keys are not merged.
json::object dump(const server_conf& sc) {
  json::array addresses;
  for (const auto& a : sc.addresses)
    addresses.push_back(json::object{{"ip_version", a.ip_version},
                                     {"addr", a.addr},
                                     {"type", a.type},
                                     {"mac_addr", a.mac_addr},
                                     {"network_id", a.network_id}});
  return {{"id", sc.id},
          {"name", sc.name},
          {"status", sc.status},
          {"tenant_id", sc.tenant_id},
          {"user_id", sc.user_id},
          {"metadata", pairs(sc.metadata)},
          {"host_id", sc.host_id},
          {"image_id", sc.image_id},
          {"flavor_id", sc.flavor_id},
          {"network_name", sc.network_name},
          {"addresses", addresses},
          {"availability_zone", sc.availability_zone},
          {"key_name", sc.key_name},
          {"security_groups", strings(sc.security_groups)},
          {"host", sc.host},
          {"instance_name", sc.instance_name},
          {"hypervisor_hostname", sc.hypervisor_hostname},
          {"hypervisor_type", sc.hypervisor_type},
          {"hypervisor_ip", sc.hypervisor_ip},
          {"volumes_attached", strings(sc.volumes_attached)},
          {"anti_affinity_group", sc.anti_affinity_group},
          {"class_version", sc.class_version}};
}

// Of the image metadata only its image id is written; each attachment becomes an object of its
// three fields.
json::object dump(const volume& vol) {
  json::array attachments;
  for (const auto& a : vol.attachments)
    attachments.push_back(json::object{
        {"attachment_id", a.attachment_id}, {"host_name", a.host_name}, {"device", a.device}});
  return {{"id", vol.id},
          {"status", vol.status},
          {"size", vol.size},
          {"availability_zone", vol.availability_zone},
          {"name", vol.name},
          {"description", vol.description},
          {"volume_type", vol.volume_type},
          {"snapshot_id", vol.snapshot_id},
          {"metadata", pairs(vol.metadata)},
          {"bootable", vol.bootable},
          {"attachments", attachments},
          {"image_id", vol.image_metadata.image_id},
          {"device_name", vol.device_name},
          {"class_version", vol.class_version}};
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument count other than 3 leaves kind empty, which fails both comparisons below, so
  // argv[2] is never read without a file argument.
  const std::string kind = argc == 3 ? argv[1] : "";
  if (kind != "vm" && kind != "volume") {
    std::cerr << "usage: kr_record_dump vm|volume FILE" << std::endl;
    return 2;
  }
  // Opened in binary mode so the loader gets the file's bytes untranslated; a file that cannot be
  // opened exits 1, like a record that does not load.
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    std::cerr << "cannot read " << argv[2] << std::endl;
    return 1;
  }
  std::stringstream text;
  // The whole file is read into memory at once; an empty file still reaches the loader as empty
  // text.
  text << file.rdbuf();
  // A loader failure surfaces as an exception, so nothing is printed to standard output and the
  // caught message goes to standard error.
  try {
    if (kind == "vm") {
      server_conf sc;
      load_record_text(text.str(), sc);
      // serialize gives compact JSON, so the record is printed as a single line.
      std::cout << json::serialize(dump(sc)) << std::endl;
    } else {
      volume vol;
      load_record_text(text.str(), vol);
      std::cout << json::serialize(dump(vol)) << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "the record does not load: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
