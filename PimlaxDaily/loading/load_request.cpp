#include "loading/load_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"

using nlohmann::json;

namespace {

// A request is a few hundred bytes; anything larger is not one.
constexpr off_t largestRequest = 64 * 1024;

// The file's bytes when it is a regular file of at most 64 KiB. Opened
// without blocking, so that a FIFO or a device under the name is refused at
// once instead of holding the caller.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= largestRequest) {
    std::string read(static_cast<std::size_t>(largestRequest) + 1, '\0');
    std::size_t have = 0;
    while (have < read.size()) {
      const ssize_t n = ::read(fd, read.data() + have, read.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    // A file that grew past the limit since fstat is refused as well.
    if (have <= static_cast<std::size_t>(largestRequest)) {
      read.resize(have);
      bytes = std::move(read);
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::optional<LoadRequest> LoadRequest::pending(const std::filesystem::path& home, double now,
                                                double maxAge) {
  const auto bytes = readSmallRegularFile(home / "load-request.json");
  if (!bytes) return std::nullopt;
  const json request = records::parseOutsideJSON(*bytes);
  if (!request.is_object()) return std::nullopt;

  const json* schema = records::member(request, "schema");
  if (!schema || records::number(*schema) != 1.0) return std::nullopt;
  auto id = records::textAt(request, "id");
  auto name = records::textAt(request, "configuration");
  const json* at = records::member(request, "requested_at");
  const auto requestedAt = at ? records::number(*at) : std::nullopt;
  if (!id || !name || !requestedAt) return std::nullopt;

  // Written so that an age that is not a number is not current either.
  const double age = now - *requestedAt;
  if (!(age < maxAge)) return std::nullopt;
  return LoadRequest{std::move(*id), std::move(*name), records::textAt(request, "client_id")};
}
