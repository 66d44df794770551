/*
 * Finds which lane has an active session and readies commands to run for a chosen registry id. A
 * fixed table of lanes ties each name to its config, script and session file. `python` reads a
 * lane's config through `load` and falls back when it is of no use, whereas `active_lane_for`
 * reports a session file that cannot be read as a failure. `registry_text` writes the id in one
 * form for both the arguments and the environment.
 */
#include "lifecycle.h"

#include "device_identity.h"
#include "reads.h"
#include "session.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace lifecycle {
namespace fs = std::filesystem;

namespace {

// The torch lane's packages live with the system interpreter, not with
// whatever the service itself was started with.
constexpr const char* kTorchPython = "/usr/bin/python3";

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size is compared first, because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string registry_text(std::uint64_t id) { return "0x" + device_identity::hex16(id); }

}  // namespace

ordered_json load(const fs::path& path) {
  // A directory opens on Linux but cannot be read; it counts as unreadable.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return nullptr;
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  // With exceptions off, bad JSON comes back as a discarded value and is turned into null like the
  // other failures. Callers cannot tell these from a file that holds null, so they test for the
  // kind they need.
  ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

const std::array<Lane, 3>& lanes() {
  // Static, so the row pointers that `lane` and `active_lane_for` hand out stay valid for the
  // whole program. The order counts: the first active row wins.
  static const std::array<Lane, 3> table{{
      {"llm", "config.json", "native-hip/pimlax_daily.py", "session.json"},
      {"sd", "sd-config.json", "native-hip/pimlax_sd_daily.py", "sd-session.json"},
      {"torch", "torch-config.json", "native-hip/torch/pimlax_torch_daily.py",
       "torch-session.json"},
  }};
  return table;
}

const Lane* lane(std::string_view name) {
  for (const Lane& row : lanes())
    if (row.name == name) return &row;
  return nullptr;
}

bool plain(std::string_view text) {
  // A leading dash is refused because a command line would take such a text for an option. Only
  // ASCII letters, digits, dot, underscore and dash pass, so a slash, a blank or a byte of a
  // non-ASCII character fails.
  if (text.empty() || text.size() > 255 || text.front() == '-') return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string python(const fs::path& home, const Lane& lane, const std::string& fallback) {
  ordered_json config = load(home / lane.config_file);
  if (config.is_object()) {
    auto it = config.find("python");
    if (it != config.end() && it->is_string()) {
      const std::string& path = it->get_ref<const std::string&>();
      std::error_code ec;
      // The configured path counts only if it is absolute and names an existing regular file.
      // Otherwise the torch lane takes its fixed interpreter and the other lanes take `fallback`.
      if (!path.empty() && path.front() == '/' && fs::is_regular_file(path, ec)) return path;
    }
  }
  if (lane.name == "torch") return kTorchPython;
  return fallback;
}

std::vector<std::string> daily_selection_argv(const std::vector<std::string>& argv,
                                              std::optional<std::uint64_t> registry) {
  std::vector<std::string> out = argv;
  if (!registry || out.empty()) return out;
  // An id already among the arguments wins, so calling this twice does not add a second one.
  for (const std::string& element : out)
    if (element == "--registry-id") return out;
  auto second_is = [&](std::initializer_list<std::string_view> words) {
    if (out.size() < 2) return false;
    for (std::string_view word : words)
      if (out[1] == word) return true;
    return false;
  };
  // Refers into `out`, so it must not be used after an insertion, which may move the elements. The
  // suffixes below begin with a slash and so match whole directory names only.
  const std::string& program = out.front();
  if (ends_with(program, "/native-hip/pimlax_daily.py")) {
    // Here the option goes before the subcommand: {script, "run"} becomes {script,
    // "--registry-id", id, "run"}. The other two scripts get it at the end, and only for the
    // subcommands listed; any other command is returned unchanged.
    out.insert(out.begin() + 1, {"--registry-id", registry_text(*registry)});
  } else if (ends_with(program, "/native-hip/torch/pimlax_torch_daily.py") &&
             second_is({"run", "stop", "vllm", "serve", "comfy", "status"})) {
    out.push_back("--registry-id");
    out.push_back(registry_text(*registry));
  } else if (ends_with(program, "/native-hip/pimlax_sd_daily.py") &&
             second_is({"stop", "serve", "status", "serve-qwen21", "serve-zimage"})) {
    out.push_back("--registry-id");
    out.push_back(registry_text(*registry));
  }
  return out;
}

void selection_env(reads::Command& command, std::optional<std::uint64_t> registry) {
  if (registry)
    command.env("PIMLAX_REGISTRY_ID", registry_text(*registry));
  else
    command.env_remove("PIMLAX_REGISTRY_ID");
}

result::Result<const Lane*> active_lane_for(const fs::path& home,
                                            std::optional<std::uint64_t> registry) {
  const fs::path lane_home = device_identity::scope_home(home, registry);
  const Lane* found = nullptr;
  // Every session is read even after an active one: an unreadable owner
  // record must stop a stop rather than let it pick a lane by chance.
  for (const Lane& row : lanes()) {
    session::ReadResult read = session::read(lane_home / row.session_file);
    if (read.kind == session::ReadResult::Kind::error) return result::fail(read.error);
    // Stands after the error check, so later files are still read for errors once a lane is found.
    // If both llm and sd are active, llm is returned.
    if (found || read.kind == session::ReadResult::Kind::absent) continue;
    auto active = read.value.find("active");
    // A missing, null or empty `active` means no session. If no lane has one, the result is a
    // success holding a null pointer, which callers must tell apart from a failure.
    if (active != read.value.end() && active->is_object() && !active->empty()) found = &row;
  }
  return found;
}

}  // namespace lifecycle
