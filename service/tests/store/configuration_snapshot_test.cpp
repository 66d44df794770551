/*
 * Exercises the configuration snapshot functions by comparing complete JSON text or refusal
 * messages, so member order and wording are part of what is checked. Small builders make a valid
 * store record, and each test then alters one detail at a time to tie a message to its cause.
 * Helpers named snapshot_of or outcome flatten success, absence and refusal into one string. Store
 * tests work purely in memory, while the load and diagnostic tests write JSON into a temporary
 * home and call again after each write, so their statements depend on running in order.
 */
#include "store/configuration_snapshot.h"

#include "support/home_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace {

namespace fs = std::filesystem;
using fixture::DailyHome;
using nlohmann::ordered_json;
using support::TempDir;

const std::string kId = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// Builds a GPU record with exactly the three text members a snapshot accepts. The backend is "hip"
// even for "metal:builtin", so the expected strings below repeat it for both devices.
ordered_json gpu(const std::string& id) {
  return {{"device_id", id}, {"backend", "hip"}, {"name", "GPU " + id}};
}

// Builds a record that is accepted when asked for model "m", the default here and in snapshot_of.
// Passing another model, such as "n", yields a well-formed record that is refused only for its
// model.
ordered_json configuration(const std::string& model = "m") {
  return {{"model", model},
          {"settings", {{"engine", "omlx"}, {"context_tokens", 4096}}},
          {"gpus", {gpu("pci:1"), gpu("metal:builtin")}}};
}

ordered_json store(ordered_json configurations) {
  return {{"schema", 1}, {"configurations", std::move(configurations)}};
}

// Returns the snapshot's JSON, the text "null" when no name was given, or the refusal message. The
// store must have a "configurations" member, because indexing a const JSON object with a missing
// key is undefined.
std::string snapshot_of(const ordered_json& s, const std::optional<std::string>& name,
                        const std::string& model = "m") {
  // Every caller hands in the record's own saved settings.
  ordered_json settings;
  const auto& all = s["configurations"];
  // These guards let malformed stores reach the function under test: value() would throw on a
  // record that is not an object, and const indexing needs an existing key. When a guard fails,
  // settings stays null.
  if (name && all.is_object() && all.contains(*name) && all[*name].is_object())
    settings = all[*name].value("settings", ordered_json());
  auto result = configuration_snapshot::configuration_snapshot_from_store(s, name, model, settings);
  return result ? result->dump() : result.error();
}

TEST(ConfigurationName, Rules) {
  std::string japanese64;
  // Each character takes three UTF-8 bytes, so this name is 64 characters but 192 bytes. Accepting
  // it while refusing 65 plain letters shows that the length limit counts characters, not bytes.
  for (int i = 0; i < 64; ++i) japanese64 += "\xE8\xA8\xAD";  // 設
  for (const std::string& good : {std::string("fast"), std::string("a b"), japanese64, std::string(64, 'x')})
    EXPECT_TRUE(configuration_snapshot::check_configuration_name(good).ok()) << good;
  // Besides the empty name, these cover outer spaces, a leading dash, a control character and
  // names of 65 characters. "\xE3\x80\x80" is the ideographic space U+3000, so leading whitespace
  // beyond ASCII is refused too.
  for (const std::string& bad :
       {std::string(""), std::string(" lead"), std::string("trail "), std::string("-x"), std::string(65, 'x'),
        std::string("tab\there"), std::string("\xE3\x80\x80wide"), japanese64 + "\xE8\xA8\xAD"}) {
    const auto checked = configuration_snapshot::check_configuration_name(bad);
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_EQ(checked.error(), "invalid configuration name") << bad;
  }
}

