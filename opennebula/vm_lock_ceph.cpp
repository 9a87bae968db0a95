// OpenNebula's own lock on a machine, and the Ceph disks of a machine.
#include <boost/filesystem/path.hpp>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "opennebula/opennebula_records.h"
#include "opennebula/opennebula_vm_lock.h"
#include "opennebula/opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

std::string onevm_command(const std::string& subcommand, const std::string& vm,
                          const std::string& options) {
  return xml::program_word(krevanto::paths::onevm()) + " " + subcommand + " " +
         krevanto::shell_quote(vm) + options;
}

// A lock object releases only the machine that it names, so it takes a lock only while it holds
// none: the held machine is locked already, and locking another one would leave the first held
// with nobody to release it. Names the machine to lock in `stored` when the lock may be taken.
bool may_take(const std::string& signature, std::string& stored, bool locked,
              const std::string& wanted) {
  if (!locked) {
    stored = wanted;
    return true;
  }
  if (wanted != stored)
    KrLogStream(KrLogLvl::Warning) << signature << ": this lock already holds VM '" << stored
                                   << "', not locking VM '" << wanted << "'" << std::endl;
  return false;
}

}  // namespace

VM_lock::VM_lock() : vm(), locked(false) {}

VM_lock::VM_lock(const std::string& vm) : vm(vm), locked(false) { lock_manage_actions(vm); }

VM_lock::~VM_lock() {
  // A destructor that threw would end the process; unlock() reports its own failures.
  try {
    unlock();
  } catch (...) {
  }
}

bool VM_lock::lock(const std::string& wanted) {
  if (!may_take(__PRETTY_FUNCTION__, vm, locked, wanted)) return locked && wanted == vm;
  std::string output;
  const std::string command = onevm_command("lock", vm, "");
  if (xml::run(command, output) == 0) {
    KrLogStream(KrLogLvl::Info) << "VM " << vm << " has been locked" << std::endl;
    locked = true;
  } else {
    locked = false;
  }
  return locked;
}

void VM_lock::lock_manage_actions(const std::string& wanted) {
  if (!may_take(__PRETTY_FUNCTION__, vm, locked, wanted)) return;
  locked = false;
  std::string output;
  std::string command = onevm_command("lock", vm, " --manage");
  if (xml::run(command, output) != 0) {
    KrLogStream(KrLogLvl::Warning)
        << __PRETTY_FUNCTION__ << ": unable to lock VM: " << vm << std::endl;
    KrLogStream(KrLogLvl::Warning) << "The following command failed: " << command << std::endl;
    KrLogStream(KrLogLvl::Warning) << "Command output: " << output << std::endl;
    return;
  }

  // OpenNebula took the lock. Whenever its hold cannot be confirmed, the lock is given back
  // rather than left on a machine that nobody would ever unlock.
  command = onevm_command("show", vm, " -x");
  if (xml::run(command, output) != 0) {
    KrLogStream(KrLogLvl::Warning) << __PRETTY_FUNCTION__ << ": unable to make sure that VM '" << vm
                                   << "' is locked" << std::endl;
    KrLogStream(KrLogLvl::Warning) << "The following command failed: " << command << std::endl;
    KrLogStream(KrLogLvl::Warning) << "Command output: " << output << std::endl;
    release_unconfirmed();
    return;
  }

  xml::Document document(xmlParseMemory(output.data(), static_cast<int>(output.size())));
  if (!document) {
    KrLogStream(KrLogLvl::Warning)
        << __PRETTY_FUNCTION__ << ": XML document not parsed successfully, "
        << "unable to make sure that VM '" << vm << "' is locked" << std::endl;
    release_unconfirmed();
    return;
  }
  xmlNode* top = xmlDocGetRootElement(document.get());
  if (!top) {
    KrLogStream(KrLogLvl::Warning)
        << __PRETTY_FUNCTION__ << ": empty XML document, "
        << "unable to make sure that VM '" << vm << "' is locked" << std::endl;
    release_unconfirmed();
    return;
  }
  if (!xml::is_element(top, "VM")) {
    KrLogStream(KrLogLvl::Warning)
        << __PRETTY_FUNCTION__ << ": document of the wrong type, root node != VM, "
        << " unable to make sure that VM '" << vm << "' is locked" << std::endl;
    release_unconfirmed();
    return;
  }
  // OpenNebula lists the holder of a lock under LOCK; the first LOCK alone tells.
  if (xml::first_child(xml::first_child(top, "LOCK"), "LOCKED")) locked = true;
  document.reset();

  if (locked)
    KrLogStream(KrLogLvl::Info) << "VM '" << vm << "' has been locked" << std::endl;
  else
    KrLogStream(KrLogLvl::Warning)
        << __PRETTY_FUNCTION__ << ": unable to lock VM: " << vm << std::endl;
}

