#pragma once
// Saved OpenNebula documents of a backup: the machine's template, a VM template and an image
// description, written from the live cloud, edited before a restore and read back.
#include <string>
#include <vector>

#include "opennebula/opennebula_records.h"

namespace kr_opennebula_common {

int create_vm_xml(std::string const& vm, std::string const& file, std::string const& new_name);
int create_template_xml(std::string const& vm_template, std::string const& file,
                        std::string const& new_name);
int change_name_in_VM_xml(std::string const& file, std::string const& new_name);
int change_name_in_template_xml(std::string const& file, std::string const& new_name);
int remove_cdrom_from_VM_xml(std::string const& file);
int change_image_in_VM_xml(std::string const& file, std::string const& old_image_name,
                           std::string const& new_image_name, std::string const& old_image_id,
                           std::string const& new_image_id);
int change_image_name_in_template_xml(std::string const& file, std::vector<oneimage> const& images);
int convert_image_xml(std::string const& file);
int get_VM_name_from_file(std::string const& file, std::string& name);
int get_template_name_from_file(std::string const& file, std::string& name);
int get_VM_image_ID_list_from_xml(std::string const& file, std::vector<std::string>& image_ids);
int get_VM_image_list_from_xml(std::string const& file, std::vector<oneimage>& images);
int get_total_vm_disks_size_mb(std::string const& file, unsigned int& size_mb);
TM_MAD_TYPE get_vm_tm_mad_type(std::string const& file);

}  // namespace kr_opennebula_common
