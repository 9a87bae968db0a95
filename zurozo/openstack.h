#pragma once
// Helpers of the Zurozo module that work on machines rather than on the cloud: the ssh probe of a
// compute host, and the lookups that find a local disk of the Krevanto VM by its serial number
// (the one that the backup and the restore use is in zurozo/disk_lookup.h).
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
