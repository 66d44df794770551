/*
 * Renders a simulated Linux host as a property list of PCI devices, parses that text again and
 * checks the nodes. The tests describe the host through FakeHost, whose tree the registry
 * functions read although it is not passed to them, so it must be alive when they are called.
 * rendered_nodes turns the text back into an array, and the small accessors pick values out of it
 * without failing on absent ones. Entry ids and the extension list are tested directly, without
 * the parser.
 */
#include "platform/host_registry.h"

#include "platform/plist.h"
#include "support/fake_host.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Gives null both for a node that is not a dictionary and for a missing key. The accessors below
// accept null, so a lookup can be passed straight into them.
const plist::Value* member(const plist::Value& node, const char* key) {
  return node.dict() ? plist::find(*node.dict(), key) : nullptr;
}

// An absent value or one of another kind becomes the marker text, so the comparison fails with a
// readable message instead of dereferencing null.
std::string data_bytes(const plist::Value* value) {
  auto* data = value ? std::get_if<plist::Data>(&value->kind) : nullptr;
  return data ? data->bytes : "<absent>";
}

// Returns the magnitude without its sign, and 0 when there is no integer. A test that needs to
// know the value is present must therefore also rule out 0.
std::uint64_t integer(const plist::Value* value) {
  auto* i = value ? std::get_if<plist::Integer>(&value->kind) : nullptr;
  return i ? i->magnitude : 0;
}

std::string text(const plist::Value* value) {
  return value && value->string() ? *value->string() : "<absent>";
}

// Keeps the order of the document, so comparing the result pins the order of the keys as well as
// their presence. The node must be a dictionary.
std::vector<std::string> keys(const plist::Value& node) {
  std::vector<std::string> out;
  for (const auto& entry : *node.dict()) out.push_back(entry.key);
  return out;
}

// Uses EXPECT because the ASSERT macros only work in functions returning void. On failure it
// returns an empty array, and the size check in the calling test then stops that test before it
// indexes a node.
plist::Array rendered_nodes() {
  auto text = host_registry::registry();
  EXPECT_TRUE(text.ok()) << text.error();
  if (!text.ok()) return {};
  auto value = plist::parse(*text);
  EXPECT_TRUE(value.ok()) << value.error();
  if (!value.ok() || !value->array()) return {};
  return *value->array();
}

TEST(HostRegistry, RendersPciDevicesAndTheDriverWithItsUserClients) {
  support::FakeHost host;
  // This bridge gets no driver and no link attributes; its two bus numbers come back as the
  // "(3:4)" suffix of pcidebug.
  host.pci_device("0000:00:01.0", {{"vendor", "0x1022"},
                                   {"device", "0x14ab"},
                                   {"class", "0x060400"},
                                   {"secondary_bus_number", "3"},
                                   {"subordinate_bus_number", "4"}});
  host.r9700("0000:03:00.0");
  // The source of the IOPCITunnelled flag checked further down.
  host.file("sys/bus/pci/devices/0000:03:00.0/removable", "removable\n");
  host.bind("0000:03:00.0", "amdgpu");
  host.render_node("0000:03:00.0", "renderD128");
  host.render_node("0000:03:00.0", "card0");
  host.module("amdgpu", "0123456789ABCDEF01234567");
  // The processes are added out of pid order on purpose. Those holding /dev/kfd or the render node
  // count as clients; the ones with only card0, a terminal or /dev/null open do not.
  host.process(4243, "python3", {"/dev/kfd"});
  host.process(4242, "llama-server", {"/dev/null", "/dev/dri/renderD128"});
  host.process(4300, "Xorg", {"/dev/dri/card0"});
  host.process(4301, "bash", {"/dev/pts/0"});
  // The name ends in a byte that is not valid UTF-8 and has to come out as the replacement
  // character, EF BF BD, or the rendered document could not be parsed.
  host.process(4302, "odd\x01\xff", {"/dev/kfd"});

  auto nodes = rendered_nodes();
  ASSERT_EQ(nodes.size(), 2u);

  const auto& bridge = nodes[0];
  // Bus, device and function are written without leading zeros, so 00:01.0 becomes 0:1:0.
  EXPECT_EQ(text(member(bridge, "pcidebug")), "0:1:0(3:4)");
  EXPECT_EQ(member(bridge, "IORegistryEntryChildren"), nullptr);
  EXPECT_EQ(member(bridge, "IOPCIExpressLinkStatus"), nullptr);

  const auto& gpu = nodes[1];
  EXPECT_EQ(keys(gpu),
            (std::vector<std::string>{"IOObjectClass", "IORegistryEntryName", "IORegistryEntryLocation",
                                      "IORegistryEntryID", "vendor-id", "device-id", "subsystem-vendor-id",
                                      "subsystem-id", "class-code", "pcidebug", "IOPCIExpressLinkStatus",
                                      "IOPCITunnelled", "IORegistryEntryChildren"}));
  EXPECT_EQ(text(member(gpu, "IOObjectClass")), "IOPCIDevice");
  // The numbers are stored as four bytes, lowest first: 0x1002 becomes 02 10 00 00. The length is
  // given explicitly because a plain literal would stop at the first zero byte.
  EXPECT_EQ(data_bytes(member(gpu, "vendor-id")), std::string("\x02\x10\x00\x00", 4));
  EXPECT_EQ(data_bytes(member(gpu, "device-id")), std::string("\x51\x75\x00\x00", 4));
  EXPECT_EQ(data_bytes(member(gpu, "subsystem-vendor-id")), std::string("\xae\x1e\x00\x00", 4));
  EXPECT_EQ(data_bytes(member(gpu, "subsystem-id")), std::string("\x01\x98\x00\x00", 4));
  EXPECT_EQ(text(member(gpu, "pcidebug")), "3:0:0");
  // The speed sits in the low four bits and the width above them: 16 shifted left by 4 is 0x100,
  // plus 4 gives 0x104.
  EXPECT_EQ(integer(member(gpu, "IOPCIExpressLinkStatus")), 0x104u);  // Gen4 x16
  auto* tunnelled = member(gpu, "IOPCITunnelled");
  // Checked first because the next line dereferences the pointer, and std::get throws if the value
  // is not a boolean.
  ASSERT_NE(tunnelled, nullptr);
  EXPECT_EQ(std::get<bool>(tunnelled->kind), true);

  auto* children = member(gpu, "IORegistryEntryChildren");
  ASSERT_TRUE(children && children->array() && children->array()->size() == 1);
  const auto& driver = children->array()->front();
  EXPECT_EQ(text(member(driver, "IOUserClass")), "PimlaxDriver");
  EXPECT_EQ(text(member(driver, "CFBundleIdentifier")), "amdgpu");
  EXPECT_EQ(text(member(driver, "IOUserServerCDHash")), "0123456789ABCDEF01234567");
  EXPECT_NE(integer(member(driver, "IORegistryEntryID")), 0u);

  auto* clients = member(driver, "IORegistryEntryChildren");
  ASSERT_TRUE(clients && clients->array());
  // Three of the five processes qualify, listed by rising pid: 4242, 4243, 4302.
  ASSERT_EQ(clients->array()->size(), 3u);
  EXPECT_EQ(text(member((*clients->array())[2], "IOUserClientCreator")), "pid 4302, odd\x01\xEF\xBF\xBD");
  EXPECT_EQ(text(member((*clients->array())[0], "IOUserClientCreator")), "pid 4242, llama-server");
  EXPECT_EQ(text(member((*clients->array())[1], "IOUserClientCreator")), "pid 4243, python3");
  // A set drops duplicates, so four entries mean four different ids across device, driver and
  // clients. The check for 0 catches a missing id, which integer() reports as 0.
  std::set<std::uint64_t> ids{integer(member(gpu, "IORegistryEntryID")),
                              integer(member(driver, "IORegistryEntryID")),
                              integer(member((*clients->array())[0], "IORegistryEntryID")),
                              integer(member((*clients->array())[1], "IORegistryEntryID"))};
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.count(0), 0u);
}

