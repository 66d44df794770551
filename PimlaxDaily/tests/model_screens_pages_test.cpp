// The model screens' decisions: the library's search, order, folders and
// counts; the registered and external rows of the models list; the model
// page's state line, configuration list and HTTP-profile save button.
#include <gtest/gtest.h>

#include "language_scope.h"
#include "pages/model_library.h"
#include "pages/model_page.h"
#include "pages/my_models.h"
#include "plan_fixtures.h"

namespace {

ModelRow libraryFileRow(std::string path, std::string title, std::string source, bool supported,
                        std::string subtitle = "") {
  ModelRow row;
  row.id = "file:" + path;
  row.title = std::move(title);
  row.subtitle = std::move(subtitle);
  row.supported = supported;
  row.source = std::move(source);
  row.path = std::move(path);
  return row;
}

ModelRow libraryRegisteredRow(std::string id, bool added = false, bool metal = false) {
  ModelRow row;
  row.id = id;
  row.title = id;
  row.registered = true;
  row.added = added;
  row.metal = metal;
  return row;
}

std::vector<std::string> libraryTitles(const std::vector<pages::LibraryFile>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.title);
  return out;
}

TEST(LibrarySearch, NFCCaseFoldedContainmentOnTheTitleAsTyped) {
  struct Case {
    const char* title;
    const char* search;
    bool matches;
  };
  const Case cases[] = {
      {"Delta", "", true},
      {"Delta", "DELTA", true},
      {"delta-7b", "Delta", true},
      {"Delta", " delta", false},  // never trimmed
      {"big delta", " delta", true},
      {"Delta", "delta ", false},
      {"Straße 7B", "STRASSE", true},  // full folding
      {"Café", "cafe", false},         // diacritics count
      {"Cafe", "café", false},
      {"Caf\u00E9", "CAFE\u0301", true},  // composed title, decomposed search
      {"Cafe\u0301", "caf\u00E9", true},  // decomposed title, composed search
      {"Cafe\u0301", "CAF\u00C9", true},
      {"Qwen3", "qwen4", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pages::titleMatches(c.title, c.search), c.matches) << c.title << " / [" << c.search << "]";
}

TEST(LibraryFolders, ColumnsFilesAndCounts) {
  const std::vector<ModelRow> rows = {
      libraryFileRow("/m/a/a.gguf", "alpha", "FolderA", false),
      libraryRegisteredRow("reg"),
      libraryFileRow("/m/a/b.gguf", "beta", "FolderA", true),
      libraryFileRow("/m/b/g.gguf", "gamma", "FolderB", true),
      libraryFileRow("/m/a/c.gguf", "gamma2", "FolderA", false),
      libraryFileRow("/m/a/d.gguf", "Delta", "FolderA", true, "zeta 7B"),
  };
  struct Case {
    const char* search;
    std::vector<std::string> folderA, folderB;
    std::string countA, countB;
  };
  const std::vector<Case> cases = {
      // Supported first, each group in list order.
      {"", {"beta", "Delta", "alpha", "gamma2"}, {"gamma"}, "2 / 4", "1 / 1"},
      {"DELTA", {"Delta"}, {}, "1 / 1", "0 / 0"},
      {"gamma", {"gamma2"}, {"gamma"}, "0 / 1", "1 / 1"},
      {"zeta", {}, {}, "0 / 0", "0 / 0"},  // the subtitle is not searched
      {" delta", {}, {}, "0 / 0", "0 / 0"},
      {"/m/a", {}, {}, "0 / 0", "0 / 0"},  // nor the path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    const auto folders = pages::libraryFolders(rows, c.search);
    ASSERT_EQ(folders.size(), 2u);  // the search never drops a folder
    EXPECT_EQ(folders[0].source, "FolderA");
    EXPECT_EQ(folders[1].source, "FolderB");
    EXPECT_EQ(libraryTitles(folders[0].files), c.folderA);
    EXPECT_EQ(libraryTitles(folders[1].files), c.folderB);
    EXPECT_EQ(folders[0].count, c.countA);
    EXPECT_EQ(folders[1].count, c.countB);
    // A key filters the folders drawn for no search to the same columns.
    EXPECT_EQ(pages::searchedFolders(pages::libraryFolders(rows, ""), c.search), folders);
  }
  EXPECT_EQ(pages::libraryFolders(rows, "")[0].files[0].id, "file:/m/a/b.gguf");
}

TEST(LibraryFolders, FolderOrderAndEmptyLists) {
  // A folder stands where its first file stands, even when its files are apart.
  const std::vector<ModelRow> apart = {libraryFileRow("/b/1.gguf", "one", "B", true),
                                       libraryFileRow("/a/2.gguf", "two", "A", true),
                                       libraryFileRow("/b/3.gguf", "three", "B", false)};
  EXPECT_EQ(pages::folderList(apart), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(libraryTitles(pages::libraryFolders(apart, "")[0].files),
            (std::vector<std::string>{"one", "three"}));
  // Only registered rows: no folder, so no column.
  EXPECT_TRUE(pages::libraryFolders({libraryRegisteredRow("m1"), libraryRegisteredRow("m2")}, "").empty());
  EXPECT_TRUE(pages::ggufList({libraryRegisteredRow("m1")}, "").empty());
  // Unsupported A, supported B, unsupported C, supported D show as B, D, A, C.
  const std::vector<ModelRow> mixed = {
      libraryFileRow("/f/a", "A", "F", false), libraryFileRow("/f/b", "B", "F", true),
      libraryFileRow("/f/c", "C", "F", false), libraryFileRow("/f/d", "D", "F", true)};
  std::vector<std::string> order;
  for (const auto& row : pages::ggufList(mixed, "")) order.push_back(row.title);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "D", "A", "C"}));
}

