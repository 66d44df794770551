// Which GPUs an image engine runs on, the dashboard's image problems, and the
// configuration engines' choices.
#include <gtest/gtest.h>

#include "configs/config_gpu.h"
#include "configs/configuration.h"
#include "image/image_choice.h"
#include "image/image_status.h"
#include "language_scope.h"
#include "placement/gpu_device.h"
#include "status/daily_status.h"

namespace {

using List = std::optional<std::vector<std::string>>;
// Full id of the card most cases use. Rules that match by prefix are tried with cuts of it:
// "pci:1002:7551" ends at a colon boundary and matches, "pci:1002:75" ends inside 7551 and must
// not.
const std::string r9700 = "pci:1002:7551:0000:03:00.0";

// Builds a status whose only engine entry is "sd15". An absent list and an empty one mean
// different things: std::nullopt lets the next rule decide, while an empty list is an answer that
// admits no GPU.
ImageStatus listing(List devices, List pciIds) {
  ImageStatus status;
  status.phase = "idle";
  status.engines =
      std::map<std::string, ImageStatus::EngineGPUs>{{"sd15", {std::move(devices), std::move(pciIds)}}};
  return status;
}

// The rules are tried in order: a device list decides alone, else a PCI pair list, else only a HIP
// GPU named exactly "R9700" runs the engine. The first rule whose list is present ends the search,
// even when nothing in it matches.
TEST(ImageEngineGPUs, ListedDevicesThenPCIPairsThenTheR9700) {
  struct Case {
    const char* name;
    ImageStatus status;
    ConfigGPU gpu;
    bool runs;
  };
  const ConfigGPU hip{r9700, "hip", "AMD Radeon"};
  ImageStatus none;
  none.phase = "idle";
  // The sd15 entry made here is replaced just below, leaving only "qwen-image". A lookup of sd15
  // then finds no entry and must fall back to the R9700 rule, not to the other engine's list.
  ImageStatus otherEngine = listing(List{{"pci:9999"}}, std::nullopt);
  otherEngine.engines =
      std::map<std::string, ImageStatus::EngineGPUs>{{"qwen-image", {List{{"x"}}, std::nullopt}}};
  // Letter case is ignored in ids and PCI pairs but not in the fallback's name: "1002:75A1"
  // matches "pci:1002:75a1:0", while "r9700" is refused. A pair must match whole, so "1002:755"
  // does not match 1002:7551.
  const Case cases[] = {
      {"device prefix, any case", listing(List{{"PCI:1002:7551"}}, std::nullopt), hip, true},
      {"prefix ending in a colon", listing(List{{"pci:1002:7551:"}}, std::nullopt), hip, true},
      {"whole id", listing(List{{r9700}}, std::nullopt), hip, true},
      {"prefix followed by a digit", listing(List{{"pci:1002:75"}}, std::nullopt), hip, false},
      {"empty device list ignores the PCI pairs",
       listing(List{std::vector<std::string>{}}, List{{"1002:7551"}}), hip, false},
      {"PCI pair", listing(std::nullopt, List{{"1002:7551"}}), hip, true},
      {"PCI pair in another case",
       listing(std::nullopt, List{{"1002:75A1"}}),
       {"pci:1002:75a1:0", "hip", "x"},
       true},
      {"partial PCI pair", listing(std::nullopt, List{{"1002:755"}}), hip, false},
      {"empty PCI list", listing(std::nullopt, List{std::vector<std::string>{}}), hip, false},
      {"no engines: R9700 on HIP", none, {r9700, "hip", "R9700"}, true},
      {"no engines: name compared exactly", none, {r9700, "hip", "r9700"}, false},
      {"no engines: Mac GPU", none, {"metal:0", "metal", "R9700"}, false},
      {"entry without lists", listing(std::nullopt, std::nullopt), {r9700, "hip", "R9700"}, true},
      {"engine not listed", otherEngine, {r9700, "hip", "R9700"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.runs(ComfyEngine::sd15, c.gpu), c.runs);

    // The device form is the engine form of the device's id, backend and name.
    GPUDevice device;
    device.device_id = c.gpu.device_id;
    device.backend = c.gpu.backend;
    device.name = c.gpu.name;
    EXPECT_EQ(c.status.runs(ImageChoice::sd, device), c.runs);
    EXPECT_EQ(c.status.runs(std::optional<ImageChoice>(ImageChoice::sd), device), c.runs);
    // With no engine chosen the answer is no, even for a GPU that the sd engine accepts in the
    // same row.
    EXPECT_FALSE(c.status.runs(std::optional<ImageChoice>(), device));
  }
}

// Each engine gets a device prefix of its own, so a choice that read another engine's entry would
// be caught: "pci:2:x" may run only under qwen-image.
TEST(ImageEngineGPUs, EachChoiceLooksUpItsOwnEngine) {
  ImageStatus status;
  status.phase = "idle";
  status.engines =
      std::map<std::string, ImageStatus::EngineGPUs>{{"sd15", {List{{"pci:1"}}, std::nullopt}},
                                                     {"qwen-image", {List{{"pci:2"}}, std::nullopt}},
                                                     {"torch-comfyui", {List{{"pci:3"}}, std::nullopt}}};
  const std::pair<ComfyEngine, const char*> engines[] = {
      {ComfyEngine::sd15, "pci:1:x"}, {ComfyEngine::qwenImage, "pci:2:x"}, {ComfyEngine::torch, "pci:3:x"}};
  for (const auto& [engine, id] : engines) {
    SCOPED_TRACE(id);
    const ImageChoice chosen = choice(engine);
    EXPECT_EQ(chosen.engine(), engine);
    EXPECT_EQ(chosen.engineKey(), wireName(engine));
    GPUDevice device;
    device.device_id = id;
    // Every choice is asked about the same device, and exactly the one mapped from the engine may
    // answer yes.
    for (const auto c : ImageChoice::allCases())
      EXPECT_EQ(status.runs(c, device), ImageChoice(c) == chosen) << ImageChoice(c).id();
  }
  EXPECT_EQ(choice(ComfyEngine::sd15), ImageChoice::sd);
  EXPECT_EQ(choice(ComfyEngine::qwenImage), ImageChoice::qwen);
  EXPECT_EQ(choice(ComfyEngine::torch), ImageChoice::torch);
  // Titles are looked up by language, so it is fixed before they are compared.
  LanguageScope en("en");
  EXPECT_EQ(title(ComfyEngine::qwenImage), "Qwen-Image-2.1");
  EXPECT_EQ(title(ComfyEngine::torch), "Standard nodes (PyTorch)");
}

// The baseline is one problem coded as a GPU held elsewhere, with the holder's pid equal to the
// healthy model's ownerPID (4242). That hold is the user's own model, so nothing is shown. Each
// further case changes one fact to see whether the problem comes back.
TEST(ImageDashboardProblems, OnlyTheOwnModelsHoldIsHidden) {
  DailyStatus healthy;
  healthy.health = "healthy";
  healthy.model = "m";
  healthy.ownerState = "ready";
  healthy.ownerPID = 4242;

  ImageStatus held;
  held.phase = "error";
  held.problems = std::vector<std::string>{"p"};
  held.problemCodes = std::vector<ImageStatus::ProblemCode>{{"gpu_held_elsewhere"}};
  held.blockedOwnerPid = 4242;

  using Problems = std::vector<std::string>;
  struct Case {
    const char* name;
    ImageStatus image;
    std::optional<DailyStatus> llm;
    bool deviceSelected;
    Problems shown;
  };
  std::vector<Case> cases{{"held by the own model", held, healthy, false, {}},
                          {"no status known", held, std::nullopt, false, {"p"}}};
  // Copies the baseline, then lets the two callbacks alter it. Dereferencing c.llm is valid
  // because the copy always starts from an engaged status; the case without a status is therefore
  // listed above and not added here.
  auto add = [&](const char* name, auto changeImage, auto changeLLM, bool selected, Problems shown) {
    Case c{name, held, healthy, selected, std::move(shown)};
    changeImage(c.image);
    changeLLM(*c.llm);
    cases.push_back(std::move(c));
  };
  const auto same = [](auto&) {};
  add("another holder", [](ImageStatus& s) { s.blockedOwnerPid = 4243; }, same, false, {"p"});
  // Hiding applies to a lone problem. With a second one both are shown, including the one that
  // would have been hidden alone.
  add("two problems", [](ImageStatus& s) { s.problems = Problems{"p", "q"}; }, same, false, {"p", "q"});
  add("phase idle", [](ImageStatus& s) { s.phase = "idle"; }, same, false, {"p"});
  add("another code", [](ImageStatus& s) { s.problemCodes = std::vector<ImageStatus::ProblemCode>{{"x"}}; },
      same, false, {"p"});
  add("no owner state", same, [](DailyStatus& d) { d.ownerState.reset(); }, false, {"p"});
  // "ready" and "busy" both count as the model holding the GPU; "starting" or no owner state does
  // not.
  add("owner busy", same, [](DailyStatus& d) { d.ownerState = "busy"; }, false, {});
  add("owner starting", same, [](DailyStatus& d) { d.ownerState = "starting"; }, false, {"p"});
  add("model operation", same, [](DailyStatus& d) { d.operation = "load"; }, false, {"p"});
  add("model problems", same, [](DailyStatus& d) { d.problems = {"x"}; }, false, {"p"});
  add("no model", same, [](DailyStatus& d) { d.model.reset(); }, false, {"p"});
  add("unhealthy", same, [](DailyStatus& d) { d.health = "degraded"; }, false, {"p"});
  // When the codes are absent, the tool's own sentence identifies the hold instead. The next case
  // keeps the text "p" without a code, which is not recognised and stays visible.
  add("the tool's text without codes",
      [](ImageStatus& s) {
        s.problemCodes.reset();
        s.problems = Problems{"このhome以外のセッションがGPUを使用しています（marker保持）"};
      },
      same, false, {});
  add("another text without codes", [](ImageStatus& s) { s.problemCodes.reset(); }, same, false, {"p"});
  // The device guard stands in for the missing pid, but only together with a selected device. The
  // last case has a device and neither pid nor guard, and shows the problem.
  const auto guarded = [](ImageStatus& s) {
    s.blockedOwnerPid.reset();
    s.blockedByDeviceGuard = true;
  };
  add("device guard, device selected", guarded, same, true, {});
  add("device guard, no device selected", guarded, same, false, {"p"});
  add("neither pid nor guard", [](ImageStatus& s) { s.blockedOwnerPid.reset(); }, same, true, {"p"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unknown model status is passed as a null pointer, which shows the problem since no owner
    // can be compared.
    EXPECT_EQ(c.image.dashboardProblems(c.llm ? &*c.llm : nullptr, c.deviceSelected), c.shown);
  }
  // An error phase without a problem list yields an empty result, not a made-up entry.
  ImageStatus quiet;
  quiet.phase = "error";
  EXPECT_EQ(quiet.dashboardProblems(&healthy, true), Problems{});
}

}  // namespace
