// The application's readers of whole documents from outside (the service's
// status, plan and calibration answers, the image and ComfyUI tools' status,
// client settings, saved configurations, the HTTP profile) on any bytes:
// none crashes or stalls; a document past the depth or size bound is
// unreadable in every one; a profile that is accepted is written back and
// reads equal. An input starting with byte 1 is repeated past the size
// bound, which the fuzzer's own inputs never reach.

#include "calibration/calibration_result.h"
#include "clients/client_settings.h"
#include "comfy/comfy_status.h"
#include "configs/config_store.h"
#include "fuzz_check.h"
#include "image/image_status.h"
#include "placement/placement_plan.h"
#include "records/model_http_profile.h"
#include "records/outside_json.h"
#include "status/daily_status.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

std::string input(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.empty() || text.front() != '\x01') return text;
  const std::string piece = text.substr(1).empty() ? std::string(" ") : text.substr(1);
  std::string repeated = piece;
  while (repeated.size() <= records::outsideJSONBytes) repeated += repeated;
  return repeated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = input(data, size);
  const bool within = records::withinJSONBounds(text);

  const bool status = static_cast<bool>(DailyStatus::make(text));
  const bool plan = static_cast<bool>(PlacementPlan::decode(text));
  const bool calibration = Calibration::decode(text).ok();
  const bool image = ImageStatus::decode(text).ok();
  const bool comfy = ComfyStatus::decode(text).has_value();
  const bool client = ClientSettings::decode(text).has_value();
  const bool configurations = ConfigStore::make(text).has_value();
  if (!within) {
    FUZZ_CHECK(!status && !plan && !calibration && !image && !comfy && !client && !configurations);
  }
  if (const auto settings = ClientSettings::decode(text)) {
    // Its text for the agent is a document of its own again.
    FUZZ_CHECK(records::withinJSONBounds(settings->opencode, ~std::size_t{0}));
  }

  const auto profile = ModelHTTPProfile::object(text);
  if (const auto* object = std::get_if<nlohmann::json>(&profile)) {
    FUZZ_CHECK(object->is_object());
    const std::string written = ModelHTTPProfile::formatted(*object);
    FUZZ_CHECK(written.empty() == object->empty());
    if (!written.empty() && written.size() <= ModelHTTPProfile::largestText) {
      const auto again = ModelHTTPProfile::object(written);
      FUZZ_CHECK(std::holds_alternative<nlohmann::json>(again) && std::get<nlohmann::json>(again) == *object);
    }
  }
  return 0;
}
