#pragma once
// A small fake machine tree (sysfs, /proc, /dev) in a temporary directory,
// made the host root for as long as the object lives.

#include "support/temp_dir.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }

  // A PCI device at `address` ("0000:03:00.0") with sysfs attributes such as
  // {"vendor", "0x1002"}; each value is written with a final line feed.
  std::filesystem::path pci_device(std::string_view address,
                                   const std::map<std::string, std::string>& attributes);
  // An AMD Radeon AI PRO R9700 (board ids included) on a Gen4 x16 link.
  std::filesystem::path r9700(std::string_view address);
  void bind(std::string_view address, std::string_view driver);
  void render_node(std::string_view address, std::string_view name);
  // The kernel module directory, with its srcversion when one is given.
  void module(std::string_view name, std::string_view srcversion = {});
  // A process whose descriptors 3, 4, ... point at `open_paths`.
  void process(int pid, std::string_view command, const std::vector<std::string>& open_paths);
  // Writes any file under the root.
  std::filesystem::path file(std::string_view path, std::string_view content);

 private:
  TempDir dir_;
  std::string previous_;
  bool had_previous_ = false;
};

}  // namespace support
