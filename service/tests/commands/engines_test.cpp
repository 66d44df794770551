/*
 * Checks how the engines functions decide which engine may serve a model, store that choice and
 * turn a vLLM route into command lines. Many tests start from a VllmHome, a complete and valid
 * setup on disk, then change one piece and compare the exact text that comes back. The tests go
 * from engines.json, through the choices saved in settings.json and configurations.json, to the
 * checks made before a load. One test asks a running service instead, and the writer tests use
 * forked children for a failing write and for concurrent ones.
 */
#include "commands/engines.h"

#include "base/json_forms.h"
#include "base/text.h"
#include "store/daily_context.h"
#include "support/control_server.h"
#include "support/daily_home.h"
#include "support/home_fixture.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using fixture::DailyHome;
using nlohmann::ordered_json;
using support::TempDir;

// Gives success a text of its own, so a single EXPECT_EQ covers both outcomes and a failure prints
// the actual error.
std::string error_of(const auto& result) { return result.ok() ? std::string("<ok>") : result.error(); }

constexpr const char* kDevice = "pci:1002:7551:03";
constexpr std::uint64_t kProvider = 4294967297;  // above 32 bits, written in decimal
constexpr const char* kBoot = "5b1f0c9e-77aa-4c1d-9e4f-2a0b3c4d5e6f";
// A saved placement names its connection as boot id, colon, provider id. The provider is 2^32 + 1,
// so a value cut to 32 bits would become 1, which is exactly the epoch that the "other provider"
// case below expects to be refused.
const std::string kEpoch = std::string(kBoot) + ":4294967297";

// A native daily home (no family, not Metal-only) whose catalogue lists the
// model "m" with a placement record, and everything a valid vLLM route of
// "m" pins: the torch bundle with its DEPLOY.json and script, the pinned
// Hugging Face files and the GGUF file.
struct VllmHome {
  // Writes the files and computes the route's pins from the same literal bytes, so a changed
  // literal has to be changed in both places. Tests then damage either the file or the pin and
  // leave the other side as it was.
  explicit VllmHome(const fs::path& root)
      : daily(root), torch(root / "torch"), hf(root / "hf"), gguf(root / "models/m.gguf") {
    daily.config(daily.native_config());
    // "other" has neither a record nor a route, which gives the tests a known model that vLLM
    // cannot serve.
    daily.bundle_models(
        {{"m", {{"backend", "hip"}, {"record", "records/m.json"}}}, {"other", {{"backend", "hip"}}}});
    fixture::write_file(hf / "tokenizer.json", "{\"tokens\": []}");
    fixture::write_file(hf / "config.json", "{\"layers\": 48}");
    fixture::write_file(gguf, "GGUF model bytes");
    fixture::write_file(torch / "native-hip/torch/pimlax_torch_daily.py", "# torch lane\n");
    route = {{"family", "r9700"},
             {"backend", "torch-vllm"},
             {"placement", "single-gpu"},
             {"max_context", 8192},
             {"model_sha256", fixture::sha256("GGUF model bytes")},
             {"manifest_sha256", fixture::sha256("manifest")},
             {"client_sha256", fixture::sha256("client")},
             {"hf_sha256",
              {{"tokenizer.json", fixture::sha256("{\"tokens\": []}")},
               {"config.json", fixture::sha256("{\"layers\": 48}")}}},
             {"model_id", "vendor/m"},
             {"bundle", torch.string()},
             {"hf_dir", hf.string()},
             {"validated_at", "2026-11-30"}};
    // Repeats two of the route's pins; the stage checks compare them to tell whether the installed
    // bundle is the one the route was validated with.
    fixture::write_json(torch / "DEPLOY.json", {{"manifest_sha256", route["manifest_sha256"]},
                                                {"client_sha256", route["client_sha256"]}});
    // Ties the GGUF file to the route: the record's sha256 has to equal the route's model_sha256,
    // and its path is the one that ends up on the command line.
    fixture::write_json(daily.bundle / "records/m.json",
                        {{"sha256", route["model_sha256"]}, {"path", gguf.string()}});
    write_routes();
  }

  // Writes `route` as it stands now. A later change to the member does not reach engines.json
  // until a test writes the file again.
  void write_routes() const { daily.engines({{"schema", 1}, {"vllm", {{"m", route}}}}); }
  fs::path settings_file() const { return daily.home / "settings.json"; }

  DailyHome daily;
  fs::path torch, hf, gguf;
  // The valid route, which tests copy or edit. stages_text passes this member directly, so a
  // change made here counts there without rewriting engines.json.
  ordered_json route;
};

std::string route_text(const fs::path& home, const std::string& model) {
  auto route = engines::vllm_route(home, model);
  if (!route) return route.error();
  return route->has_value() ? (*route)->dump() : "<none>";
}

// ---- routes and availability ----

TEST(EngineRoutes, AbsentFileOrEntryIsNoRoute) {
  TempDir dir;
  VllmHome v(dir.path());
  EXPECT_EQ(route_text(v.daily.home, "m"), v.route.dump()) << "other keys come back unchanged";
  EXPECT_EQ(route_text(v.daily.home, "other"), "<none>");
  EXPECT_EQ(engines::available(v.daily.home, "m"), (std::vector<std::string>{"llama", "vllm"}));
  EXPECT_EQ(engines::available(v.daily.home, "other"), (std::vector<std::string>{"llama"}));

  // A missing engines.json is no error. The model is left with llama, and set() refuses vllm in
  // the words used for a model that has no entry.
  fs::remove(v.daily.home / "engines.json");
  EXPECT_EQ(route_text(v.daily.home, "m"), "<none>");
  EXPECT_EQ(engines::available(v.daily.home, "m"), (std::vector<std::string>{"llama"}));
  EXPECT_EQ(error_of(engines::set(v.daily.home, "m", "vllm")), "m: no validated vLLM route is registered");

  // A file with a schema but no `vllm` member is valid too and simply holds no routes.
  v.daily.engines({{"schema", 1}});
  EXPECT_EQ(route_text(v.daily.home, "m"), "<none>");
}

