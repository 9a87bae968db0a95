// Virtual machines, VM templates and hosts through the onevm, onetemplate and onehost tools.
#include <exception>
#include <string>
#include <vector>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "opennebula/opennebula_images.h"
#include "opennebula/opennebula_vms.h"
#include "opennebula/opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

using xml::Report;

// Each command word is built from the configured tool path through xml::program_word, so every
// command line in this file starts the same way for its tool.
std::string onevm() { return xml::program_word(krevanto::paths::onevm()); }
std::string onetemplate() { return xml::program_word(krevanto::paths::onetemplate()); }
std::string onehost() { return xml::program_word(krevanto::paths::onehost()); }

// The machine is passed through shell_quote so that a name with spaces or shell characters stays
// one argument; -x asks onevm for the XML form that every parser here reads.
std::string show_vm_command(const std::string& vm) {
  return onevm() + " show " + krevanto::shell_quote(vm) + " -x";
}

// The trailing space is part of the command line that the logs show.
std::string show_template_command(const std::string& vm_template) {
  return onetemplate() + " show " + krevanto::shell_quote(vm_template) + " -x ";
}

// The first DISK of the machine's TEMPLATE elements with a TARGET of exactly `target`. A match
// belongs to its own DISK: a later DISK is never taken for an earlier one's target.
xmlNode* find_disk_by_target(xmlDoc* document, const std::string& target) {
  // Only the TEMPLATE children of the root are searched; DISK elements anywhere else in the
  // document are never matched.
  xmlNode* top = xmlDocGetRootElement(document);
  for (xmlNode* vm_template : xml::children(top, "TEMPLATE"))
    for (xmlNode* disk : xml::children(vm_template, "DISK"))
      for (xmlNode* disk_target : xml::children(disk, "TARGET"))
        if (xml::text(document, disk_target) == target) return disk;
  return nullptr;
}

// Passed as the own-line text to parse_checked by some callers; others pass nullptr and get
// parse_checked's default reporting.
const char kCantParse[] = ": can't parse xml data";

// The pool of hosts; `own_line` as parse_checked takes it.
xml::Document host_pool(const std::string& signature, const char* own_line) {
  // On a failed run or a failed parse the caller gets an empty Document, so each caller only has
  // to test it for null.
  std::string output;
  if (!xml::run_reported(onehost() + " list -x", output, Report::CantGetPoolOfHosts, signature))
    return nullptr;
  return xml::parse_checked(output, "HOST_POOL", signature, own_line, ": ");
}

}  // namespace

int get_VM_state(const std::string& vm, opennebula_vm_state& state) {
  const xml::Document document =
      xml::query(show_vm_command(vm), Report::CommandThenOutput, __PRETTY_FUNCTION__, "VM");
  if (!document) return 1;
  xmlNode* top = xmlDocGetRootElement(document.get());
  // A missing STATE or LCM_STATE leaves that field as the caller set it; std::stoi parses in base
  // 10 and throws to the caller when the text has no leading digits.
  for (xmlNode* child = top->children; child; child = child->next) {
    if (xml::is_element(child, "STATE"))
      state.state = std::stoi(xml::text(document.get(), child), nullptr, 10);
    else if (xml::is_element(child, "LCM_STATE"))
      state.lcm_state = std::stoi(xml::text(document.get(), child), nullptr, 10);
  }
  // This test works only if the caller set state to -1 beforehand, because the loop never writes
  // -1 itself.
  if (state.state == -1) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": VM state wasn't found in XML"
                                 << std::endl;
    return 1;
  }
  // A missing LCM_STATE is only logged; the call still succeeds with STATE alone.
  if (state.lcm_state == -1)
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": VM lcm_state wasn't found in XML"
                                 << std::endl;
  return 0;
}

int get_VM_workplace(const std::string& vm_id, std::string& host_name, std::string& deploy_id) {
  {
    // The inner scope frees the VM document before the host pool is fetched, so both documents are
    // never held at once.
    const xml::Document document =
        xml::query(show_vm_command(vm_id), Report::CommandThenOutput, __PRETTY_FUNCTION__, "VM");
    if (!document) return 1;
    // Should several DEPLOY_ID elements appear, the last one wins; with none, deploy_id keeps its
    // old value.
    for (xmlNode* deploy : xml::children(xmlDocGetRootElement(document.get()), "DEPLOY_ID"))
      deploy_id = xml::text(document.get(), deploy);
  }
  std::string name;
  if (get_VM_host(vm_id, name) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get VM hostname" << std::endl;
    return 1;
  }
  // host_name is written only after the lookup succeeds, so a failure leaves the caller's value
  // unchanged.
  host_name = name;
  return 0;
}

