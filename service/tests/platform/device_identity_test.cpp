/*
 * Checks how the service names, finds and chooses one GPU and the driver bound to it. Registry IDs
 * are parsed from text and turned into per-device folders and sockets; registry plists, built by
 * small string helpers or read from a fixture or a fake host, are scanned into providers and
 * driver bindings. Placement, host facts and lane selection are then tested on such texts, the
 * last together with session files in a temporary home. Errors are mostly compared by their exact
 * text, so a reworded message breaks a test. Tests that change the environment put it back by
 * unsetting the variable, because the tests of one process share it.
 */
#include "platform/device_identity.h"

#include "platform/socket_io.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Two texts separate the failures: this one is for input that is not a run of digits in its base,
// the next for well-formed digits whose value is zero or does not fit in 64 bits.
constexpr const char* kBadForm = "registry ID must be a nonzero decimal or 0x uint64 value";
constexpr const char* kBadValue = "registry ID must be a nonzero uint64 value";

// Accepted forms are plain decimal or hexadecimal behind 0x or 0X. Leading zeros neither switch to
// octal nor count against a length limit: "00042" is 42, and 0x followed by twenty zeros and a 1
// is still 1.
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
  // Signs and leading spaces, which strtoull would let through, are form errors here.
  // 18446744073709551616 is 2^64, one more than UINT64_MAX, so its form is good and its value is
  // refused, as is 0x1 followed by sixteen zeros.
  struct Bad {
    std::string text;
    const char* error;
  } bad[] = {
      {"", kBadForm},
      {"0x", kBadForm},
      {"+5", kBadForm},
      {"0x-5", kBadForm},
      {" 5", kBadForm},
      {"12a", kBadForm},
      {"0xfg", kBadForm},
      {"0", kBadValue},
      {"0x0", kBadValue},
      {"18446744073709551616", kBadValue},
      {"0x10000000000000000", kBadValue},
  };
  for (const auto& b : bad) {
    auto r = device_identity::parse_registry_id(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

TEST(DeviceIdentity, RegistryFromEnvironment) {
  // The variable may be inherited from the shell that runs the tests, so it is cleared before the
  // unset case is checked. Unset is a success holding an empty optional, not an error.
  unsetenv("PIMLAX_REGISTRY_ID");
  auto none = device_identity::registry_from_env();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  setenv("PIMLAX_REGISTRY_ID", "0x2a", 1);
  auto some = device_identity::registry_from_env();
  ASSERT_TRUE(some.ok());
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**some, 42u);

  // Set but empty differs from unset: it goes through the parser and fails as a bad form.
  setenv("PIMLAX_REGISTRY_ID", "", 1);
  EXPECT_EQ(device_identity::registry_from_env().error(), kBadForm);

  // The byte 0xFF never occurs in UTF-8, so this value is refused for its encoding and not with
  // the parser's form text.
  setenv("PIMLAX_REGISTRY_ID", "4\xFF", 1);
  EXPECT_EQ(device_identity::registry_from_env().error(), "registry ID is not valid Unicode");
  unsetenv("PIMLAX_REGISTRY_ID");
}

TEST(DeviceIdentity, PerDeviceNames) {
  // The ID becomes a folder name of sixteen lower-case hex digits padded with zeros, so 255 gives
  // 00000000000000ff. Without an ID the home itself is the scope.
  EXPECT_EQ(device_identity::scope_home("/h", 255), "/h/devices/00000000000000ff");
  EXPECT_EQ(device_identity::scope_home("/h", std::nullopt), "/h");
  auto sock = device_identity::control_socket("/h", 255);
  ASSERT_TRUE(sock.ok());
  EXPECT_EQ(*sock, "/h/ctl/00000000000000ff/control.sock");
}

// The per-device socket of a home of any length is named, bound and reached, as the main socket
// is: a path past the 108 bytes a socket address holds goes through its folder.
TEST(DeviceIdentity, ControlSocketOfAnyLength) {
  support::TempDir dir;
  const std::string suffix = "/ctl/00000000000000ff/control.sock";
  // The lengths lie on both sides of the 108-byte address field: 107 leaves room for a closing
  // null, 108 fills the field, 109 is past it. The temporary folder's own path must be shorter
  // than 68 bytes, or the subtraction for length 103 leaves no padding or wraps around.
  for (const std::size_t length : {103u, 104u, 107u, 108u, 109u, 300u, 1000u}) {
    // Padded to make the socket path `length` bytes long, a folder every 200 bytes.
    std::string padding(length - suffix.size() - dir.path().native().size() - 1, 'h');
    // Slashes land at 200, 401, 602 and so on, which keeps each folder name below the usual limit
    // of 255 bytes. The test on at + 1 stops the padding from ending in a slash, since joining the
    // next part would then add no separator and the path would come out one byte short.
    for (std::size_t at = 200; at + 1 < padding.size(); at += 201) padding[at] = '/';
    const std::filesystem::path home = dir / padding;
    auto path = device_identity::control_socket(home, 255);
    ASSERT_TRUE(path.ok()) << length << ": " << path.error();
    // Proves that the padding sum is right, so that the round really tests the length it claims
    // to.
    ASSERT_EQ(path->native().size(), length);
    EXPECT_EQ(*path, home / "ctl/00000000000000ff/control.sock");

    // Binding makes only the socket entry itself, so the folders above it have to exist first.
    std::filesystem::create_directories(path->parent_path());
    descriptor::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(socket_io::bind_or_connect(listener.get(), path->native(), true), 0)
        << length << ": " << std::strerror(errno);
    // Once the socket listens, the kernel completes a connection into its backlog without an
    // accept call. That lets this single thread connect to itself below.
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_TRUE(
        socket_io::DeadlineIo::connect(path->native(), socket_io::Clock::now() + std::chrono::seconds(5))
            .ok())
        << length;
  }
  // A relative home is refused instead of being resolved against the working directory, and a zero
  // ID fails with the same text as in the parser.
  EXPECT_EQ(device_identity::control_socket("relative/home", 255).error(),
            "managed per-device control socket path is relative");
  EXPECT_EQ(device_identity::control_socket("/h", 0).error(), kBadValue);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry scan, selection and host facts.

#include "support/fake_host.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <initializer_list>

namespace {

using nlohmann::ordered_json;

// Small builders for registry texts, so each case shows only what matters.
std::string plist_doc(const std::string& root) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + root + "</plist>\n";
}
// Joins ready-made node texts into the root array that a scan expects. Nodes are not checked, so a
// test can pass in something that is not a dictionary.
std::string registry(std::initializer_list<std::string> nodes) {
  std::string body;
  for (const auto& n : nodes) body += n;
  return plist_doc("<array>" + body + "</array>");
}
// Entries are joined as raw text, so one entry may hold several key and value pairs, as ids()
// gives, or be an empty string that adds nothing.
std::string dict(std::initializer_list<std::string> entries) {
  std::string body;
  for (const auto& e : entries) body += e;
  return "<dict>" + body + "</dict>";
}
std::string kv(const std::string& key, const std::string& value) { return "<key>" + key + "</key>" + value; }
// Nothing is escaped: text holding < or & would break the document.
std::string str(const std::string& s) { return "<string>" + s + "</string>"; }
// Takes the number as text so that cases can write values with no common C++ type, such as -1 next
// to 18446744073709551615.
std::string integer(const std::string& n) { return "<integer>" + n + "</integer>"; }
// Little-endian data of `size` bytes, base64-encoded by the writer.
std::string data_le(std::uint64_t value, std::size_t size) {
  // Lowest byte first: 0x1002 in four bytes becomes 02 10 00 00. Bytes from the ninth on are plain
  // zeros, because shifting a 64-bit value by 64 or more is undefined.
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i)
    bytes.push_back(i < 8 ? static_cast<char>((value >> (8 * i)) & 0xFF) : 0);
  // The plist writer does the base64 work on a whole document, and the data element is then cut
  // out of its output.
  std::string text = plist::write(plist::Value{plist::Data{bytes}});
  auto open = text.find("<data>");
  if (open == std::string::npos) return "<data/>";
  // The 7 is the length of the closing tag, which has to stay in the cut.
  return text.substr(open, text.find("</data>") - open + 7);
}
std::string children(std::initializer_list<std::string> nodes) {
  std::string body;
  for (const auto& n : nodes) body += n;
  return kv("IORegistryEntryChildren", "<array>" + body + "</array>");
}
std::string ids(std::uint64_t vendor, std::uint64_t device) {
  return kv("vendor-id", data_le(vendor, 4)) + kv("device-id", data_le(device, 4));
}
// Vendor, device and both subsystem IDs of the board. Tests that choose a GPU by board, without a
// registry ID, build their providers from this.
std::string board_ids() {
  return ids(0x1002, 0x7551) + kv("subsystem-vendor-id", data_le(0x1eae, 4)) +
         kv("subsystem-id", data_le(0x9801, 4));
}
std::string driver_node(const std::string& id, std::initializer_list<std::string> clients,
                        const std::string& extra = "") {
  // The children array is written even when no clients are given, so such a driver has an empty
  // list and not a missing key.
  std::string kids;
  for (const auto& c : clients) kids += c;
  return dict({kv("IOUserClass", str("PimlaxDriver")), kv("IORegistryEntryID", integer(id)),
               kv("CFBundleIdentifier", str("amdgpu")), extra,
               kv("IORegistryEntryChildren", "<array>" + kids + "</array>")});
}
// The creator text is where the scan gets the process ID of a client, for example "pid 42,
// llama-server".
std::string client(const std::string& id, const std::string& creator) {
  return dict({kv("IORegistryEntryID", integer(id)), kv("IOUserClientCreator", str(creator))});
}

// A file that cannot be opened reads as an empty string, so a wrong fixture folder shows up as a
// failed scan and not as an error here.
std::string fixture(const char* name) {
  std::ifstream in(std::string(ZUNOR_FIXTURES_DIR) + "/registry/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DeviceIdentityScan, FixtureGivesOneProviderAndItsBinding) {
  auto scan = device_identity::scan_bindings(fixture("one_binding.plist"));
  ASSERT_TRUE(scan.ok()) << scan.error();
  ASSERT_EQ(scan->providers.size(), 1u);
  EXPECT_TRUE(scan->providers[0].valid);
  EXPECT_EQ(scan->providers[0].registry_id, 4294971149u);
  // The provider keeps its plist node with the children still in it, not just the numbers read
  // from it.
  EXPECT_NE(plist::find(scan->providers[0].node, "IORegistryEntryChildren"), nullptr);
  ASSERT_EQ(scan->bindings.size(), 1u);
  // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(scan->bindings[0].dump(),
            R"({"provider_registry_id":4294971149,"registry_id":4294971200,)"
            R"("bundle_id":"com.example.pimlax.driver","cdhash":"3f2a9c0d5e",)"
            R"("user_client_pids":[812],"user_clients":[{"registry_id":4294971300,)"
            R"("creator":"pid 812, llama-server","pid":812}],"user_client_unknown":false})");
}

// The text depends on where the node that is not a dictionary stands: at the top, among a device's
// children, or directly below a driver node, where it counts as a user client. One level further
// down it is a plain child again.
TEST(DeviceIdentityScan, MalformedRegistriesFailWithTheirTexts) {
  // Gives the outer node an entry ID and PCI IDs, so that it is a sound device and only the child
  // is at fault.
  const std::string gpu_head = kv("IORegistryEntryID", integer("7")) + ids(0x1002, 0x7551);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {plist_doc(dict({})), "IORegistry plist is not an array"},
      {registry({"<true/>"}), "invalid IORegistry node"},
      {registry({dict({gpu_head, children({"<integer>1</integer>"})})}), "invalid IORegistry child"},
      {registry({dict({gpu_head, children({driver_node("8", {"<string>x</string>"})})})}),
       "invalid IORegistry UserClient child"},
      // Deeper under a driver node still fails the whole scan.
      {registry({dict({gpu_head, children({driver_node("8", {dict({children({"<false/>"})})})})}),
                 dict({kv("IORegistryEntryID", integer("9")), ids(0x8086, 0xe211)})}),
       "invalid IORegistry child"},
  };
  for (const auto& c : cases) {
    auto scan = device_identity::scan_bindings(c.text);
    ASSERT_FALSE(scan.ok()) << c.text;
    EXPECT_EQ(scan.error(), c.error) << c.text;
  }
  // Just the prefix is compared, since the plist parser's own wording follows it.
  auto garbage = device_identity::scan_bindings("<plist><array>");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().rfind("invalid IORegistry plist: ", 0), 0u) << garbage.error();
}

