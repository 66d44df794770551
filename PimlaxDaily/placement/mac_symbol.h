#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The system symbol that stands for this machine, by its product name.
namespace MacSymbol {

// This machine's symbol, read once per process from the firmware's product
// name under the host root's /sys (ZUNOR_HOST_ROOT redirects it).
std::string_view current();

// "macstudio", "macmini", "macpro.gen3", "desktopcomputer" or
// "laptopcomputer", by the product name's prefix.
std::string_view symbol(const std::optional<std::string>& productName);

// The product name under a sysfs root: DMI's product_name, else the device
// tree's model; trimmed of NULs and white space, absent when unreadable or
// not UTF-8.
std::optional<std::string> productName(const std::filesystem::path& sysfsRoot);

}  // namespace MacSymbol