int get_vm_id_by_name(const std::string& vm_name, std::string& vm_id) {
  // onevm show accepts a name as well as an ID, so the ID is read back from the machine's own
  // record.
  const xml::Document document =
      xml::query(show_vm_command(vm_name), Report::FollowingFailed, __PRETTY_FUNCTION__, "VM");
  if (!document) return 1;
  xmlNode* id = xml::first_child(xmlDocGetRootElement(document.get()), "ID");
  if (!id) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get ID for VM: " << vm_name
                                 << std::endl;
    return 1;
  }
  vm_id = xml::text(document.get(), id);
  return 0;
}

int get_VM_diskID(const std::string& vm, const std::string& target, int& disk_id) {
  const xml::Document document =
      xml::query(show_vm_command(vm), Report::CommandOutput, __PRETTY_FUNCTION__, "VM");
  if (!document) return 1;
  xmlNode* disk = find_disk_by_target(document.get(), target);
  if (!disk) return 1;
  xmlNode* id = xml::first_child(disk, "DISK_ID");
  if (!id) {
    // The disk with this target has no number; another disk's number would be the wrong disk.
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": disk with target " << target
                                 << " of VM " << vm << " has no DISK_ID" << std::endl;
    return 1;
  }
  // For example, a DISK with TARGET vdb and DISK_ID 2 sets disk_id to 2 when target is "vdb".
  disk_id = std::stoi(xml::text(document.get(), id), nullptr, 10);
  return 0;
}

int get_disk_id_and_source(const std::string& vm, const std::string& target, int& disk_id,
                           std::string& source) {
  std::string output;
  if (!xml::run_reported(show_vm_command(vm), output, Report::CantGetInfoForVm, __PRETTY_FUNCTION__,
                         vm))
    return 1;
  const xml::Document document = xml::parse_checked(output, "VM", __PRETTY_FUNCTION__, kCantParse);
  if (!document) return 1;
  xmlNode* disk = find_disk_by_target(document.get(), target);
  if (!disk) return 1;
  // The walk covers the matched disk's children only; a later duplicate element overwrites an
  // earlier one, and a missing DISK_ID or SOURCE leaves that output untouched while the call still
  // returns 0.
  for (xmlNode* child = disk->children; child; child = child->next) {
    if (xml::is_element(child, "DISK_ID")) {
      const std::string id = xml::text(document.get(), child);
      // An empty ID is rejected before std::stoi, which would otherwise throw on it.
      if (id.empty()) {
        KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty disk ID" << std::endl;
        return 1;
      }
      disk_id = std::stoi(id, nullptr, 10);
    } else if (xml::is_element(child, "SOURCE")) {
      source = xml::text(document.get(), child);
      if (source.empty()) {
        KrLogStream(KrLogLvl::Error)
            << __PRETTY_FUNCTION__ << ": got empty disk source" << std::endl;
        return 1;
      }
    }
  }
  return 0;
}

int get_eth0_mac_addr(const std::string& vm, std::string& mac_address) {
  std::string output;
  if (!xml::run_reported(show_vm_command(vm), output, Report::CantGetInfoForVm, __PRETTY_FUNCTION__,
                         vm))
    return 1;
  const xml::Document document =
      xml::parse_checked(output, "VM", __PRETTY_FUNCTION__, nullptr, ": ");
  if (!document) return 1;
  // The first ETH0_MAC found, in TEMPLATE then CONTEXT order, is returned; a machine with no such
  // element yields 1 and mac_address keeps its old value.
  for (xmlNode* vm_template : xml::children(xmlDocGetRootElement(document.get()), "TEMPLATE")) {
    for (xmlNode* context : xml::children(vm_template, "CONTEXT")) {
      if (xmlNode* mac = xml::first_child(context, "ETH0_MAC")) {
        mac_address = xml::text(document.get(), mac);
        return 0;
      }
    }
  }
  return 1;
}

