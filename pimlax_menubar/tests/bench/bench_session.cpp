#include "bench_session.h"

#include <cstdio>
#include <map>

namespace {

std::map<std::string, BenchCall>& table() {
  // Built on first use: the registering objects of other files may run first.
  static std::map<std::string, BenchCall> calls;
  return calls;
}

}  // namespace

void BenchSession::print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void BenchSession::answer(const std::string& name, const nlohmann::json& value) {
  print("CALL " + name + "=" + value.dump());
}

void BenchSession::finished(const std::string& name, const nlohmann::json& value) {
  print("DONE " + name + "=" + value.dump());
}

BenchCalls::BenchCalls(std::initializer_list<std::pair<const char*, BenchCall>> calls) {
  for (const auto& [name, call] : calls) {
    // Two areas registering one name is a mistake of the bench itself.
    if (!table().emplace(name, call).second) {
      std::fprintf(stderr, "pimlax-store-bench: call %s registered twice\n", name);
      std::abort();
    }
  }
}

const BenchCall* BenchCalls::find(const std::string& name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : &it->second;
}

std::vector<std::string> BenchCalls::names() {
  std::vector<std::string> out;
  for (const auto& [name, call] : table()) out.push_back(name);
  return out;
}

namespace bench {

const nlohmann::json& argument(const nlohmann::json& args, std::size_t index, const char* call) {
  if (!hasArgument(args, index)) {
    throw BenchUsageError(std::string(call) + ": argument " + std::to_string(index + 1) + " is missing");
  }
  return args[index];
}

bool hasArgument(const nlohmann::json& args, std::size_t index) {
  return args.is_array() && index < args.size();
}

std::optional<std::string> optionalText(const nlohmann::json& args, std::size_t index, const char* call) {
  if (!hasArgument(args, index) || args[index].is_null()) return std::nullopt;
  return text(args, index, call);
}

nlohmann::json textOrNull(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

BenchCall nameAction(const char* name, void (store::DailyModel::*method)(const std::string&)) {
  return [name, method](BenchSession& s, const nlohmann::json& args) {
    (s.model().*method)(text(args, 0, name));
    BenchSession::answer(name, nullptr);
  };
}

double number(const nlohmann::json& args, std::size_t index, const char* call) {
  const auto& value = argument(args, index, call);
  if (!value.is_number()) throw BenchUsageError(std::string(call) + ": " + value.dump() + " is not a number");
  return value.get<double>();
}

std::string text(const nlohmann::json& args, std::size_t index, const char* call) {
  const auto& value = argument(args, index, call);
  if (!value.is_string()) throw BenchUsageError(std::string(call) + ": " + value.dump() + " is not a text");
  return value.get<std::string>();
}

bool flag(const nlohmann::json& args, std::size_t index, const char* call) {
  const auto& value = argument(args, index, call);
  if (!value.is_boolean()) throw BenchUsageError(std::string(call) + ": " + value.dump() + " is not a flag");
  return value.get<bool>();
}

std::vector<std::string> words(const nlohmann::json& value, const char* call) {
  std::vector<std::string> out;
  if (!value.is_array())
    throw BenchUsageError(std::string(call) + ": " + value.dump() + " is not a list of texts");
  for (const auto& word : value) {
    if (!word.is_string()) {
      throw BenchUsageError(std::string(call) + ": " + value.dump() + " is not a list of texts");
    }
    out.push_back(word.get<std::string>());
  }
  return out;
}

}  // namespace bench