// A number is a non-negative integer element or one to eight bytes of little-endian data. Nine
// bytes are refused even when the value is 1, and empty data is not zero. Strings, reals and
// booleans are not converted.
TEST(DeviceIdentityScan, NumberPropertyRule) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {integer("0"), 0},
      {integer("18446744073709551615"), UINT64_MAX},
      {integer("-1"), std::nullopt},
      {data_le(0x1002, 4), 0x1002},
      {data_le(0x0102030405060708, 8), 0x0102030405060708},
      {data_le(0xAB, 1), 0xAB},
      {data_le(1, 9), std::nullopt},
      {"<data></data>", std::nullopt},
      {str("4098"), std::nullopt},
      {"<real>4098</real>", std::nullopt},
      {"<true/>", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each value passes through the real plist parser, so the test covers the types that the
    // parser yields and not hand-made ones.
    auto value = plist::parse(plist_doc(dict({kv("n", c.value)})));
    ASSERT_TRUE(value.ok()) << c.value;
    EXPECT_EQ(device_identity::number(*value->dict(), "n"), c.number) << c.value;
  }
}

// The text must start with "pid ", a positive 32-bit decimal without leading zeros, and a comma.
// White space may follow, line breaks included, and then a name that is not blank and has no line
// break: "pid 42,\n\tx y" matches while "pid 42, x\ny" does not. 2147483647 is the largest ID
// accepted.
TEST(DeviceIdentityScan, CreatorPattern) {
  struct Case {
    std::string creator;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {"pid 42, llama-server", 42},
      {"pid 42,x", 42},
      {"pid 42,\n\tx y", 42},
      {"pid 42,\xC2\xA0x", 42},  // no-break space is white space
      {"pid 2147483647, x", 2147483647},
      {"pid 2147483648, x", std::nullopt},
      {"pid 0, x", std::nullopt},
      {"pid 042, x", std::nullopt},
      {"pid 42 x", std::nullopt},
      {"pid 42, ", std::nullopt},
      {"pid 42,\xE3\x80\x80", std::nullopt},  // ideographic space only
      {"pid 42, x\ny", std::nullopt},
      {" pid 42, x", std::nullopt},
      {"pid -4, x", std::nullopt},
  };
  device_identity::CreatorPattern pattern;
  for (const auto& c : cases) EXPECT_EQ(pattern.pid(c.creator), c.pid) << c.creator;
}

