// A volume attached to the Krevanto VM, and its local disk found, one task of this module at a
// time on that machine.
#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "cloud/curl_api.h"
#include "common/kr_clock.h"
#include "common/kr_logger.h"
#include "zurozo/disk_lookup.h"
#include "zurozo/kr_module_zurozo.h"

namespace {

constexpr unsigned int kWaitPolls = 300;
// The lookup's scans of the disks, a second apart.
constexpr unsigned int kLookupScans = 300;
// The longest another task holds the machine, in its own polls a second apart: it reads the
// state before (three reads at most), waits for its volume to read "in-use", looks for its disk,
// and after a failure waits for an attachment still under way to end and detaches the volume
// (300 polls at most each; the wait for an attachment under way and the lookup exclude each
// other), in all 903. Each poll of the holder also waits for the cloud or the machine to answer,
// which the waiter does not: the waiter allows each of them as long again.
constexpr unsigned int kLockPolls = 2 * (3 + kWaitPolls + kLookupScans + kWaitPolls);
constexpr unsigned int kLockReportEvery = 60;
const char* const kAttachmentsLockModule = "kr_module_zurozo";

}  // namespace

int KrModuleZurozo::attach_to_krevanto_vm(curlAPI& api, std::string const& volume_id,
                                          unsigned long long volume_gib,
                                          std::set<std::string>& attach_requested,
                                          std::string const& wait_named_id,
                                          std::string const& lookup_named_id,
                                          std::string const& prefix, std::string& device) {
  auto error = [&prefix](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << prefix << text << std::endl;
    return 1;
  };
  const std::string& vm_id = config.krevanto_vm_id;
  const std::string& vm_name = config.krevanto_vm_name;

  // A disk that names no volume is told apart by what the machine and the cloud showed just
  // before the attachment: two tasks of this module that attached at the same moment would each
  // see the other's disk appear. The lock is held until the disk is found or, on a failure, until
  // the volume is detached (until the process ends where it cannot be).
  try {
    const std::string resource = "krevanto-vm-attachments-" + vm_id;
    if (attachments_lock.resource_name() != resource) {
      krevanto::module::resource_file_lock fresh(kAttachmentsLockModule, resource);
      attachments_lock.swap(fresh);
    }
    if (!attachments_lock.try_lock()) {
      KrLogStream(KrLogLvl::Info)
          << "Waiting for another task of this module to finish attaching a volume to VM '"
          << vm_name << "' before volume '" << volume_id << "' is attached ..." << std::endl;
      for (unsigned int poll = 1;; ++poll) {
        krevanto::sleep_seconds(1);
        if (attachments_lock.try_lock()) break;
        if (poll == kLockPolls)
          return error("another task of this module has been attaching a volume to VM '" + vm_name +
                       "' for " + std::to_string(kLockPolls) + " seconds; volume '" + volume_id +
                       "' is not attached");
        if (poll % kLockReportEvery == 0)
          KrLogStream(KrLogLvl::Info)
              << "Volume '" << volume_id << "' still waits for another task of this module to "
              << "finish attaching a volume to VM '" << vm_name << "' (" << poll << " s)"
              << std::endl;
      }
    }
  } catch (const std::exception& e) {
    return error("unable to lock the attachments of VM '" + vm_name + "': " + e.what());
  }

  openstack::AttachmentsView cloud;
  cloud.list_attached = [&](std::vector<std::string>& ids) {
    return api.get_attached_volume_ids(vm_id, ids);
  };
  cloud.volume_gib = [&](std::string const& id, unsigned long long& gib) {
    volume record;
    if (const int result = api.get_volume_info(id, record)) return result;
    gib = openstack::size_in_gib(record.size);
    return 0;
  };
  cloud.attachment_state = [&](std::string const& id, std::string& status,
                               std::string& attachment) {
    std::vector<std::string> servers;
    std::vector<std::string> attachments;
    if (const int result = api.get_volume_attached_servers(id, status, servers, &attachments))
      return result;
    const auto here = std::find(servers.begin(), servers.end(), vm_id);
    attachment = here == servers.end() ? std::string() : attachments[here - servers.begin()];
    return 0;
  };
  openstack::StateBefore before;
  std::string failure;
  const int read = openstack::read_state_before(cloud, volume_id, vm_name, before, failure);
  if (read == 2) {
    // No attachment was asked for, so nothing is detached: other tasks need not wait through the
    // rest of this one.
    attachments_lock.unlock();
    return error(failure);
  }

  // From here on the volume may be attached, whatever the reply says: the clean-up detaches it,
  // once an attachment still under way has ended. A signal may end the process before the reply.
  attach_requested.insert(volume_id);
  attachments_under_way.insert(volume_id);
  attachments_unanswered.insert(volume_id);
  held_attachment = volume_id;
  // After a failure the volume may be attached, and its disk may still appear here unfound: the
  // lock is let go once it is detached.
  auto give_back = [&](const std::string& text) {
    error(text);
    unsigned int settle_polls = kWaitPolls;
    let_go_of_held_attachment(api, attach_requested, settle_polls);
    return 1;
  };
  std::string reported_device;
  const int attached = api.attach_volume(vm_id, volume_id, reported_device);
  if (api.get_http_code() != 0) attachments_unanswered.erase(volume_id);
  if (attached != 0)
    return give_back("unable to attach volume '" + volume_id + "' to server '" + vm_name + "'");
  for (unsigned int poll = 1;; ++poll) {
    krevanto::sleep_seconds(1);
    std::string status;
    if (api.get_volume_status(volume_id, status) != 0)
      return give_back("unable to get status of volume: '" + volume_id + "'");
    if (status == "in-use") {
      attachments_under_way.erase(volume_id);
      break;
    }
    if (poll == kWaitPolls)
      return give_back("unable to attach volume: '" + wait_named_id + "' to server: '" + vm_id +
                       "'. Break by timeout 300");
  }

  if (openstack::find_volume_device_by_serial(volume_id, volume_gib, reported_device,
                                              read == 0 ? &before : nullptr, cloud, vm_name, device,
                                              kLookupScans, &stuck_detachments) != 0)
    return give_back("unable to find just attached volume: '" + lookup_named_id + "' to server: '" +
                     vm_id + "'. Break by timeout 300");
  held_attachment.clear();
  attachments_lock.unlock();
  return 0;
}

bool KrModuleZurozo::let_go_of_held_attachment(curlAPI& api,
                                               std::set<std::string>& attach_requested,
                                               unsigned int& settle_polls) {
  if (held_attachment.empty()) return true;
  const std::string id = held_attachment;
  // A terminating signal during the waits below ends the task through a clean-up that detaches
  // this volume with the others.
  held_attachment.clear();
  const std::set<std::string> held{id};
  // The cloud refuses to detach a volume whose attachment is still under way.
  if (attachments_under_way.count(id) != 0 || attachments_unanswered.count(id) != 0)
    api.wait_for_attachments_to_settle(held, config.krevanto_vm_id, attachments_unanswered,
                                       settle_polls);
  // An attachment whose request got no reply and that has not shown since may still come: the
  // clean-up goes over the volume once more.
  const bool may_still_come = attachments_unanswered.count(id) != 0;
  if (api.detach_volumes(held, config.krevanto_vm_id) != 0) return false;
  if (!may_still_come) {
    attach_requested.erase(id);
    attachments_under_way.erase(id);
  }
  try {
    attachments_lock.unlock();
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << "unable to unlock the attachments of VM '"
                                 << config.krevanto_vm_name << "': " << e.what() << std::endl;
  }
  return true;
}
