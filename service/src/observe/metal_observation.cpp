/*
 * Runs the runtime tool's status command for a Metal-only home, checks its JSON report and turns
 * it into a lane object. Cache::observe() answers from its one kept entry while that is fresh and
 * the inputs are unchanged; otherwise it starts the tool and keeps the report only once its exit
 * code and contents have passed. project() validates again before it relies on the members' kinds.
 * The kept entry is unguarded state, so calls on one Cache must not overlap.
 */
#include "observe/metal_observation.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "observe/status.h"
#include "platform/reads.h"
#include "platform/timing.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <utility>
#include <vector>

namespace metal_observation {
namespace fs = std::filesystem;
using result::fail;

namespace {

constexpr const char* kInvalid = "invalid Metal-only observation";
constexpr const char* kAction = "inspect Metal session; use metal start/stop";
constexpr auto kDeadline = std::chrono::seconds(20);

using json_forms::member;

}  // namespace

// Defined here so that the header needs only the forward declaration of the JSON type.
struct Cache::Entry {
  ordered_json key;
  Clock::time_point taken;
  ordered_json value;
};

// These are defaulted after Entry is complete, because destroying a unique_ptr needs the full
// type.
Cache::Cache() = default;
Cache::~Cache() = default;
Cache::Cache(Cache&&) noexcept = default;
Cache& Cache::operator=(Cache&&) noexcept = default;
void Cache::clear() { entry_.reset(); }

result::Result<ordered_json> Cache::observe(const fs::path& home, const ordered_json& config,
                                            const std::string& interpreter, bool bypass) {
  // The key holds each input that shapes the command, so a changed config or interpreter misses
  // the kept report.
  ordered_json key = ordered_json::array({home.string(), config, interpreter});
  if (!bypass && entry_) {
    // A kept report serves for under three seconds.
    const bool fresh = timing::now() - entry_->taken < timing::limit(timing::Limit::metal_report);
    if (fresh && json_forms::equal(entry_->key, key)) return entry_->value;
  }
  // Dropped before the run, so a failure below cannot leave an older report to be served next
  // time. A bypassing call drops it too.
  entry_.reset();
  // Taken before the tool starts, so the report's age includes the time the tool ran.
  const auto taken = timing::now();

  const ordered_json& bundle = member(config, "bundle");
  if (!bundle.is_string()) return fail("bundle required");
  reads::Command command(interpreter);
  // Python's "-B" keeps it from writing bytecode files into the bundle. Removing the registry id
  // keeps an inherited device selection from reaching the tool.
  command.arg("-B")
      .arg((fs::path(bundle.get<std::string>()) / "native-hip/pimlax_daily.py").string())
      .arg("status")
      .arg("--json")
      .env("PIMLAX_DAILY_HOME", home.string())
      .env("ZUNOR_DAILY_HOME", home.string())
      .env_remove("PIMLAX_REGISTRY_ID")
      .env("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  auto captured = reads::capture_until(command, reads::Clock::now() + kDeadline);
  if (!captured) return fail(captured.error().message);

  const int status = captured->status;
  const bool exited = WIFEXITED(status);
  // The exit code has meaning only after a normal exit; a tool ended by a signal is refused.
  const int code = exited ? WEXITSTATUS(status) : -1;
  if (!exited || (code != 0 && code != 3))
    return fail("Metal observation failed: " + text::lossy_utf8(captured->err));

  auto report = json_forms::read(captured->out);
  if (!report) return fail(report.error());
  if (auto valid = validate(*report); !valid) return fail(valid.error());
  // Exit code 3 is the tool's own failure verdict; a report that calls the
  // same run a success cannot be trusted either way.
  if (code == 3) {
    const ordered_json& health = member(*report, "health");
    if (health == "healthy" || health == "stopped") return fail("failed Metal observation claims success");
  }
  // The entry receives a copy before the report is moved out to the caller; the reverse order
  // would keep an empty one.
  if (!bypass) entry_ = std::make_unique<Entry>(Entry{std::move(key), taken, *report});
  return std::move(*report);
}

result::Status validate(const ordered_json& report) {
  if (!report.is_object()) return fail(kInvalid);
  if (member(report, "execution_mode") != "metal-only") return fail(kInvalid);
  if (member(report, "backend") != "metal") return fail(kInvalid);
  if (!member(report, "owner").is_null()) return fail(kInvalid);
  const ordered_json& problems = member(report, "problems");
  if (!problems.is_array()) return fail(kInvalid);
  for (const ordered_json& problem : problems)
    if (!problem.is_string()) return fail(kInvalid);
  const ordered_json& health = member(report, "health");
  for (const char* word : {"busy", "healthy", "stopped", "loading", "unknown", "recovery-required"})
    if (health == word) return {};
  return fail(kInvalid);
}

result::Result<ordered_json> project(const ordered_json& report, std::string_view epoch,
                                     std::uint64_t revision, std::string_view boot,
                                     const std::optional<ordered_json>& operation_id) {
  if (auto valid = validate(report); !valid) return fail(valid.error());
  // Validation has shown that this is a string, so the reference cannot throw.
  const std::string& health = report["health"].get_ref<const std::string&>();
  const std::string health_text = health == "recovery-required" ? "RECOVERY REQUIRED" : health;

  status::Classification verdict{health_text, {}};
  ordered_json problem_objects = ordered_json::array();
  for (const ordered_json& problem : report["problems"]) {
    verdict.problems.emplace_back(problem.get<std::string>(), kAction);
    problem_objects.push_back({{"reason", problem}, {"action", kAction}});
  }
  static const ordered_json null_value;
  // The machine facts have no source here and stay null; only the last field comes from the
  // report.
  status::Input input{null_value, null_value, null_value, null_value,
                      null_value, null_value, null_value, health == "healthy"};
  ordered_json lane = status::project(epoch, revision, verdict, input, boot, null_value);
  // Set after the projection so that an operation in flight overrides what it returned.
  if (operation_id) {
    lane["operation_id"] = *operation_id;
    lane["busy"] = true;
  }
  lane["daily_health"] = health_text;
  lane["problems"] = std::move(problem_objects);
  lane["registry_id"] = nullptr;
  return lane;
}

}  // namespace metal_observation