TEST(DeviceIdentityScan, ProvidersDriversAndUnknownClients) {
  // A top-level device without an entry id, a bridge below it holding a
  // driver node, and a valid device whose driver matches only by name.
  std::string text = registry({
      dict({ids(0x1002, 0x7551),
            children(
                {driver_node("5", {}), dict({kv("IOObjectClass", str("IOPCIBridge")),
                                             children({driver_node("6", {client("60", "pid 60, a")})})})})}),
      dict({kv("IORegistryEntryID", integer("9")), ids(0x1002, 0x67df),
            children({dict({kv("IORegistryEntryName", str("PimlaxPolarisInspectionDriver")),
                            kv("IORegistryEntryID", integer("10"))}),
                      dict({kv("IORegistryEntryName", str("pimlaxdriver"))}),
                      driver_node("11", {client("12", "pid 0, zero")}),
                      driver_node("13", {client("0", "pid 7, x")}),
                      driver_node("14", {client("15", "pid 8, y"),
                                         dict({kv("IORegistryEntryID", integer("16"))})})})}),
  });
  auto scan = device_identity::scan_bindings(text);
  ASSERT_TRUE(scan.ok()) << scan.error();
  // The bridge has no vendor and device IDs and is no provider. The first device has them but no
  // entry ID, so it stays in the list, marked as not valid.
  ASSERT_EQ(scan->providers.size(), 2u);
  EXPECT_FALSE(scan->providers[0].valid);
  EXPECT_TRUE(scan->providers[1].valid);
  EXPECT_EQ(scan->providers[1].registry_id, 9u);

  // One row per driver node, in document order. The provider is null when the direct parent is not
  // a valid PCI device. The unknown flag does not empty the PID list: driver 14 reports PID 8 and
  // is still unknown because of its second client. The node named "pimlaxdriver", which also lacks
  // an entry ID, gives no row.
  struct Expect {
    ordered_json provider;
    ordered_json registry_id;
    bool unknown;
    // A braced list makes a JSON array, so {60} stands for [60].
    ordered_json pids;
  } expected[] = {
      {nullptr, 5, true, ordered_json::array()},  // parent without an id
      {nullptr, 6, true, {60}},                   // parent not a PCI device
      {9, 10, false, ordered_json::array()},      // found by name, no clients
      {9, 11, true, ordered_json::array()},       // pid 0
      {9, 13, true, {7}},                         // client id zero
      {9, 14, true, {8}},                         // client without creator
  };
  // Asserted, not just expected, because the loop below indexes the bindings by the length of this
  // table.
  ASSERT_EQ(scan->bindings.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& b = scan->bindings[i];
    EXPECT_EQ(b["provider_registry_id"], expected[i].provider) << i;
    EXPECT_EQ(b["registry_id"], expected[i].registry_id) << i;
    EXPECT_EQ(b["user_client_unknown"], expected[i].unknown) << i;
    EXPECT_EQ(b["user_client_pids"], expected[i].pids) << i;
  }
  // Index 2 is driver 10, which was matched by its entry name and carries no bundle identifier.
  EXPECT_EQ(scan->bindings[2]["bundle_id"], nullptr);
  // A client without a creator is kept in the list with nulls, so the entry that caused the
  // unknown flag can still be seen.
  EXPECT_EQ(scan->bindings[5]["user_clients"][1].dump(), R"({"registry_id":16,"creator":null,"pid":null})");
}

