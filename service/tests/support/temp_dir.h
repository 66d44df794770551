#pragma once
// A private temporary directory removed with everything in it when the test
// ends, and a small writer for fixture files inside it.

#include <filesystem>
#include <string_view>

namespace support {

// Ends every process whose command line or environment names `folder` or a
// path inside it (the stand-in's detached owners among them): SIGTERM, then
// SIGKILL to any left after about 2 s. A test's folder goes with whatever it
// started there, pass or fail.
void end_processes_using(const std::filesystem::path& folder);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `content` to `name` (parents created) with the given mode.
  std::filesystem::path write(std::string_view name, std::string_view content, unsigned mode = 0600) const;

 private:
  std::filesystem::path path_;
};

}  // namespace support
