#include "placement/metal_budget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "records/outside_json.h"
#include "records/texts.h"
#include "runtime/small_file.h"

namespace MetalBudget {

namespace {

using nlohmann::json;

// A budget file is three numbers; anything much larger is not one.
constexpr std::size_t largestFile = 64 * 1024;

// The system's reason in English: the application sets the user's locale,
// which would translate strerror's text.
std::string reason(int error) {
  const char* text = ::strerrordesc_np(error);
  return text ? std::string(text) : "error " + records::decimal(error);
}

Failure failed(std::string_view step, int error) { return {std::string(step) + ": " + reason(error)}; }

// A JSON number whose value as an unsigned 64-bit integer is `wanted`.
bool holds(const json& value, std::uint64_t wanted) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == wanted;
  if (value.is_number_integer())
    return value.get<std::int64_t>() >= 0 && value.get<std::uint64_t>() == wanted;
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  // 2^64 as a double: every integral double below it converts exactly.
  if (!std::isfinite(d) || d < 0 || std::trunc(d) != d || d >= 18446744073709551616.0) return false;
  return static_cast<std::uint64_t>(d) == wanted;
}

bool alreadyRecorded(const std::filesystem::path& target, const json& wanted) {
  const auto bytes = readSmallRegularFile(target, largestFile);
  if (!bytes) return false;
  const auto existing = records::parseOutsideJSON(*bytes);
  if (!existing.is_object() || existing.size() != wanted.size()) return false;
  for (const auto& [key, value] : wanted.items()) {
    const auto it = existing.find(key);
    if (it == existing.end() || !holds(*it, value.get<std::uint64_t>())) return false;
  }
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::function<std::uint64_t()>& workingSetSizeSource() {
  static std::function<std::uint64_t()> source;
  return source;
}

}  // namespace

Expected<bool, Failure> record(const std::filesystem::path& home, std::uint64_t budget) {
  const json wanted = {{"schema", std::uint64_t{1}},
                       {"metal_budget_bytes", budget},
                       {"metal_work_reserve_bytes", workReserve}};
  const auto target = home / file;
  if (alreadyRecorded(target, wanted)) return false;

  // nlohmann's objects keep their keys sorted: the file is the sorted form.
  const std::string bytes = wanted.dump();
  std::string temporary = (home / ".metal-budget.json.XXXXXX").string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failed("create temporary file", errno);

  const auto abandon = [&](std::string_view step, int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return failed(step, error);
  };
  if (::fchmod(fd, 0644) != 0) return abandon("set temporary file mode", errno);
  if (!writeAll(fd, bytes)) return abandon("write temporary file", errno ? errno : EIO);
  if (::fsync(fd) != 0) return abandon("sync temporary file", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed("close temporary file", error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed("replace metal-budget.json", error);
  }
  // Make the rename itself durable; the file is in place either way.
  const int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::uint64_t recommendedWorkingSetSize() {
  const auto& source = workingSetSizeSource();
  return source ? source() : 0;
}

void setWorkingSetSizeSource(std::function<std::uint64_t()> source) {
  workingSetSizeSource() = std::move(source);
}

}  // namespace MetalBudget
