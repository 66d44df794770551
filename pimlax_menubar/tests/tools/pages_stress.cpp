// A fixture member for the stress fixtures: "toolMessage": {"bytes": N, "into": [NAME...]} sets each
// named text property of the store to a tool's output of about N bytes, as an image tool's
// progress bar writes it (carriage returns between states, colour escapes, a last line feed), so
// that no fixture file holds megabytes.
#include <nlohmann/json.hpp>

#include "bench_records.h"
#include "page_registry.h"

namespace {

std::string progressOutput(std::size_t bytes) {
  std::string out = "\x1b[1mDownloading model.safetensors\x1b[0m\n";
  for (std::size_t step = 0; out.size() < bytes; ++step) {
    std::size_t percent = step % 101;
    out += "\r\x1b[32m" + std::to_string(percent) + "%\x1b[0m|" + std::string(percent / 5, '#') +
           std::string(20 - percent / 5, ' ') + "| " + std::to_string(step) +
           "/999999 [\x1b[31m00:" + std::to_string(step % 60) + "\x1b[0m]";
  }
  out += "\nDone\n";
  return out;
}

const page_harness::FixtureMemberRegistration stressMembers{
    {"toolMessage", [](const nlohmann::json& value, store::DailyModel& store) {
       if (!value.is_object() || !value.value("bytes", nlohmann::json()).is_number_unsigned() ||
           !value.value("into", nlohmann::json()).is_array())
         throw page_harness::UsageError(
             "fixture member toolMessage: needs {\"bytes\": N, \"into\": [NAME...]}");
       const nlohmann::json text = progressOutput(value["bytes"].get<std::size_t>());
       for (const auto& name : value["into"]) {
         if (!name.is_string() || !bench::propertyNamed(name.get<std::string>()))
           throw page_harness::UsageError("fixture member toolMessage: no store property " + name.dump());
         bench::set(store, name.get<std::string>(), text);
       }
     }}};

}  // namespace