TEST(DeviceIdentityScan, LiveRegistryOfAFakeMachine) {
  support::FakeHost host;
  // A second PCI device of another vendor, which the filter on 0x1002 further down has to leave
  // out.
  host.pci_device("0000:00:00.0", {{"vendor", "0x1022"}, {"device", "0x14e8"}});
  host.r9700("0000:03:00.0");
  host.bind("0000:03:00.0", "amdgpu");
  host.render_node("0000:03:00.0", "renderD128");
  host.module("amdgpu", "5C1B2D3E4F5A6B7C8D9E0F1A");
  // Holding the card's render node open is what makes this process a user client of the driver, so
  // 5150 is the PID expected below.
  host.process(5150, "llama-server", {"/dev/dri/renderD128"});

  auto text = device_identity::live_registry();
  ASSERT_TRUE(text.ok()) << text.error();
  auto scan = device_identity::scan_bindings(*text);
  ASSERT_TRUE(scan.ok()) << scan.error();
  // These pointers lead into scan->providers, so the scan must outlive them and its vector must
  // not change while they are used.
  std::vector<const device_identity::Provider*> valid;
  for (const auto& p : scan->providers)
    if (p.valid && p.node.size() && device_identity::number(p.node, "vendor-id") == 0x1002u)
      valid.push_back(&p);
  ASSERT_EQ(valid.size(), 1u);
  ASSERT_EQ(scan->bindings.size(), 1u);
  const auto& binding = scan->bindings[0];
  EXPECT_EQ(binding["provider_registry_id"], valid[0]->registry_id);
  EXPECT_EQ(binding["user_client_unknown"], false);
  EXPECT_EQ(binding["user_client_pids"], ordered_json({5150}));
  EXPECT_EQ(binding["bundle_id"], "amdgpu");

  // The address 0000:03:00.0 becomes 3:0:0 behind the vendor and device IDs, with the domain left
  // out and no zero padding. Choosing by board and by registry ID must agree on it.
  auto by_board = device_identity::placement_device_id(*text, std::nullopt);
  ASSERT_TRUE(by_board.ok()) << by_board.error();
  EXPECT_EQ(*by_board, "pci:1002:7551:3:0:0");
  auto by_id = device_identity::placement_device_id(*text, valid[0]->registry_id);
  ASSERT_TRUE(by_id.ok()) << by_id.error();
  EXPECT_EQ(*by_id, "pci:1002:7551:3:0:0");

  // Bundle, version and hash are set to what the fake host reports, the hash being the one given
  // to the module above. The driver facts come out as ok on that match.
  ordered_json profile = {{"dext_bundle_id", "amdgpu"},
                          {"dext_version", host_registry::driver.build_version},
                          {"dext_cdhash", "5C1B2D3E4F5A6B7C8D9E0F1A"}};
  auto facts = device_identity::selected_host_facts(profile, valid[0]->registry_id);
  ASSERT_TRUE(facts.ok()) << facts.error();
  EXPECT_EQ(facts->first["ok"], true) << facts->first.dump();
  EXPECT_EQ(facts->second["name"], "AMD Radeon AI PRO R9700");
  EXPECT_EQ(facts->second["link"], "PCIe Gen4 x16");
}

