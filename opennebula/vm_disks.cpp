// The disks of an OpenNebula machine with every file, device or Ceph image that holds them, found
// from the machine's directory in a system datastore or from its running domain.
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <exception>
#include <string>
#include <vector>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "opennebula/opennebula_host_paths.h"
#include "opennebula/opennebula_vm_disks.h"
#include "opennebula/opennebula_vms.h"
#include "opennebula/opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

// Logged by load_VM_devices for every disk whose TYPE is fs, both when query_libvirt records the
// disk and when it skips it.
const char kTemporaryDisk[] =
    "The found disk is temporary (type: fs) - it won't be added to the backup";

// The drivers that OpenNebula knows and this module does not handle yet.
bool is_known_unsupported(const std::string& text) {
  // Only the wording of load_VM_devices' error depends on this answer; a driver named here fails
  // the load just as an unknown one does.
  for (TM_MAD_TYPE value : {TM_MAD_LVM_THIN, TM_MAD_SSH, TM_MAD_DEV, TM_MAD_ISCSI})
    if (text == TM_MAD_TYPE_STR.at(value)) return true;
  return false;
}

// Everything one DISK element of the machine's description needs to be turned into a record.
struct DiskContext {
  // All four strings are held by reference. A DiskContext must not outlive them, so
  // load_VM_devices builds it from locals that live through its whole disk loop.
  const std::string& signature;
  const std::string& vm;
  const std::string& host;
  const std::string& deploy_id;
  bool force_share;
  // When true, a disk's files come from the running domain through on_target; when false, from the
  // machine's directory (on_disk_id) or from SOURCE (on_source).
  bool query_libvirt;
};

// The disk's file in the machine's directory; the directory is looked up again for each disk
// that needs it.
int machine_disk_file(const DiskContext& context, const opennebula_device_info& device,
                      std::string& file) {
  // get_real_vm_path is called once per disk that reaches here, so each such disk repeats the
  // datastore query and the remote probe.
  std::string directory;
  if (get_real_vm_path(context.vm, directory) != 0) {
    KrLogStream(KrLogLvl::Error) << context.signature
                                 << ": can't get real VM disk path: " << context.vm << std::endl;
    return 1;
  }
  KrLogStream(KrLogLvl::Info) << "VM disk path: " << directory << std::endl;
  // The directory "base/42" with DISK_ID 1 gives "base/42/disk.1". device.disk_id must be set
  // already, as load_VM_devices does just before calling on_disk_id.
  file = directory + "/disk." + device.disk_id;
  return 0;
}

int report_unsupported_driver(const DiskContext& context, const opennebula_device_info& device) {
  // tm_mad is printed as its integer value, not as its driver text.
  KrLogStream(KrLogLvl::Error) << context.signature
                               << ": unsupported TM_MAD type: " << static_cast<int>(device.tm_mad)
                               << std::endl;
  return 1;
}

// Runs when load_VM_devices meets DISK_ID. tm_mad is already fixed by then because the TM_MAD loop
// runs before the child loop. Under query_libvirt the file drivers do nothing here and leave the
// work to on_target. Ceph and other drivers add no file here.
int on_disk_id(const DiskContext& context, opennebula_device_info& device) {
  switch (device.tm_mad) {
    case TM_MAD_QCOW2:
    case TM_MAD_SHARED: {
      if (context.query_libvirt) return 0;
      std::string file;
      if (machine_disk_file(context, device, file) != 0) return 1;
      KrLogStream(KrLogLvl::Info) << "Disk found: " << file << std::endl;
      return fill_backing_image_chain(file, device.files, context.force_share, "");
    }
    case TM_MAD_FS_LVM:
    case TM_MAD_LVM_LVM: {
      if (context.query_libvirt) return 0;
      std::string file;
      if (machine_disk_file(context, device, file) != 0) return 1;
      KrLogStream(KrLogLvl::Info) << "LVM disk found: " << file << std::endl;
      std::string resolved;
      // The directory entry is a link; the file it resolves to on the machine's host is what gets
      // recorded.
      if (read_file_link(file, resolved, context.host, false) != 0) return 1;
      device.files.push_back(resolved);
      return 0;
    }
    case TM_MAD_NONE:
      return report_unsupported_driver(context, device);
    default:
      return 0;
  }
}

