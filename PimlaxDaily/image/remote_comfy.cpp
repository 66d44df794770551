/*
 * Reads the server list that a remote status run prints and picks the image tool that such runs
 * use. Parsing is strict: one malformed server drops the whole list, and the caller then gets the
 * run's message instead. The tool in the SD bundle is preferred, with the one in the daily
 * script's own bundle as the fallback.
 */
#include "image/remote_comfy.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "image/image_tool.h"
#include "l10n/localized.h"
#include "records/outside_json.h"
#include "unicode/blanks.h"
#include "unicode/utf8.h"

namespace {

using nlohmann::json;

// A present value of another type than asked rejects; missing and null do not.
bool optionalString(const json& object, const char* key, std::optional<std::string>& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

bool requiredString(const json& object, const char* key, std::string& out) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// Appends to out and may leave it partly filled on failure, which server() makes harmless by
// discarding its object.
bool requiredStrings(const json& object, const char* key, std::vector<std::string>& out) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return false;
  for (const auto& element : *found) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

// "running" and "pending" must be arrays, though they may be empty; "auth_env" and "error" may be
// missing or null.
std::optional<RemoteComfyServer> server(const json& value) {
  RemoteComfyServer server;
  if (!value.is_object() || !requiredString(value, "id", server.id) ||
      !requiredString(value, "name", server.name) || !requiredString(value, "url", server.url) ||
      !optionalString(value, "auth_env", server.authEnv) || !requiredString(value, "state", server.state) ||
      !requiredStrings(value, "running", server.running) ||
      !requiredStrings(value, "pending", server.pending) || !optionalString(value, "error", server.error))
    return std::nullopt;
  return server;
}

std::optional<std::vector<RemoteComfyServer>> reply(std::string_view text) {
  const json parsed = records::parseOutsideJSON(text);
  if (!parsed.is_object()) return std::nullopt;
  const auto servers = parsed.find("servers");
  if (servers == parsed.end() || !servers->is_array()) return std::nullopt;
  std::vector<RemoteComfyServer> list;
  for (const auto& element : *servers) {
    auto item = server(element);
    if (!item) return std::nullopt;
    list.push_back(std::move(*item));
  }
  return list;
}

}  // namespace

std::string trimmedWhiteSpace(std::string_view text) {
  // Decoded before trimming, so that blanks are judged by character and not by byte; the decoding
  // is lossy, so malformed UTF-8 does not stop the reading.
  return std::string(unicode::trimWhiteSpace(unicode::decodeUtf8Lossy(text)));
}

// A state not listed here gets the general error label, so a new state from the tool needs its own
// line to be told apart.
std::string RemoteComfyServer::stateLabel() const {
  if (state == "ready") return l10n::L("待機中");
  if (state == "busy") return l10n::L("実行中");
  if (state == "unreachable") return l10n::L("接続不可");
  if (state == "auth_failed") return l10n::L("認証エラー");
  if (state == "timeout") return l10n::L("タイムアウト");
  return l10n::L("エラー");
}

RemoteComfyStatusResponse::Parsed RemoteComfyStatusResponse::parse(const CommandResult& result) {
  // Code 3 may still come with a usable list, so it is parsed like success. With other codes the
  // output serves just for the message.
  if (result.code == 0 || result.code == 3) {
    const std::string trimmed = trimmedWhiteSpace(result.output);
    // The whole output goes first, because JSON spread over several lines would leave just "}" as
    // its last line. The last line is tried next, for output where other text precedes a one-line
    // reply.
    if (auto servers = reply(trimmed)) return {std::move(servers), std::nullopt};
    if (auto servers = reply(lastNonEmptyLine(trimmed))) return {std::move(servers), std::nullopt};
  }
  return {std::nullopt, imageCLIResult(result).message};
}

std::optional<DailyCLI> remoteComfyCLI(const std::optional<DailyCLI>& daily,
                                       const std::optional<std::string>& sdBundle,
                                       const ReadableCheck& readable) {
  // The SD bundle's own tool wins whenever its script is readable; that runner carries no home,
  // whereas the fallback below passes on the daily runner's home and interpreter.
  if (auto own = imageCLI(sdBundle, readable)) return own;
  if (!daily) return std::nullopt;
  // Two levels up from the script is taken as the bundle: "/b/bin/x.py" gives "/b", under which
  // the image tool's script is then looked for.
  const std::string bundle = std::filesystem::path(daily->script).parent_path().parent_path().string();
  const std::string script = image_tool::joined(bundle, image_tool::scriptInBundle);
  if (!readable(script)) return std::nullopt;
  return DailyCLI{daily->python, script, daily->home, false};
}