int get_vm_name_list(std::vector<std::string>& vm_names) {
  std::string output;
  if (!xml::run_reported(onevm() + " list -x", output, Report::ProducedAnError,
                         __PRETTY_FUNCTION__))
    return 1;
  const xml::Document document =
      xml::parse_checked(output, "VM_POOL", __PRETTY_FUNCTION__, kCantParse);
  if (!document) return 1;
  // Names are appended to vm_names without clearing it, so a caller that reuses a vector keeps its
  // earlier entries.
  for (xmlNode* vm : xml::children(xmlDocGetRootElement(document.get()), "VM"))
    for (xmlNode* name : xml::children(vm, "NAME"))
      vm_names.push_back(xml::text(document.get(), name));
  return 0;
}

bool does_VM_id_exist(const std::string& vm) {
  std::string output;
  // Only the exit status counts: there is no -x and the output is thrown away.
  return xml::run(onevm() + " show " + krevanto::shell_quote(vm), output) == 0;
}

bool does_VM_name_exist(const std::string& vm_name) {
  std::vector<std::string> names;
  // A failed listing and a name that is absent both give false, so the caller cannot tell them
  // apart.
  if (get_vm_name_list(names) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get list of VMs names"
                                 << std::endl;
    return false;
  }
  for (const std::string& name : names)
    if (name == vm_name) return true;
  return false;
}

int get_VM_host(const std::string& vm_id, std::string& host_name) {
  const xml::Document document = host_pool(__PRETTY_FUNCTION__, nullptr);
  if (!document) return 1;
  for (xmlNode* host : xml::children(xmlDocGetRootElement(document.get()), "HOST")) {
    // The flag remains set once a host's VMS lists the ID, so a duplicate entry under that host
    // changes nothing.
    bool listed = false;
    for (xmlNode* vms : xml::children(host, "VMS"))
      for (xmlNode* id : xml::children(vms, "ID"))
        if (!listed && xml::text(document.get(), id) == vm_id) listed = true;
    if (!listed) continue;
    // The machine runs on the host that lists it: that host's own NAME, never a neighbour's.
    const std::vector<xmlNode*> names = xml::children(host, "NAME");
    if (names.empty()) {
      KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": the host that lists VM " << vm_id
                                   << " has no NAME" << std::endl;
      return 1;
    }
    // The last NAME child is taken when a host has several; the search stops at the first host
    // that lists the machine.
    host_name = xml::text(document.get(), names.back());
    return 0;
  }
  // No host lists the machine, for instance a machine that is not running on any host, and
  // host_name stays unchanged.
  return 1;
}

int get_node_id_for_current_host(std::string& host_id) {
  const xml::Document document = host_pool(__PRETTY_FUNCTION__, kCantParse);
  if (!document) return 1;
  // The local node name is compared with each host's TEMPLATE/HOSTNAME, not with the host's NAME.
  const std::string node_name = kr_utils_common::get_nodename();
  KrLogStream(KrLogLvl::Info) << __PRETTY_FUNCTION__ << ": current host name: " << node_name
                              << std::endl;
  for (xmlNode* host : xml::children(xmlDocGetRootElement(document.get()), "HOST")) {
    // A host without an ID element has none: the ID of the host before it is not this one's.
    host_id = xml::text(document.get(), xml::first_child(host, "ID"));
    for (xmlNode* host_template : xml::children(host, "TEMPLATE"))
      for (xmlNode* hostname : xml::children(host_template, "HOSTNAME"))
        if (xml::text(document.get(), hostname) == node_name) return 0;
  }
  // No host matched, so the ID left over from the last host examined is cleared before failing.
  host_id.clear();
  return 1;
}

int shutdown_hard(const std::string& vm) {
  std::string output;
  // --hard powers the machine off without waiting for the guest to shut down.
  const std::string command = onevm() + " poweroff " + krevanto::shell_quote(vm) + " --hard";
  if (xml::run(command, output) == 0) return 0;
  // A machine that is already powered off counts as stopped, so this refusal is treated as success
  // rather than as a failure.
  if (output.find("This action is not available for state POWEROFF") != std::string::npos) {
    KrLogStream(KrLogLvl::Warning)
        << "Trying to send poweroff command to shutdown VM: " << krevanto::as_quoted(vm)
        << std::endl;
    return 0;
  }
  xml::report_failure(Report::CommandWas, __PRETTY_FUNCTION__, command, output);
  return 1;
}

int terminate_vm(const std::string& vm) {
  std::string output;
  const std::string command = onevm() + " terminate " + krevanto::shell_quote(vm);
  // Success is judged by the exit status alone; any failure is reported with the command and its
  // output.
  if (xml::run(command, output) == 0) return 0;
  xml::report_failure(Report::OwnText, __PRETTY_FUNCTION__, command, output,
                      ": unable to terminate the VM: " + vm);
  return 1;
}

