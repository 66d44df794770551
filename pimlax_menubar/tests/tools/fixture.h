#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

class QSettings;

namespace store {
class DailyModel;
}  // namespace store

// A fixture of store state: one JSON object. Each function throws
// page_harness::UsageError naming the member that cannot be read.
namespace fixture {

nlohmann::json read(const std::string& path);

// "settings": user-defaults keys, written before the store is made so that
// it reads them as at start.
void writeSettings(const nlohmann::json& fixture, QSettings& settings);

// "cli" (the runner), then the store's published members in its declared
// order, then the members pages registered.
void apply(const nlohmann::json& fixture, store::DailyModel& store);

}  // namespace fixture