// With a registry ID the provider must match it exactly; without one, exactly one board must
// match. The resulting name is built from the PCI IDs and the slot, not from the registry ID.
TEST(DeviceIdentityPlacement, ProviderChoiceAndDeviceId) {
  // Asking for ID 5 finds nothing here, while the choice by board does find the device and then
  // refuses it because it has no entry ID.
  const std::string no_id = registry({dict({board_ids(), kv("pcidebug", str("3:0:0"))})});
  // Two equal boards: either can be named by ID, but a choice by board is ambiguous and fails. The
  // "(4:4)" after the first slot is carried into the device ID unchanged.
  const std::string two = registry({
      dict({kv("IORegistryEntryID", integer("21")), board_ids(), kv("pcidebug", str("3:0:0(4:4)"))}),
      dict({kv("IORegistryEntryID", integer("22")), board_ids(), kv("pcidebug", str("7:0:0"))}),
  });
  // Device 32 has no pcidebug and falls back to its entry location. Device 33 has a pcidebug that
  // is an integer and no location, so nothing is left to use. Device 34 shows that four hex digits
  // are a minimum width: 0xabc is padded to 0abc and 0x12345 keeps all five digits.
  const std::string located = registry({
      dict({kv("IORegistryEntryID", integer("31")), board_ids(), kv("pcidebug", str("")),
            kv("IORegistryEntryLocation", str("0"))}),
      dict({kv("IORegistryEntryID", integer("32")), ids(0x1002, 0x67df),
            kv("IORegistryEntryLocation", str("1,2"))}),
      dict({kv("IORegistryEntryID", integer("33")), ids(0x1002, 0x67df), kv("pcidebug", integer("1"))}),
      dict({kv("IORegistryEntryID", integer("34")), ids(0xabc, 0x12345), kv("pcidebug", str("9:0:0"))}),
  });
  struct Case {
    const std::string* text;
    std::optional<std::uint64_t> selection;
    std::string result;
  } cases[] = {
      {&no_id, 5, "calibration needs one exact GPU provider"},
      {&no_id, std::nullopt, "GPU provider identity missing"},
      {&two, 21, "pci:1002:7551:3:0:0(4:4)"},
      {&two, 22, "pci:1002:7551:7:0:0"},
      {&two, std::nullopt, "calibration needs one exact GPU provider"},
      {&located, 31, "GPU stable placement location missing"},
      {&located, 32, "pci:1002:67df:1,2"},
      {&located, 33, "GPU stable placement location missing"},
      {&located, 34, "pci:0abc:12345:9:0:0"},
  };
  for (const auto& c : cases) {
    auto id = device_identity::placement_device_id(*c.text, c.selection);
    // Success and error share one expected column, so a case needs no separate flag.
    EXPECT_EQ(id.ok() ? *id : id.error(), c.result) << (c.selection ? std::to_string(*c.selection) : "board");
  }
  auto chosen = device_identity::placement_provider_id(two, 22);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, 22u);
}

// A registry with one valid provider (id 40) holding one driver node (id 41).
std::string selected_registry(const std::string& provider_extra, const std::string& driver_extra,
                              std::initializer_list<std::string> clients = {
                                  client("42", "pid 42, llama-server")}) {
  // The fixed IDs 40 and 41 appear in the expected facts as 0x28 for the provider and 0x29 for the
  // driver.
  std::string kids;
  for (const auto& c : clients) kids += c;
  return registry({dict(
      {kv("IORegistryEntryID", integer("40")), provider_extra,
       children({dict({kv("IOUserClass", str("PimlaxDriver")), kv("IORegistryEntryID", integer("41")),
                       driver_extra, kv("IORegistryEntryChildren", "<array>" + kids + "</array>")})})})});
}

// Mimics one row of the extension list: six columns split by tabs, ending in a carriage return and
// a newline, so the reader has to cope with both.
std::string extension_line(const std::string& team, const std::string& version,
                           const std::string& bundle = "amdgpu") {
  return "*\t*\t" + team + "\t" + bundle + " (" + version + ")\tPimlaxDriver\t[activated enabled]\r\n";
}