// The type counts as well as the value: 1.0, "1" and null are refused just like 2. The refusal
// belongs to the file as a whole, so even "other", which has no route, gets it. available() cannot
// report it and lists llama alone.
TEST(EngineRoutes, SchemaMustBeTheInteger1) {
  TempDir dir;
  VllmHome v(dir.path());
  const std::string refusal = (v.daily.home / "engines.json").string() + ": schema 1 required";
  for (const ordered_json& schema : {ordered_json(2), ordered_json(1.0), ordered_json("1"), ordered_json()}) {
    v.daily.engines({{"schema", schema}, {"vllm", {{"m", v.route}}}});
    EXPECT_EQ(route_text(v.daily.home, "m"), refusal) << schema.dump();
    EXPECT_EQ(route_text(v.daily.home, "other"), refusal);
    EXPECT_EQ(engines::available(v.daily.home, "m"), (std::vector<std::string>{"llama"}));
  }
  // Text that is not JSON gets the schema refusal as well, not a parser message.
  fixture::write_file(v.daily.home / "engines.json", "{not json");
  EXPECT_EQ(route_text(v.daily.home, "m"), refusal);
}

// Breaks one key of a valid route at a time, so the refusal can only be due to that key. The text
// names the file and the model but not the key, which is why the assertions print it.
TEST(EngineRoutes, EveryRuleOfTheRoute) {
  TempDir dir;
  VllmHome v(dir.path());
  fixture::write_file(dir.path() / "plain-file", "x");
  const std::string invalid = (v.daily.home / "engines.json").string() + ": invalid vLLM route for m";
  // The remaining pin for config.json is still good, so the refusal shows that tokenizer.json has
  // to be among the pinned files.
  auto without_tokenizer = v.route["hf_sha256"];
  without_tokenizer.erase("tokenizer.json");
  auto bad_pin = v.route["hf_sha256"];
  bad_pin["config.json"] = "abc";
  // Several values miss by one property only: 63 digits are one too few, 64 letters g have the
  // right length but are not hexadecimal, and 8192.0 is a number but not an integer. "-m" is not
  // empty, yet it is refused for an id that later becomes a command-line argument. The paths fail
  // for being relative, missing or a plain file.
  const std::vector<std::pair<std::string, ordered_json>> broken = {
      {"family", "r9701"},
      {"backend", "torch"},
      {"placement", "multi-gpu"},
      {"max_context", 0},
      {"max_context", -8},
      {"max_context", 8192.0},
      {"max_context", "8192"},
      {"model_sha256", std::string(63, 'a')},
      {"manifest_sha256", std::string(64, 'g')},
      {"client_sha256", nullptr},
      {"hf_sha256", without_tokenizer},
      {"hf_sha256", bad_pin},
      {"hf_sha256", ordered_json::array()},
      {"model_id", ""},
      {"model_id", "-m"},
      {"bundle", "torch"},
      {"bundle", (dir.path() / "missing").string()},
      {"hf_dir", (dir.path() / "plain-file").string()},
  };
  for (const auto& [key, value] : broken) {
    auto route = v.route;
    route[key] = value;
    v.daily.engines({{"schema", 1}, {"vllm", {{"m", route}}}});
    EXPECT_EQ(route_text(v.daily.home, "m"), invalid) << key << " = " << value.dump();
    EXPECT_EQ(engines::available(v.daily.home, "m"), (std::vector<std::string>{"llama"})) << key;
  }
  auto missing_key = v.route;
  missing_key.erase("hf_dir");
  v.daily.engines({{"schema", 1}, {"vllm", {{"m", missing_key}}}});
  EXPECT_EQ(route_text(v.daily.home, "m"), invalid);
  // A null entry counts as a present but invalid route, unlike an absent entry, which means no
  // route.
  v.daily.engines({{"schema", 1}, {"vllm", {{"m", nullptr}}}});
  EXPECT_EQ(route_text(v.daily.home, "m"), invalid);

  // Capital hex digits are accepted in these three pins and come back as written, without being
  // turned into lower case.
  auto upper = v.route;
  for (const char* pin : {"model_sha256", "manifest_sha256", "client_sha256"}) {
    std::string text = upper[pin];
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper[pin] = text;
  }
  v.daily.engines({{"schema", 1}, {"vllm", {{"m", upper}}}});
  EXPECT_EQ(route_text(v.daily.home, "m"), upper.dump());
}

// Answers a yes or no question, so a home without config.json is simply not a controller. A null
// family counts as no family, while schema 2 and a Metal-only home are turned down.
TEST(EngineRoutes, ControllerIsANativeHomeWithoutFamily) {
  TempDir dir;
  DailyHome h(dir.path());
  EXPECT_FALSE(engines::r9700_controller(h.home)) << "no config.json";
  // Builds a new native configuration on each call, so one case's override does not carry over
  // into the next.
  auto with = [&](const char* key, ordered_json value) {
    auto config = h.native_config();
    config[key] = std::move(value);
    return config;
  };
  const std::vector<std::pair<ordered_json, bool>> cases = {
      {h.native_config(), true},        {with("family", nullptr), true},
      {with("family", "r9700"), false}, {with("execution_mode", "native"), true},
      {h.metal_config(), false},        {with("schema", 2), false},
  };
  for (const auto& [config, controller] : cases) {
    h.config(config);
    EXPECT_EQ(engines::r9700_controller(h.home), controller) << config.dump();
  }
}

// A controller home of a runtime family: its model home is another daily
// home, where the routes, settings and configurations live.
TEST(EngineRoutes, FamilyHomeUsesItsModelHomeButNeverOffersVllm) {
  TempDir dir;
  VllmHome v(dir.path());
  const fs::path controller = v.daily.home / "family-controller";
  fs::create_directories(controller);
  auto config = v.daily.native_config();
  config["family"] = "r9700";
  fixture::write_json(controller / "config.json", config);
  // Links the two homes: for the controller this file names the daily home whose routes and
  // settings are to be used.
  fixture::write_json(
      v.daily.bundle / "native-hip/r9700/daily-runtime.json",
      {{"schema", 1}, {"daily_home", v.daily.home.string()}, {"controller_home", controller.string()}});

  EXPECT_EQ(route_text(controller, "m"), v.route.dump());
  // The route can be read through the family home, as the line above shows, yet it is not offered.
  // available() and set() treat a home with a family as having no vLLM route at all.
  EXPECT_EQ(engines::available(controller, "m"), (std::vector<std::string>{"llama"}));
  EXPECT_EQ(error_of(engines::set(controller, "m", "vllm")), "m: no validated vLLM route is registered");
  ASSERT_TRUE(engines::set(controller, "m", "llama").ok());
  EXPECT_EQ(ordered_json::parse(fixture::read_file(v.settings_file()))["m"]["engine"], "llama");
  // The choice was stored in the model home, so the controller's own directory must not gain a
  // settings file.
  EXPECT_FALSE(fs::exists(controller / "settings.json"));
}

