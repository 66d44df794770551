#include "clients/client_settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "clients/shell_export.h"
#include "clients/url_port.h"
#include "l10n/localized.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "records/texts.h"

using nlohmann::json;

namespace {

constexpr std::string_view deepSeekHarness = "DeepSeek Harness";

// Pretty-printed with sorted keys (nlohmann's objects keep them sorted), "/"
// unescaped and UTF-8 kept. Parsed text is valid UTF-8, so the replacing
// handler never has anything to replace; it only keeps dump from throwing.
std::string written(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// An object whose values are all strings, else none.
const json* stringObject(const json& root, const char* key) {
  const auto it = root.find(key);
  if (it == root.end() || !it->is_object()) return nullptr;
  for (const auto& value : *it) {
    if (!value.is_string()) return nullptr;
  }
  return &*it;
}

std::string envLines(const json& root) {
  const json* env = stringObject(root, "env");
  if (!env) return {};
  std::string out;
  // nlohmann's objects iterate in ascending key order.
  for (const auto& [key, value] : env->items()) {
    const auto line = clients::exportLine(key, value.get_ref<const std::string&>());
    if (!line) continue;
    if (!out.empty()) out += '\n';
    out += *line;
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string limitedLine(const std::string& line, const AgentSettingsRecommendation& recommendation) {
  std::size_t first = 0;
  while (first < line.size() && blank(line[first])) ++first;
  std::size_t last = line.size();
  while (last > first && blank(line[last - 1])) --last;
  const std::string_view trimmed = std::string_view(line).substr(first, last - first);
  // The run of spaces only: a tab ends it.
  const std::string leadingSpaces(std::min(line.find_first_not_of(' '), line.size()), ' ');
  if (trimmed.starts_with("contextWindow:"))
    return leadingSpaces + "contextWindow: " + records::decimal(recommendation.contextTokens);
  if (trimmed.starts_with("maxTokens:"))
    return leadingSpaces + "maxTokens: " + records::decimal(recommendation.maxOutputTokens);
  return line;
}

// Appends a continuation that opens with the end of the sentence before it ("。Context ..." in
// Japanese, ". Context ..." in English): a sentence that already ends in that mark keeps one.
void appendSentence(std::string& sentence, const std::string& continuation) {
  if (!sentence.empty() && !continuation.empty() && sentence.back() == '.' && continuation.front() == '.') {
    sentence.append(continuation, 1);
    return;
  }
  sentence += continuation;
}

}  // namespace

std::optional<ClientSettings> ClientSettings::decode(std::string_view input) {
  const json root = records::parseOutsideJSON(input);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto baseURL = root.find("base_url");
  if (baseURL == root.end() || !baseURL->is_string()) return std::nullopt;

  ClientSettings out;
  out.baseURL = baseURL->get<std::string>();
  // JSON null counts as absent, as every other key of this output does.
  const auto opencode = root.find("opencode");
  out.opencode = written(opencode == root.end() || opencode->is_null() ? json::object() : *opencode);

  const auto port = root.find("port");
  std::optional<std::int64_t> number;
  if (port != root.end()) number = records::truncatedInteger(*port);
  out.port = number ? *number : clients::urlPort(out.baseURL).value_or(8080);
  out.model = records::textAt(root, "model").value_or("zunor");
  out.note = records::textAt(root, "note").value_or("");

  struct Row {
    const char* key;
    std::string title;
    std::string how;
  };
  const Row rows[] = {
      {"hermes", l10n::L("Hermes Agent（Nous Research）"),
       l10n::L("custom endpoint として providers に追加し、/model で pimlax "
               "を選びます（メインのモデルは変わりません）")},
      {"dsh", std::string(deepSeekHarness),
       l10n::L("llm-pi-ai のエントリが既にあればその providers に pimlax "
               "を追加、なければこのエントリを追記します（desktop = アプリ）")},
  };
  for (const Row& row : rows) {
    const json* snippet = stringObject(root, row.key);
    if (!snippet || !snippet->contains("yaml")) continue;
    out.snippets.push_back({row.title, records::textAt(*snippet, "file").value_or(""), row.how,
                            records::textAt(*snippet, "yaml").value_or("")});
  }
  out.env = envLines(root);
  return out;
}

std::vector<ClientSettings::Snippet> ClientSettings::connectionSnippets(
    const std::optional<AgentSettingsRecommendation>& recommendation) const {
  if (!recommendation) return snippets;
  std::vector<Snippet> out = snippets;
  for (Snippet& snippet : out) {
    if (snippet.title != deepSeekHarness) continue;
    std::string text;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = snippet.text.find('\n', start);
      text +=
          limitedLine(snippet.text.substr(start, end == std::string::npos ? std::string::npos : end - start),
                      *recommendation);
      if (end == std::string::npos) break;
      text += '\n';
      start = end + 1;
    }
    snippet.text = std::move(text);
    appendSentence(snippet.how, l10n::L("。Context / Max output はロード中モデルの推奨値です。"));
  }
  return out;
}

std::string ClientSettings::opencodeConfiguration(
    const std::optional<AgentSettingsRecommendation>& recommendation) const {
  if (!recommendation) return opencode;
  // Its own text, written from a document read under the bounds: its
  // indentation may have taken it past the size bound.
  json root = records::parseOutsideJSON(opencode, opencode.size());
  json* at = &root;
  for (const std::string& key :
       {std::string("provider"), std::string("pimlax"), std::string("models"), model}) {
    if (!at->is_object()) return opencode;
    const auto it = at->find(key);
    if (it == at->end()) return opencode;
    at = &*it;
  }
  if (!at->is_object()) return opencode;
  (*at)["limit"] =
      json{{"context", recommendation->contextTokens}, {"output", recommendation->maxOutputTokens}};
  return written(root);
}

bool operator==(const ClientSettings& a, const ClientSettings& b) {
  if (a.baseURL != b.baseURL || a.note != b.note || a.opencode != b.opencode || a.env != b.env ||
      a.port != b.port || a.snippets.size() != b.snippets.size())
    return false;
  for (std::size_t i = 0; i < a.snippets.size(); ++i) {
    if (a.snippets[i].text != b.snippets[i].text) return false;
  }
  return true;
}
