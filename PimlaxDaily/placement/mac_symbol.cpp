/*
 * Picks a symbol name for the machine from the product name its firmware reports. current() chains
 * the three steps: find the sysfs root, read the name, match its prefix. An absent or unmatched
 * name ends as "laptopcomputer".
 */
#include "placement/mac_symbol.h"

#include <fstream>

#include "runtime/environment.h"
#include "unicode/utf8.h"

namespace MacSymbol {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A firmware name is a short line; more than this is not one.
constexpr std::size_t largestName = 4096;

std::optional<std::string> readName(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(largestName, '\0');
  // A file shorter than the buffer sets eof and fail but not bad, so only bad() counts as an error
  // and gcount() tells the real length.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // Lossy decoding alters malformed bytes, so any difference means the name was not valid UTF-8.
  if (unicode::decodeUtf8Lossy(bytes) != bytes) return std::nullopt;
  // The explicit length keeps the final NUL in the set; without it the view would end before that
  // character.
  constexpr std::string_view trimmed{" \t\n\r\v\f\0", 7};
  const auto first = bytes.find_first_not_of(trimmed);
  // A blank file gives an empty name, not an absent one.
  if (first == std::string::npos) return std::string();
  const auto last = bytes.find_last_not_of(trimmed);
  return bytes.substr(first, last - first + 1);
}

// The sysfs root of this machine, moved with the other kernel interfaces.
std::filesystem::path hostSysfs() {
  const auto root = processEnvironmentValue("ZUNOR_HOST_ROOT");
  if (!root || root->empty()) return "/sys";
  return *root + "/sys";
}

}  // namespace

std::optional<std::string> productName(const std::filesystem::path& sysfsRoot) {
  std::error_code ec;
  const auto dmi = sysfsRoot / "class/dmi/id/product_name";
  // Existence decides, not readability: an unreadable DMI file gives no name and the device tree
  // is not tried. With ec passed, a failed check counts as not existing instead of throwing.
  if (std::filesystem::exists(dmi, ec)) return readName(dmi);
  return readName(sysfsRoot / "firmware/devicetree/base/model");
}

std::string_view symbol(const std::optional<std::string>& productName) {
  const std::string_view name = productName ? std::string_view(*productName) : std::string_view();
  if (startsWith(name, "Mac Studio")) return "macstudio";
  if (startsWith(name, "Mac mini")) return "macmini";
  if (startsWith(name, "Mac Pro")) return "macpro.gen3";
  if (startsWith(name, "iMac")) return "desktopcomputer";
  return "laptopcomputer";
}

std::string_view current() {
  // The view can be kept for the whole process because symbol() returns string literals.
  static const std::string_view value = symbol(productName(hostSysfs()));
  return value;
}

}  // namespace MacSymbol
