#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {

namespace {

// What the file holds, or as much as could be read: a process may end while
// it is read (the read then fails with ESRCH), which reads as empty.
std::string proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

// Whether a NUL-separated block names `folder` itself or a path below it.
bool names_folder(const std::string& block, const std::string& folder) {
  for (auto at = block.find(folder); at != std::string::npos; at = block.find(folder, at + 1)) {
    const auto after = at + folder.size();
    if (after == block.size() || block[after] == '/' || block[after] == '\0' || block[after] == ':')
      return true;
  }
  return false;
}

// A process that is gone, or a zombie that only waits for its parent.
bool ended(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

std::vector<pid_t> processes_using(const std::string& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  // Processes come and go while /proc is read: an error ends the pass, never the test.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || ended(pid)) continue;
    if (names_folder(proc_file(pid, "cmdline"), folder) || names_folder(proc_file(pid, "environ"), folder))
      found.push_back(pid);
  }
  return found;
}

}  // namespace

void end_processes_using(const std::filesystem::path& folder) {
  const std::string name = folder.lexically_normal().string();
  if (name.empty() || name == "/") return;
  std::vector<pid_t> left = processes_using(name);
  for (const pid_t pid : left) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(left, ended);
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

TempDir::TempDir() {
  // Short names: Unix socket paths inside must stay under 104 bytes.
  std::string pattern = (std::filesystem::temp_directory_path() / "zt-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  end_processes_using(path_);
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