// This home has no config.json, so its model home cannot be worked out. Functions that return a
// result pass on the error with its path; available() returns a plain list and falls back to
// llama.
TEST(EngineRoutes, ModelHomeErrorsComeBack) {
  TempDir dir;
  DailyHome h(dir.path());
  const std::string missing = (h.home / "config.json").string() + ": No such file or directory (os error 2)";
  EXPECT_EQ(route_text(h.home, "m"), missing);
  EXPECT_EQ(error_of(engines::settings(h.home)), missing);
  EXPECT_EQ(error_of(engines::saved(h.home, "m")), missing);
  EXPECT_EQ(error_of(engines::resolved(h.home, "m", std::nullopt)), missing);
  EXPECT_EQ(engines::available(h.home, "m"), (std::vector<std::string>{"llama"}));
}

// A link to a directory is accepted and comes back as it was given, not as its target. A value
// that is not a string gives no directory and raises no error.
TEST(EngineRoutes, AbsoluteExistingDirectoryOnly) {
  TempDir dir;
  fixture::write_file(dir.path() / "file", "x");
  fs::create_symlink(dir.path(), dir.path() / "link");
  EXPECT_EQ(engines::abs_dir(dir.path().string()), dir.path());
  EXPECT_EQ(engines::abs_dir((dir.path() / "link").string()), dir.path() / "link");
  for (const ordered_json& value :
       {ordered_json((dir.path() / "file").string()), ordered_json((dir.path() / "none").string()),
        ordered_json("relative"), ordered_json(""), ordered_json(), ordered_json(7)})
    EXPECT_FALSE(engines::abs_dir(value).has_value()) << value.dump();
}

// ---- saved and resolved engines ----

TEST(EngineChoice, SavedAndResolved) {
  TempDir dir;
  VllmHome v(dir.path());
  EXPECT_EQ(error_of(engines::settings(v.daily.home)), "<ok>") << "a missing settings.json is empty";
  EXPECT_EQ(engines::settings(v.daily.home)->dump(), "{}");

  // `entry` is what settings.json holds for "m". saved() returns the stored string even if no such
  // engine exists, and reads a missing or non-string engine as auto. resolved() then turns auto
  // into llama, although this model has a valid vLLM route, and refuses unknown words. So 3 gives
  // auto and then llama, while an empty string stays empty and is refused.
  struct Case {
    ordered_json entry;
    std::string saved, resolved;
  };
  const std::vector<Case> cases = {
      {nullptr, "auto", "llama"},
      {ordered_json::object(), "auto", "llama"},
      {{{"engine", "auto"}}, "auto", "llama"},
      {{{"engine", "llama"}}, "llama", "llama"},
      {{{"engine", "vllm"}}, "vllm", "vllm"},
      {{{"engine", 3}}, "auto", "llama"},
      {{{"engine", ""}}, "", "m: unknown engine \"\""},
      {{{"engine", "VLLM \"x\""}}, "VLLM \"x\"", "m: unknown engine \"VLLM \\\"x\\\"\""},
      {"llama", "auto", "llama"},
  };
  for (const auto& c : cases) {
    v.daily.settings({{"m", c.entry}});
    auto saved = engines::saved(v.daily.home, "m");
    EXPECT_EQ(saved ? *saved : saved.error(), c.saved) << c.entry.dump();
    auto resolved = engines::resolved(v.daily.home, "m", std::nullopt);
    EXPECT_EQ(resolved ? *resolved : resolved.error(), c.resolved) << c.entry.dump();
  }

  const std::string unreadable = v.settings_file().string() + ": unreadable";
  // A whole JSON value that is not an object is as unreadable as one cut short, and the three
  // functions below give the same text for both.
  for (const char* text : {"[]", "{\"m\": ", "\"text\""}) {
    fixture::write_file(v.settings_file(), text);
    EXPECT_EQ(error_of(engines::settings(v.daily.home)), unreadable) << text;
    EXPECT_EQ(error_of(engines::saved(v.daily.home, "m")), unreadable);
    EXPECT_EQ(error_of(engines::resolved(v.daily.home, "m", std::nullopt)), unreadable);
  }
}

// The configuration's engine is asked first, then the one saved for the model. "plain" has no
// engine and "missing" does not exist, so both end at the llama from settings.json. "odd" does
// name an engine, and an unknown one is refused, not passed over.
TEST(EngineChoice, SavedConfigurationEngineWins) {
  TempDir dir;
  VllmHome v(dir.path());
  v.daily.settings({{"m", {{"engine", "llama"}}}});
  v.daily.configurations({{"schema", 1},
                          {"configurations",
                           {{"fast", {{"model", "m"}, {"settings", {{"engine", "vllm"}}}}},
                            {"plain", {{"model", "m"}, {"settings", {{"context_tokens", 4096}}}}},
                            {"odd", {{"model", "m"}, {"settings", {{"engine", "metal"}}}}}}}});
  auto resolve = [&](std::optional<std::string> configuration) {
    auto r = engines::resolved(v.daily.home, "m", configuration);
    return r ? *r : r.error();
  };
  EXPECT_EQ(resolve("fast"), "vllm");
  EXPECT_EQ(resolve("plain"), "llama") << "no engine in the configuration: the model's own";
  EXPECT_EQ(resolve("missing"), "llama");
  EXPECT_EQ(resolve("odd"), "m: unknown engine \"metal\"");
  EXPECT_EQ(resolve(std::nullopt), "llama");

  // An unreadable configurations.json reads as none.
  fixture::write_file(v.daily.home / "configurations.json", "{");
  EXPECT_EQ(resolve("fast"), "llama");
}

// ---- models.list members ----

