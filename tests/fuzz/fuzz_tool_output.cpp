// What the local tools print, read by the functions that run them: lsblk, udevadm, the QEMU guest
// agent's replies through virsh, the dattobd status file, and ps. An input is a line naming the
// reader, then the outputs of the tools in the order they run, separated by lines "====": each is
// its exit status on a line, then the text (tests/fuzz/tool_stand_in.h).
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/curl_api.h"
#include "common/kr_clock.h"
#include "common/kr_paths.h"
#include "common/kr_utils_common.h"
#include "framework/os_snapshot.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/tool_stand_in.h"
#include "zurozo/disk_lookup.h"
#include "zurozo/kr_module_zurozo.h"
#include "zurozo/openstack.h"

namespace {

class Module : public KrModuleZurozo {
 public:
  Module() : KrModuleZurozo(KrModuleOptions{}) {}
  using KrModuleUniversal::get_block_device_info;
  using KrModuleZurozo::run_script_inside_vm;
};

using Reader = std::function<void(const std::string& rest)>;

const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> table = {
      {"lsblk_disks",
       [](const std::string&) {
         std::vector<std::string> disks;
         openstack::get_block_devices_list(disks);
       }},
      {"udevadm_serial",
       [](const std::string&) {
         std::string serial;
         openstack::get_disk_serial_number("vdb", serial);
       }},
      {"lsblk_sizes",
       [](const std::string&) {
         std::vector<openstack::LocalDisk> disks;
         openstack::list_local_disks(disks);
       }},
      {"lsblk_node_size",
       [](const std::string&) {
         unsigned long long bytes = 0;
         openstack::read_node_size("/dev/vdz", bytes);
       }},
      {"udevadm_properties",
       [](const std::string&) {
         openstack::LocalDisk disk;
         disk.name = "vdb";
         openstack::read_udev_properties(disk);
       }},
      {"volume_by_serial",
       [](const std::string&) {
         std::string device;
         // Before the attachment: the boot disk, and another volume attached, which the disks
         // may name; the cloud lists it and this one: a disk that names no volume can be proven
         // this volume's.
         openstack::StateBefore before;
         openstack::LocalDisk boot;
         boot.name = "vda";
         boot.bytes = 1ull << 30;
         boot.known_to_udev = true;
         boot.devpath = "/devices/pci0000:00/0000:00:04.0/virtio1/block/vda";
         before.disks.push_back(boot);
         before.attachments = {{"77aa0c41-0d3e-4f7e-8a55-5c9b1e0f2d10", "attachment"}};
         openstack::AttachmentsView cloud;
         cloud.list_attached = [](std::vector<std::string>& ids) {
           ids = {"77aa0c41-0d3e-4f7e-8a55-5c9b1e0f2d10", "0123456789abcdefghijklmnop"};
           return 0;
         };
         cloud.attachment_state = [](std::string const&, std::string& status,
                                     std::string& attachment) {
           status = "in-use";
           attachment = "attachment";
           return 0;
         };
         openstack::find_volume_device_by_serial("0123456789abcdefghijklmnop", 1, "/dev/vdz",
                                                 &before, cloud, "vm", device, 3);
       }},
      {"block_device_info",
       [](const std::string&) {
         Module module;
         KrModuleUniversal::block_device_info info;
         module.get_block_device_info("/dev/vdb", info);
       }},
      {"guest_agent",
       [](const std::string&) {
         Module module;
         conf configuration;
         curlAPI client(configuration);
         std::string args = "before now";
         unsigned int timeout = 3;
         module.run_script_inside_vm("compute-1", "instance-0001", "/opt/s.sh", args, &client,
                                     timeout);
       }},
      {"dattobd",
       [](const std::string&) {
         SnapshotDattobd dattobd;
         bool exists = false;
         std::string minor;
         dattobd.is_dattobd_snapshot_exists("/dev/vdb", exists, minor);
         try {
           dattobd.get_dattobd_free_minor(minor);
         } catch (const std::invalid_argument&) {
           // A minor that is no number: the snapshot's creation reports the exception.
         } catch (const std::out_of_range&) {
         }
       }},
      {"ps",
       [](const std::string& rest) {
         std::vector<int> pids;
         if (kr_utils_common::read_pid_lines(rest, pids))
           for (int pid : pids)
             if (pid <= 0) abort();
       }},
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_logging();
  setenv("KREVANTO_ROOT", fuzz_support::scratch_directory().c_str(), 1);
  krevanto::set_second_length_ms(0);
  tool_stand_in::install({krevanto::paths::lsblk(), krevanto::paths::udevadm(),
                          krevanto::paths::virsh(), krevanto::paths::ssh(),
                          krevanto::paths::cat_program()});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const auto found = readers().find(fuzz_support::take_line(input));
  if (found == readers().end()) return -1;
  tool_stand_in::feed(fuzz_support::split(input, "\n====\n"));
  found->second(input);
  return 0;
}