TEST(ConfigurationSnapshotFromStore, SnapshotKeepsMemberOrder) {
  auto with_id = configuration();
  with_id["id"] = kId;
  const auto s = store({{"plain", configuration()}, {"named", with_id}});
  // Asking for no configuration is a success with a null snapshot, not a refusal, even though the
  // store has records.
  EXPECT_EQ(snapshot_of(s, std::nullopt), "null");
  EXPECT_EQ(snapshot_of(s, "plain"),
            R"({"name":"plain","model":"m","settings":{"engine":"omlx","context_tokens":4096},)"
            R"("gpus":[{"device_id":"pci:1","backend":"hip","name":"GPU pci:1"},)"
            R"({"device_id":"metal:builtin","backend":"hip","name":"GPU metal:builtin"}]})");
  // The name comes from the store key, since the record itself has no such member, and is placed
  // first. The optional id goes last; the "plain" result above shows that it is left out when the
  // record has none.
  const auto named = ordered_json::parse(snapshot_of(s, "named"));
  std::vector<std::string> keys;
  for (auto it = named.begin(); it != named.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "model", "settings", "gpus", "id"}));
  EXPECT_EQ(named["id"], kId);
}

TEST(ConfigurationSnapshotFromStore, Refusals) {
  const std::string not_llm = "configuration is not an LLM configuration of this model";
  const std::string bad_gpus = "configuration GPUs must be device_id/backend/name records";
  // Copies the valid record and replaces or adds a single member, so a refusal can be traced to
  // that member alone.
  auto with = [](const char* key, ordered_json value) {
    auto c = configuration();
    c[key] = std::move(value);
    return c;
  };
  std::vector<ordered_json> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(gpu("g" + std::to_string(i)));
  auto four_members = gpu("x");
  four_members["memory"] = 1;
  auto placement_short = configuration();
  // The one device takes 4 of 10 layers, leaving 6 unassigned, so the placement is refused for its
  // coverage.
  placement_short["settings"]["context_placement"] = {
      {"version", 1},
      {"total_layers", 10},
      {"devices", {{{"device_id", "a"}, {"connection_epoch", "1"}, {"layers", 4}, {"backend", "hip"}}}}};
  auto other_with_id = configuration();
  other_with_id["id"] = kId;
  // An empty expected string marks a case that must succeed; otherwise it is the exact refusal.
  // The "id twice" case asks for "c" while the duplicate sits in "d", so uniqueness is judged over
  // the whole store and not just the requested record.
  struct Case {
    const char* what;
    ordered_json store;
    std::string expected;
  } cases[] = {
      {"schema 2", {{"schema", 2}, {"configurations", {{"c", configuration()}}}}, not_llm},
      {"no record", store({{"other", configuration()}}), not_llm},
      {"no configurations object", {{"schema", 1}, {"configurations", ordered_json::array()}}, not_llm},
      {"other model", store({{"c", configuration("n")}}), not_llm},
      {"kind sd", store({{"c", with("kind", "sd")}}), not_llm},
      {"kind llm", store({{"c", with("kind", "llm")}}), ""},
      {"settings missing", store({{"c", with("settings", nullptr)}}), "configuration settings missing"},
      {"context placement", store({{"c", placement_short}}), "Context layers must cover every block"},
      {"gpus missing", store({{"c", with("gpus", ordered_json::object())}}), "configuration GPUs missing"},
      {"17 gpus", store({{"c", with("gpus", seventeen)}}), bad_gpus},
      {"gpu with a fourth member", store({{"c", with("gpus", ordered_json::array({four_members}))}}),
       bad_gpus},
      {"gpu with an empty name",
       store({{"c", with("gpus", {{{"device_id", "a"}, {"backend", "b"}, {"name", ""}}})}}), bad_gpus},
      {"id not text", store({{"c", with("id", 7)}}), "configuration id must be a UUID"},
      {"id upper case", store({{"c", with("id", "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B")}}),
       "configuration id must be a canonical UUID"},
      {"id without dashes", store({{"c", with("id", "0f8e1c2a3b4d4e5f8a9b0c1d2e3f4a5b")}}),
       "configuration id must be a canonical UUID"},
      {"id twice", store({{"c", with("id", kId)}, {"d", other_with_id}}), "configuration ids must be unique"},
  };
  for (const auto& c : cases) {
    const auto result = snapshot_of(c.store, "c");
    // Checking for an opening brace is enough to tell a snapshot from "null" or a refusal message.
    if (c.expected.empty())
      EXPECT_EQ(result.front(), '{') << c.what << ": " << result;
    else
      EXPECT_EQ(result, c.expected) << c.what;
  }
  // The store does hold a record under " c", so the refusal shows that a bad name is rejected even
  // when a lookup would find it.
  EXPECT_EQ(snapshot_of(store({{" c", configuration()}}), " c"), "invalid configuration name");
}

