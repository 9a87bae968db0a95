#pragma once
// The mount table of the module host, "/proc/mounts" (below KREVANTO_ROOT in tests).
#include <string>

namespace krevanto::host_mounts {

enum class Lookup { Found, NotFound, Unreadable };

// The device field of the first line whose mount point field is `mount_point`, compared with a
// blank written as \040, the kernel's escape; the device field is taken as it stands.
Lookup find_device(const std::string& mount_point, std::string& device);

}  // namespace krevanto::host_mounts
