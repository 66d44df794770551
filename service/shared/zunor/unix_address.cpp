#include "zunor/unix_address.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace unix_address {

int bind_or_connect(int socket, std::string_view path, bool listen) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string name(path);
  int folder = -1;
  if (name.size() >= kPathBytes) {
    // The folder is opened by its own (long) path, which the kernel takes
    // whole; the address then names it by descriptor. The descriptor is the
    // call's own, so other threads are not affected, as a change of the
    // working directory would affect them.
    const auto slash = name.rfind('/');
    if (slash == std::string::npos) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string parent = slash == 0 ? std::string("/") : name.substr(0, slash);
    folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    name = "/proc/self/fd/" + std::to_string(folder) + name.substr(slash);
    if (name.size() >= kPathBytes) {
      ::close(folder);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto* to = reinterpret_cast<const sockaddr*>(&address);
  const int done = listen ? ::bind(socket, to, sizeof address) : ::connect(socket, to, sizeof address);
  const int error = errno;
  if (folder >= 0) ::close(folder);
  errno = error;
  return done;
}

}  // namespace unix_address