TEST(EngineChoice, ListChoicesOfCatalogueEntries) {
  TempDir dir;
  VllmHome v(dir.path());
  v.daily.settings({{"other", {{"engine", "llama"}}}});
  // An `engine` key that is already there is overwritten in its place, so it stays second and
  // `engines` goes to the end. In an entry without one, both keys are added, `engines` first.
  ordered_json with_route = {{"id", "m"}, {"engine", "stale"}, {"backend", "hip"}};
  engines::list_choices(v.daily.home, with_route);
  EXPECT_EQ(with_route.dump(), R"({"id":"m","engine":"auto","backend":"hip","engines":["llama","vllm"]})");

  ordered_json without_route = {{"id", "other"}};
  engines::list_choices(v.daily.home, without_route);
  EXPECT_EQ(without_route.dump(), R"({"id":"other","engines":["llama"],"engine":"llama"})");

  // A numeric id matches no model, so the entry gets the defaults: llama as the only engine and
  // auto as the choice.
  ordered_json no_id = {{"id", 7}};
  engines::list_choices(v.daily.home, no_id);
  EXPECT_EQ(no_id.dump(), R"({"id":7,"engines":["llama"],"engine":"auto"})");

  fixture::write_file(v.settings_file(), "[]");
  ordered_json unreadable = {{"id", "m"}};
  engines::list_choices(v.daily.home, unreadable);
  // Null tells a client that the saved choice could not be read, which auto would hide. The list
  // of engines does not depend on settings.json and stays complete.
  EXPECT_EQ(unreadable.dump(), R"({"id":"m","engines":["llama","vllm"],"engine":null})");
}

// What a client of the running service sees: every catalogue entry of a
// native home (no runtime family, not Metal-only) with its engine choice.
TEST(EngineChoice, ModelsListThroughTheService) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  support::make_daily_home(home, {"--model", "mine-3b"});
  const support::Env env{{"HOME", dir.path().string()}, {"ZUNOR_ROOT", (dir.path() / "root").string()}};
  support::ServiceProcess daemon({"serve", "--home", home.string()}, env);
  const fs::path socket = dir.path() / "root/daemon/control.sock";
  // Waits until the service has made its socket, so the first request does not race its start.
  ASSERT_TRUE(daemon.wait_for_socket(socket)) << daemon.err();
  int id = 0;
  // Sends one models.list request under a new id and reduces the reply to id, engines and engine.
  // The entries keep the order of the reply, so the text comparisons check the order of the models
  // as well.
  auto models = [&] {
    const ordered_json frame = {{"v", 1},
                                {"kind", "request"},
                                {"id", "e" + std::to_string(++id)},
                                {"op", "models.list"},
                                {"params", ordered_json::object()}};
    const auto reply = ordered_json::parse(support::exchange(socket, frame.dump() + "\n"));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    ordered_json choices = ordered_json::object();
    for (const auto& entry : reply["result"]["models"])
      choices[entry["id"].get<std::string>()] = {entry["engines"], entry["engine"]};
    return choices.dump();
  };
  EXPECT_EQ(models(), R"({"mine-3b":[["llama"],"auto"],"demo-7b":[["llama"],"auto"],)"
                      R"("demo-coder-14b":[["llama"],"auto"]})");

  fs::create_directories(dir.path() / "hf");
  // The pins are well formed but made of repeated letters, and the route is offered all the same.
  // Listing looks at the route's shape and directories; comparing the pins with files is left to
  // the load stages.
  ordered_json route = {{"family", "r9700"},
                        {"backend", "torch-vllm"},
                        {"placement", "single-gpu"},
                        {"max_context", 32768},
                        {"model_sha256", std::string(64, 'a')},
                        {"manifest_sha256", std::string(64, 'b')},
                        {"client_sha256", std::string(64, 'C')},
                        {"hf_sha256", {{"tokenizer.json", std::string(64, 'd')}}},
                        {"model_id", "demo/demo-7b"},
                        {"bundle", support::runtime_dir().string()},
                        {"hf_dir", (dir.path() / "hf").string()}};
  // The files change while the service is running and no restart follows, so the next models.list
  // has to read them again.
  fixture::write_json(home / "engines.json", {{"schema", 1}, {"vllm", {{"demo-7b", route}}}});
  fixture::write_json(home / "settings.json", {{"demo-coder-14b", {{"engine", "llama"}}}});
  EXPECT_EQ(models(), R"({"mine-3b":[["llama"],"auto"],"demo-7b":[["llama","vllm"],"auto"],)"
                      R"("demo-coder-14b":[["llama"],"llama"]})");

  fixture::write_file(home / "settings.json", "not json");
  EXPECT_EQ(models(), R"({"mine-3b":[["llama"],null],"demo-7b":[["llama","vllm"],null],)"
                      R"("demo-coder-14b":[["llama"],null]})");
  daemon.kill(SIGTERM);
}

// ---- engine change ----

TEST(EngineSet, Refusals) {
  TempDir dir;
  VllmHome v(dir.path());
  v.daily.settings({{"m", {{"context_tokens", 4096}}}, {"bad", 5}});
  const std::string before = fixture::read_file(v.settings_file());
  const std::string word = "engine must be auto|llama|vllm";
  // The word has to match exactly: a missing, an empty and a capitalised one get the same refusal.
  EXPECT_EQ(error_of(engines::set(v.daily.home, "m", std::nullopt)), word);
  EXPECT_EQ(error_of(engines::set(v.daily.home, "m", "")), word);
  EXPECT_EQ(error_of(engines::set(v.daily.home, "m", "Auto")), word);
  EXPECT_EQ(error_of(engines::set(v.daily.home, "zz\"", "auto")), "unknown model \"zz\\\"\"");
  EXPECT_EQ(error_of(engines::set(v.daily.home, "other", "vllm")),
            "other: no validated vLLM route is registered");

  // "bad" has to be a known model for the refusal to come from its settings entry, the number 5
  // written above. The entry is refused and not replaced by an object.
  v.daily.local_models({{"bad", {{"backend", "hip"}}}});
  EXPECT_EQ(error_of(engines::set(v.daily.home, "bad", "llama")), "settings.json[bad] is not an object");

  auto route = v.route;
  route["placement"] = "split";
  v.daily.engines({{"schema", 1}, {"vllm", {{"m", route}}}});
  // A route that is present but broken is reported as such, with its file, not as a route that was
  // never registered.
  EXPECT_EQ(error_of(engines::set(v.daily.home, "m", "vllm")),
            (v.daily.home / "engines.json").string() + ": invalid vLLM route for m");

  // The catalogue still lists hip models, so turning the home Metal-only makes it invalid. Even a
  // change to llama is then refused, which shows that set() needs a valid catalogue before it
  // writes.
  v.daily.config(v.daily.metal_config());
  EXPECT_EQ(error_of(engines::set(v.daily.home, "m", "llama")),
            "Metal-only catalog contains a non-Metal model");
  EXPECT_EQ(fixture::read_file(v.settings_file()), before) << "no refusal touches settings.json";
}

