// The settings window's decisions: tab order and the stored tab, folder rows
// and their words, external API sections and the add rule, the language
// choice, and the clients pane's port row.
#include <gtest/gtest.h>

#include "language_scope.h"
#include "pages/settings_panes.h"

namespace {

// The position in this list matters beyond the looks: the stored-tab test below expects the same
// indexes, for instance 3 for "agents" and 5 for "general".
TEST(SettingsTabs, OrderTitlesAndSymbols) {
  struct Row {
    const char* tag;
    const char* ja;
    const char* en;
    const char* symbol;
  };
  const std::vector<Row> rows{
      {"folders", "モデルフォルダ", "Model folders", "folder"},
      {"clients", "接続", "Connection", "network"},
      {"apis", "外部 API", "External APIs", "server.rack"},
      {"agents", "エージェント", "Agents", "person.badge.key"},
      {"comfyui", "ComfyUI", "ComfyUI", "photo.stack"},
      {"general", "一般", "General", "gearshape"},
  };
  const auto& tabs = pages::settingsTabs();
  // A fatal check, since the loop indexes tabs by the rows' positions.
  ASSERT_EQ(tabs.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].tag);
    EXPECT_EQ(tabs[i].tag, rows[i].tag);
    EXPECT_EQ(tabs[i].symbol, rows[i].symbol);
    {
      // tabs was fetched before any language was set, yet its titles must follow the scope:
      // title() looks its text up when called, not when the table is made.
      LanguageScope ja("ja");
      EXPECT_EQ(tabs[i].title(), rows[i].ja);
    }
    {
      LanguageScope en("en");
      EXPECT_EQ(tabs[i].title(), rows[i].en);
    }
  }
  // A title that is a product name reads the same in a language for which the table above has no
  // column.
  LanguageScope zh("zh");
  EXPECT_EQ(tabs[4].title(), "ComfyUI");
}

// A choice is the index to show plus an optional tag to store in place of the old one. "hardware"
// and "nodes" open the first tab and are rewritten to "folders". Other unknown texts, among them
// the empty one and "Nodes" with its capital, also open the first tab but leave the stored value
// alone, so the match is case-sensitive and only those two are migrated.
TEST(SettingsTabs, StoredTabAndMigration) {
  struct Row {
    std::optional<std::string> stored;
    std::size_t index;
    std::optional<std::string> write;
  };
  const std::vector<Row> rows{
      {std::nullopt, 0, std::nullopt}, {"folders", 0, std::nullopt}, {"hardware", 0, "folders"},
      {"nodes", 0, "folders"},         {"agents", 3, std::nullopt},  {"general", 5, std::nullopt},
      {"x", 0, std::nullopt},          {"", 0, std::nullopt},        {"Nodes", 0, std::nullopt},
      {"comfyui", 4, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored.value_or("<none>"));
    EXPECT_EQ(pages::settingsTabChoice(row.stored), (pages::SettingsTabChoice{row.index, row.write}));
  }
}

TEST(FoldersPane, RowsAndWords) {
  // The three flags are chosen so that a row's last flag is the opposite of its folder's second
  // flag. The folder with all flags false is the one whose path gets the missing mark.
  const std::vector<ModelFolder> folders{
      {"lmstudio", "/m/lm", true, true, true},
      {"a", "/x/a", false, false, false},
      {"a", "/y/a", true, false, true},  // two of one name: both shown, by position
  };
  // The path here is text to show, with the mark appended in the current language, so it must not
  // be used to open the folder.
  const std::vector<pages::FolderRow> expected{
      {"lmstudio", "/m/lm", true, false},
      {"a", "/x/a（見つかりません）", false, true},
      {"a", "/y/a", true, true},
  };
  {
    LanguageScope ja("ja");
    EXPECT_EQ(pages::folderRows(folders), expected);
  }
  {
    LanguageScope en("en");  // the missing mark is looked up like every shown text
    EXPECT_EQ(pages::folderRows(folders)[1].path, "/x/a (not found)");
  }
  EXPECT_TRUE(pages::folderRows({}).empty());
  // Commands are argument lists, one element per argument, and name the folder by its name rather
  // than its path.
  EXPECT_EQ(pages::folderSwitchCommand("a", false), (std::vector<std::string>{"--disable", "a"}));
  EXPECT_EQ(pages::folderSwitchCommand("a", true), (std::vector<std::string>{"--enable", "a"}));
  EXPECT_EQ(pages::folderRemoveCommand("a"), (std::vector<std::string>{"--remove", "a"}));
}

