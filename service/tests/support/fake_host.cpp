/*
 * Builds a machine tree out of plain files, directories and symlinks, and points the host root
 * variable at it. The constructor saves the variable's old value and the destructor puts it back,
 * so nested objects must end in reverse order. The other methods only add entries below the
 * temporary root, and tests combine them by using the same PCI address.
 */
#include "support/fake_host.h"

#include <cstdlib>

namespace support {

namespace fs = std::filesystem;

namespace {
// The variable through which the service and the runtime find the machine
// tree; spelled here so that tests of the application need no service code.
constexpr const char* kHostRootVariable = "ZUNOR_HOST_ROOT";
}  // namespace

FakeHost::FakeHost() {
  if (const char* old = std::getenv(kHostRootVariable)) {
    // Copied before setenv, which may invalidate the pointer from getenv. The separate flag tells
    // a variable that was set but empty from one that was unset.
    previous_ = old;
    had_previous_ = true;
  }
  ::setenv(kHostRootVariable, dir_.path().c_str(), 1);
  fs::create_directories(dir_ / "sys/bus/pci/devices");
  fs::create_directories(dir_ / "proc");
}

FakeHost::~FakeHost() {
  if (had_previous_)
    ::setenv(kHostRootVariable, previous_.c_str(), 1);
  else
    ::unsetenv(kHostRootVariable);
}

fs::path FakeHost::pci_device(std::string_view address,
                              const std::map<std::string, std::string>& attributes) {
  std::string dir = "sys/bus/pci/devices/" + std::string(address);
  fs::create_directories(dir_ / dir);
  for (const auto& [name, value] : attributes) dir_.write(dir + "/" + name, value + "\n", 0644);
  return dir_ / dir;
}

fs::path FakeHost::r9700(std::string_view address) {
  return pci_device(address, {{"vendor", "0x1002"},
                              {"device", "0x7551"},
                              {"subsystem_vendor", "0x1eae"},
                              {"subsystem_device", "0x9801"},
                              {"class", "0x030000"},
                              {"current_link_speed", "16.0 GT/s PCIe"},
                              {"current_link_width", "16"}});
}

// The device directory must already exist, since only the driver's directory is created here.
void FakeHost::bind(std::string_view address, std::string_view driver) {
  fs::create_directories(dir_ / "sys/bus/pci/drivers" / driver);
  // The target is resolved from the device's directory: four steps up from
  // sys/bus/pci/devices/ADDRESS lead to sys, so the link stays inside the fake tree.
  fs::create_symlink("../../../../bus/pci/drivers/" + std::string(driver),
                     dir_ / "sys/bus/pci/devices" / address / "driver");
}

void FakeHost::render_node(std::string_view address, std::string_view name) {
  fs::create_directories(dir_ / "sys/bus/pci/devices" / address / "drm" / name);
}

// With an empty srcversion the module's directory exists but holds no srcversion file.
void FakeHost::module(std::string_view name, std::string_view srcversion) {
  fs::create_directories(dir_ / "sys/module" / name);
  if (!srcversion.empty())
    dir_.write("sys/module/" + std::string(name) + "/srcversion", std::string(srcversion) + "\n", 0644);
}

void FakeHost::process(int pid, std::string_view command, const std::vector<std::string>& open_paths) {
  std::string dir = "proc/" + std::to_string(pid);
  fs::create_directories(dir_ / dir / "fd");
  dir_.write(dir + "/comm", std::string(command) + "\n", 0644);
  int fd = 3;
  // The link targets need not exist. Two paths become fd/3 and fd/4, in the order given.
  for (const auto& path : open_paths) fs::create_symlink(path, dir_ / dir / "fd" / std::to_string(fd++));
}

fs::path FakeHost::file(std::string_view path, std::string_view content) {
  return dir_.write(path, content, 0644);
}

}  // namespace support