// set() rewrites the whole file but may change one value only. In "other", `engine` keeps its
// place between z and a; in "m", which had none, it is added after k.
TEST(EngineSet, RewritesOnlyTheEngineKey) {
  TempDir dir;
  VllmHome v(dir.path());
  // The runtime tool's keys, their order and their texts survive; only
  // quotation marks, backslashes and control characters are escaped.
  fixture::write_file(
      v.settings_file(),
      "{\"other\": {\"z\": 1, \"engine\": \"llama\", \"a\": [\"\xC3\xA9\\u0001\\\\\"]}, \"m\": {\"k\": {}}}");
  ASSERT_TRUE(engines::set(v.daily.home, "other", "auto").ok());
  ASSERT_TRUE(engines::set(v.daily.home, "m", "vllm").ok());
  // The new text is indented by two spaces and ends in a newline. The two bytes of the accented
  // letter come out as they went in, and the control character stays an escape.
  EXPECT_EQ(fixture::read_file(v.settings_file()),
            "{\n"
            "  \"other\": {\n"
            "    \"z\": 1,\n"
            "    \"engine\": \"auto\",\n"
            "    \"a\": [\n"
            "      \"\xC3\xA9\\u0001\\\\\"\n"
            "    ]\n"
            "  },\n"
            "  \"m\": {\n"
            "    \"k\": {},\n"
            "    \"engine\": \"vllm\"\n"
            "  }\n"
            "}\n");
  struct stat info {};
  ASSERT_EQ(::stat(v.settings_file().c_str(), &info), 0);
  // Readable and writable by the owner alone; the mask drops the file type bits from st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Without a settings.json, set() starts from an empty object and creates the file.
  fs::remove(v.settings_file());
  ASSERT_TRUE(engines::set(v.daily.home, "m", "llama").ok());
  EXPECT_EQ(fixture::read_file(v.settings_file()), "{\n  \"m\": {\n    \"engine\": \"llama\"\n  }\n}\n");
  // A finished change leaves no temporary file behind in the home.
  for (const auto& entry : fs::directory_iterator(v.daily.home))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// Another writer's temporary file, or a link left where a fixed temporary
// name would be, is neither truncated, written through nor renamed.
TEST(EngineSet, TemporaryFileIsNeverAnExistingName) {
  TempDir dir;
  VllmHome v(dir.path());
  const fs::path fixed = v.daily.home / "settings.json.engine-tmp";
  const fs::path victim = dir.path() / "victim";
  fixture::write_file(victim, "keep me");
  fixture::write_file(fixed, "half written by another process");
  ASSERT_TRUE(engines::set(v.daily.home, "m", "llama").ok());
  EXPECT_EQ(fixture::read_file(fixed), "half written by another process");

  fs::remove(fixed);
  fs::create_symlink(victim, fixed);
  ASSERT_TRUE(engines::set(v.daily.home, "m", "auto").ok());
  EXPECT_EQ(fixture::read_file(victim), "keep me");
  // Still a link: if this name had been used for the temporary file, the rename onto settings.json
  // would have taken it away.
  EXPECT_TRUE(fs::is_symlink(fixed));
  EXPECT_EQ(fixture::read_file(v.settings_file()), "{\n  \"m\": {\n    \"engine\": \"auto\"\n  }\n}\n");
}

// Runs `body` in a child process and returns what it wrote to the pipe.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Runs after the fork, so whatever the body does to its process, such as setting resource
    // limits, ends with the child.
    const std::string out = body();
    [[maybe_unused]] auto put = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads until the child's end of the pipe closes and only then waits for it. Waiting first could
  // block both sides if the text were larger than the pipe can hold.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(EngineSet, FailedWriteLeavesSettingsAndNoTemporaryFile) {
  TempDir dir;
  VllmHome v(dir.path());
  // The padding makes the rewritten file larger than the 1024-byte limit set in the child, so the
  // write has to break off.
  v.daily.settings({{"m", {{"engine", "llama"}, {"padding", std::string(4096, 'x')}}}});
  const std::string before = fixture::read_file(v.settings_file());
  // A file size limit makes the write fail part-way, whoever runs the test.
  const std::string error = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit in bytes. SIGXFSZ is ignored above, so a write beyond the limit fails
    // with EFBIG, the error 27 expected below, and does not kill the child.
    struct rlimit limit {
      1024, 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return error_of(engines::set(v.daily.home, "m", "auto"));
  });
  EXPECT_EQ(error, v.settings_file().string() + ": File too large (os error 27)");
  // The original is intact because the new text goes to a temporary file that replaces
  // settings.json only once it is complete.
  EXPECT_EQ(fixture::read_file(v.settings_file()), before);
  for (const auto& entry : fs::directory_iterator(v.daily.home))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// Two service processes sharing one model home: every settings.json a
