// What the library's records hold for every property their maker leaves
// unset.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/model_row.h"
#include "configs/config_store.h"
#include "configs/settings_objects.h"
#include "language_scope.h"
#include "placement/gpu_inventory.h"
#include "runtime/daily_cli.h"

namespace {

// Builds the records with few or no arguments and checks what the other members hold. The list is
// kept by hand: a new member with a default goes unchecked until it gets a row.
TEST(InitialValues, RecordsStartWithTheirDeclaredValues) {
  // The 4096 here is not the context size: contextTokens is still expected to be 32768 below.
  const ModelSettings settings(40, std::nullopt, std::nullopt, 4096, 300);
  const ComfySettings comfy(ComfyEngine::sd15);
  const Configuration configuration("c", "m", Configuration::Kind::llm, settings, {});
  const ConfigStore store;
  const DailyCLI cli;
  const GPUDevice device;
  const GPUCosts costs;
  const GPUInventory inventory;
  const GPUPlacementRequest request(4, {});
  const ModelRow row;

  // holds is worked out while the array is built, so the loop only reports. The ! used in many
  // rows is true for an empty optional and for a false flag alike.
  struct Case {
    const char* property;
    bool holds;
  };
  const Case cases[] = {
      {"Configuration.id", !configuration.id},
      {"Configuration.comfy", !configuration.comfy},
      {"ComfySettings.checkpoint", !comfy.checkpoint},
      {"ComfySettings.vae", !comfy.vae},
      {"ComfySettings.speed", comfy.speed == "quality"},
      {"ComfySettings.i2pAutostart", !comfy.i2pAutostart},
      {"ConfigStore.configurations", store.configurations.empty()},
      {"ConfigStore.defaults", store.defaults.empty()},
      {"DailyCLI.home", !cli.home},
      {"DailyCLI.metalOnly", !cli.metalOnly},
      {"GPUDevice.memory_bytes", !device.memory_bytes},
      {"GPUDevice.transport", !device.transport},
      {"GPUDevice.thunderbolt_generation", !device.thunderbolt_generation},
      {"GPUDevice.node", !device.node},
      {"GPUDevice.product", !device.product},
      {"GPUCosts.reserve_known", !costs.reserve_known},
      {"GPUCosts.whole_model_bytes", !costs.whole_model_bytes},
      {"GPUCosts.reserve_notes", !costs.reserve_notes},
      {"GPUInventory.total_layers", !inventory.total_layers},
      {"GPUInventory.error", !inventory.error},
      {"GPUInventory.costs", !inventory.costs},
      {"GPUInventory.context_tokens", !inventory.context_tokens},
      {"GPUInventory.whole_bytes_by_context", !inventory.whole_bytes_by_context},
      {"GPUInventory.whole_reserve_by_context", !inventory.whole_reserve_by_context},
      {"GPUInventory.memory_observations", !inventory.memory_observations},
      {"GPUPlacementRequest.version", request.version == 1 && GPUPlacementRequest().version == 1},
      {"ModelSettings.amdLayersMin", !settings.amdLayersMin},
      {"ModelSettings.amdLayersMax", !settings.amdLayersMax},
      {"ModelSettings.contextPlacement", !settings.contextPlacement},
      {"ModelSettings.gpuPlacement", !settings.gpuPlacement},
      {"ModelSettings.httpProfileBindingMatches", !settings.httpProfileBindingMatches},
      {"ModelSettings.powerWSet", settings.powerWSet},
      {"ModelSettings.contextPlacementEdited", !settings.contextPlacementEdited},
      {"ModelSettings.gpuPlacementEdited", !settings.gpuPlacementEdited},
      {"ModelSettings.metal", !settings.metal},
      {"ModelSettings.metalLevelSet", !settings.metalLevelSet},
      {"ModelSettings.speculativeMode", settings.speculativeMode == SpeculativeMode::off},
      {"ModelSettings.draftDevice", settings.draftDevice == DraftDevice::metal},
      {"ModelSettings.contextTokens", settings.contextTokens == 32768},
      {"ModelSettings.metalLevel", settings.metalLevel == "high"},
      {"ModelSettings.metalLevels", settings.metalLevels == std::vector<std::string>{"high"}},
      {"ModelSettings.httpProfileJSON", settings.httpProfileJSON.empty()},
      {"ModelSettings.httpProfileChanges", settings.httpProfileChanges.empty()},
      {"ModelRow.metal", !row.metal},
      {"ModelRow.configurationOnly", !row.configurationOnly},
  };
  // EXPECT rather than ASSERT, so one run names every property that differs.
  for (const auto& c : cases) EXPECT_TRUE(c.holds) << c.property;
}

const std::string englishSummary = "Registration/save records the model · llama · zuNOR combination.";

// Made in English, both summaries stay English after a switch to Japanese,
// while a record made after it is Japanese.
bool summariesKeepTheirLanguage() {
  // Declared outside the block so that the texts made in English outlive the English scope.
  std::string summary, placeholderSummary;
  {
    // This scope must end before the Japanese one begins, because its destructor clears whatever
    // is published at that time.
    LanguageScope en("en");
    summary = ModelSettings(0, std::nullopt, std::nullopt, 1, 1).httpProfileVersionSummary;
    // Has to be the first call of placeholder() in the process: the summary is fixed then, and an
    // earlier call under another language would make the check fail.
    placeholderSummary = placeholder().httpProfileVersionSummary;
  }
  LanguageScope ja("ja");
  // Checks the two saved texts, then asks the placeholder again, which must still answer in
  // English, and last makes a new record, which must be Japanese.
  return summary == englishSummary && placeholderSummary == englishSummary &&
         placeholder().httpProfileVersionSummary == englishSummary &&
         ModelSettings(0, std::nullopt, std::nullopt, 1, 1).httpProfileVersionSummary ==
             "登録／保存時にモデル・llama・zuNORの組み合わせを記録します。";
}

// The profile summary is looked up when a record is made and kept; the
// placeholder's once for the whole process, so that check runs in a fresh one.
TEST(InitialValues, ProfileSummaryKeepsTheLanguageOfItsMaking) {
  // The threadsafe style starts the test program again for the child instead of only forking. A
  // plain fork would inherit a placeholder that an earlier test had already made. GoogleTest puts
  // the flag back after the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child has to end by itself, so the result is turned into an exit code: 0 when the
  // languages were kept, 1 when not.
  EXPECT_EXIT(std::exit(summariesKeepTheirLanguage() ? 0 : 1), testing::ExitedWithCode(0), "");

  const ModelSettings& p = placeholder();
  ModelSettings expected(0, std::nullopt, std::nullopt, -1, 300);
  // No language is published in this process at this point, and the placeholder may have been made
  // under any. Copying its summary keeps the language out of the comparison, which then covers the
  // other members.
  expected.httpProfileVersionSummary = p.httpProfileVersionSummary;
  EXPECT_EQ(p, expected);
  EXPECT_TRUE(p.powerWSet);
  // The same address twice shows that callers share one object.
  EXPECT_EQ(&placeholder(), &p);
}

}  // namespace
