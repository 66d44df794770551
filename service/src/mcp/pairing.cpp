/*
 * Trades a one-time code for a bearer token and later checks that token against stored digests,
 * keeping its state in two files in the daemon directory. The control function shows or renews the
 * code, pair uses it up and adds an entry to the list, and authorized compares the digest of a
 * presented token with the entries. The list is read from disk on each check, so a revocation
 * counts from the next one. The mutex is not recursive: pair, authorized and control take it
 * themselves, so the helpers they call under it must not.
 */
#include "mcp/pairing.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "mcp/http_request.h"
#include "mcp/ids.h"
#include "mcp/listener.h"
#include "mcp/owner_files.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>

namespace mcp_http {

namespace {

constexpr std::string_view PAIRING_CODE_FILE = "mcp-pairing.code";
constexpr std::string_view PAIRINGS_FILE = "mcp-pairings.json";

// Every reader and writer of the two pairing files holds it for its whole
// read-check-write sequence.
std::mutex pairing_lock;

// PORT is read once, so the flag and both URLs agree even if the listener comes up meanwhile. With
// port 0 the code is still shown, but enabled is false and both URLs are null.
ordered_json code_object(const std::string& code) {
  const std::uint16_t port = PORT.load();
  ordered_json object = ordered_json::object();
  object["code"] = code;
  object["enabled"] = port != 0;
  object["pair_url"] = port ? ordered_json(endpoint_url(port, "/pair")) : ordered_json(nullptr);
  object["mcp_url"] = port ? ordered_json(endpoint_url(port, "/mcp")) : ordered_json(nullptr);
  return object;
}

// Makes and stores a fresh pairing code.
result::Result<std::string> new_code(const std::filesystem::path& daemon_dir) {
  const auto path = daemon_dir / PAIRING_CODE_FILE;
  auto code = draw_hex();
  if (!code) return result::fail(io_error(path, code.error()));
  // The write replaces an earlier code, which then no longer pairs. The new code is returned only
  // once it is stored, so a caller never shows one that pair cannot find.
  if (auto written = secure_write(path, *code); !written) return result::fail(written.error());
  return code;
}

// Works on bytes. A tab (09) or U+0085 (C2 85) gives false, while a no-break space (C2 A0) passes
// because A0 lies above 9F. A C2 in last place has no next byte to look at and is let through.
bool has_no_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

std::int64_t now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// A missing file counts as an empty list, but unreadable or malformed content is an error, so pair
// and revoke stop before they would overwrite it. On success each entry is an object with string
// agent_id and token_sha256, which is why the callers index those two keys without a check; label
// and paired_at are not checked.
result::Result<ordered_json> load_pairings(const std::filesystem::path& daemon_dir) {
  const auto read = secure_read(daemon_dir / PAIRINGS_FILE);
  if (read.kind == ReadResult::Kind::error) return result::fail(read.value);
  if (read.kind == ReadResult::Kind::absent) return ordered_json::array();
  auto parsed = json_forms::read(read.value);
  if (!parsed) return result::fail(std::string(PAIRINGS_FILE) + ": " + parsed.error());
  const ordered_json& content = *parsed;
  const auto unsupported = [] { return result::fail(std::string(PAIRINGS_FILE) + ": unsupported content"); };
  if (!content.is_object()) return unsupported();
  const auto schema = content.find("schema");
  // The type is tested as well as the value because the library compares numbers across types: 1.0
  // equals 1, yet is refused here.
  if (schema == content.end() || !schema->is_number_integer() || *schema != 1) return unsupported();
  const auto pairings = content.find("pairings");
  if (pairings == content.end() || !pairings->is_array()) return unsupported();
  for (const auto& entry : *pairings) {
    if (!entry.is_object()) return unsupported();
    const auto agent = entry.find("agent_id");
    const auto digest = entry.find("token_sha256");
    if (agent == entry.end() || !agent->is_string() || digest == entry.end() || !digest->is_string())
      return unsupported();
  }
  return *pairings;
}

result::Status save_pairings(const std::filesystem::path& daemon_dir, const ordered_json& list) {
  ordered_json content = ordered_json::object();
  content["schema"] = 1;
  content["pairings"] = list;
  return secure_write(daemon_dir / PAIRINGS_FILE, json_forms::compact(content));
}

// --- pairing, token check and control ops -----------------------------------

Reply pair(std::string_view body, const std::filesystem::path& daemon_dir, std::uint16_t port) {
  const Reply bad{400, std::nullopt};
  const Reply refused{401, std::nullopt};
  const Reply failed{500, std::nullopt};

  const ordered_json message = parse_or_discarded(body);
  if (!message.is_object()) return bad;
  for (const auto& [key, value] : message.items())
    if (key != "agent_id" && key != "label" && key != "code") return bad;
  const auto code = message.find("code");
  const auto agent = message.find("agent_id");
  if (code == message.end() || !code->is_string() || agent == message.end() || !agent->is_string())
    return bad;
  std::string label;
  if (const auto given = message.find("label"); given != message.end()) {
    if (!given->is_string()) return bad;
    label = given->get<std::string>();
    if (text::char_count(label) > 80 || !has_no_control(label)) return bad;
  }
  const std::string agent_id = agent->get<std::string>();
  if (!valid_agent_id(agent_id)) return bad;
  const std::string posted = code->get<std::string>();

  // Held from reading the code to saving the list, so two requests that post the same code cannot
  // both find the file.
  std::lock_guard lock(pairing_lock);
  const auto code_path = daemon_dir / PAIRING_CODE_FILE;
  const auto stored = secure_read(code_path);
  if (stored.kind == ReadResult::Kind::error) return failed;
  if (stored.kind == ReadResult::Kind::absent) return refused;
  if (!is_token(posted) || !same_secret(posted, trim(stored.value))) return refused;

  // The code goes before the token is made, so it pairs one agent at most. A failure after this
  // point still uses it up and a new code is needed, while a wrong code, refused above, leaves the
  // file in place.
  std::error_code removal;
  if (!std::filesystem::remove(code_path, removal) || removal) return failed;

  auto loaded = load_pairings(daemon_dir);
  if (!loaded) return failed;
  const auto token = random_hex();
  if (!token) return failed;

  // Pairing again under the same agent_id replaces the old entry, so the earlier token stops
  // working. Other entries keep their order.
  ordered_json kept = ordered_json::array();
  for (auto& entry : *loaded)
    if (!(entry["agent_id"] == agent_id)) kept.push_back(std::move(entry));
  ordered_json pairing = ordered_json::object();
  pairing["agent_id"] = agent_id;
  pairing["label"] = label;
  pairing["token_sha256"] = sha256_hex(*token);
  pairing["paired_at"] = now();
  kept.push_back(std::move(pairing));
  if (!save_pairings(daemon_dir, kept)) return failed;

  // The list holds only the digest, so this answer is the one chance to learn the token; an agent
  // that loses it must pair again.
  ordered_json answer = ordered_json::object();
  answer["token"] = *token;
  answer["url"] = endpoint_url(port, "/mcp");
  return {200, std::move(answer)};
}

bool authorized(const std::filesystem::path& daemon_dir, std::string_view token) {
  if (!is_token(token)) return false;
  const std::string digest = sha256_hex(token);
  std::lock_guard lock(pairing_lock);
  const auto loaded = load_pairings(daemon_dir);
  if (!loaded) return false;
  bool accepted = false;
  // The loop does not stop at a match, and same_secret stands left of the || so that it runs for
  // every entry whatever was found before.
  for (const auto& entry : *loaded) {
    const auto& stored = entry["token_sha256"].get_ref<const std::string&>();
    accepted = same_secret(digest, stored) || accepted;
  }
  return accepted;
}

result::Result<ordered_json> control(const std::filesystem::path& daemon_dir, std::string_view op,
                                     const ordered_json& params) {
  const auto fail = [](std::string text) { return result::fail(std::move(text)); };
  const bool no_params = params.is_object() && params.empty();
  std::lock_guard lock(pairing_lock);

  if (op == "mcp.pairing.code" || op == "mcp.pairing.renew") {
    if (!no_params) return fail("no parameters accepted");
    if (op == "mcp.pairing.code") {
      // An existing code is shown again, and one is made only when the file is absent; a read
      // error is reported, not papered over with a new code. Renewing skips this look and
      // overwrites.
      const auto stored = secure_read(daemon_dir / PAIRING_CODE_FILE);
      if (stored.kind == ReadResult::Kind::error) return fail(stored.value);
      if (stored.kind == ReadResult::Kind::text) return code_object(std::string(trim(stored.value)));
    }
    auto made = new_code(daemon_dir);
    if (!made) return fail(made.error());
    return code_object(*made);
  }

  if (op == "mcp.pairings.list") {
    if (!no_params) return fail("no parameters accepted");
    auto loaded = load_pairings(daemon_dir);
    if (!loaded) return fail(loaded.error());
    ordered_json listed = ordered_json::array();
    for (const auto& entry : *loaded) {
      // Only these three keys are copied, so the token digest stays out of the listing. A missing
      // label or paired_at shows as null.
      ordered_json shown = ordered_json::object();
      for (const char* key : {"agent_id", "label", "paired_at"})
        shown[key] = entry.contains(key) ? entry[key] : ordered_json(nullptr);
      listed.push_back(std::move(shown));
    }
    ordered_json result = ordered_json::object();
    result["pairings"] = std::move(listed);
    return result;
  }

  if (op == "mcp.pairings.revoke") {
    const auto agent = params.is_object() ? params.find("agent_id") : params.end();
    if (!params.is_object() || params.size() != 1 || agent == params.end() || !agent->is_string() ||
        !valid_agent_id(agent->get_ref<const std::string&>()))
      return fail("agent_id required");
    const std::string agent_id = agent->get<std::string>();
    auto loaded = load_pairings(daemon_dir);
    if (!loaded) return fail(loaded.error());
    ordered_json kept = ordered_json::array();
    bool removed = false;
    for (auto& entry : *loaded) {
      if (entry["agent_id"] == agent_id)
        removed = true;
      else
        kept.push_back(std::move(entry));
    }
    // Tested before saving, so an unknown agent_id leaves the file untouched.
    if (!removed) return fail("unknown agent_id");
    if (auto saved = save_pairings(daemon_dir, kept); !saved) return fail(saved.error());
    ordered_json result = ordered_json::object();
    result["revoked"] = agent_id;
    return result;
  }

  return fail("unknown MCP operation");
}

}  // namespace mcp_http