// reader sees is whole, whichever writer renamed it.
TEST(EngineSet, ConcurrentWritersNeverLeaveAMixture) {
  TempDir dir;
  VllmHome v(dir.path());
  v.daily.local_models({{"m2", {{"backend", "hip"}}}});
  // The large padding makes each rewrite long, so a file written in place would give readers a
  // good chance of meeting half of it.
  v.daily.settings(
      {{"m", {{"padding", std::string(200000, 'p')}}}, {"m2", {{"padding", std::string(1000, 'q')}}}});
  std::vector<pid_t> writers;
  // Two processes for each model, so writers compete over the same entry as well as over different
  // ones.
  for (const char* model : {"m", "m2", "m", "m2"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Each writer also reads back after its own rename.
      int failures = 0;
      // Sixty changes per writer, auto on even rounds and llama on odd ones, so each call changes
      // the value that this writer stored last.
      for (int i = 0; i < 60; ++i) {
        failures += engines::set(v.daily.home, model, i % 2 ? "llama" : "auto").ok() ? 0 : 1;
        // Failures are counted and handed over in the exit status, because a failed gtest
        // assertion in the child would not reach the parent's results.
        failures += json_forms::read(fixture::read_file(v.settings_file())).ok() ? 0 : 1;
      }
      ::_exit(failures ? 1 : 0);
    }
    writers.push_back(pid);
  }
  // Writers exit 1 when they read back a broken file themselves.
  std::vector<int> statuses(writers.size(), -1);
  // Polls with WNOHANG so that the parent keeps reading while the writers run. A status of -1
  // marks a writer that has not been reaped yet, and the loop ends with the first round that finds
  // none left.
  for (bool running = true; running;) {
    running = false;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      if (statuses[i] != -1) continue;
      int status = 0;
      if (::waitpid(writers[i], &status, WNOHANG) == writers[i])
        statuses[i] = status;
      else
        running = true;
    }
    const auto text = fixture::read_file(v.settings_file());
    auto parsed = json_forms::read(text);
    ASSERT_TRUE(parsed.ok()) << "reader saw a broken settings.json: " << parsed.error();
    ASSERT_TRUE(parsed->is_object());
    // Checks the padding and not the engine, as which writer renames last is open. The padding has
    // to survive no matter who wins.
    EXPECT_EQ((*parsed)["m"]["padding"].get<std::string>().size(), 200000u);
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto final_value = ordered_json::parse(fixture::read_file(v.settings_file()));
  EXPECT_EQ(final_value["m"]["padding"].get<std::string>().size(), 200000u);
  for (const auto& entry : fs::directory_iterator(v.daily.home))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// ---- saved configurations for vLLM ----

ordered_json r9700_placement(const std::string& device = kDevice, const std::string& epoch = kEpoch,
                             const std::string& backend = "hip") {
  // One device carries all 48 layers, which matches total_layers. A test that adds a device has to
  // raise the total as well to keep the two in step.
  return {{"version", 1},
          {"total_layers", 48},
          {"devices",
           {{{"device_id", device}, {"connection_epoch", epoch}, {"layers", 48}, {"backend", backend}}}}};
}

// Fits VllmHome and the constants above: 8192 is the route's maximum context, and the GPU entry
// names the same device and backend as the placement.
ordered_json vllm_configuration() {
  return {{"model", "m"},
          {"settings", {{"engine", "vllm"}, {"context_tokens", 8192}, {"gpu_placement", r9700_placement()}}},
          {"gpus", {{{"device_id", kDevice}, {"backend", "hip"}, {"name", "AMD Radeon AI PRO R9700"}}}}};
}

// Fixes the model, device, provider and boot to the current values, so callers vary only the files
// and the configuration's name.
std::string load_text(const VllmHome& v, const std::string& name = "fast") {
  auto snapshot = engines::load_configuration(v.daily.home, name, "m", kDevice, kProvider, kBoot);
  return snapshot ? snapshot->dump() : snapshot.error();
}

// Changes one part of a valid configuration per case and expects the text of the check that
// catches it. Three texts stand for several causes each: one for a missing placement, one for a
// placement on another connection or device, and one for a GPU list that disagrees with the
// placement.
TEST(VllmConfiguration, ChecksInOrder) {
  TempDir dir;
  VllmHome v(dir.path());
  const auto valid = vllm_configuration();
  v.daily.configurations({{"schema", 1}, {"configurations", {{"fast", valid}}}});
  EXPECT_EQ(load_text(v),
            ordered_json(
                {{"name", "fast"}, {"model", "m"}, {"settings", valid["settings"]}, {"gpus", valid["gpus"]}})
                .dump());

  // Consistent in itself, 48 + 48 = 96 layers, so the refusal is about the second device and not
  // about the arithmetic.
  auto two = r9700_placement();
  two["total_layers"] = 96;
  two["devices"].push_back(
      {{"device_id", "pci:1002:7551:04"}, {"connection_epoch", kEpoch}, {"layers", 48}, {"backend", "hip"}});
  auto bad_placement = r9700_placement();
  bad_placement["version"] = 2;
  // Taken from daily_context itself, so the test demands that its text is passed on unchanged
  // without fixing the wording here.
  const std::string placement_error = daily_context::key(bad_placement).error();
  auto other_gpu = valid["gpus"];
  other_gpu[0]["device_id"] = "pci:1002:7551:04";
  auto intel_gpu = valid["gpus"];
  intel_gpu[0]["backend"] = "intel";
  // Repeats the right GPU. That is a conflict too, so the list may hold the one matching entry or
  // be empty.
  auto two_gpus = valid["gpus"];
  two_gpus.push_back(two_gpus[0]);

  const std::string provider = "saved configuration placement does not match the current R9700 provider";
  const std::string conflict = "saved configuration GPU selection conflicts with execution placement";
  const std::string speculative = "saved speculative configuration is not supported by this vLLM route";
  struct Case {
    std::string what;
    std::function<void(ordered_json&)> change;
    std::string expected;
  };
  // The epoch has to match in both halves. "earlier boot" keeps the provider number and changes
  // the part before the colon; "other provider" keeps the boot and ends in :1. Both differ from
  // the current boot followed by :4294967297. An empty GPU list passes, and so does
  // speculative_mode "off", while "on" and "draft" are refused.
  const std::vector<Case> cases = {
      {"llama engine", [](auto& c) { c["settings"]["engine"] = "llama"; },
       "saved configuration must explicitly select vllm"},
      {"no engine", [](auto& c) { c["settings"].erase("engine"); },
       "saved configuration must explicitly select vllm"},
      {"null placement", [](auto& c) { c["settings"]["gpu_placement"] = nullptr; },
       "saved configuration GPU placement is required"},
      {"empty placement", [](auto& c) { c["settings"]["gpu_placement"] = ordered_json::object(); },
       "saved configuration GPU placement is required"},
      {"no devices", [](auto& c) { c["settings"]["gpu_placement"]["devices"] = ordered_json::array(); },
       "saved configuration GPU placement is required"},
      {"bad placement", [&](auto& c) { c["settings"]["gpu_placement"] = bad_placement; }, placement_error},
      {"two devices", [&](auto& c) { c["settings"]["gpu_placement"] = two; },
       "vLLM requires one R9700 placement; mixed placement is unsupported"},
      {"earlier boot",
       [](auto& c) { c["settings"]["gpu_placement"] = r9700_placement(kDevice, "old-boot:4294967297"); },
       provider},
      {"other provider",
       [](auto& c) { c["settings"]["gpu_placement"] = r9700_placement(kDevice, std::string(kBoot) + ":1"); },
       provider},
      {"other device", [](auto& c) { c["settings"]["gpu_placement"] = r9700_placement("pci:1002:7551:04"); },
       provider},
      {"intel backend",
       [](auto& c) { c["settings"]["gpu_placement"] = r9700_placement(kDevice, kEpoch, "intel"); }, provider},
      {"no GPUs", [](auto& c) { c["gpus"] = ordered_json::array(); }, "<ok>"},
      {"other GPU", [&](auto& c) { c["gpus"] = other_gpu; }, conflict},
      {"intel GPU", [&](auto& c) { c["gpus"] = intel_gpu; }, conflict},
      {"two GPUs", [&](auto& c) { c["gpus"] = two_gpus; }, conflict},
      {"speculative off", [](auto& c) { c["settings"]["speculative_mode"] = "off"; }, "<ok>"},
      {"speculative on", [](auto& c) { c["settings"]["speculative_mode"] = "on"; }, speculative},
      {"speculative draft", [](auto& c) { c["settings"]["speculative_mode"] = "draft"; }, speculative},
      {"other model", [](auto& c) { c["model"] = "other"; },
       "configuration is not an LLM configuration of this model"},
  };
  for (const auto& c : cases) {
    // Copied anew for each case, so changes do not add up.
    auto configuration = valid;
    c.change(configuration);
    v.daily.configurations({{"schema", 1}, {"configurations", {{"fast", configuration}}}});
    const auto text = load_text(v);
    // Accepted cases compare only the start of the snapshot, since the rest of it differs from
    // case to case.
    if (c.expected == "<ok>")
      EXPECT_EQ(text.rfind("{\"name\":\"fast\"", 0), 0u) << c.what << ": " << text;
    else
      EXPECT_EQ(text, c.expected) << c.what;
  }
  // A name that is not in the file gets the same text as a configuration of another model.
  EXPECT_EQ(load_text(v, "missing"), "configuration is not an LLM configuration of this model");
}

// Loading reports a broken configurations.json, whereas resolved() treats it as holding nothing. A
// missing file is named by its path, and malformed JSON gives the parser's text alone. In the last
// step configurations.json is still malformed, yet the missing config.json is what gets reported,
// so the home is worked out first.
TEST(VllmConfiguration, FileErrors) {
  TempDir dir;
  VllmHome v(dir.path());
  EXPECT_EQ(load_text(v),
            (v.daily.home / "configurations.json").string() + ": No such file or directory (os error 2)");
  fixture::write_file(v.daily.home / "configurations.json", "{\"schema\": 1,");
  const std::string parser = json_forms::read("{\"schema\": 1,").error();
  EXPECT_EQ(load_text(v), parser);
  fs::remove(v.daily.home / "config.json");
  EXPECT_EQ(load_text(v),
            (v.daily.home / "config.json").string() + ": No such file or directory (os error 2)");
}

// ---- load stages ----

std::string stages_text(const VllmHome& v, const std::string& device = kDevice,
                        const std::optional<ordered_json>& snapshot = std::nullopt,
                        const std::string& model = "m") {
  // Takes the route from the fixture's member, so a case can alter v.route without writing
  // engines.json.
  auto stages = engines::vllm_stages_with_configuration(v.daily.home, model, v.route, device, snapshot);
  if (!stages) return stages.error();
  return ordered_json({{"first", stages->first}, {"second", stages->second}}).dump();
}

// Builds the two command lines a load needs: the script with `serve`, then the same script with
// the vLLM start arguments. The HF directory and model id come from the route, the GGUF path is
// the one in the catalogue record, and the context alone varies between callers.
std::string expected_stages(const VllmHome& v, std::uint64_t context) {
  const std::string script = (v.torch / "native-hip/torch/pimlax_torch_daily.py").string();
  return ordered_json({{"first", {script, "serve"}},
                       {"second",
                        {script, "vllm", "start", "--hf-dir", v.hf.string(), "--gguf", v.gguf.string(),
                         "--model-id", "vendor/m", "--context", std::to_string(context)}}})
      .dump();
}

// Without a configuration snapshot, the context is the model's saved context_tokens or else the
// route's maximum.
TEST(VllmStages, CommandLinesAndContext) {
  TempDir dir;
  VllmHome v(dir.path());
  EXPECT_EQ(stages_text(v), expected_stages(v, 8192)) << "no saved context: the route's maximum";

  struct Case {
    ordered_json context;
    std::string expected;
  };
  // 8192 is the highest context allowed, and 8193 is refused instead of being lowered. Zero is an
  // integer that is not negative, so it is used as it stands. -1, 4096.5 and the string "4096" are
  // not usable counts and fall back to 8192.
  const std::vector<Case> cases = {
      {4096, expected_stages(v, 4096)},
      {8192, expected_stages(v, 8192)},
      {8193, "m: context 8193 exceeds the vLLM route's validated 8192"},
      {0, expected_stages(v, 0)},
      {-1, expected_stages(v, 8192)},
      {4096.5, expected_stages(v, 8192)},
      {"4096", expected_stages(v, 8192)},
  };
  for (const auto& c : cases) {
    v.daily.settings({{"m", {{"context_tokens", c.context}}}});
    EXPECT_EQ(stages_text(v), c.expected) << c.context.dump();
  }
  // An unreadable settings.json stops the load; it does not fall back to the route's maximum.
  fixture::write_file(v.settings_file(), "[]");
  EXPECT_EQ(stages_text(v), v.settings_file().string() + ": unreadable");
}

// The model's own setting is 512 throughout, so a 512 in a command line would mean that
// settings.json had been used in place of the snapshot.
TEST(VllmStages, SavedContextComesFromTheSnapshot) {
  TempDir dir;
  VllmHome v(dir.path());
  v.daily.settings({{"m", {{"context_tokens", 512}}}});
  auto snapshot_with = [&](ordered_json tokens) {
    auto settings = vllm_configuration()["settings"];
    settings["context_tokens"] = std::move(tokens);
    return ordered_json{
        {"name", "fast"}, {"model", "m"}, {"settings", settings}, {"gpus", ordered_json::array()}};
  };
  EXPECT_EQ(stages_text(v, kDevice, snapshot_with(8192)), expected_stages(v, 8192));
  EXPECT_EQ(stages_text(v, kDevice, snapshot_with(1024)), expected_stages(v, 1024));
  // The route's limit holds for a snapshot as well, with the same text as for a context from
  // settings.json.
  EXPECT_EQ(stages_text(v, kDevice, snapshot_with(8448)),
            "m: context 8448 exceeds the vLLM route's validated 8192");
  // 100 is well under the route's limit, but a snapshot also has to satisfy
  // daily_context::resolve, whose text is passed on. The plain settings path in the test above
  // accepts even 0.
  EXPECT_EQ(stages_text(v, kDevice, snapshot_with(100)),
            daily_context::resolve(snapshot_with(100)["settings"], r9700_placement()).error());
}

// Each case breaks one link between the route and what is installed: the selected device, the
// bundle, the pinned HF files, the script, the catalogue record or the GGUF file. The refusal
// names the first mismatch, and no command line is returned.
TEST(VllmStages, IdentityChecksInOrder) {
  TempDir dir;
  // Optional so that each case can put a new home in its place; `at` reads whichever home is
  // current.
  std::optional<VllmHome> home;
  // Each case gets a fresh home; "{torch}", "{hf}" and "{script}" in an
  // expected text stand for that home's paths.
  auto at = [&](std::string text) {
    const std::pair<std::string, std::string> names[] = {
        {"{torch}", home->torch.string()},
        {"{hf}", home->hf.string()},
        {"{script}", (home->torch / "native-hip/torch/pimlax_torch_daily.py").string()}};
    // Replaces the first occurrence of each placeholder, which is enough as no expected text holds
    // one twice.
    for (const auto& [name, path] : names)
      if (auto i = text.find(name); i != std::string::npos) text.replace(i, name.size(), path);
    return text;
  };
  struct Case {
    std::string what;
    std::function<void(VllmHome&)> change;
    std::string expected;
    // Cases that do not name a device run with the matching one.
    std::string device = kDevice;
  };
  const std::vector<Case> cases = {
      {"another AMD device", [](VllmHome&) {},
       "m: the vLLM route is validated on the R9700 only (selected pci:1002:7550:03)", "pci:1002:7550:03"},
      {"the built-in GPU", [](VllmHome&) {},
       "m: the vLLM route is validated on the R9700 only (selected metal:builtin)", "metal:builtin"},
      {"missing DEPLOY.json", [&](VllmHome& v) { fs::remove(v.torch / "DEPLOY.json"); },
       "{torch}: installed identity differs from the vLLM route"},
      {"other client",
       [&](VllmHome& v) {
         // The manifest pin still agrees, so one differing pin is enough for a refusal.
         fixture::write_json(v.torch / "DEPLOY.json", {{"manifest_sha256", v.route["manifest_sha256"]},
                                                       {"client_sha256", fixture::sha256("newer client")}});
       },
       "{torch}: installed identity differs from the vLLM route"},
      {"changed tokenizer",
       [&](VllmHome& v) { fixture::write_file(v.hf / "tokenizer.json", "{\"tokens\": [1]}"); },
       "tokenizer.json: HF file differs from the vLLM route"},
      {"pipe in a pinned file's place",
       [&](VllmHome& v) {
         // Puts a FIFO where the file was. Opening it for reading in the ordinary blocking way
         // would wait for a writer that does not come, so it has to be refused without such an
         // open.
         fs::remove(v.hf / "tokenizer.json");
         ::mkfifo((v.hf / "tokenizer.json").c_str(), 0600);
       },
       "tokenizer.json: HF file differs from the vLLM route"},
      {"missing pinned file", [&](VllmHome& v) { fs::remove(v.hf / "config.json"); },
       "{hf}/config.json: No such file or directory (os error 2)"},
      {"upper-case pin",
       [&](VllmHome& v) {
         // The same digits in capitals no longer match the hash computed from the file, so this
         // comparison is by exact text.
         std::string pin = v.route["hf_sha256"]["tokenizer.json"];
         for (auto& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         v.route["hf_sha256"]["tokenizer.json"] = pin;
       },
       "tokenizer.json: HF file differs from the vLLM route"},
      {"script missing", [&](VllmHome& v) { fs::remove(v.torch / "native-hip/torch/pimlax_torch_daily.py"); },
       "{script}: not a regular file"},
      {"script is a link",
       [&](VllmHome& v) {
         // The script's content is still reachable through the link, so it is the link itself that
         // is refused.
         const fs::path script = v.torch / "native-hip/torch/pimlax_torch_daily.py";
         fs::rename(script, v.torch / "real.py");
         fs::create_symlink(v.torch / "real.py", script);
       },
       "{script}: not a regular file"},
      {"no catalogue record",
       [&](VllmHome& v) {
         // Lists "m" again without its `record` member, so the model is known but has nothing to
         // lead to its GGUF file.
         v.daily.bundle_models({{"m", {{"backend", "hip"}}}});
       },
       "model record missing"},
      {"other GGUF identity",
       [&](VllmHome& v) {
         // The path is still right; only the recorded hash differs from the route's model_sha256.
         fixture::write_json(v.daily.bundle / "records/m.json",
                             {{"sha256", fixture::sha256("other")}, {"path", v.gguf.string()}});
       },
       "m: catalog GGUF identity differs from the vLLM route"},
      {"record unreadable", [&](VllmHome& v) { fs::remove(v.daily.bundle / "records/m.json"); },
       "m: catalog GGUF identity differs from the vLLM route"},
      {"GGUF gone", [&](VllmHome& v) { fs::remove(v.gguf); }, "model GGUF not found"},
      {"GGUF is a directory",
       [&](VllmHome& v) {
         // Something exists at the path, but a directory does not count as a model file.
         fs::remove(v.gguf);
         fs::create_directories(v.gguf);
       },
       "model GGUF not found"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    home.emplace(fresh.path());
    // Runs once the home is complete, so a case undoes just what it names. at() has to come after
    // the new home is in place, since it fills in that home's paths.
    c.change(*home);
    EXPECT_EQ(stages_text(*home, c.device), at(c.expected)) << c.what;
  }
  TempDir last;
  VllmHome v(last.path());
  // The route and the device are good here, so the refusal comes from looking the model up in the
  // catalogue.
  EXPECT_EQ(stages_text(v, kDevice, std::nullopt, "zz"), "unknown model \"zz\"");
  // A record given by an absolute path is read where it is.
  fixture::write_json(last.path() / "elsewhere.json",
                      {{"sha256", v.route["model_sha256"]}, {"path", v.gguf.string()}});
  v.daily.bundle_models({{"m", {{"backend", "hip"}, {"record", (last.path() / "elsewhere.json").string()}}}});
  EXPECT_EQ(stages_text(v), expected_stages(v, 8192));
}

}  // namespace