// With no column to show, the library says why: "no model folders" only when there are none.
TEST(LibraryFolders, TheEmptyTextSaysTheTrueCause) {
  LanguageScope language{"en"};
  const std::vector<ModelFolder> eight(8, ModelFolder{"models", "/m", true, false, true});
  const std::string unreadable = "Cannot read the model folders file: /h/model-folders.json: is not UTF-8";
  struct Case {
    std::vector<ModelFolder> folders;
    std::optional<std::string> error;
    std::string text;
  };
  const std::vector<Case> cases = {{{}, std::nullopt, "No model folders. Add one in Settings."},
                                   {eight, std::nullopt, "No GGUF files in the model folders."},
                                   {eight, unreadable, unreadable},
                                   {{}, unreadable, unreadable}};
  for (const auto& c : cases) EXPECT_EQ(pages::libraryEmptyText(c.folders, c.error), c.text);
}

TEST(MyModelsLines, StateMarksAndButtons) {
  const std::vector<ModelRow> rows = {libraryRegisteredRow("m1"),
                                      libraryRegisteredRow("m2"),
                                      libraryFileRow("/x.gguf", "x", "F", true),
                                      libraryRegisteredRow("m3", false, true),
                                      libraryRegisteredRow("m4", true),
                                      libraryRegisteredRow("m5")};
  const auto running = [](const std::string& id) { return id == "m1" || id == "m5"; };
  const auto loading = [](const std::string& id) { return id == "m2" || id == "m5"; };
  const auto lines = pages::registeredModelLines(rows, running, loading);
  struct Expected {
    const char* id;
    const char* symbol;
    pages::ColourRole role;
    bool unverified;
    bool makesConfiguration;
  };
  const Expected expected[] = {
      {"m1", "circle.fill", pages::ColourRole::ready, false, true},
      {"m2", "hourglass", pages::ColourRole::secondary, false, true},
      {"m3", "circle", pages::ColourRole::secondary, false, false},  // Mac GPU: details only
      {"m4", "circle", pages::ColourRole::secondary, true, true},
      {"m5", "circle.fill", pages::ColourRole::ready, false, true},  // running wins over loading
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(lines[i].id, expected[i].id);
    EXPECT_EQ(lines[i].symbol, expected[i].symbol);
    EXPECT_EQ(lines[i].role, expected[i].role);
    EXPECT_EQ(lines[i].unverified, expected[i].unverified);
    EXPECT_EQ(lines[i].makesConfiguration, expected[i].makesConfiguration);
  }
  EXPECT_TRUE(pages::registeredModelLines({libraryFileRow("/x", "x", "F", true)}, running, loading).empty());
}

TEST(MyModelsLines, ExternalModelsWithTheirBaseURL) {
  const std::vector<ExternalAPI> apis = {{"lab", "10.0.0.5:8080", {"qwen", "llama"}},
                                         {"empty", "10.0.0.6:80", {}},
                                         {"lab2", "[::1]:9000", {"qwen"}}};
  const std::vector<pages::ExternalModelLine> expected = {{"lab/qwen", "http://10.0.0.5:8080/v1"},
                                                          {"lab/llama", "http://10.0.0.5:8080/v1"},
                                                          {"lab2/qwen", "http://[::1]:9000/v1"}};
  EXPECT_EQ(pages::externalModelLines(apis), expected);
  EXPECT_TRUE(pages::externalModelLines({}).empty());
}

