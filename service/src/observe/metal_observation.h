#pragma once
// The status of a Metal-only daily home, taken from the runtime tool's own
// status report instead of the machine facts (there is no external GPU to
// observe). The last good report is kept briefly so that frequent status
// requests do not each start the tool.

#include "base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace metal_observation {

using ordered_json = nlohmann::ordered_json;

class Cache {
 public:
  using Clock = std::chrono::steady_clock;

  Cache();
  ~Cache();
  Cache(Cache&&) noexcept;
  Cache& operator=(Cache&&) noexcept;

  // The validated status report of the tool in `home`. `config` is the
  // home's "config.json" object and `interpreter` the llm lane's Python.
  // With `bypass` (an operation is in flight) the cache is neither used nor
  // filled.
  result::Result<ordered_json> observe(const std::filesystem::path& home, const ordered_json& config,
                                       const std::string& interpreter, bool bypass);

  // Forgets the kept report, so that the next observation runs the tool.
  void clear();
  bool empty() const { return entry_ == nullptr; }

 private:
  struct Entry;
  std::unique_ptr<Entry> entry_;
};

// The report must hold the members the status relies on, with their kinds.
result::Status validate(const ordered_json& report);

// The lane object of the status record for a validated report.
// `operation_id` is the "op_id" of the operation in flight, when there is one.
result::Result<ordered_json> project(const ordered_json& report, std::string_view epoch,
                                     std::uint64_t revision, std::string_view boot,
                                     const std::optional<ordered_json>& operation_id);

}  // namespace metal_observation