// Runs when SOURCE is met. For the file and LVM-LVM drivers, device.source is replaced by the
// resolved target. Ceph keeps SOURCE as given, so the image name can be built from it after the
// child loop.
int on_source(const DiskContext& context, opennebula_device_info& device) {
  switch (device.tm_mad) {
    case TM_MAD_QCOW2:
    case TM_MAD_SHARED:
    case TM_MAD_LVM_LVM: {
      std::string resolved;
      if (read_file_link(device.source, resolved, "", true) != 0) return 1;
      device.source = resolved;
      // persistent is already final here, because load_VM_devices reads every PERSISTENT element
      // before walking the disk's children.
      if (device.persistent)
        KrLogStream(KrLogLvl::Info)
            << "The disk is persistent, source: : " << device.source << std::endl;
      return 0;
    }
    case TM_MAD_FS_LVM:
      // For FS_LVM the SOURCE is the device itself, but it is recorded only without libvirt. Under
      // query_libvirt, on_target also skips FS_LVM, so such a disk ends up with no file.
      if (!context.query_libvirt) {
        device.device_file = device.source;
        device.files.push_back(device.device_file);
      }
      return 0;
    case TM_MAD_NONE:
      return report_unsupported_driver(context, device);
    default:
      return 0;
  }
}

// Runs when TARGET is met, after device.target is set. get_target_device_path looks up the running
// domain on the host by deploy_id. The device path it returns is then expanded per driver: a
// backing chain for file images, the path itself for Ceph, and the resolved link for LVM-LVM.
int on_target(const DiskContext& context, opennebula_device_info& device) {
  if (device.tm_mad == TM_MAD_NONE) {
    KrLogStream(KrLogLvl::Error) << context.signature << ": unsupported TM_MAD type: " << std::endl;
    return 1;
  }
  if (!context.query_libvirt || device.tm_mad == TM_MAD_FS_LVM) return 0;
  if (get_target_device_path(context.host, context.deploy_id, device) != 0) return 1;
  switch (device.tm_mad) {
    case TM_MAD_QCOW2:
    case TM_MAD_SHARED:
      return fill_backing_image_chain(device.device_file, device.files, context.force_share,
                                      context.host);
    case TM_MAD_CEPH:
      device.files.push_back(device.device_file);
      return 0;
    case TM_MAD_LVM_LVM: {
      std::string resolved;
      if (read_file_link(device.device_file, resolved, context.host, false) != 0) return 1;
      device.files.push_back(resolved);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace

// Fills only DISK_ID, SIZE and TARGET; the caller then asks the domain for the device path. SIZE
// is in MiB, so SIZE 10 gives 10 << 20 = 10485760 bytes. With base 0, std::stoull reads "0x" as
// hex and a leading 0 as octal. Non-numeric text throws, and the exception reaches the caller.
int get_temporary_disk_info(xmlDoc* document, xmlNode* disk, opennebula_device_info& device) {
  if (!xml::is_element(disk, "DISK")) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": wrong XML node, expected 'DISK' info"
                                 << std::endl;
    return 1;
  }
  for (xmlNode* child = disk->children; child; child = child->next) {
    if (xml::is_element(child, "DISK_ID"))
      device.disk_id = xml::text(document, child);
    else if (xml::is_element(child, "SIZE"))
      device.size = std::stoull(xml::text(document, child), nullptr, 0) << 20;
    else if (xml::is_element(child, "TARGET"))
      device.target = xml::text(document, child);
  }
  // A DISK without a DISK_ID child, or one with an empty DISK_ID, is refused.
  if (device.disk_id.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty disk_id string"
                                 << std::endl;
    return 1;
  }
  return 0;
}

// Collects the BASE_PATH of every datastore whose TYPE is 1, in list order. It then probes
// base/vm_id on the machine's host and stops at the first existing directory.
int get_real_vm_path(std::string const& vm_id, std::string& path) {
  std::vector<std::string> base_paths;
  {
    const xml::Document document =
        xml::query(xml::program_word(krevanto::paths::onedatastore()) + " list -x",
                   xml::Report::CommandThenOutput, __PRETTY_FUNCTION__, "DATASTORE_POOL");
    // The datastore document is released at the end of this block, before any remote probe runs.
    if (!document) return 1;
    for (xmlNode* datastore : xml::children(xmlDocGetRootElement(document.get()), "DATASTORE")) {
      // A datastore without TYPE keeps -1 and is skipped. A non-numeric TYPE makes std::stoi
      // throw, and nothing here catches it.
      int type = -1;
      std::string base_path;
      for (xmlNode* child = datastore->children; child; child = child->next) {
        if (xml::is_element(child, "TYPE"))
          type = std::stoi(xml::text(document.get(), child), nullptr, 10);
        else if (xml::is_element(child, "BASE_PATH"))
          base_path = xml::text(document.get(), child);
      }
      if (type == 1) base_paths.push_back(base_path);
    }
  }

  std::string host, deploy_id;
  if (get_VM_workplace(vm_id, host, deploy_id) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get workplace for VM: " << vm_id
                                 << std::endl;
    return 1;
  }
  const bool here = host == kr_utils_common::get_nodename();
  for (std::string base : base_paths) {
    // "a//b" becomes "a/b". The replacement is applied only to the base, before "/" and the
    // machine ID are appended.
    boost::algorithm::replace_all(base, "//", "/");
    const std::string candidate = base + "/" + vm_id;
    KrLogStream(KrLogLvl::Info) << "Trying to find path for VM '" << vm_id
                                << "' here: " << candidate << " ... " << std::endl;
    bool found = false;
    // The machine's host is compared with this node's name. A match is checked on the local
    // filesystem; any other host is checked with test -d run on that host.
    if (here) {
      try {
        found = boost::filesystem::exists(candidate) && boost::filesystem::is_directory(candidate);
      } catch (const boost::filesystem::filesystem_error& error) {
        KrLogStream(KrLogLvl::Error)
            << __PRETTY_FUNCTION__ << ": boost::filesystem: " << error.what() << std::endl;
        // A filesystem error ends the search with failure instead of moving on to the next base.
        return 1;
      }
    } else {
      std::string output;
      // Any non-zero exit, including an unreachable host, counts as not found, and the next base
      // is tried.
      found =
          xml::run(xml::on_host(host, "test -d " + krevanto::shell_quote(candidate)), output) == 0;
    }
    if (found) {
      path = candidate;
      KrLogStream(KrLogLvl::Info) << "Success" << std::endl;
      return 0;
    }
    KrLogStream(KrLogLvl::Info) << "not found" << std::endl;
  }
  KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                               << ": couldn't find real path to VM: " << vm_id
                               << ". Please check VM configuration and VM's files placement"
                               << std::endl;
  return 1;
}

// Each non-temporary DISK of the machine's TEMPLATE is decoded in two passes. First its TM_MAD,
// TYPE and PERSISTENT elements are read; then its children are walked in document order, and the
// on_disk_id, on_source and on_target hooks add files as their elements appear. Every disk that
// gets this far is appended to `devices`. Temporary disks are appended only under query_libvirt.
// `devices` is not cleared, and after a failure it keeps the disks already pushed.
int load_VM_devices(std::string const& vm_id, std::vector<opennebula_device_info>& devices,
                    bool force_share, bool query_libvirt, bool rbd_supported) {
  // Kept as a std::string local because DiskContext holds a reference to it.
  const std::string signature = __PRETTY_FUNCTION__;
  try {
    std::string host;
    if (get_VM_host(vm_id, host) != 0) {
      KrLogStream(KrLogLvl::Error)
          << signature << ": can't get the hostname where VM resides" << std::endl;
      return 1;
    }

    std::string output;
    if (!xml::run_reported(xml::program_word(krevanto::paths::onevm()) + " show " +
                               krevanto::shell_quote(vm_id) + " -x",
                           output, xml::Report::CantGetInfoForVm, signature, vm_id))
      return 1;
    const xml::Document document = xml::parse_description(output, "VM", signature);
    if (!document) return 1;
    xmlDoc* doc = document.get();
    xmlNode* top = xmlDocGetRootElement(doc);

    // deploy_id names the running domain for get_target_device_path.
    const std::string deploy_id = xml::text(doc, xml::first_child(top, "DEPLOY_ID"));
    const DiskContext context{signature, vm_id, host, deploy_id, force_share, query_libvirt};

    for (xmlNode* vm_template : xml::children(top, "TEMPLATE")) {
      for (xmlNode* disk : xml::children(vm_template, "DISK")) {
        opennebula_device_info device;

        // With several TM_MAD elements, the last one wins. Ceph is refused unless rbd_supported is
        // set. Any unrecognised text fails the whole load, not just this disk.
        for (xmlNode* tm_mad : xml::children(disk, "TM_MAD")) {
          const std::string text = xml::text(doc, tm_mad);
          if (text == TM_MAD_TYPE_STR.at(TM_MAD_QCOW2)) {
            device.tm_mad = TM_MAD_QCOW2;
          } else if (text == TM_MAD_TYPE_STR.at(TM_MAD_CEPH)) {
            if (!rbd_supported) {
              KrLogStream(KrLogLvl::Error)
                  << signature << ": module doesn't support Ceph RADOS block devices: "
                  << "required qemu version at least 2.11" << std::endl;
              return 1;
            }
            device.tm_mad = TM_MAD_CEPH;
          } else if (text == TM_MAD_TYPE_STR.at(TM_MAD_FS_LVM)) {
            device.tm_mad = TM_MAD_FS_LVM;
          } else if (text == TM_MAD_TYPE_STR.at(TM_MAD_SHARED)) {
            device.tm_mad = TM_MAD_SHARED;
          } else if (text == TM_MAD_TYPE_STR.at(TM_MAD_LVM_LVM)) {
            device.tm_mad = TM_MAD_LVM_LVM;
          } else {
            if (is_known_unsupported(text))
              KrLogStream(KrLogLvl::Error)
                  << signature << ": kr_module_quelm_vm does not yet support TM_MAD: " << text
                  << std::endl;
            else
              KrLogStream(KrLogLvl::Error)
                  << signature << ": unsupported TM_MAD value: " << text << std::endl;
            return 1;
          }
        }

        // With several TYPE elements, the last one sets device_type. A TYPE outside the listed
        // values fails the whole load.
        for (xmlNode* type : xml::children(disk, "TYPE")) {
          const std::string text = xml::text(doc, type);
          if (text == "FILE" || text == "BLOCK" || text == "RBD") {
            device.device_type = 2;
          } else if (text == "CDROM" || text == "RBD_CDROM") {
            device.device_type = 3;
          } else if (text == "fs") {
            device.device_type = 5;
          } else {
            KrLogStream(KrLogLvl::Error)
                << signature << ": unsupported type: " << text << std::endl;
            return 1;
          }
        }

        // Without libvirt, a temporary disk is only logged. With libvirt, it gets DISK_ID, SIZE,
        // TARGET and the domain's device path, but no files or drivers.
        if (device.device_type == 5) {
          if (query_libvirt) {
            if (get_temporary_disk_info(doc, disk, device) != 0) {
              KrLogStream(KrLogLvl::Error)
                  << signature << ": can't get the temporary disk info" << std::endl;
              return 1;
            }
            if (get_target_device_path(host, deploy_id, device) != 0) return 1;
            devices.push_back(device);
          }
          KrLogStream(KrLogLvl::Info) << kTemporaryDisk << std::endl;
          continue;
        }

        for (xmlNode* persistent : xml::children(disk, "PERSISTENT"))
          if (xml::text(doc, persistent) == "YES") device.persistent = true;

        // Each hook sees only the fields set by elements that come before it in this DISK. For
        // example, on_target sees a SOURCE only if SOURCE precedes TARGET.
        for (xmlNode* child = disk->children; child; child = child->next) {
          if (xml::is_element(child, "DISK_ID")) {
            device.disk_id = xml::text(doc, child);
            if (on_disk_id(context, device) != 0) return 1;
          } else if (xml::is_element(child, "SIZE")) {
            // SIZE is in MiB, shifted by 20 into bytes. Bad text throws, and the catch below turns
            // that into failure.
            device.size = std::stoull(xml::text(doc, child), nullptr, 0) << 20;
          } else if (xml::is_element(child, "SOURCE")) {
            device.source = xml::text(doc, child);
            if (on_source(context, device) != 0) return 1;
          } else if (xml::is_element(child, "TARGET")) {
            device.target = xml::text(doc, child);
            if (on_target(context, device) != 0) return 1;
          } else if (xml::is_element(child, "DISK_TYPE")) {
            const std::string text = xml::text(doc, child);
            // FILE and CDROM share storage_type 1. Any other DISK_TYPE fails the whole load.
            if (text == "FILE" || text == "CDROM") {
              device.storage_type = 1;
            } else if (text == "BLOCK") {
              device.storage_type = 2;
            } else if (text == "RBD") {
              device.storage_type = 4;
            } else {
              KrLogStream(KrLogLvl::Error)
                  << signature << ": unsupported disk type: " << text << std::endl;
              return 1;
            }
          } else if (xml::is_element(child, "IMAGE_ID")) {
            device.image_id = xml::text(doc, child);
          }
        }

        // Without the running domain a Ceph disk is named as OpenNebula names it: a
        // non-persistent disk is the machine's own copy of its image.
        if (device.tm_mad == TM_MAD_CEPH && !query_libvirt)
          device.files.push_back(device.persistent
                                     ? device.source
                                     : device.source + "-" + vm_id + "-" + device.disk_id);
        // Each disk is recorded even if no hook added a file for it.
        devices.push_back(device);
      }
    }
    return 0;
  } catch (const std::exception& error) {
    // Exceptions from number parsing or the helpers end the load here with 1.
    KrLogStream(KrLogLvl::Error) << signature << ": " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace kr_opennebula_common