TEST(DeviceIdentityHostFacts, DriverAndGpuFacts) {
  const std::string team(device_identity::driver_team_id);
  // The link status 131 is 0x83: the low four bits give generation 3 and the bits above them give
  // 8 lanes, hence "PCIe Gen3 x8".
  const std::string gpu =
      ids(0x1002, 0x7551) + kv("IOPCIExpressLinkStatus", integer("131")) + kv("IOPCITunnelled", "<true/>");
  const std::string good_driver =
      kv("CFBundleIdentifier", str("amdgpu")) + kv("IOUserServerCDHash", str("ABC"));
  // The version must stay an integer, because the comparison is strict about type: the case with
  // 7.0 is not ok although the values are equal.
  const ordered_json profile = {{"dext_version", 7}, {"dext_cdhash", "ABC"}};
  // The header row has to be skipped. In "1.0/7" the build number after the slash is the version,
  // here 7.
  const std::string one_line = "header\n" + extension_line(team, "1.0/7");

  // Two staged rows for the bundle leave the version null and the driver inactive. A row of
  // another team still shows its version but is not active. A missing hash is fine if the profile
  // expects none, yet a hash that is shown and not expected is not ok. A null profile is never
  // satisfied, and a client without a usable PID also clears ok.
  struct Case {
    const char* name;
    std::string registry;
    ordered_json profile;
    // Text of the extension list. In "a/b/7) x (1.0/" plus a non-ASCII digit, 7 is taken because
    // just ASCII digits between a slash and a closing bracket count.
    std::string extensions;
    std::string dext;
    // Left empty where only the driver facts matter; the GPU facts are then not compared. A device
    // without link or tunnel properties reports "PCIe Gen0 x0" and false.
    std::string gpu;
  } cases[] = {
      {"all good", selected_registry(gpu, good_driver), profile, one_line,
       R"({"active":true,"version":7,"cdhash":"ABC","registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":true})",
       R"({"name":"AMD Radeon AI PRO R9700","pci":"1002:7551","registry_id":"0x0000000000000028","link":"PCIe Gen3 x8","thunderbolt":true})"},
      {"real version in the profile",
       selected_registry(gpu, good_driver),
       {{"dext_version", 7.0}, {"dext_cdhash", "ABC"}},
       one_line,
       R"({"active":true,"version":7,"cdhash":"ABC","registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":false})",
       ""},
      {"two staged versions", selected_registry(gpu, good_driver), profile,
       extension_line(team, "1.0/7") + extension_line(team, "1.1/8"),
       R"({"active":false,"version":null,"cdhash":"ABC","registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":false})",
       ""},
      {"another team", selected_registry(gpu, good_driver), profile, extension_line("OTHERTEAM1", "1.0/7"),
       R"({"active":false,"version":7,"cdhash":"ABC","registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":false})",
       ""},
      {"hash shown but none expected",
       selected_registry(gpu, good_driver),
       {{"dext_version", 7}},
       one_line,
       R"({"active":true,"version":7,"cdhash":"ABC","registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":false})",
       ""},
      {"no hash and none expected, profile bundle",
       selected_registry(ids(0x1002, 0x1234), kv("CFBundleIdentifier", str("com.x.drv"))),
       {{"dext_version", 7}, {"dext_bundle_id", "com.x.drv"}},
       extension_line(team, "1.0/7", "com.x.drv") + extension_line(team, "1.0/9"),
       R"({"active":true,"version":7,"cdhash":null,"registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":true})",
       R"({"name":"Unknown GPU","pci":"1002:1234","registry_id":"0x0000000000000028","link":"PCIe Gen0 x0","thunderbolt":false})"},
      {"unknown user client", selected_registry(gpu, good_driver, {client("42", "pid 0, x")}), profile,
       one_line,
       R"({"active":true,"version":7,"cdhash":"ABC","registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":false})",
       ""},
      {"version greedy and non-ASCII digits", selected_registry(gpu, good_driver), profile,
       extension_line(team, "a/b/7) x (1.0/\xD9\xA3"),
       R"({"active":true,"version":7,"cdhash":"ABC","registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":true})",
       ""},
      {"only non-ASCII digits", selected_registry(gpu, good_driver), profile,
       extension_line(team, "1.0/\xD9\xA3"),
       R"({"active":true,"version":null,"cdhash":"ABC","registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":false})",
       ""},
      {"null profile", selected_registry(gpu, kv("CFBundleIdentifier", str("amdgpu"))), nullptr, one_line,
       R"({"active":true,"version":7,"cdhash":null,"registry_id":"0x0000000000000029","provider_registry_id":"0x0000000000000028","ok":false})",
       ""},
  };
  for (const auto& c : cases) {
    // The list comes from a callback, so the test feeds in its own text and no system tool is run.
    auto facts = device_identity::host_facts(c.profile, 40, c.registry,
                                             [&]() { return result::Result<std::string>(c.extensions); });
    // A driver that does not fit the profile is still a successful result with ok set to false;
    // errors are kept for facts that cannot be established.
    ASSERT_TRUE(facts.ok()) << c.name << ": " << facts.error();
    EXPECT_EQ(facts->first.dump(), c.dext) << c.name;
    if (!c.gpu.empty()) {
      EXPECT_EQ(facts->second.dump(), c.gpu) << c.name;
    }
  }
}

// The extension list is asked for only after one provider and one driver below it have been found,
// so a bad registry never costs a tool run.
TEST(DeviceIdentityHostFacts, RefusalsStopBeforeTheExtensionList) {
  const std::string gpu = ids(0x1002, 0x7551);
  const std::string two_drivers =
      registry({dict({kv("IORegistryEntryID", integer("40")), gpu,
                      children({driver_node("41", {}), driver_node("43", {})})})});
  // A lone driver node without an entry ID gets the same refusal as two drivers, since it cannot
  // be named.
  const std::string driver_without_id =
      registry({dict({kv("IORegistryEntryID", integer("40")), gpu,
                      children({dict({kv("IOUserClass", str("PimlaxDriver"))})})})});
  // The vendor ID is a string and so not a number, which means that the node is no GPU provider
  // although its entry ID is the one asked for.
  const std::string no_vendor =
      registry({dict({kv("IORegistryEntryID", integer("40")), kv("vendor-id", str("x")),
                      kv("device-id", data_le(1, 4)), children({driver_node("41", {})})})});
  struct Case {
    std::string registry;
    // Empty where the text is not compared: the parser's own message for the first row, and the
    // callback's failure for the second, which is checked apart.
    std::string error;
    bool listed;
  } cases[] = {
      {"not a plist", "", false},
      {selected_registry(ids(0x1002, 0x7551), "") + "", "", true},
      {registry({}), "selected physical GPU is absent or ambiguous in IORegistry", false},
      {two_drivers, "selected physical GPU has no unique Pimlax driver child", false},
      {driver_without_id, "selected physical GPU has no unique Pimlax driver child", false},
      {no_vendor, "selected physical GPU is absent or ambiguous in IORegistry", false},
  };
  for (const auto& c : cases) {
    bool listed = false;
    auto facts = device_identity::host_facts(nullptr, 40, c.registry, [&]() {
      // Records that the callback ran. It then fails on purpose, and its text must reach the
      // caller unchanged.
      listed = true;
      return result::Result<std::string>(result::fail("/usr/bin/systemextensionsctl: gone"));
    });
    ASSERT_FALSE(facts.ok()) << c.registry;
    if (!c.error.empty()) {
      EXPECT_EQ(facts.error(), c.error);
    }
    if (c.listed) {
      EXPECT_EQ(facts.error(), "/usr/bin/systemextensionsctl: gone");
    }
    EXPECT_EQ(listed, c.listed) << c.registry;
  }
}

// ---------------------------------------------------------------------------
// Owner state and lane selection.

