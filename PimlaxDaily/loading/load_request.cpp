#include "loading/load_request.h"

#include <nlohmann/json.hpp>

#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "runtime/small_file.h"

using nlohmann::json;

namespace {

// A request is a few hundred bytes; anything larger is not one.
constexpr std::size_t largestRequest = 64 * 1024;

}  // namespace

std::optional<LoadRequest> LoadRequest::pending(const std::filesystem::path& home, double now,
                                                double maxAge) {
  const auto bytes = readSmallRegularFile(home / "load-request.json", largestRequest);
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
