/*
 * Converts registry ids between text and number and builds from them the home and the socket path
 * of one device. Both path functions write the id through hex16, so 0x1F and 31 lead to the same
 * directory. Refusals are fixed texts that do not echo the input.
 */
#include "device_identity.h"

#include "json_forms.h"

#include <cstdlib>

namespace device_identity {
namespace {

constexpr const char* kBadForm = "registry ID must be a nonzero decimal or 0x uint64 value";
constexpr const char* kBadValue = "registry ID must be a nonzero uint64 value";
// A Unix socket address holds 104 bytes with its terminating zero.
constexpr std::size_t kMaxSocketPath = 103;

int digit_value(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // Turns away letters in decimal, where a is worth 10; other characters still hold -1.
  return v < radix ? v : -1;
}

}  // namespace

std::string hex16(RegistryId id) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = digits[id & 0xF];
  return out;
}

result::Result<RegistryId> parse_registry_id(std::string_view text) {
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return result::fail(kBadForm);
  for (char c : text)
    if (digit_value(c, radix) < 0) return result::fail(kBadForm);
  // Every character is a digit now; the only failures left are range ones.
  RegistryId value = 0;
  bool overflow = false;
  for (char c : text) {
    auto d = static_cast<RegistryId>(digit_value(c, radix));
    // Asks before multiplying whether value * radix + d would pass UINT64_MAX. In decimal,
    // 1844674407370955161 can still take a 5 but not a 6. The flag stays set, so a wrapped value
    // is not returned.
    if (value > (UINT64_MAX - d) / static_cast<RegistryId>(radix)) overflow = true;
    value = value * static_cast<RegistryId>(radix) + d;
  }
  if (overflow || value == 0) return result::fail(kBadValue);
  return value;
}

result::Result<std::optional<RegistryId>> registry_from_env() {
  const char* raw = std::getenv("PIMLAX_REGISTRY_ID");
  // Unset is a success without a value, while a variable set to nothing is refused.
  if (!raw) return std::optional<RegistryId>{};
  if (!json_forms::valid_utf8(raw)) return result::fail("registry ID is not valid Unicode");
  auto id = parse_registry_id(raw);
  if (!id) return result::fail(id.error());
  return std::optional<RegistryId>{*id};
}

std::filesystem::path scope_home(const std::filesystem::path& home,
                                 std::optional<RegistryId> selection) {
  if (!selection) return home;
  return home / "devices" / hex16(*selection);
}

result::Result<std::filesystem::path> control_socket(const std::filesystem::path& home,
                                                     RegistryId id) {
  auto path = home / "ctl" / hex16(id) / "control.sock";
  // Zero is tested here as well, since a caller can pass an id that never went through the parser.
  if (id == 0 || !path.is_absolute() || path.native().size() > kMaxSocketPath)
    return result::fail("managed per-device control socket path is too long or relative");
  return path;
}

}  // namespace device_identity