// A native daily home and the Metal load snapshot of model "m" on it: the
// snapshot's JSON, "<none>", or the refusal.
class MetalLoadSnapshot : public ::testing::Test {
 protected:
  MetalLoadSnapshot() { h.config(h.native_config()); }

  // The result has two layers: a failed result carries the refusal, while a successful one may
  // still hold an empty optional, meaning there is nothing to snapshot. The outer layer has to be
  // tested before the inner one is read.
  std::string outcome(const std::optional<std::string>& name) const {
    auto result = configuration_snapshot::metal_load_snapshot(h.home, name, "m");
    if (!result) return result.error();
    return *result ? (*result)->dump() : std::string("<none>");
  }

  TempDir dir;
  // Must stay declared after dir, because members are initialised in declaration order and this
  // one is built from dir's path. Destruction runs in reverse, so the home object goes before its
  // directory.
  DailyHome h{dir.path()};
};

// Without a configuration name, the model's own settings decide. Only an explicit "omlx" engine
// gives a snapshot; another model's entry, another engine or no engine gives none. Settings of the
// wrong shape are refused rather than treated as absent.
TEST_F(MetalLoadSnapshot, FromModelSettings) {
  EXPECT_EQ(outcome(std::nullopt), "<none>");
  h.settings({{"other", {{"engine", "omlx"}}}});
  EXPECT_EQ(outcome(std::nullopt), "<none>");
  h.settings({{"m", {{"engine", "vllm"}}}});
  EXPECT_EQ(outcome(std::nullopt), "<none>");
  h.settings({{"m", {{"context_tokens", 512}}}});
  EXPECT_EQ(outcome(std::nullopt), "<none>");
  h.settings({{"m", {{"engine", "omlx"}, {"context_tokens", 512}}}});
  // A snapshot made from model settings has no "name" member and an empty GPU list, unlike one
  // taken from a saved configuration.
  EXPECT_EQ(outcome(std::nullopt),
            R"({"model":"m","settings":{"engine":"omlx","context_tokens":512},"gpus":[]})");
  h.settings({{"m", "omlx"}});
  EXPECT_EQ(outcome(std::nullopt), "model settings must be an object");
  h.settings(ordered_json::array());
  EXPECT_EQ(outcome(std::nullopt), "model settings must be an object");
  fixture::write_file(h.home / "settings.json", "{");
  // The message is matched in part: the line is fixed at 1, but the column and surrounding text
  // are left open.
  EXPECT_NE(outcome(std::nullopt).find(" at line 1 column "), std::string::npos);
}

TEST_F(MetalLoadSnapshot, FromSavedConfiguration) {
  EXPECT_EQ(outcome("fast"),
            (h.home / "configurations.json").string() + ": No such file or directory (os error 2)");
  auto vllm = configuration();
  vllm["settings"]["engine"] = "vllm";
  h.configurations(store({{"fast", configuration()}, {"slow", vllm}}));
  EXPECT_EQ(ordered_json::parse(outcome("fast"))["name"], "fast");
  // A named configuration with another engine is refused, whereas the same engine in plain model
  // settings merely gives no snapshot.
  EXPECT_EQ(outcome("slow"), "Metal configuration Load requires explicit omlx engine");
  EXPECT_EQ(outcome("-x"), "invalid configuration name");
  EXPECT_EQ(outcome("none"), "configuration is not an LLM configuration of this model");
  // Comes last because it spoils the home's config. "fast" succeeded above and its record is
  // unchanged, so the new refusal comes from config.json alone.
  h.config({{"schema", 1}});
  EXPECT_EQ(outcome("fast"), (h.home / "config.json").string() +
                                 ": invalid config: schema 1 with bundle and host_profile required");
}