// The amdgpu module is loaded here, yet the device is bound elsewhere: the driver node depends on
// the binding, not on the module being present.
TEST(HostRegistry, ADeviceBoundToAnotherDriverHasNoDriverNode) {
  support::FakeHost host;
  host.r9700("0000:03:00.0");
  host.bind("0000:03:00.0", "vfio-pci");
  host.module("amdgpu");
  auto nodes = rendered_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(member(nodes[0], "IORegistryEntryChildren"), nullptr);
  EXPECT_EQ(member(nodes[0], "IOPCITunnelled"), nullptr);
}

TEST(HostRegistry, DriverWithoutSrcversionShowsNoHash) {
  support::FakeHost host;
  host.r9700("0000:03:00.0");
  host.bind("0000:03:00.0", "amdgpu");
  host.module("amdgpu");
  auto nodes = rendered_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  auto* children = member(nodes[0], "IORegistryEntryChildren");
  ASSERT_TRUE(children && children->array() && children->array()->size() == 1);
  EXPECT_EQ(member(children->array()->front(), "IOUserServerCDHash"), nullptr);
  auto* clients = member(children->array()->front(), "IORegistryEntryChildren");
  ASSERT_TRUE(clients && clients->array());
  // With no processes the client list is an empty array, not a missing key.
  EXPECT_TRUE(clients->array()->empty());
}

// Calls entry_id on hand-made devices, so no fake host is needed.
TEST(HostRegistry, EntryIdsAreNonzeroStableAndDistinctPerSlot) {
  host_registry::PciDevice first;
  host_registry::PciDevice second;
  second.domain = 0x10;
  second.bus = 3;
  EXPECT_NE(host_registry::entry_id(first, 1), 0u);
  // Equal inputs give equal ids, which rules out a counter or a random source.
  EXPECT_EQ(host_registry::entry_id(first, 1), host_registry::entry_id(first, 1));
  EXPECT_NE(host_registry::entry_id(first, 1), host_registry::entry_id(second, 1));
  EXPECT_NE(host_registry::entry_id(second, 3, 7), host_registry::entry_id(second, 3, 8));
  // The second argument must keep ids apart even when the third is left out or 0.
  EXPECT_NE(host_registry::entry_id(second, 2), host_registry::entry_id(second, 3, 0));
}

TEST(HostRegistry, ExtensionListFollowsTheLoadedModule) {
  support::FakeHost host;
  auto absent = host_registry::system_extensions();
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, "0 extension(s)\n");

  host.module("amdgpu", "ABC");
  // The same host is asked again after the module was added, so an answer remembered from the
  // first call would fail here.
  auto present = host_registry::system_extensions();
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present,
            "1 extension(s)\n"
            "--- com.apple.system_extension.driver_extension\n"
            "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n"
            "*\t*\tZUNORHOST1\tamdgpu (1.0/1)\tPimlaxDriver\t[activated enabled]\n");
}

TEST(HostRegistry, MissingDeviceListIsAnErrorNamingThePath) {
  support::FakeHost host;
  std::filesystem::remove_all(host.root() / "sys");
  auto text = host_registry::registry();
  ASSERT_FALSE(text.ok());
  // rfind with start position 0 can only match at the beginning, making this a "starts with" test.
  // The system's reason after the colon is left open.
  EXPECT_EQ(text.error().rfind((host.root() / "sys/bus/pci/devices").string() + ": ", 0), 0u) << text.error();
}

}  // namespace
