#include "store/action_log.h"

#include <array>
#include <charconv>

namespace store {

namespace {

std::string exitLine(const std::string& head, const CommandResult& result) {
  // No exit code to show: the op may have run, or may still run.
  if (result.unconfirmed) return head + "  (outcome unconfirmed)\n";
  std::array<char, 16> digits{};
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), result.code).ptr;
  return head + "  (exit " + std::string(digits.data(), end) + ")\n";
}

}  // namespace

std::string actionLogEntry(const std::vector<std::string>& arguments, const CommandResult& result) {
  std::string head = "$ pimlax";
  for (const auto& word : arguments) head += " " + word;
  // Joined with single spaces: an empty list still leaves "$ pimlax ".
  if (arguments.empty()) head += " ";
  return exitLine(head, result) + result.output + "\n";
}

std::string serviceLogEntry(const std::string& op, const nlohmann::json& params,
                            const CommandResult& result) {
  std::string detail;
  if (params.is_object()) {
    auto action = params.find("action");
    auto model = params.find("model");
    if (action != params.end() && action->is_string()) {
      detail = action->get<std::string>();
    } else if (model != params.end() && model->is_string()) {
      detail = model->get<std::string>();
    }
  }
  return exitLine("$ " + op + " " + detail, result) + result.output + "\n";
}

}  // namespace store
