#pragma once
// Shared by the image queries and the image signatures.
#include <string>

#include "opennebula/opennebula_records.h"

namespace kr_opennebula_common::detail {

// The disk type of an image whose DISK_TYPE OpenNebula leaves open, from its datastore's TYPE and
// driver. False after an Error line that starts with `signature`.
bool derive_disk_type(const std::string& signature, const std::string& datastore_id,
                      TM_MAD_TYPE tm_mad, opennebula_disk_type& disk_type);

}  // namespace kr_opennebula_common::detail
