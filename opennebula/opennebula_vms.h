#pragma once
// Virtual machines, VM templates and hosts of an OpenNebula cloud through the onevm, onetemplate
// and onehost tools.
#include <string>
#include <vector>

#include "opennebula/opennebula_records.h"

namespace kr_opennebula_common {

// Writes only the fields whose elements it finds: the caller presets both to -1.
int get_VM_state(const std::string& vm, opennebula_vm_state& state);
int get_VM_workplace(const std::string& vm_id, std::string& host_name, std::string& deploy_id);
int get_vm_id_by_name(const std::string& vm_name, std::string& vm_id);
int get_VM_diskID(const std::string& vm, const std::string& target, int& disk_id);
int get_disk_id_and_source(const std::string& vm, const std::string& target, int& disk_id,
                           std::string& source);
int get_eth0_mac_addr(const std::string& vm, std::string& mac_address);
// Appends the names of every machine of the cloud.
int get_vm_name_list(std::vector<std::string>& vm_names);
bool does_VM_id_exist(const std::string& vm);
bool does_VM_name_exist(const std::string& vm_name);
int get_VM_host(const std::string& vm_id, std::string& host_name);
int get_node_id_for_current_host(std::string& host_id);
int shutdown_hard(const std::string& vm);
int terminate_vm(const std::string& vm);
int get_template_name(const std::string& vm_template, std::string& name);
bool does_template_name_exist(const std::string& template_name);
int get_simple_template_image_list(const std::string& vm_template,
                                   std::vector<std::string>& image_ids);
int get_template_image_list(const std::string& vm_template, std::vector<oneimage>& images);
int delete_template(const std::string& vm_template);

}  // namespace kr_opennebula_common
