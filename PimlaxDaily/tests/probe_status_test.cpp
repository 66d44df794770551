// The status, configuration and speculation verbs of the built pimlax-probe,
// run as a program under the user's locale: one JSON line each.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_runner.h"
#include "temp_dir.h"

using nlohmann::json;

namespace {

// The probe's one line for `args` (Japanese unless they start with another
// "--lang"), under a locale whose decimal mark is a comma. Bounded, so that a
// verb that blocks fails instead of hanging.
json probeJson(const std::vector<std::string>& args) {
  // A failed run gets "<exit N>" after its output, which is then no JSON and comes back as a JSON
  // string. The caller's check for an object therefore fails and shows the text. `env` comes first
  // so that `timeout`, and the probe under it, both get the locale.
  return probe_runner::lineOrText(probe_runner::reported(
      probe_runner::run(probe_runner::inJapanese(args), "env LC_ALL=de_DE.UTF-8 timeout 10")));
}

TEST(ProbeStatus, VerbsPrintWhatTheRecordsMake) {
  TempDir dir;
  // The invalidStatus payload keeps the last 300 bytes, here exactly the b's.
  const std::string junk = std::string(700, 'a') + std::string(300, 'b');
  // Shared by three verbs: config-object fills in what is absent, such as 0 layers and a context
  // of 32768; apply lays it over `base`; speculation-summary shows it as the next run.
  const std::string settings =
      dir.write("settings.json", R"({"default_max_tokens":4096,"metal_levels":["high","low"],
      "metal_level":"low","speculative_mode":"glm_mtp","draft_device":"amd"})");
  // Has a power value that `settings` lacks, so after apply 250 remains with powerWSet false,
  // while the metal level "mid" gives way to "low".
  const std::string base =
      dir.write("base.json", R"({"default_max_tokens":1,"power_w":250,"metal_level":"mid"})");
  // Three entries use model "x", and "--of x" lists them sorted by name, not in file order. For a
  // free name after "m", the file holds "m" and "m 2" and the caller has taken "m 3", which leaves
  // "m 4".
  const std::string configs = dir.write("configs.json", R"({"schema":1,"configurations":{
      "m":{"model":"x","settings":{"default_max_tokens":1}},
      "m 2":{"model":"x","settings":{"default_max_tokens":1}},
      "Bx":{"model":"x","settings":{"default_max_tokens":1}},
      "img":{"kind":"comfyui","model":"sd15","gpus":[{"device_id":"pci:1002:7551:3","backend":"hip","name":"R9700"}]}}})");
  // The same card as in "img" but with another last part in its id, 9 instead of 3. It still
  // counts as present, so nothing is missing and `matching` leads from the old id to the new one.
  const std::string devices = dir.write("devices.json", R"([{"device_id":"pci:1002:7551:9","backend":"hip",
      "connection_epoch":"e","name":"R9700","memory_kind":"VRAM","support":"ok"}])");
  // `extra` ends the "speculative" object, and the two braces after it close that object and the
  // plan, so it must be a member without a trailing comma.
  const auto planWith = [&dir](const char* name, const char* extra) {
    return dir.write(name, std::string(R"({"split":false,"model":"m","settings":{"default_max_tokens":4096},
        "speculative":{"contexts":[32768],"amd_layers":[0],"ready":true,"metal_budget_bytes":5,)") +
                               extra + "}}");
  };
  const std::string plan = planWith("plan.json", R"("metal_extra_bytes":5)");
  // Differs from `plan` in the extra bytes alone: 5 is accepted under the budget of 5, while 0
  // counts as unconfirmed and is refused with a reason.
  const std::string thinPlan = planWith("thin-plan.json", R"("metal_extra_bytes":0)");
  // The context and the layer count are both in the plan's lists, so the extra bytes alone decide
  // between the two plans.
  const std::string metalDraft = dir.write(
      "draft.json", R"({"default_max_tokens":4096,"speculative_mode":"metal_dflash2","draft_device":"metal",
      "context_tokens":32768,"amd_layers":0})");
  struct Case {
    std::vector<std::string> args;
    json expected;  // members of the line that must hold these values
  };
  // Errors are expected as JSON lines from a run that ends with success. In the served status, 1
  // GiB of model and 0.5 GiB of KV add up to 1610612736 bytes, shown as 1.5 of 24.0 GiB; the point
  // in it and the comma in 32,768 must hold under the German locale. The configs cases tell a
  // store of an unsupported schema, which is null, from an empty one, which is an object with
  // empty members.
  const Case cases[] = {
      {{"status", dir.write("empty", "")}, {{"error", {{"description", "zuNOR の状態を読めません："}}}}},
      {{"status", dir.write("junk", junk)},
       {{"error", {{"case", "invalidStatus"}, {"payload", std::string(300, 'b')}}}}},
      {{"status",
        dir.write("differs",
                  R"({"health":"healthy","loaded_configuration":{"name":"c","model":"m","gpus":[]}})")},
       {{"error", {{"description", "zuNOR の状態を読めません：loaded configuration model differs"}}}}},
      {{"status", dir.write("id", R"({"health":"healthy","model":"m",
          "loaded_configuration":{"id":5,"name":"c","model":"m","gpus":[]}})")},
       {{"error", {{"case", "decoding"}, {"description", "loaded_configuration.id: not a text"}}}}},
      {{"--lang", "en", "status", dir.write("served", R"({"health":"healthy","model":"m","api":"http://a",
          "owner":{"state":"busy","pid":4242},"amd_vram":{"model_bytes":1073741824,"kv_bytes":536870912,
          "total_bytes":25769803776},"limits":{"context_tokens":32768,"max_tokens":8192}})")},
       {{"phase", "healthy"},
        {"title", "Ready \u2014 m (inferring)"},
        {"ownerPID", 4242},
        {"vramUsed", 1610612736.0},
        {"summary", json::array({"context 32,768 token", "VRAM 1.5 / 24.0 GiB"})},
        {"menuLines",
         {{"problem", "No problems"},
          {"summary", {"context 32,768 token", "VRAM 1.5 / 24.0 GiB", "\u2014", "\u2014"}},
          {"api", "http://a"}}},
        {"agentSettings", {{"copyText", "Context window: 32768\nMax output tokens: 4096"}}}}},
      {{"menu-lines"},
       {{"problem", "問題なし"}, {"summary", {"\u2014", "\u2014", "\u2014", "\u2014"}}, {"api", nullptr}}},
      {{"configs", dir.write("none", R"({"schema":2,"configurations":{}})")}, {{"store", nullptr}}},
      {{"configs", dir.write("bare", R"({"schema":1,"configurations":{}})")},
       {{"store", {{"configurations", json::object()}, {"defaults", json::object()}}}}},
      {{"configs", configs, "--of", "x", "--free-name", "m", "--taken", "m 3,n"},
       {{"of", {"Bx", "m", "m 2"}}, {"freeName", "m 4"}}},
      {{"configs", configs, "--object", "img", "--missing", "img", "--devices", devices},
       {{"object",
         {{"kind", "comfyui"},
          {"settings", {{"checkpoint", ""}, {"vae", nullptr}, {"speed", "quality"}}},
          {"gpus", {{{"device_id", "pci:1002:7551:3"}, {"backend", "hip"}, {"name", "R9700"}}}},
          {"i2p_autostart", false}}},
        {"missing", json::array()},
        {"matching", {{"pci:1002:7551:3", "pci:1002:7551:9"}}}}},
      {{"config-object", settings},
       {{"object",
         {{"amd_layers", 0},
          {"amd_layers_min", nullptr},
          {"amd_layers_max", nullptr},
          {"default_max_tokens", 4096},
          {"context_tokens", 32768},
          {"speculative_mode", "glm_mtp"},
          {"draft_device", "amd"},
          {"gpu_placement", nullptr},
          {"metal_level", "low"}}}}},
      {{"apply", base, settings},
       {{"settings",
         {{"powerW", 250},
          {"powerWSet", false},
          {"metalLevel", "low"},
          {"metalLevels", {"high"}},
          {"metalLevelSet", true},
          {"defaultMaxTokens", 4096},
          {"speculativeMode", "glm_mtp"}}}}},
      {{"speculative-check", plan, metalDraft}, {{"supports", true}, {"reason", nullptr}}},
      {{"speculative-check", thinPlan, metalDraft},
       {{"supports", false}, {"reason", "Metal DFlash2 の容量・実行条件を確認できません"}}},
      {{"--lang", "en", "speculative-check", thinPlan, metalDraft},
       {{"supports", false}, {"reason", "Cannot confirm the capacity and conditions of Metal DFlash2"}}},
      {{"speculative-check", dir.write("bad-plan", "{}"), metalDraft},
       {{"error", {{"description", "zuNOR の状態を読めません：{}"}}}}},
      {{"speculation-summary"}, {{"summary", "候補生成\u3000次回: — · 実行中: 停止中"}}},
      {{"speculation-summary", "--next", settings},
       {{"summary", "候補生成\u3000次回: MTP + S2（GLM） · draft AMD（eGPU） · 実行中: 停止中"}}},
      {{"--lang", "en", "speculation-summary", "--running", "--metal", "--owner", "recovery-exiting"},
       {{"summary", "Speculation · next: — · running: Stopping"}}},
  };
  for (const auto& c : cases) {
    const json line = probeJson(c.args);
    const std::string shown = line.dump();
    // Members can be looked up by key just in an object, so anything else ends the test here, with
    // the verb and its output shown.
    ASSERT_TRUE(line.is_object()) << c.args[0] << ": " << shown;
    // Walks the expected members, not the printed ones, so a verb may print more than a case
    // names.
    for (const auto& [key, value] : c.expected.items()) {
      // Objects are compared member by member one level down, so that a case can name part of
      // them, such as `copyText` in `agentSettings`. Anything deeper must match whole.
      if (value.is_object() && line.contains(key) && line[key].is_object()) {
        for (const auto& [inner, expected] : value.items())
          EXPECT_EQ(line[key][inner], expected) << c.args[0] << " " << key << "." << inner << ": " << shown;
      } else {
        // Arrays, plain values and null must match completely, the order of an array included.
        EXPECT_EQ(line[key], value) << c.args[0] << " " << key << ": " << shown;
      }
    }
  }
}

}  // namespace
