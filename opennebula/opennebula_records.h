#pragma once
// Records and enumerations that cross the interfaces of the OpenNebula common functions, and the
// helpers every query shares: the enumeration texts, the driver table and the XML parse of a
// tool's output.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/null_ip_addrs.h"

namespace kr_opennebula_common {

// OpenNebula's DISK_TYPE numbering.
enum opennebula_disk_type : std::int32_t {
  DISK_TYPE_FILE = 0,
  DISK_TYPE_CDROM = 1,
  DISK_TYPE_BLOCK = 2,
  DISK_TYPE_RBD = 3,
  DISK_TYPE_RBD_CDROM = 4,
  DISK_TYPE_GLUSTER = 5,
  DISK_TYPE_GLUSTER_CDROM = 6,
  DISK_TYPE_SHEEPDOG = 7,
  DISK_TYPE_SHEEPDOG_CDROM = 8,
  DISK_TYPE_ISCSI = 9,
  DISK_TYPE_UNKNOWN = 255,  // not known yet
};

// OpenNebula's image TYPE numbering.
enum opennebula_image_type : std::int32_t {
  IMAGE_TYPE_OS = 0,
  IMAGE_TYPE_CDROM = 1,
  IMAGE_TYPE_DATABLOCK = 2,
  IMAGE_TYPE_KERNEL = 3,
  IMAGE_TYPE_RAMDISK = 4,
  IMAGE_TYPE_CONTEXT = 5,
};

// The transfer-manager driver of a datastore or a disk.
enum TM_MAD_TYPE : int {
  TM_MAD_NONE = -1,
  TM_MAD_QCOW2 = 0,
  TM_MAD_CEPH = 1,
  TM_MAD_FS_LVM = 2,
  TM_MAD_LVM_LVM = 3,
  TM_MAD_LVM_THIN = 4,
  TM_MAD_SHARED = 5,
  TM_MAD_SSH = 6,
  TM_MAD_DEV = 7,
  TM_MAD_ISCSI = 8,
};

// The drivers' names as OpenNebula writes them in TM_MAD; TM_MAD_NONE has the empty text.
// Forward lookups use at() (std::out_of_range for a value that is no key).
extern const std::map<TM_MAD_TYPE, std::string> TM_MAD_TYPE_STR;

// Backward lookup: the first entry in key order (TM_MAD_NONE first) whose text equals `text`
// exactly. False when no entry does; the empty text finds TM_MAD_NONE.
bool find_tm_mad(const std::string& text, TM_MAD_TYPE& value);
// The same, with TM_MAD_NONE for a text that no entry holds.
TM_MAD_TYPE tm_mad_from_str(const std::string& text);

// Datastore TYPE numbers.
constexpr int DATASTORE_TYPE_IMAGE = 0;
constexpr int DATASTORE_TYPE_SYSTEM = 1;
constexpr int DATASTORE_TYPE_FILE = 2;

// One OpenNebula image as "oneimage show" describes it, plus what identifies its content.
struct oneimage {
  std::string id;
  std::string name;
  std::string restore_name;  // set by the caller: the name the image gets on a restore
  std::string datastore_id;
  std::string dev_prefix;
  std::string driver;
  opennebula_image_type type = IMAGE_TYPE_OS;
  opennebula_disk_type disk_type = DISK_TYPE_UNKNOWN;
  std::string persistent;        // the text of PERSISTENT as OpenNebula writes it
  std::string unique_signature;  // MD5 in hex, LVM UUID or Ceph image id
  std::uint64_t size = 0;        // bytes
  std::string source;
};

// STATE and LCM_STATE of a machine; -1 marks an element that was not found.
struct opennebula_vm_state {
  std::int32_t state = -1;
  std::int32_t lcm_state = -1;
};

// One disk of a KVM machine with every file that holds its data.
struct kvm_device_info {
  std::uint32_t storage_type = 1;  // 1 file or CD-ROM, 2 block device, 4 Ceph
  std::uint32_t device_type = 2;   // 2 disk, 3 CD-ROM, 5 temporary disk
  std::string target;
  std::string source;
  std::vector<std::string> files;
  std::uint32_t aux_kind = 1;
};

struct opennebula_device_info : kvm_device_info {
  bool persistent = false;
  TM_MAD_TYPE tm_mad = TM_MAD_NONE;
  std::uint64_t size = 0;  // bytes
  std::string image_id;
  std::string device_file;
  std::string disk_id;
};

std::string disk_type_to_str(opennebula_disk_type& type);
std::string type_to_str(opennebula_image_type& type);

// Parses a tool's output. 0: `document` holds a document with a root element, which the caller
// frees with xmlFreeDoc. 1: nothing to free, `document` is not to be used.
int parse_xml_document(const std::string& text, xmlDoc*& document);

}  // namespace kr_opennebula_common