int get_template_name(const std::string& vm_template, std::string& name) {
  try {
    xml::Document document = xml::query(show_template_command(vm_template), Report::CommandWas,
                                        __PRETTY_FUNCTION__, "VMTEMPLATE");
    if (!document) return 1;
    // Only the first NAME directly under the VMTEMPLATE root is read; NAME elements nested deeper
    // are ignored.
    xmlNode* found = xml::first_child(xmlDocGetRootElement(document.get()), "NAME");
    if (!found) {
      // The document is freed before logging; the early return would free it anyway.
      document.reset();
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": can't find template name" << std::endl;
      return 1;
    }
    name = xml::text(document.get(), found);
    return 0;
  } catch (const std::exception& error) {
    // Exceptions from the query or the parsing become an error return, so callers only have to
    // check the result code.
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

bool does_template_name_exist(const std::string& template_name) {
  std::string output;
  // As with does_VM_id_exist, only the exit status matters; a name or an ID both work as the
  // argument.
  return xml::run(onetemplate() + " show " + krevanto::shell_quote(template_name), output) == 0;
}

int get_simple_template_image_list(const std::string& vm_template,
                                   std::vector<std::string>& image_ids) {
  try {
    // Each disk names its image by ID or, without an IMAGE_ID, by name; the names are turned
    // into IDs after the walk, in disk order, so that every image of the template is listed.
    struct DiskImage {
      bool by_name;
      std::string value;
    };
    // The names are resolved only after the document's scope has closed, so the template is not
    // held in memory during the image lookups.
    std::vector<DiskImage> disk_images;
    {
      const xml::Document document =
          xml::query(show_template_command(vm_template), Report::CommandWas, __PRETTY_FUNCTION__,
                     "VMTEMPLATE", ": document not parsed successfully", ": ");
      if (!document) return 1;
      for (xmlNode* part : xml::children(xmlDocGetRootElement(document.get()), "TEMPLATE")) {
        for (xmlNode* disk : xml::children(part, "DISK")) {
          const std::vector<xmlNode*> ids = xml::children(disk, "IMAGE_ID");
          // Example: a disk with IMAGE_ID 5 adds {false, "5"}; a disk with only IMAGE "base" adds
          // {true, "base"}, which is later resolved through get_image_id.
          const bool by_name = ids.empty();
          // Every IMAGE_ID child is listed when there is at least one; IMAGE children are read
          // only when there are none.
          for (xmlNode* image : by_name ? xml::children(disk, "IMAGE") : ids)
            disk_images.push_back({by_name, xml::text(document.get(), image)});
        }
      }
    }
    for (const DiskImage& image : disk_images) {
      if (!image.by_name) {
        image_ids.push_back(image.value);
        continue;
      }
      std::string id;
      if (get_image_id(image.value, id) != 0) {
        KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get ID of the image '"
                                     << image.value << "'" << std::endl;
        // image_ids keeps whatever it held before this call plus the IDs already appended before
        // the failure.
        return 1;
      }
      image_ids.push_back(id);
    }
    return 0;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

int get_template_image_list(const std::string& vm_template, std::vector<oneimage>& images) {
  try {
    std::vector<std::string> ids;
    if (get_simple_template_image_list(vm_template, ids) != 0) {
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": can't get simple template image list of: " << vm_template
          << std::endl;
      return 1;
    }
    for (const std::string& id : ids) {
      oneimage image;
      // The first image whose attributes cannot be read stops the loop, leaving the earlier images
      // already appended.
      if (get_image_attributes(id, image, false) != 0) return 1;
      images.push_back(image);
    }
    return 0;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": exception: " << error.what()
                                 << std::endl;
    return 1;
  }
}

int delete_template(const std::string& vm_template) {
  std::string output;
  // --recursive is passed to onetemplate delete, so the tool also removes what it treats as
  // belonging to the template, not just the template itself.
  const std::string command =
      onetemplate() + " delete " + krevanto::shell_quote(vm_template) + " --recursive";
  if (xml::run(command, output) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": unable to delete template clone: " << vm_template
                                 << std::endl;
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": command: " << command << std::endl;
    KrLogStream(KrLogLvl::Error) << "Command output: " << output << std::endl;
    return 1;
  }
  // Logged only after the command has exited with status 0.
  KrLogStream(KrLogLvl::Info) << "Delete template clone: " << vm_template << std::endl;
  return 0;
}

}  // namespace kr_opennebula_common
