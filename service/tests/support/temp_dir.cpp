#include "support/temp_dir.h"

#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace support {

TempDir::TempDir() {
  // Short names: Unix socket paths inside must stay under 104 bytes.
  std::string pattern = (std::filesystem::temp_directory_path() / "zt-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content, unsigned mode) const {
  auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(file.c_str(), mode);
  return file;
}

}  // namespace support
