/*
 * Checks how the JSON text an image tool prints becomes an ImageStatus, and what is then worked
 * out from it: titles, quietness, detail text, refusals of a switch and the steps of a switch. The
 * first tests feed raw JSON to the decoder, covering which shapes it takes, which of two repeated
 * keys counts and how key names are converted. The later ones build their inputs through
 * decodedStatus, so a decoding fault shows up there too. Texts that depend on the interface
 * language are compared while a LanguageScope object is alive.
 */
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "image/image_choice.h"
#include "image/image_status.h"
#include "tests/language_scope.h"

namespace {

// A failed decode is recorded without stopping the test, and a default ImageStatus goes back so
// that the caller's remaining checks still run.
ImageStatus decodedStatus(const std::string& text) {
  const auto result = ImageStatus::decode(text);
  EXPECT_TRUE(result.ok()) << text;
  return result.ok() ? result.value() : ImageStatus{};
}

TEST(ImageStatusDecode, AcceptsAndRejectsAsATable) {
  struct Row {
    const char* members;  // added to "phase": "idle"
    bool accepted;
  };
  // Null counts as absent, but a wrong type in a known member fails the whole decode. A process id
  // may be written as 4242.0 because its value is whole; 4242.5 is not, and 1e19 is beyond the
  // signed 64-bit range. Nested objects have required members of their own: "qwen" needs
  // "available", and a file entry needs "category".
  const Row rows[] = {
      {"", true},
      {R"("blocked_owner_pid": null)", true},
      {R"("blocked_owner_pid": 4242.0)", true},
      {R"("blocked_owner_pid": "12")", false},
      {R"("blocked_owner_pid": 4242.5)", false},
      {R"("blocked_owner_pid": 1e19)", false},
      {R"("qwen": {})", false},
      {R"("qwen": {"available": false})", true},
      {R"("speed": {})", false},
      {R"("speed": {"available": []})", true},
      {R"("speed": {"available": [1]})", false},
      {R"("sd_files": {"files": [{"sha256": "a", "name": "n", "kind": "checkpoint"}]})", false},
      {R"("sd_files": {"files": [{"sha256": "a", "name": "n", "kind": "checkpoint", "category": "supported"}]})",
       true},
      {R"("problem_codes": [{}])", false},
      {R"("problem_codes": [{"code": "gpu_held_elsewhere"}])", true},
      {R"("busy": 1)", false},
      {R"("busy": "true")", false},
      {R"("busy": null)", true},
      {R"("problems": {})", false},
      {R"("metal_llm": {"up": true})", true},
      {R"("metal_llm": {"loading": true})", false},
      {R"("job": [])", false},
      {R"("engines": {"sd15": {"devices": "pci:1002"}})", false},
      {R"("Phase": 5)", true},                         // one word: kept as written, so not "phase"
      {R"("busy_label": "x", "busyLabel": 5)", true},  // the first written counts
      {R"("busyLabel": 5, "busy_label": "x")", false},
      {R"("busy": true, "busy": 5)", true},
      {R"("busy": 5, "busy": true)", false},
  };
  for (const Row& row : rows) {
    // The comma is added only when there are extra members: "" gives {"phase": "idle"}, and
    // "busy": 1 gives {"phase": "idle", "busy": 1}.
    const std::string text =
        std::string(R"({"phase": "idle")") + (*row.members ? ", " : "") + row.members + "}";
    EXPECT_EQ(ImageStatus::decode(text).ok(), row.accepted) << text;
  }
  // Texts that must fail as a whole: nothing at all, a root that is no object, a missing, null or
  // numeric phase, a byte that is not valid UTF-8, and an object that is never closed.
  for (const char* rejected : {"", "[]", R"({"phase": null})", "{}", R"({"phase": 1})",
                               "{\"phase\": \"\xff\"}", R"({"phase": "idle")"})
    EXPECT_FALSE(ImageStatus::decode(rejected).ok()) << rejected;
}

TEST(ImageStatusDecode, HoldsWhatWasWritten) {
  ImageStatus idle;
  idle.phase = "idle";
  EXPECT_EQ(decodedStatus(R"({"phase":"idle"})"), idle);
  // Both spellings reach the same field, so the two statuses compare equal.
  EXPECT_EQ(decodedStatus(R"({"phase":"idle","busy_label":"x"})"),
            decodedStatus(R"({"phase":"idle","busyLabel":"x"})"));
  EXPECT_EQ(decodedStatus(R"({"phase":"idle","blocked_owner_pid":4242.0})").blockedOwnerPid, 4242);
  EXPECT_EQ(decodedStatus(R"({"phase":"idle","blocked_owner_pid":null})").blockedOwnerPid, std::nullopt);
  // Of two equal keys the first is kept, at the top level, inside "job" and among the engine
  // names. In the comparison below, the later empty "e" therefore does not wipe out the devices of
  // the first.
  EXPECT_EQ(decodedStatus(R"({"phase":"sd","phase":"idle","job":{"step":"a","step":"b"}})").phase, "sd");
  EXPECT_EQ(decodedStatus(
                R"({"phase":"sd","job":{"step":"a","step":"b"},"engines":{"e":{"devices":["x"]},"e":{}}})"),
            decodedStatus(R"({"phase":"sd","job":{"step":"a"},"engines":{"e":{"devices":["x"]}}})"));

  // Engine names are data and stay as written, so "Qwen_Image" is looked up unchanged, while the
  // member "pci_ids" inside the entry is still converted.
  const ImageStatus engines =
      decodedStatus(R"({"phase":"idle","engines":{"sd15":{},"Qwen_Image":{"pci_ids":["1002:7551"]}}})");
  ASSERT_TRUE(engines.engines);
  EXPECT_EQ(engines.engines->at("sd15"), ImageStatus::EngineGPUs{});
  EXPECT_EQ(engines.engines->at("Qwen_Image").pciIds, std::vector<std::string>{"1002:7551"});

  // "__comfy_url__" keeps its outer underscores when converted, so it is a different name from
  // "comfy_url" and cannot claim that field by coming first.
  const ImageStatus nested = decodedStatus(
      R"({"phase":"sd","sd_files":{"files":[{"sha256":"h","name":"n","kind":"vae","category":"Supported",)"
      R"("category_text":"t"}],"loaded":{"model_name":"m"}},"metal_LLM":{"up":false,"model_file":"f"},)"
      R"("__comfy_url__":"u","comfy_url":"http://127.0.0.1:8188"})");
  // Stops the test here if a part is missing, because the lines below dereference these optionals.
  ASSERT_TRUE(nested.sdFiles && nested.sdFiles->files && nested.metalLlm);
  EXPECT_EQ(nested.sdFiles->files->at(0).categoryText, "t");
  EXPECT_EQ(nested.sdFiles->files->at(0).id(), "h");
  // The category is "Supported" with a capital S, which does not make the file usable.
  EXPECT_FALSE(nested.sdFiles->files->at(0).usable());
  EXPECT_EQ(nested.sdFiles->loaded->modelName, "m");
  EXPECT_EQ(nested.metalLlm->modelFile, "f");
  EXPECT_EQ(nested.comfyUrl, "http://127.0.0.1:8188");
}

TEST(ImageStatusDecode, EqualityFollowsListOrderButNotEngineOrder) {
  EXPECT_NE(decodedStatus(R"({"phase":"error","problems":["a","b"]})"),
            decodedStatus(R"({"phase":"error","problems":["b","a"]})"));
  EXPECT_EQ(decodedStatus(R"({"phase":"idle","engines":{"sd15":{"devices":["a"]},"qwen-image":{}}})"),
            decodedStatus(R"({"phase":"idle","engines":{"qwen-image":{},"sd15":{"devices":["a"]}}})"));
  // A written false is not the same as an absent member, so adding "busy": false makes the
  // statuses differ.
  EXPECT_NE(decodedStatus(R"({"phase":"idle","busy":false})"), decodedStatus(R"({"phase":"idle"})"));
}

TEST(ImageStatusFieldName, ConvertsSnakeCase) {
  // Underscores at the ends stay, runs between words vanish, the first word goes to lower case and
  // later words are capitalised. "__busy__label_" keeps "__" and "_" and joins busy and Label into
  // "__busyLabel_"; "A_B_c" gives "aBC". A key without an inner underscore is left alone, which is
  // why "Phase" keeps its capital.
  const std::pair<const char*, const char*> rows[] = {
      {"busy_label", "busyLabel"}, {"metal_LLM", "metalLlm"}, {"busyLabel", "busyLabel"},
      {"Phase", "Phase"},          {"_phase_", "_phase_"},    {"__busy__label_", "__busyLabel_"},
      {"pci_ids", "pciIds"},       {"A_B_c", "aBC"},          {"___", "___"},
  };
  for (const auto& [key, field] : rows) EXPECT_EQ(imageStatusFieldName(key), field) << key;
}

// One status text with the values expected from it; quiet and detail are checked once, the title
// in two languages.
struct Derived {
  const char* json;
  const char* titleJa;
  const char* titleEn;
  bool quiet;
  std::optional<std::string> detail;
};

TEST(ImageStatusDerived, TitlesQuietAndDetailInBothLanguages) {
  // An unknown phase such as "Idle" takes the error title and is not quiet. A job breaks the quiet
  // only with "done": false written out, yet for the detail a job without "done" still counts as
  // running: {"step":"s"} is quiet and shows "s", and an empty job hides both busy_label and
  // problems. A finished job gives its message only with "ok": false; otherwise the detail falls
  // to the problem "p" or the busy label "b".
  const Derived rows[] = {
      {R"({"phase":"llm","model":"m"})", "LLM 使用中（m）", "LLM in use (m)", true, std::nullopt},
      {R"({"phase":"llm"})", "LLM 使用中", "LLM in use", true, std::nullopt},
      {R"({"phase":"Idle"})", "異常", "Error", false, std::nullopt},
      {R"({"phase":"idle"})", "未使用", "Idle", true, std::nullopt},
      {R"({"phase":"sd","job":{"step":"s"}})", "SD1.5 使用中", "SD1.5 in use", true, "s"},
      {R"({"phase":"sd","job":{"done":false}})", "SD1.5 使用中", "SD1.5 in use", false, std::nullopt},
      {R"({"phase":"torch","busy":true})", "PyTorch 使用中", "PyTorch in use", false, std::nullopt},
      {R"({"phase":"switching"})", "切替中", "Switching", false, std::nullopt},
      {R"({"phase":"error","job":{"done":true,"ok":false,"message":"failed"},"problems":["p"]})", "異常",
       "Error", false, "failed"},
      {R"({"phase":"error","job":{"done":true,"message":"failed"},"problems":["p"]})", "異常", "Error", false,
       "p"},
      {R"({"phase":"qwen","job":{},"busy_label":"b","problems":["p"]})", "Qwen-Image 使用中",
       "Qwen-Image in use", true, std::nullopt},
      {R"({"phase":"qwen","job":{"done":true},"busy_label":"b"})", "Qwen-Image 使用中", "Qwen-Image in use",
       true, "b"},
  };
  for (const Derived& row : rows) {
    const ImageStatus status = decodedStatus(row.json);
    EXPECT_EQ(status.quiet(), row.quiet) << row.json;
    EXPECT_EQ(status.detail(), row.detail) << row.json;
    {
      // The braces destroy this scope before the English one is constructed.
      LanguageScope japanese("ja");
      EXPECT_EQ(status.title(), row.titleJa) << row.json;
    }
    {
      LanguageScope english("en");
      EXPECT_EQ(status.title(), row.titleEn) << row.json;
    }
  }
}

TEST(ImageChoiceRefusal, InBothLanguages) {
  // Only the unfinished job stands in the way here, and it refuses every choice with the same
  // text.
  const ImageStatus busyJob = decodedStatus(R"({"phase":"sd","job":{"done":false}})");
  // Qwen is unavailable with a reason, torch without one, and the phase is an error, so three
  // different refusals come from one status.
  const ImageStatus broken = decodedStatus(
      R"({"phase":"error","qwen":{"available":false,"reason":"R"},"torch":{"available":false}})");
  const ImageStatus quietSd = decodedStatus(R"({"phase":"sd"})");
  {
    LanguageScope japanese("ja");
    for (const auto choice : ImageChoice::allCases())
      EXPECT_EQ(ImageChoice(choice).refusal(busyJob), "切替中・処理中は切り替えられません");
    // A lane's own unavailability outranks the error phase: qwen returns its reason word for word
    // and torch a general text. Only sd, which has no availability entry here, gets the text about
    // the error.
    EXPECT_EQ(ImageChoice(ImageChoice::qwen).refusal(broken), "R");
    EXPECT_EQ(ImageChoice(ImageChoice::sd).refusal(broken), "Radeon が異常のため起動できません");
    EXPECT_EQ(ImageChoice(ImageChoice::torch).refusal(broken), "PyTorch は使えません");
    // A quiet sd status does not refuse sd, although that phase is already active.
    EXPECT_EQ(ImageChoice(ImageChoice::sd).refusal(quietSd), std::nullopt);
    EXPECT_EQ(ImageChoice(ImageChoice::torch).title(), "標準ノード（PyTorch）");
  }
  LanguageScope english("en");
  EXPECT_EQ(ImageChoice(ImageChoice::torch).refusal(busyJob), "Cannot switch while switching or busy");
  EXPECT_EQ(ImageChoice(ImageChoice::torch).refusal(broken), "PyTorch is not available");
  EXPECT_EQ(ImageChoice(ImageChoice::torch).title(), "Standard nodes (PyTorch)");
  EXPECT_EQ(ImageChoice(ImageChoice::qwen).title(), "Qwen-Image-2.1");
}

TEST(ImageChoice, ReadsOnlyItsRawValues) {
  EXPECT_EQ(ImageChoice::fromId("SD"), std::nullopt);
  EXPECT_EQ(ImageChoice::fromId(""), std::nullopt);
  std::unordered_set<ImageChoice> seen;
  for (const auto choice : ImageChoice::allCases()) {
    EXPECT_EQ(ImageChoice::fromId(ImageChoice(choice).id())->value(), choice);
    // Insertion succeeds only for a value not yet seen, so a repeated case, or two that compare
    // equal, would fail here.
    EXPECT_TRUE(seen.insert(choice).second);
  }
}

TEST(ImageSwitchSteps, StopTheOwnerLaneThenServe) {
  using Steps = std::vector<ImageSwitchStep>;
  const ImageSwitchStep serveSd{"models.serve", {{"lane", "sd"}}};
  // With nothing running there is no lane to stop, and serving is the single step.
  EXPECT_EQ(imageSwitchSteps(ImageChoice::sd, decodedStatus(R"({"phase":"idle"})")), Steps{serveSd});
  // The qwen phase belongs to lane "sd", so going from qwen to sd stops the same lane that is then
  // served. Vector equality also fixes the order, stop before serve.
  EXPECT_EQ(imageSwitchSteps(ImageChoice::sd, decodedStatus(R"({"phase":"qwen"})")),
            (Steps{{"workers.stop", {{"lane", "sd"}}}, serveSd}));
  EXPECT_EQ(imageSwitchSteps(ImageChoice::torch, decodedStatus(R"({"phase":"llm"})")),
            (Steps{{"workers.stop", {{"lane", "llm"}}},
                   {"models.serve", {{"lane", "torch"}, {"model", "comfyui"}}}}));
  // A switching status names no owner lane, so no stop step appears. Qwen is served on lane "sd"
  // and told apart by its model.
  EXPECT_EQ(imageSwitchSteps(ImageChoice::qwen, decodedStatus(R"({"phase":"switching"})")),
            (Steps{{"models.serve", {{"lane", "sd"}, {"model", "qwen-image"}}}}));
  EXPECT_EQ(imageOwnerLane(decodedStatus(R"({"phase":"torch"})")), "torch");
  EXPECT_EQ(imageOwnerLane(decodedStatus(R"({"phase":"error"})")), std::nullopt);
}

}  // namespace