TEST(DeviceIdentityLanes, OwnerStateOfSessionFiles) {
  // In doubt a session file counts as owned. Only a missing file, or a readable object with
  // neither an active session nor an error, is free. Empty, broken or unreadable files, a folder
  // and a dangling link all report an owner, so a lane is not taken over by mistake.
  support::TempDir dir;
  struct Case {
    const char* name;
    // A function and not a path, so each file, folder or link is made just before its own row is
    // checked.
    std::function<std::filesystem::path()> make;
    bool owner;
  } cases[] = {
      {"missing", [&] { return dir / "missing.json"; }, false},
      {"empty", [&] { return dir.write("empty.json", ""); }, true},
      {"not json", [&] { return dir.write("bad.json", "{"); }, true},
      {"array", [&] { return dir.write("array.json", "[]"); }, true},
      {"idle", [&] { return dir.write("idle.json", R"({"active": null, "model": "m"})"); }, false},
      {"active", [&] { return dir.write("active.json", R"({"active": {"pid": 1}})"); }, true},
      {"error", [&] { return dir.write("error.json", R"({"last_error": "boom"})"); }, true},
      {"not utf-8", [&] { return dir.write("latin.json", "{\"x\": \"\xE9\"}"); }, true},
      {"directory",
       [&] {
         std::filesystem::create_directories(dir / "dir.json");
         return dir / "dir.json";
       },
       true},
      {"dangling link",
       [&] {
         std::filesystem::create_symlink(dir / "nowhere", dir / "link.json");
         return dir / "link.json";
       },
       true},
      {"below a file", [&] { return dir.write("plain", "x") / "session.json"; }, true},
  };
  for (const auto& c : cases) EXPECT_EQ(device_identity::owner_state(c.make()), c.owner) << c.name;
}

// Owner state found in the home decides before the registry does. The choice falls back to the one
// board driven by the wanted bundle when no session file holds an owner.
TEST(DeviceIdentityLanes, LaneSelection) {
  const std::string driven = registry(
      {dict({kv("IORegistryEntryID", integer("77")), board_ids(), children({driver_node("78", {})})})});
  // The same board without an entry ID: the count in the message is 1, but there is no ID to
  // return, so the selection still fails.
  const std::string driven_no_id = registry({dict({board_ids(), children({driver_node("78", {})})})});
  const std::string nothing = registry({});
  const std::string live = R"({"active": {"pid": 1}})";
  const std::string a = "00000000000000aa";
  const std::string b = "00000000000000bb";

  support::TempDir dir;
  auto home = [&](const std::string& name) { return dir / name; };
  // Two per-device homes with owner state, one registry provider only.
  dir.write("two/devices/" + a + "/session.json", live);
  // A torch session file marks an owner just as session.json does, so two device homes are in use
  // here and neither may be picked.
  dir.write("two/devices/" + b + "/torch-session.json", live);
  // A stray plain file named like a device home.
  dir.write("stray/devices/" + a, "x");
  // Ignored names, and one per-device home in use.
  dir.write("one/devices/00000000000000AA/session.json", live);
  // A leading dot here, and fifteen digits on the next line: neither is a device folder name,
  // which has exactly sixteen lower-case hex digits. If they counted, this home would hold several
  // owners.
  dir.write("one/devices/.00000000000000aa/session.json", live);
  dir.write("one/devices/0000000000000aa/session.json", live);
  // 0xbb is 187, the ID expected for this home. It wins although the registry only knows device
  // 77.
  dir.write("one/devices/" + b + "/sd-session.json", live);
  // An idle session in a second device home does not make the choice ambiguous.
  dir.write("one/devices/" + a + "/session.json", R"({"active": null})");
  // The name has the right form and the empty file counts as an owner, but the ID it spells is
  // zero and is refused as a value.
  dir.write("zero/devices/0000000000000000/session.json", "");
  // Owner state directly in the home belongs to no device; the result is a success without an ID.
  dir.write("unscoped/sd-session.json", live);
  dir.write("idle/devices/" + a + "/session.json", "{}");
  std::filesystem::create_directories(dir / "empty");

  struct Case {
    std::string home;
    const std::string* registry;
    std::string result;
  } cases[] = {
      {"two", &driven,
       "several selected GPU epochs hold owner state; stop or recover each with --registry-id"},
      {"stray", &driven,
       "invalid device session directory: " + (dir / "stray/devices" / a).string() + "; owner state unknown"},
      {"one", &driven, "id 187"},
      {"zero", &driven, "registry ID must be a nonzero uint64 value"},
      {"unscoped", &driven, "unscoped"},
      {"idle", &driven, "id 77"},
      {"empty", &driven, "id 77"},
      {"empty", &driven_no_id, "board selection needs exactly one R9700 provider driven by amdgpu; found 1"},
      {"empty", &nothing, "board selection needs exactly one R9700 provider driven by amdgpu; found 0"},
  };
  for (const auto& c : cases) {
    auto r = device_identity::lane_selection(home(c.home), *c.registry, "amdgpu");
    // Folds the three outcomes into one text: the error, the chosen ID in decimal, or "unscoped"
    // for a success that holds no ID.
    std::string shown = !r.ok() ? r.error() : *r ? "id " + std::to_string(**r) : "unscoped";
    EXPECT_EQ(shown, c.result) << c.home;
  }
  // The bundle is part of the match: the same board does not count when another driver is asked
  // for.
  auto other_bundle = device_identity::lane_selection(home("empty"), driven, "com.x.drv");
  ASSERT_FALSE(other_bundle.ok());
  EXPECT_EQ(other_bundle.error(),
            "board selection needs exactly one R9700 provider driven by com.x.drv; found 0");
  auto bad_registry = device_identity::lane_selection(home("empty"), "<plist><dict/></plist>", "amdgpu");
  ASSERT_FALSE(bad_registry.ok());
  EXPECT_EQ(bad_registry.error(), "IORegistry plist is not an array");
}