TEST(MetalDiagnosticSnapshot, Rules) {
  TempDir dir;
  DailyHome h(dir.path());
  h.config(h.native_config());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Builds a diagnostic entry for model "m" that ends at the given Unix second. A null route
  // leaves the "route" member out altogether instead of storing null.
  auto entry = [&](long long expires, ordered_json route) {
    ordered_json about = {{"schema", 1}, {"id", "d-1"}, {"purpose", "candidate"}, {"expires_unix", expires}};
    if (!route.is_null()) about["route"] = std::move(route);
    return ordered_json{{"model", "m"},
                        {"settings", {{"engine", "omlx"}}},
                        {"gpus", ordered_json::array()},
                        {"diagnostic", about}};
  };
  // Writes the diagnostic under the fixed id "d-1" and the live route under omlx["m"]. The two
  // routes are passed separately so that a test can make them agree, differ or be absent.
  auto engines = [&](ordered_json diagnostic, ordered_json route) {
    ordered_json file = {
        {"schema", 1}, {"omlx", ordered_json::object()}, {"omlx_diagnostics", {{"d-1", diagnostic}}}};
    if (!route.is_null()) file["omlx"]["m"] = std::move(route);
    h.engines(file);
  };
  auto outcome = [&](const std::string& id) {
    auto result = configuration_snapshot::metal_diagnostic_snapshot(h.home, id, "m");
    return result ? result->dump() : result.error();
  };
  const ordered_json route = {{"port", 8080}};
  const long long later = now + 3600;

  engines(entry(later, route), route);
  // The stored entry comes back whole and in its original member order. This needs an expiry in
  // the future and equal routes; a route absent on both sides counts as equal.
  EXPECT_EQ(outcome("d-1"), entry(later, route).dump());
  engines(entry(later, nullptr), nullptr);  // no route on either side
  EXPECT_EQ(outcome("d-1"), entry(later, nullptr).dump());

  const std::string changed = "expired or changed oMLX diagnostic route";
  const std::string invalid = "invalid candidate-only oMLX diagnostic snapshot";
  // An entry expiring at the current second has already expired. The clock is read again later
  // inside the call, so a second ticking over in between cannot change the outcome.
  engines(entry(now, route), route);
  EXPECT_EQ(outcome("d-1"), changed);
  // The recorded port 8080 no longer matches the live 8081, and the next case removes the live
  // route entirely. Both share the message used for expiry.
  engines(entry(later, route), {{"port", 8081}});
  EXPECT_EQ(outcome("d-1"), changed);
  engines(entry(later, route), nullptr);
  EXPECT_EQ(outcome("d-1"), changed);

  // From here the expiry and routes are good, so the different message comes from the entry's
  // content: an extra member, a purpose other than "candidate", or another model.
  auto fifth = entry(later, route);
  fifth["note"] = 1;
  engines(fifth, route);
  EXPECT_EQ(outcome("d-1"), invalid);
  auto purpose = entry(later, route);
  purpose["diagnostic"]["purpose"] = "production";
  engines(purpose, route);
  EXPECT_EQ(outcome("d-1"), invalid);
  auto other_model = entry(later, route);
  other_model["model"] = "n";
  engines(other_model, route);
  EXPECT_EQ(outcome("d-1"), invalid);

  // The id's form is checked separately from its presence. None of these ids is stored, yet an
  // empty one, one with a slash and one of 81 characters are called invalid, while "d-2" and one
  // of 80 characters are well formed and merely unknown.
  EXPECT_EQ(outcome("d-2"), "unknown oMLX diagnostic id");
  EXPECT_EQ(outcome(""), "invalid oMLX diagnostic id");
  EXPECT_EQ(outcome("a/b"), "invalid oMLX diagnostic id");
  EXPECT_EQ(outcome(std::string(81, 'a')), "invalid oMLX diagnostic id");
  EXPECT_EQ(outcome(std::string(80, 'a')), "unknown oMLX diagnostic id");
}

}  // namespace
