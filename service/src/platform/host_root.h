#pragma once
// Where the machine's kernel interfaces (/sys, /proc, /dev) are read from.
// Normally the real root; ZUNOR_HOST_ROOT moves all of them under another
// directory so that tests and the demo can run on a small fake machine tree.

#include <filesystem>
#include <string_view>

namespace host_root {

inline constexpr const char* variable = "ZUNOR_HOST_ROOT";

// `absolute` (such as "/sys/bus/pci/devices") under the configured root.
std::filesystem::path path(std::string_view absolute);

}  // namespace host_root
