#pragma once
// The disks of an OpenNebula machine with every file, device or Ceph image that holds them.
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "opennebula/opennebula_records.h"

namespace kr_opennebula_common {

// Appends one record per disk of the machine (found by its numeric ID).
int load_VM_devices(std::string const& vm_id, std::vector<opennebula_device_info>& devices,
                    bool force_share, bool query_libvirt, bool rbd_supported);
// The machine's directory in a system datastore.
int get_real_vm_path(std::string const& vm_id, std::string& path);
// DISK_ID, SIZE and TARGET of a temporary disk's DISK element.
int get_temporary_disk_info(xmlDoc* document, xmlNode* disk, opennebula_device_info& device);

}  // namespace kr_opennebula_common
