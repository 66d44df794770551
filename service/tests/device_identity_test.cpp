/*
 * Pins down how a registry ID is read from text or the environment and how it becomes part of
 * per-device paths. The environment reader gives the parser's own error for an empty value, and
 * the path builders write the ID as sixteen lowercase hex digits. Error texts are compared
 * exactly, so a reworded message fails here.
 */
#include "device_identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kBadForm = "registry ID must be a nonzero decimal or 0x uint64 value";
constexpr const char* kBadValue = "registry ID must be a nonzero uint64 value";

// Digit count does not decide overflow: 0x, twenty zeros and a 1 has 21 digits yet gives 1,
// because leading zeros add nothing.
TEST(DeviceIdentity, ParsesRegistryIds) {
  struct Good {
    std::string text;
    std::uint64_t id;
  } good[] = {
      {"0X00ff", 255},
      {"00042", 42},
      {"0x" + std::string(20, '0') + "1", 1},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& g : good) {
    auto r = device_identity::parse_registry_id(g.text);
    ASSERT_TRUE(r.ok()) << g.text << ": " << r.error();
    EXPECT_EQ(*r, g.id) << g.text;
  }
  // Well-formed digits that give zero or exceed 64 bits report kBadValue; text that is not a plain
  // number reports kBadForm. 18446744073709551616 is UINT64_MAX plus one.
  struct Bad {
    std::string text;
    const char* error;
  } bad[] = {
      {"", kBadForm},      {"0x", kBadForm},   {"+5", kBadForm},
      {"0x-5", kBadForm},  {" 5", kBadForm},   {"12a", kBadForm},
      {"0xfg", kBadForm},  {"0", kBadValue},   {"0x0", kBadValue},
      {"18446744073709551616", kBadValue},     {"0x10000000000000000", kBadValue},
  };
  for (const auto& b : bad) {
    auto r = device_identity::parse_registry_id(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

TEST(DeviceIdentity, RegistryFromEnvironment) {
  // The environment belongs to the whole process, so an inherited value must go first.
  unsetenv("PIMLAX_REGISTRY_ID");
  auto none = device_identity::registry_from_env();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  setenv("PIMLAX_REGISTRY_ID", "0x2a", 1);
  auto some = device_identity::registry_from_env();
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(**some, 42u);

  // Set but empty is an error, whereas unset gives an empty optional.
  setenv("PIMLAX_REGISTRY_ID", "", 1);
  EXPECT_EQ(device_identity::registry_from_env().error(), kBadForm);

  // Byte 0xFF never occurs in UTF-8.
  setenv("PIMLAX_REGISTRY_ID", "4\xFF", 1);
  EXPECT_EQ(device_identity::registry_from_env().error(), "registry ID is not valid Unicode");
  unsetenv("PIMLAX_REGISTRY_ID");
}

TEST(DeviceIdentity, PerDeviceNames) {
  EXPECT_EQ(device_identity::scope_home("/h", 255), "/h/devices/00000000000000ff");
  EXPECT_EQ(device_identity::scope_home("/h", std::nullopt), "/h");
  auto sock = device_identity::control_socket("/h", 255);
  ASSERT_TRUE(sock.ok());
  EXPECT_EQ(*sock, "/h/ctl/00000000000000ff/control.sock");
}

TEST(DeviceIdentity, ControlSocketLimits) {
  const std::string suffix = "/ctl/00000000000000ff/control.sock";  // 34 bytes
  // One slash plus 68 h's is 69 bytes; the 34-byte suffix brings it to 103, the longest path
  // accepted.
  const std::string fits = "/" + std::string(103 - suffix.size() - 1, 'h');
  const std::string too_long = fits + "h";
  const char* err = "managed per-device control socket path is too long or relative";

  auto ok = device_identity::control_socket(fits, 255);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->native().size(), 103u);
  EXPECT_EQ(device_identity::control_socket(too_long, 255).error(), err);
  EXPECT_EQ(device_identity::control_socket("relative/home", 255).error(), err);
  EXPECT_EQ(device_identity::control_socket("/h", 0).error(), err);
}

}  // namespace