void VM_lock::release_unconfirmed() {
  // unlock() releases only what is held; a release that fails leaves the lock held, so that the
  // destructor tries again.
  locked = true;
  unlock();
}

bool VM_lock::is_locked() { return locked; }

bool VM_lock::unlock() {
  if (!locked) return false;
  std::string output;
  const std::string command = onevm_command("unlock", vm, "");
  if (xml::run(command, output) == 0) {
    KrLogStream(KrLogLvl::Info) << "VM '" << vm << "' has been unlocked" << std::endl;
    locked = false;
  } else {
    KrLogStream(KrLogLvl::Warning)
        << __PRETTY_FUNCTION__ << ": can't unlock VM: " << vm << std::endl;
  }
  return locked;
}

int get_vm_rbd_disks(const std::string& vm, std::vector<RBD_disk>& disks) {
  const std::string command = onevm_command("show", vm, " -x");
  KrLogStream(KrLogLvl::Info) << "Run command: '" << command << "'" << std::endl;
  std::string output;
  if (!xml::run_reported(command, output, xml::Report::FollowingProducedAnError,
                         __PRETTY_FUNCTION__))
    return 1;

  const xml::Document document =
      xml::parse_checked(output, "VM", __PRETTY_FUNCTION__, nullptr, ": ");
  if (!document) return 1;
  xmlDoc* parsed = document.get();
  xmlNode* top = xmlDocGetRootElement(parsed);

  const std::string& ceph = TM_MAD_TYPE_STR.at(TM_MAD_CEPH);
  for (xmlNode* vm_template : xml::children(top, "TEMPLATE")) {
    for (xmlNode* disk : xml::children(vm_template, "DISK")) {
      std::string disk_id, source, target;
      bool on_ceph = false, rbd_cdrom = false;
      for (xmlNode* child = disk->children; child; child = child->next) {
        if (xml::is_element(child, "DISK_ID"))
          disk_id = xml::text(parsed, child);
        else if (xml::is_element(child, "SOURCE"))
          source = xml::text(parsed, child);
        else if (xml::is_element(child, "TARGET"))
          target = xml::text(parsed, child);
        else if (xml::is_element(child, "TM_MAD"))
          on_ceph = xml::text(parsed, child) == ceph;
        else if (xml::is_element(child, "TYPE"))
          rbd_cdrom = xml::text(parsed, child) == "RBD_CDROM";
      }
      if (!on_ceph || rbd_cdrom) continue;
      RBD_disk found;
      // Ceph sources read "one/one-<image>": the pool and OpenNebula's prefix go.
      found.image = source.substr(8);
      found.vm_id = vm;
      found.disk_id = disk_id;
      found.target = target;
      disks.push_back(std::move(found));
    }
  }
  return 0;
}

RBD_disk fill_rbd_disk_struct_from_target(const std::string& name, const std::string& target) {
  // "one-<image>-<vm>-<disk>"; what follows a fourth piece is not part of the name.
  const std::string rest = name.substr(4);
  std::string pieces[3];
  std::size_t start = 0;
  for (std::string& piece : pieces) {
    if (start == std::string::npos) break;
    const std::size_t dash = rest.find('-', start);
    piece = rest.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    start = dash == std::string::npos ? std::string::npos : dash + 1;
  }
  RBD_disk disk;
  disk.image = pieces[0];
  disk.vm_id = pieces[1];
  disk.disk_id = pieces[2];
  disk.target = target;
  return disk;
}

int parse_rbd_disk_name(const std::string& path, std::string& name) {
  name = boost::filesystem::path(path).filename().string();
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return 0;
  name = name.substr(dot + 1);
  return 1;
}

}  // namespace kr_opennebula_common
