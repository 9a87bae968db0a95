/*
 * Converts between TM_MAD driver names and TM_MAD_TYPE, gives the disk and image type enums their
 * text, and parses XML text into a libxml2 document whose root is checked.
 */
#include "opennebula/opennebula_records.h"

#include "common/kr_logger.h"

namespace kr_opennebula_common {

// TM_MAD_NONE has the empty name, so an empty driver text maps to TM_MAD_NONE.
const std::map<TM_MAD_TYPE, std::string> TM_MAD_TYPE_STR = {
    {TM_MAD_NONE, ""},         {TM_MAD_QCOW2, "qcow2"},     {TM_MAD_CEPH, "ceph"},
    {TM_MAD_FS_LVM, "fs_lvm"}, {TM_MAD_LVM_LVM, "lvm_lvm"}, {TM_MAD_LVM_THIN, "lvm_thin"},
    {TM_MAD_SHARED, "shared"}, {TM_MAD_SSH, "ssh"},         {TM_MAD_DEV, "dev"},
    {TM_MAD_ISCSI, "iscsi"},
};

// Linear search over the names, which are all distinct; `value` is left unchanged when no name
// matches.
bool find_tm_mad(const std::string& text, TM_MAD_TYPE& value) {
  for (const auto& entry : TM_MAD_TYPE_STR) {
    if (entry.second == text) {
      value = entry.first;
      return true;
    }
  }
  return false;
}

// Unknown text and empty text both give TM_MAD_NONE.
TM_MAD_TYPE tm_mad_from_str(const std::string& text) {
  TM_MAD_TYPE value = TM_MAD_NONE;
  return find_tm_mad(text, value) ? value : TM_MAD_NONE;
}

// Any value without a case here, DISK_TYPE_UNKNOWN among them, gives "".
std::string disk_type_to_str(opennebula_disk_type& type) {
  switch (type) {
    case DISK_TYPE_FILE:
      return "FILE";
    case DISK_TYPE_CDROM:
      return "CDROM";
    case DISK_TYPE_BLOCK:
      return "BLOCK";
    case DISK_TYPE_RBD:
      return "RBD";
    case DISK_TYPE_RBD_CDROM:
      return "RBD_CDROM";
    case DISK_TYPE_GLUSTER:
      return "GLUSTER";
    case DISK_TYPE_GLUSTER_CDROM:
      return "GLUSTER_CDROM";
    case DISK_TYPE_SHEEPDOG:
      return "SHEEPDOG";
    case DISK_TYPE_SHEEPDOG_CDROM:
      return "SHEEPDOG_CDROM";
    case DISK_TYPE_ISCSI:
      return "ISCSI";
    default:
      return "";
  }
}

std::string type_to_str(opennebula_image_type& type) {
  switch (type) {
    case IMAGE_TYPE_OS:
      return "OS";
    case IMAGE_TYPE_CDROM:
      return "CDROM";
    case IMAGE_TYPE_DATABLOCK:
      return "DATABLOCK";
    case IMAGE_TYPE_KERNEL:
      return "KERNEL";
    case IMAGE_TYPE_RAMDISK:
      return "RAMDISK";
    case IMAGE_TYPE_CONTEXT:
      return "CONTEXT";
    default:
      return "";
  }
}

// On either failure `document` ends up null and 1 is returned; on success the caller owns the
// document and frees it with xmlFreeDoc.
int parse_xml_document(const std::string& text, xmlDoc*& document) {
  document = xmlParseMemory(text.data(), static_cast<int>(text.size()));
  if (!document) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": XML document not parsed successfully "
                                 << std::endl;
    return 1;
  }
  if (!xmlDocGetRootElement(document)) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": XML document is empty" << std::endl;
    xmlFreeDoc(document);
    document = nullptr;
    return 1;
  }
  return 0;
}

}  // namespace kr_opennebula_common