TEST(ModelPageState, RunningWinsThenUnverifiedThenRegistered) {
  LanguageScope ja("ja");
  EXPECT_EQ(pages::modelStateLine(true, true), (pages::RoleText{"稼働中", pages::ColourRole::ready}));
  EXPECT_EQ(pages::modelStateLine(false, true),
            (pages::RoleText{"登録済み・未検証", pages::ColourRole::secondary}));
  EXPECT_EQ(pages::modelStateLine(false, false), (pages::RoleText{"登録済み", pages::ColourRole::secondary}));
  // Without a plan the next load reads "—".
  EXPECT_TRUE(
      pages::modelSummaryLine(std::nullopt, false, false, std::nullopt).starts_with("候補生成\u3000次回: —"));
}

GPUDevice pageConnectedGPU(std::string id, std::string name) {
  GPUDevice device;
  device.device_id = std::move(id);
  device.backend = "hip";
  device.connection_epoch = "1";
  device.name = std::move(name);
  return device;
}

Configuration pageConfigOn(std::string name, std::string model, std::vector<ConfigGPU> gpus) {
  return {std::move(name), std::move(model), Configuration::Kind::llm,
          ModelSettings(0, std::nullopt, std::nullopt, 4096, 0), std::move(gpus)};
}

TEST(ModelPageConfigurations, ConnectedOnlyInNameOrderDefaultStarred) {
  const ConfigGPU a{"pci:a", "hip", "GPU-A"}, b{"pci:b", "hip", "GPU-B"}, z{"pci:z", "hip", "GPU-Z"};
  ConfigStore configs;
  for (auto config : {pageConfigOn("main", "m", {a}), pageConfigOn("alt", "m", {a, b}),
                      pageConfigOn("off", "m", {z}), pageConfigOn("other", "n", {a})})
    configs.configurations.insert_or_assign(config.name, config);
  configs.defaults["m"] = "main";
  configs.defaults["n"] = "other";
  const std::vector<GPUDevice> connected = {pageConnectedGPU("pci:a", "GPU-A"),
                                            pageConnectedGPU("pci:b", "GPU-B")};
  const std::vector<pages::ModelConfigurationLine> expected = {
      {"alt", "square.stack.3d.up", pages::ColourRole::secondary, "GPU-A + GPU-B"},
      {"main", "star.fill", pages::ColourRole::defaultMark, "GPU-A"}};
  EXPECT_EQ(pages::modelConfigurationLines(configs, "m", connected), expected);
  // Once GPU-Z is connected "off" is listed again.
  auto all = connected;
  all.push_back(pageConnectedGPU("pci:z", "GPU-Z"));
  EXPECT_EQ(pages::modelConfigurationLines(configs, "m", all).size(), 3u);
  EXPECT_TRUE(pages::modelConfigurationLines(configs, "nobody", all).empty());
}

TEST(ModelPageProfile, SaveButtonAndDraftEdits) {
  PlacementPlan plan = plan_fixtures::load("whole.json");
  plan.settings.httpProfileJSON = "{\"version\":1}";
  const ModelSettings initial = ModelSettings::initial(plan);
  ModelSettings edited = initial;
  edited.httpProfileJSON = "{\"version\":2}";
  ModelSettings same = initial;
  same.httpProfileJSON = plan.settings.httpProfileJSON;
  struct Case {
    const char* name;
    bool command;
    std::optional<ModelSettings> draft;
    std::optional<bool> matches;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"no draft", false, std::nullopt, std::nullopt, false},
      {"unchanged", false, same, true, false},
      {"edited", false, edited, std::nullopt, true},
      {"edited while a command runs", true, edited, std::nullopt, false},
      {"binding mismatched, unedited", false, same, false, true},
      {"binding mismatched, no draft", false, std::nullopt, false, true},
      {"binding mismatched while a command runs", true, same, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementPlan shown = plan;
    shown.settings.httpProfileBindingMatches = c.matches;
    EXPECT_EQ(pages::profileSaveEnabled(c.command, c.draft, shown), c.enabled);
  }
  // The editor shows the draft's text, or a new draft's; an edit keeps the rest of the draft.
  EXPECT_EQ(pages::profileText(edited, plan), "{\"version\":2}");
  EXPECT_EQ(pages::profileText(std::nullopt, plan), initial.httpProfileJSON);
  ModelSettings other = initial;
  other.contextTokens = 8192;
  const ModelSettings typed = pages::profileEdited(other, plan, "{");
  EXPECT_EQ(typed.httpProfileJSON, "{");
  EXPECT_EQ(typed.contextTokens, 8192);
  ModelSettings fresh = initial;
  fresh.httpProfileJSON = "{\"a\":1}";
  EXPECT_EQ(pages::profileEdited(std::nullopt, plan, "{\"a\":1}"), fresh);
  // Only a plan that is not for the Mac GPU has the section.
  EXPECT_FALSE(pages::showsProfileSection(std::nullopt));
  EXPECT_TRUE(pages::showsProfileSection(plan));
  EXPECT_FALSE(pages::showsProfileSection(plan_fixtures::load("metal.json")));
}

}  // namespace
