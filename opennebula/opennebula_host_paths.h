#pragma once
// Paths of a machine's disks, found on this machine or, as root over ssh, on the machine's host:
// link targets, the device behind a disk target of the running domain, backing chains and
// virtual sizes of images. An empty host, or this machine's node name, means this machine
// unless a function says otherwise.
#include <cstdint>
#include <string>
#include <vector>

#include "opennebula/opennebula_records.h"

namespace kr_opennebula_common {

// The path's link target (`target` is expected empty on entry), or the path itself when it is no
// link. `follow_all` resolves every link of the chain on a remote host.
int read_file_link(std::string const& path, std::string& target, std::string const& host,
                   bool follow_all);
// The device file of `device.target` in the running domain, into `device.device_file`.
int get_target_device_path(std::string const& host, std::string const& deploy_id,
                           opennebula_device_info& device);
// Appends the file and each file of its backing chain, links resolved.
int fill_backing_image_chain(std::string const& image_file, std::vector<std::string>& chain,
                             bool force_share, std::string const& host);
// The image's virtual size in bytes; a size that is no number raises the conversion exception.
int get_image_virtual_size(std::string const& image_file, bool force_share, std::string const& host,
                           std::uint64_t& size);

}  // namespace kr_opennebula_common
