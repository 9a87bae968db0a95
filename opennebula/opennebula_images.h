#pragma once
// Images and datastores of an OpenNebula cloud through the oneimage and onedatastore tools, and
// the unique signatures that identify an image's content across a backup and a restore.
#include <cstddef>
#include <string>
#include <vector>

#include "opennebula/opennebula_records.h"

namespace kr_opennebula_common {

// Fills `image` from "oneimage show", derives a disk type that OpenNebula leaves open from the
// image's datastore and computes the unique signature. Conversion errors of number elements reach
// the caller.
int get_image_attributes(const std::string& image_id, oneimage& image, bool md5_for_block_device);
int get_image_name(const std::string& image_id, std::string& name);
// Appends the IDs of every image of the cloud.
int get_image_list(std::vector<std::string>& image_ids);
int get_image_id(const std::string& image_name, std::string& image_id);
int get_image_state(const std::string& image_id, int& state);
int get_image_source(const std::string& image_id, std::string& source);
bool does_image_exist_by_id(const std::string& image_id);
bool does_image_name_exist(const std::string& image_name);
// Appends the names of every image of the cloud.
int get_available_image_names(std::vector<std::string>& image_names);
void delete_image(const std::string& image_id);

bool does_datastore_exist(const std::string& datastore);
int get_safe_dirs_from_datastore(const std::string& datastore, std::string& safe_dirs);
int get_datastore_type(const std::string& datastore, int& type);
// TM_MAD_NONE on every failure.
TM_MAD_TYPE get_datastore_tm_mad(const std::string& datastore);
int get_datastore_capacity_mb(const std::string& datastore, int& free_mb);
// The first datastore of the cloud's list of `datastore_type` with more than `least_free_mb`
// free; a system datastore must also have the driver `tm_mad`.
int get_any_datastore_by_type(int datastore_type, TM_MAD_TYPE tm_mad,
                              const unsigned int& least_free_mb, std::string& datastore_id);
int get_any_image_datastore(const unsigned int& least_free_mb, std::string& datastore_id);
int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm_mad, const unsigned int& least_free_mb,
                                       std::string& datastore_id);

// A stored signature of this length is an MD5; any other length an LVM UUID or a Ceph image id.
constexpr std::size_t MD5SUM_LENGHT = 32;

bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm_mad, bool md5_for_block_device);
bool does_image_exist(oneimage const& image, bool md5_for_block_device);
int find_image_by_unique_signature(const std::string& signature, oneimage& image);
int calc_md5sum(const std::string& path, std::string& md5sum);
int calc_md5sum_for_block_device(const std::string& device, std::string& md5sum);
int get_image_uuid(const std::string& source, std::string& uuid);
int get_ceph_image_id(const std::string& source, std::string& id);

}  // namespace kr_opennebula_common