// ---------------------------------------------------------------------------
// Marker files, the launcher probe and host tools.

TEST(DeviceIdentityMarkers, OwnershipFile) {
  // The marker must be a regular file with mode 0600 and at most 1024 bytes: 1024 is read and 1025
  // is refused. Group read permission alone is enough to reject it.
  support::TempDir dir;
  auto good = dir.write("good", "owner 1\n", 0600);
  auto loose = dir.write("loose", "owner", 0640);
  auto big = dir.write("big", std::string(1025, 'x'), 0600);
  auto full = dir.write("full", std::string(1024, 'x'), 0600);
  auto latin = dir.write("latin", "\xE9x", 0600);
  std::filesystem::create_symlink(good, dir / "link");
  // The folder also gets mode 0600, so it can only be refused for its type and not for its
  // permissions.
  std::filesystem::create_directories(dir / "dir");
  ::chmod((dir / "dir").c_str(), 0600);

  // The "ok:" prefix keeps file content apart from an error text that might read the same.
  auto read = [](const std::filesystem::path& p) {
    auto r = device_identity::ownership_file(p);
    return r.ok() ? "ok:" + *r : r.error();
  };
  EXPECT_EQ(read(good), "ok:owner 1\n");
  EXPECT_EQ(read(full), "ok:" + std::string(1024, 'x'));
  EXPECT_EQ(read(loose), "invalid ownership marker inode, permissions or size");
  EXPECT_EQ(read(big), "invalid ownership marker inode, permissions or size");
  EXPECT_EQ(read(dir / "dir"), "invalid ownership marker inode, permissions or size");
  // The link points to a good marker and is still refused: it is not followed, which Linux reports
  // as error 40.
  EXPECT_EQ(read(dir / "link"), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read(dir / "absent"), "No such file or directory (os error 2)");
  EXPECT_EQ(read(latin), "invalid utf-8 sequence of 1 bytes from index 0");
}

// A file that does not fit is a plain false and not an error. One extra newline is enough to fail,
// and "other" has the right size with wrong content, so size alone does not decide.
TEST(DeviceIdentityMarkers, CompatibilityGuard) {
  support::TempDir dir;
  const std::string text(device_identity::compatibility_guard_text);
  auto good = dir.write("good", text, 0600);
  dir.write("open", text, 0644);
  dir.write("long", text + "\n", 0600);
  dir.write("other", std::string(text.size(), 'x'), 0600);
  std::filesystem::create_symlink(good, dir / "link");
  struct Case {
    const char* name;
    bool guard;
  } cases[] = {{"good", true},   {"open", false}, {"long", false},
               {"other", false}, {"link", false}, {"absent", false}};
  for (const auto& c : cases) {
    auto r = device_identity::compatibility_guard(dir / c.name);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.guard) << c.name;
  }
}

TEST(DeviceIdentityMarkers, SelectionCapabilityProbe) {
  support::TempDir dir;
  auto script = [&](const char* name, const std::string& body) {
    return dir.write(name, "#!/bin/sh\n" + body + "\n", 0700);
  };
  // Exits with 9 unless it is called with the expected argument, so the probe's command line is
  // tested as well. The reply has a leading space and its keys in another order, so it must be
  // compared as JSON and not as text.
  auto good = script("good", R"(test "$1" = device-selection-capability || exit 9
printf ' {"provider_kind": "IOPCIDevice", "schema": 1}\n')");
  std::filesystem::create_symlink(good, dir / "link");
  // The reply must be one object with exactly these two keys, an integer schema and exit status 0.
  // 1.0, an extra key or a second document all fail. The path must be absolute and not a symbolic
  // link, even one to a launcher that answers well.
  struct Case {
    std::filesystem::path path;
    bool supported;
  } cases[] = {
      {good, true},
      {script("real", R"(echo '{"schema": 1.0, "provider_kind": "IOPCIDevice"}')"), false},
      {script("extra", R"(echo '{"schema": 1, "provider_kind": "IOPCIDevice", "x": 1}')"), false},
      {script("two", R"(echo '{"schema": 1, "provider_kind": "IOPCIDevice"} {}')"), false},
      {script("fails", R"(echo '{"schema": 1, "provider_kind": "IOPCIDevice"}'; exit 1)"), false},
      {dir / "link", false},
      {"relative/launcher", false},
      {dir / "absent", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_identity::supports_selected_core(c.path), c.supported) << c.path;
  // The launcher in the runtime folder has to give the same answer as the test script, which ties
  // the probe to the real program.
  EXPECT_TRUE(device_identity::supports_selected_core(std::string(ZUNOR_RUNTIME_DIR) +
                                                      "/native-hip/bin/pimlax-launch"));
}

TEST(DeviceIdentityTools, CheckedRunsWithOnlyPathAndLocale) {
  ::setenv("ZUNOR_LEAK_TEST", "1", 1);
  // The variable set just before must not show up in the child, whose whole environment is the two
  // lines compared below.
  auto env = device_identity::checked("/usr/bin/env", {});
  ::unsetenv("ZUNOR_LEAK_TEST");
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(*env, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n");

  // The error names the program, its exit status and what it wrote to standard error, newline
  // included.
  auto failed = device_identity::checked("/bin/sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "/bin/sh: host observation failed (exit status: 3): oops\n");

  // A program that cannot be started fails with its path in front; the reason behind it is not
  // compared.
  auto missing = device_identity::checked("/nonexistent/tool", {"list"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("/nonexistent/tool: ", 0), 0u) << missing.error();
}

}  // namespace
