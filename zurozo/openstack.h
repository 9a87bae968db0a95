#pragma once
// Helpers of the Zurozo module that work on machines rather than on the cloud: the ssh probe of a
// compute host, and the lookups that find a local disk of the Krevanto VM by its serial number.
// Every outside program runs through kr_utils_common::execute_command; every value that reaches
// a command line is checked to be plain first and then shell-quoted.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace openstack {

// True when `user` can log in to `host` over ssh by key (no password, no prompt) and run
// "exit 0". A refused login is logged at Error (with `log_as_error`) or at Warning, with ssh's
// output when there is some. A host that is not a plain host name or IP address, or a user
// name that is not plain, is refused without running ssh.
bool test_ssh_connection(std::string const& host, std::string const& user, unsigned int timeout_s,
                         bool log_as_error, std::string const& identity_file, bool verbose);

// Appends the kernel names ("vdb") of all local devices of type "disk", in lsblk's order;
// partitions and other children are not looked at. A name that is not plain is skipped with a
// Warning. 0; 6 when lsblk fails or its output has the wrong shape; 2 on a JSON error.
int get_block_devices_list(std::vector<std::string>& disks);

// The udev serial number (ID_SERIAL) of one local disk, given by its kernel name or as
// "/dev/<name>". 0 with `serial`; 1 when the disk has no serial, udevadm fails, or the name is
// not plain.
int get_disk_serial_number(std::string const& device, std::string& serial);

// Waits (at most 299 scans, one second apart, the first after one second) until a local disk
// whose serial equals `serial` shows up; `vm` only names the machine in messages. 0 with the
// disk's kernel name in `name`; 1 after the time-out.
int get_attached_block_device_name(std::string const& serial, std::string const& vm,
                                   std::string& name);

// What the cloud shows of the attachments of this machine, read by the disk lookup below.
struct AttachmentsView {
  // The volumes that the cloud listed as attached to this machine just before this attachment
  // was asked for (with `disks_before`), each with the id of its attachment then ("" when that
  // attachment was not done); null when they could not be read.
  std::map<std::string, std::string> const* before = nullptr;
  // Reads the volumes the cloud lists as attached to this machine now; 0 when read.
  std::function<int(std::vector<std::string>&)> list_attached;
  // Reads a volume's status ("in-use" once its attachment is done) and the id of its attachment
  // to this machine ("" for none); 0 when read.
  std::function<int(std::string const&, std::string&, std::string&)> attachment_state;
};

// The local block device of a volume attached to this machine. The hypervisor gives the disk the
// volume id as its serial number, which the guest shows as udev does: on virtio-blk ID_SERIAL is
// the id cut to its first 20 characters; on virtio-scsi ID_SERIAL ends in the id
// ("0QEMU_QEMU_HARDDISK_<id>") and ID_SERIAL_SHORT and ID_SCSI_SERIAL are the id; on ATA
// ID_SERIAL_SHORT is the first 20 characters and ID_SERIAL "QEMU_HARDDISK_<those 20>". A disk
// that names the volume so is taken at once.
//
// Another task may attach a volume to the same machine at the same moment, and some disks name
// no volume at all (no serial, QEMU's drive name, "QM00005"): the guest alone cannot tell whose
// such a disk is. The cloud can, since it lists an attachment before the hypervisor plugs its
// disk in. So a disk that names no volume is the volume's only when
// - it is not in `disks_before` (the disks listed just before the attachment was asked for; null
//   when they could not be listed) and never named another volume in any scan;
// - it is the only such new disk (a new disk that udev does not know yet counts as one too);
// - the cloud, read after the scan that saw the disk, lists no other volume attached to this
//   machine since then (`cloud.before`; a volume detached and attached again is such one too)
//   and none whose attachment is not done;
// - and every volume attached before has its disk: the machine shows as many disks beyond the
//   cloud's attached volumes as it did before the attachment.
// The node at the path that the attachment reported (`attachment_device`, for example
// "/dev/vdb"), when no disk of the listing holds that name, is such a disk too, under the same
// proof. Without `disks_before` or `cloud.before`, only a disk that names the volume is
// taken. A disk that named another volume once is never taken but by the volume's own serial.
//
// The disks are scanned at once and then once a second, at most `scans` times in all (the
// device may show up after the cloud reports the attachment). The failure's Error names the new
// disks in doubt and the other attachments that kept them in doubt.
//
// 0 with `device` set to the device path ("/dev/vdc", below the test root in tests, or
// `attachment_device`); 1 when nothing was found, or when the volume id is empty or the
// attachment path is not a plain absolute path. `vm` only names the machine in messages.
int find_volume_device_by_serial(std::string const& volume_id, std::string const& attachment_device,
                                 std::vector<std::string> const* disks_before,
                                 AttachmentsView const& cloud, std::string const& vm,
                                 std::string& device, unsigned int scans = 300);

// Length of the serial number of a virtio disk: longer serials are cut to it.
constexpr std::size_t virtio_serial_length = 20;

// A program path as the first word of a command line: unchanged when it needs no quoting (so
// messages show "/usr/bin/virsh"), else shell-quoted (a test root may hold any character).
std::string program_word(std::string const& path);

// Values from the cloud or from local tools that may enter a command line or name a file.
// A host name or an IPv4/IPv6 address, with nothing else around it.
bool is_plain_host(std::string const& host);
// A libvirt domain or user name: letters, digits and ._+:@- not starting with '-'.
bool is_plain_name(std::string const& name);
// A kernel device name ("vdb", "nvme0n1", "dm-0"), optionally as "/dev/<name>".
bool is_plain_device_name(std::string const& device);
// An absolute path of plain components (no "..", no blanks or shell characters).
bool is_plain_device_path(std::string const& path);

}  // namespace openstack