TEST(ExternalAPIsPane, Sections) {
  const std::vector<ExternalAPI> apis{{"ai-gpu", "192.168.1.20:8080", {"qwen", "llama"}},
                                      {"empty", "h:1", {}}};
  auto sections = pages::externalAPISections(apis, false);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].header, "ai-gpu — http://192.168.1.20:8080/v1");
  EXPECT_EQ(sections[0].modelIDs, (std::vector<std::string>{"ai-gpu/qwen", "ai-gpu/llama"}));
  EXPECT_TRUE(sections[0].actionsEnabled);
  EXPECT_EQ(sections[0].check, (std::vector<std::string>{"--check", "ai-gpu"}));
  EXPECT_EQ(sections[0].remove, (std::vector<std::string>{"--remove", "ai-gpu"}));
  // An API without models still has a section, so it can be checked or removed.
  EXPECT_TRUE(sections[1].modelIDs.empty());
  EXPECT_FALSE(pages::externalAPISections(apis, true)[1].actionsEnabled);
}

TEST(ExternalAPIsPane, AddRule) {
  const std::vector<ExternalAPI> apis{{"ai-gpu", "192.168.1.20:8080", {"qwen"}}};
  struct Row {
    const char* why;
    std::string name;
    std::string address;
    bool busy;
    bool enabled;
  };
  // Names are compared exactly: "ai-gpu" is taken while "AI-GPU" may be added. Each refused row
  // breaks one condition and keeps the address or name otherwise plain, so a failure points at the
  // rule that changed.
  const std::vector<Row> rows{
      {"registered name", "ai-gpu", "h:1", false, false},
      {"other case", "AI-GPU", "h:1", false, true},
      {"no name", "", "h:1", false, false},
      {"no address", "n", "", false, false},
      {"busy", "n", "h:1", true, false},
      // What the service would refuse is not sent: blanks, other scripts, a leading "-".
      {"blanks", "   ", "h:1", false, false},
      {"trailing blank", "ai-gpu ", "h:1", false, false},
      {"not ASCII", "\xE7\xAE\xB1", "h:1", false, false},
      {"leading dash", "-x", "h:1", false, false},
      {"plain punctuation", "a.b_c:d-1", "h:1", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(pages::canAddExternalAPI(apis, row.name, row.address, row.busy), row.enabled);
  }
  // Building the command neither trims nor checks: three blanks go through as they are. The rule
  // above lives only in canAddExternalAPI.
  EXPECT_EQ(pages::addExternalAPICommand("   ", "h:1"),
            (std::vector<std::string>{"--add", "   ", "--address", "h:1"}));
}

// Entries are addressed by index, 0 for the system's language, and each language is named in
// itself whatever language is current; only the first entry is translated.
TEST(GeneralPane, LanguageEntriesAndChoice) {
  LanguageScope ja("ja");
  const std::vector<pages::LanguageEntry> entries{
      {"system", "システムに合わせる"}, {"en", "English"}, {"ja", "日本語"}, {"zh", "简体中文"}};
  EXPECT_EQ(pages::languageEntries(), entries);
  struct Row {
    std::optional<std::string> stored;
    std::size_t shown;
    std::size_t chosen;
    std::optional<std::string> write;
  };
  // The write is decided against the stored value, not the shown index. With nothing stored,
  // choosing entry 0 writes nothing. With "fr" stored, entry 0 is already shown as the fallback,
  // yet choosing it writes "system" because the stored text differs. "EN" falls back too, so codes
  // are case-sensitive. Index 9 is past the four entries and writes nothing.
  const std::vector<Row> rows{
      {std::nullopt, 0, 1, "en"}, {std::nullopt, 0, 0, std::nullopt},
      {"en", 1, 1, std::nullopt}, {"en", 1, 0, "system"},
      {"fr", 0, 0, "system"},     {"fr", 0, 3, "zh"},
      {"EN", 0, 2, "ja"},         {"zh", 3, 9, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored.value_or("<none>") + " -> " + std::to_string(row.chosen));
    EXPECT_EQ(pages::shownLanguageIndex(row.stored), row.shown);
    EXPECT_EQ(pages::languageChoice(row.stored, row.chosen), row.write);
  }
}

TEST(GeneralPane, SettingsFilesParagraphReadsAsOne) {
  LanguageScope en("en");
  // The adjacent literals join into one string without line breaks, so a space lost or doubled at
  // the edge of a piece fails the comparison.
  EXPECT_EQ(
      pages::settingsFilesNote(),
      "settings.json (per-model settings), model-folders.json and models.json are JSON files in the daily "
      "home. Codex / Claude and others can read and edit them. The service checks them as it reads them "
      "(pimlax-service call settings.get '{\"model\":\"MODEL\"}' shows what it reads). Changes apply from "
      "the next Load.");
  LanguageScope zh("zh");
  EXPECT_EQ(pages::settingsFilesNote(),
            "settings.json（每个模型的设置）、model-folders.json、models.json 是 daily home 中的 JSON "
            "文件。Codex / Claude 等可阅读并编辑。服务读取时会校验（可用 pimlax-service call settings.get "
            "'{\"model\":\"MODEL\"}' 查看读取的内容）。更改从下次 Load 起生效。");
}

TEST(ClientsPane, PortRow) {
  LanguageScope ja("ja");
  ClientSettings clients;
  clients.baseURL = "http://127.0.0.1:8080/v1";
  clients.port = 8080;
  struct Row {
    const char* why;
    std::optional<std::int64_t> typed;
    bool native;
    bool saving;
    std::int64_t shown;
    bool field;
    bool save;
  };
  // A typed port wins over the stored one in what is shown. Saving needs an enabled field and a
  // typed port unlike the stored one: 9090 against 8080 can be saved, 8080 cannot. A native
  // runtime or a save in progress disables both, but the typed number stays visible.
  const std::vector<Row> rows{
      {"nothing typed", std::nullopt, false, false, 8080, true, false},
      {"another port", 9090, false, false, 9090, true, true},
      {"the same port", 8080, false, false, 8080, true, false},
      {"native runtime", 9090, true, false, 9090, false, false},
      {"saving", 9090, false, true, 9090, false, false},
      {"out of range is the service's to refuse", 70000, false, false, 70000, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const auto made = pages::clientsPortRow(clients, row.typed, row.native, row.saving, std::nullopt);
    EXPECT_EQ(made.shown, row.shown);
    EXPECT_EQ(made.fieldEnabled, row.field);
    EXPECT_EQ(made.saveEnabled, row.save);
  }
  const std::pair<const char*, const char*> notes[] = {
      {"ja", "選択中の実行環境はポートの変更に対応していません。ポート 8080 を使用します。"},
      {"en", "The selected runtime does not support a port change. Port 8080 is used."},
      {"zh", "所选运行环境不支持更改端口。将使用端口 8080。"},
  };
  for (const auto& [language, note] : notes) {
    // This scope nests inside the Japanese one of the test, and the inner language decides the
    // note.
    LanguageScope scope(language);
    EXPECT_EQ(pages::clientsPortRow(clients, std::nullopt, true, false, std::nullopt).note, note);
  }
}

TEST(ClientsPane, RunningAPIAndLoading) {
  LanguageScope ja("ja");
  ClientSettings clients;
  clients.baseURL = "http://127.0.0.1:8080/v1";
  // The running address is mentioned only when it differs from the base URL of the settings: 8081
  // against 8080 gives the sentence, an equal address or none gives nothing.
  EXPECT_EQ(pages::clientsPortRow(clients, {}, false, false, std::string("http://127.0.0.1:8081")).runningAPI,
            "稼働中の API は http://127.0.0.1:8081。新しいポートは次の Load から使われます。");
  EXPECT_EQ(pages::clientsPortRow(clients, {}, false, false, clients.baseURL).runningAPI, std::nullopt);
  EXPECT_EQ(pages::clientsPortRow(clients, {}, false, false, std::nullopt).runningAPI, std::nullopt);
  // The loading text needs both flags false; either one being true removes it.
  EXPECT_EQ(pages::clientsLoadingText(false, false), "接続情報を読み込み中…");
  EXPECT_EQ(pages::clientsLoadingText(false, true), std::nullopt);
  EXPECT_EQ(pages::clientsLoadingText(true, false), std::nullopt);
  // The footer joins the second and third fields with a full-width colon and leaves out the first
  // and the last.
  EXPECT_EQ(pages::snippetFooter({"DeepSeek Harness", "~/.dsh.yaml", "how", "text"}), "~/.dsh.yaml：how");
}

}  // namespace
