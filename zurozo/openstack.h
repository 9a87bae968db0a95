#pragma once
// Helpers of the Zurozo module that work on machines rather than on the cloud: the ssh probe of a
// compute host, and the lookups that find a local disk of the Krevanto VM by its serial number.
// Every outside program runs through kr_utils_common::execute_command; every value that reaches
// a command line is checked to be plain first and then shell-quoted.
#include <cstddef>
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

// The local block device of a volume attached to this machine. The hypervisor gives the disk the
// volume id as its serial number, which the guest shows as udev does: on virtio-blk ID_SERIAL is
// the id cut to its first 20 characters; on virtio-scsi ID_SERIAL ends in the id
// ("0QEMU_QEMU_HARDDISK_<id>") and ID_SERIAL_SHORT and ID_SCSI_SERIAL are the id. A disk that
// shows the volume's serial is taken at once.
//
// Another task may attach a volume to the same machine at the same moment, and udev may publish
// its disk's serial seconds after the disk appears. So where the disks carry no serial, a disk is
// the volume's only when it is not in `disks_before` (the disks listed before the attachment was
// requested; null when they could not be listed: then no disk is taken this way), has shown no
// serial in any scan, has been seen without one for ten scans of its own (its serial had the
// time to show), and is the only such disk: a new disk whose serial cannot be read yet counts as
// one too, and two or more leave the choice open whatever path the attachment reported. A disk
// that once showed another volume's serial is never taken but by the volume's own serial.
//
// The disks are scanned at once and then once a second, at most `scans` times in all (the
// device may show up after the cloud reports the attachment). Only when ten scans, or all of
// them, found neither the volume's disk nor a new disk without serial is the path that the
// attachment reported (`attachment_device`, for example "/dev/vdb") used, with a Warning, when it
// exists and names neither a disk of `disks_before` nor one that showed another volume's serial:
// it is the cloud's guess of the name, which the guest's kernel need not follow. An empty
// `attachment_device` means no such last resort. The failure's Error names the new disks without
// serial that were in doubt.
//
// 0 with `device` set to the device path ("/dev/vdc", below the test root in tests, or
// `attachment_device`); 1 when nothing was found, or when the volume id is empty or the
// attachment path is not a plain absolute path. `vm` only names the machine in messages.
int find_volume_device_by_serial(std::string const& volume_id, std::string const& attachment_device,
                                 std::vector<std::string> const* disks_before,
                                 std::string const& vm, std::string& device,
                                 unsigned int scans = 300);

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
