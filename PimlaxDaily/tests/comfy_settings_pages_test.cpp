#include "pages/comfy_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "image_status_json.h"
#include "language_scope.h"

namespace {

using nlohmann::json;
using pages::ColourRole;
using View = pages::ComfyPaneView;

ComfyStatus comfyOf(const json& value) {
  auto decoded = ComfyStatus::decode(value.dump());
  EXPECT_TRUE(decoded) << value.dump();
  return decoded.value_or(ComfyStatus{});
}

json serverWith(bool running, const std::string& url = "http://127.0.0.1:8188",
                const json& launcher = nullptr) {
  json value{{"url", url}, {"running", running}, {"port", 8188}};
  if (!launcher.is_null()) value["launcher"] = launcher;
  return value;
}

TEST(ComfyPane, SectionsAndImageToPrompt) {
  LanguageScope japanese("ja");
  const auto noAutostart = imageStatusOf({{"phase", "idle"}, {"metal_llm", {{"up", false}}}});
  const auto autostartOn =
      imageStatusOf({{"phase", "idle"}, {"metal_llm", {{"up", true}, {"autostart", true}}}});
  const auto withoutMetal = imageStatusOf({{"phase", "idle"}});
  const ComfyStatus comfy = comfyOf({{"installs", json::array()}, {"server", serverWith(true)}});
  const std::string missingTool =
      "有効な SD bundle に画像ツール native-hip/sdcpp/comfyui/pimlax_image.py がありません（SD bundle "
      "の更新が必要です）";
  struct Case {
    const char* why;
    bool enabled;
    std::optional<ImageStatus> image;
    std::optional<ComfyStatus> comfy;
    std::optional<std::string> message;
    bool tool;
    std::optional<std::string> action;
    std::optional<std::string> command;
    View::ImageToPrompt form;
    bool on;
    bool toggleEnabled;
    std::string text;
  };
  const Case cases[] = {
      {"off: only the first section",
       false,
       autostartOn,
       comfy,
       {},
       true,
       {},
       {},
       View::ImageToPrompt::none,
       false,
       false,
       ""},
      {"autostart absent reads off",
       true,
       noAutostart,
       {},
       {},
       true,
       {},
       {},
       View::ImageToPrompt::controls,
       false,
       true,
       ""},
      {"autostart on",
       true,
       autostartOn,
       {},
       {},
       true,
       {},
       {},
       View::ImageToPrompt::controls,
       true,
       true,
       ""},
      {"image action disables the switch",
       true,
       autostartOn,
       {},
       {},
       true,
       "x",
       {},
       View::ImageToPrompt::controls,
       true,
       false,
       ""},
      {"store action disables the switch",
       true,
       autostartOn,
       {},
       {},
       true,
       {},
       "Load",
       View::ImageToPrompt::controls,
       true,
       false,
       ""},
      {"status without the Mac model: no section",
       true,
       withoutMetal,
       comfy,
       {},
       true,
       {},
       {},
       View::ImageToPrompt::none,
       false,
       false,
       ""},
      {"neither status: no section",
       true,
       {},
       {},
       {},
       false,
       {},
       {},
       View::ImageToPrompt::none,
       false,
       false,
       ""},
      {"no image tool",
       true,
       {},
       comfy,
       {},
       false,
       {},
       {},
       View::ImageToPrompt::text,
       false,
       false,
       missingTool},
      {"the store's message first",
       true,
       {},
       comfy,
       "⚠︎ boom",
       false,
       {},
       {},
       View::ImageToPrompt::text,
       false,
       false,
       "⚠︎ boom"},
      {"still reading",
       true,
       {},
       comfy,
       {},
       true,
       {},
       {},
       View::ImageToPrompt::text,
       false,
       false,
       "状態を確認中…"},
  };
  for (const auto& c : cases) {
    const View view = pages::comfyPane(c.enabled, c.image, c.comfy, c.message, c.tool, c.action, c.command);
    EXPECT_EQ(view.sections, c.enabled) << c.why;
    EXPECT_EQ(view.imageToPrompt, c.form) << c.why;
    EXPECT_EQ(view.autostartOn, c.on) << c.why;
    EXPECT_EQ(view.autostartEnabled, c.toggleEnabled) << c.why;
    EXPECT_EQ(view.text, c.text) << c.why;
  }
  EXPECT_EQ(pages::autostartTitle(true), "自動起動をオン");
  EXPECT_EQ(pages::autostartTitle(false), "自動起動をオフ");
}

TEST(RemoteComfySection, StatesErrorsAndButtons) {
  LanguageScope japanese("ja");
  RemoteComfyServer busy{"s1", "Lan", "http://h:8188", std::nullopt, "busy", {"j1"}, {"j2"}, std::string()};
  RemoteComfyServer late{"s2", "Far", "http://f:8188", std::nullopt, "timeout", {}, {}, std::string("slow")};
  const auto view = pages::remoteSection(true, std::string(), {busy, late}, false, "lan1", "http://h:8188");
  EXPECT_EQ(view.error, "⚠︎ ");  // an empty error still shows the sign
  EXPECT_FALSE(view.empty);
  ASSERT_EQ(view.servers.size(), 2u);
  EXPECT_EQ(view.servers[0].idText, "(s1)");
  EXPECT_EQ(view.servers[0].state, "実行中");
  EXPECT_EQ(view.servers[0].stateTone, ColourRole::ready);
  EXPECT_EQ(view.servers[0].error, std::nullopt);  // present but empty: no line
  const std::vector<pages::RemoteSectionView::Job> jobs{{"j1", "実行中ジョブ: j1"},
                                                        {"j2", "待機中ジョブ: j2"}};
  EXPECT_EQ(view.servers[0].jobs, jobs);
  EXPECT_EQ(view.servers[1].state, "タイムアウト");
  EXPECT_EQ(view.servers[1].stateTone, ColourRole::error);
  EXPECT_EQ(view.servers[1].error, "slow");

  const auto missing = pages::remoteSection(false, std::string("e"), {busy}, false, "a", "b");
  EXPECT_EQ(missing.missingTool,
            "有効な SD bundle に画像ツール native-hip/sdcpp/comfyui/pimlax_image.py "
            "が見つからないため、リモート ComfyUI を操作できません。");
  EXPECT_TRUE(missing.servers.empty());
  EXPECT_FALSE(missing.error);
  EXPECT_FALSE(missing.addEnabled);

  const auto none = pages::remoteSection(true, std::nullopt, {}, false, "", "");
  EXPECT_EQ(none.empty, "登録済みのリモート ComfyUI サーバーはありません。");
  EXPECT_FALSE(none.error);
}

TEST(RemoteComfySection, AddIsEnabledByTrimmedIdAndAddress) {
  struct Case {
    const char* why;
    std::string id;
    std::string url;
    bool busy;
    bool add;
    bool buttons;
  };
  const Case cases[] = {
      {"both typed, blanks around", " lan1 ", "http://h:8188", false, true, true},
      {"id of blanks", "   ", "http://h:8188", false, false, true},
      {"id of a tab and an ideographic space", "\t\u3000", "http://h:8188", false, false, true},
      {"address empty", "lan1", "", false, false, true},
      {"busy disables everything", "lan1", "http://h:8188", true, false, false},
  };
  for (const auto& c : cases) {
    const auto view = pages::remoteSection(true, std::nullopt, {}, c.busy, c.id, c.url);
    EXPECT_EQ(view.addEnabled, c.add) << c.why;
    EXPECT_EQ(view.buttonsEnabled, c.buttons) << c.why;
  }
}

TEST(ComfyNodesSection, RowsPerNodeState) {
  LanguageScope japanese("ja");
  auto install = [](const std::string& node, const json& version, bool dedicated = false) {
    json value{
        {"name", "inst-" + node}, {"custom_nodes", "/c/" + node}, {"node", node}, {"dedicated", dedicated}};
    if (!version.is_null()) value["version"] = version;
    return value;
  };
  const ComfyStatus comfy =
      comfyOf({{"installs",
                {install("active", "0.35.1"), install("other", "0.35.1"), install("unmanaged", "0.35.1"),
                 install("Active", "0.35.1"), install("none", nullptr), install("new", "0.35.10", true)}},
               {"min_version", "0.35.9"},
               {"sd_bundle", "/sd"},
               {"server", serverWith(true)}});
  struct Row {
    std::string state;
    ColourRole tone;
    bool remove;
    std::optional<std::string> install;
    bool enabled;
    bool asks;
    bool warning;
  };
  const Row rows[] = {
      {"インストール済み（有効な SD bundle）", ColourRole::ready, true, std::nullopt, false, true, true},
      {"別の bundle を指しています", ColourRole::secondary, true, "更新", false, true, true},
      {"zuNOR 管理外の pimlax_sd があります（変更しません）", ColourRole::secondary, false, std::nullopt,
       false, true, true},
      {"未インストール", ColourRole::secondary, false, "インストール", false, true, true},
      {"未インストール", ColourRole::secondary, false, "インストール", false, true, true},
      {"未インストール", ColourRole::secondary, false, "インストール", true, false, false},
  };
  const auto view = pages::comfyNodes(comfy, std::string("変更しました。"));
  ASSERT_EQ(view.rows.size(), std::size(rows));
  for (std::size_t i = 0; i < view.rows.size(); ++i) {
    const auto& row = view.rows[i];
    EXPECT_EQ(row.state, rows[i].state) << i;
    EXPECT_EQ(row.stateTone, rows[i].tone) << i;
    EXPECT_EQ(row.remove, rows[i].remove) << i;
    EXPECT_EQ(row.install, rows[i].install) << i;
    EXPECT_EQ(row.installEnabled, rows[i].enabled) << i;
    EXPECT_EQ(row.installAsks, rows[i].asks) << i;
    EXPECT_EQ(row.versionWarning.has_value(), rows[i].warning) << i;
  }
  EXPECT_EQ(view.rows[4].detail, "ComfyUI ?・/c/none");
  EXPECT_EQ(view.rows[4].versionWarning, "zuNOR ノードは ComfyUI 0.35.9 以降が必要です");
  EXPECT_EQ(view.message, "変更しました。");
  EXPECT_EQ(view.none, std::nullopt);
}

// With no install the section says so and what to do, in place of an empty panel; a message still
// shows beside it.
TEST(ComfyNodesSection, NoInstallSaysWhatToDo) {
  const ComfyStatus comfy = comfyOf({{"installs", json::array()}, {"server", serverWith(true)}});
  LanguageScope japanese("ja");
  const auto view = pages::comfyNodes(comfy, std::string("変更しました。"));
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(view.none,
            "ComfyUI のインストールが見つかりません。ComfyUI（Comfy Desktop "
            "など）を入れると、ここに並び、zuNOR ノードを入れられます。");
  EXPECT_EQ(view.message, "変更しました。");
  LanguageScope english("en");
  EXPECT_EQ(
      pages::comfyNodes(comfy, std::nullopt).none,
      "No ComfyUI install was found. Install ComfyUI (Comfy Desktop, for example): it is listed here, and "
      "zuNOR's node can be put into it.");
}

TEST(ComfyNodesSection, TakeoverBundleAndDialogs) {
  LanguageScope japanese("ja");
  const json one{{"name", "desk"}, {"custom_nodes", "/c"}, {"node", "missing"}, {"version", "0.36.0"}};
  const ComfyStatus dedicatedOnly = comfyOf({{"installs", {one}},
                                             {"takeover", "dedicated-only"},
                                             {"sd_bundle", "/sd"},
                                             {"server", serverWith(true)}});
  EXPECT_FALSE(pages::comfyNodes(dedicatedOnly, std::nullopt).rows[0].installAsks);
  EXPECT_TRUE(pages::comfyNodes(dedicatedOnly, std::nullopt).rows[0].installEnabled);
  const ComfyStatus noBundle = comfyOf({{"installs", {one}}, {"server", serverWith(true)}});
  EXPECT_FALSE(pages::comfyNodes(noBundle, std::nullopt).rows[0].installEnabled);
  EXPECT_TRUE(pages::comfyNodes(noBundle, std::nullopt).rows[0].installAsks);
  EXPECT_FALSE(pages::comfyNodes(noBundle, std::nullopt).message);

  EXPECT_EQ(pages::installNodeDialog("desk").title, "desk に zuNOR ノードを入れますか？");
  EXPECT_EQ(pages::installNodeDialog("desk").action, "入れる");
  EXPECT_EQ(pages::installNodeDialog("desk").message,
            "このインスタンスは zuNOR 専用サーバーではありません。今の zuNOR ノードは、入れたサーバーの標準 "
            "workflow を "
            "Radeon に回し、それ以外のノードを含む生成を拒否するため、このインスタンスでの Metal "
            "の通常生成が使えなくなります。");
  EXPECT_EQ(pages::removeNodeFromInstallDialog("desk").title, "desk から zuNOR ノードを外しますか？");
  EXPECT_EQ(pages::removeNodeFromInstallDialog("desk").action, "外す");
  EXPECT_EQ(pages::installNodeArguments(dedicatedOnly.installs[0]),
            (std::vector<std::string>{"--install", "/c"}));
  EXPECT_EQ(pages::removeNodeFromInstallArguments(dedicatedOnly.installs[0]),
            (std::vector<std::string>{"--remove", "/c"}));

  LanguageScope english("en");
  EXPECT_EQ(pages::comfyNodes(dedicatedOnly, std::nullopt).rows[0].detail, "ComfyUI 0.36.0 · /c");
}

TEST(ComfyServerSection, EnabledStatesPortAndAddresses) {
  LanguageScope japanese("ja");
  const auto quiet = imageStatusOf({{"phase", "idle"}});
  const auto busy = imageStatusOf({{"phase", "idle"}, {"busy", true}});
  auto startable = [](const std::string& path) { return path == "/bin/true"; };
  struct Case {
    const char* why;
    json server;
    std::optional<std::int64_t> typed;
    std::optional<ImageStatus> image;
    std::optional<std::string> action;
    std::string port;
    bool save;
    bool browser;
    std::optional<std::string> url;
    bool start;
    bool restart;
  };
  const Case cases[] = {
      {"untouched",
       serverWith(true),
       {},
       quiet,
       {},
       "8188",
       false,
       true,
       "http://127.0.0.1:8188",
       false,
       true},
      {"typed its own port back",
       serverWith(true),
       8188,
       quiet,
       {},
       "8188",
       false,
       true,
       "http://127.0.0.1:8188",
       false,
       true},
      {"typed out of range: sent as typed",
       serverWith(true),
       70000,
       quiet,
       {},
       "70000",
       true,
       true,
       "http://127.0.0.1:8188",
       false,
       true},
      {"no image status: no restart",
       serverWith(true),
       {},
       {},
       {},
       "8188",
       false,
       true,
       "http://127.0.0.1:8188",
       false,
       false},
      {"image busy: no restart",
       serverWith(true),
       {},
       busy,
       {},
       "8188",
       false,
       true,
       "http://127.0.0.1:8188",
       false,
       false},
      {"image action: no restart",
       serverWith(true),
       {},
       quiet,
       "x",
       "8188",
       false,
       true,
       "http://127.0.0.1:8188",
       false,
       false},
      {"a file address opens nothing",
       serverWith(true, "file:///etc/passwd"),
       {},
       quiet,
       {},
       "8188",
       false,
       true,
       {},
       false,
       true},
      {"a custom scheme opens nothing",
       serverWith(true, "zunor://image"),
       {},
       quiet,
       {},
       "8188",
       false,
       true,
       {},
       false,
       true},
      {"stopped with a startable launcher",
       serverWith(false, "http://h:8188", "/bin/true"),
       {},
       quiet,
       {},
       "8188",
       false,
       false,
       {},
       true,
       false},
      {"stopped with a plain file as launcher",
       serverWith(false, "http://h:8188", "/etc/hostname"),
       {},
       quiet,
       {},
       "8188",
       false,
       false,
       {},
       false,
       false},
      {"stopped without a launcher",
       serverWith(false),
       {},
       quiet,
       {},
       "8188",
       false,
       false,
       {},
       false,
       false},
  };
  for (const auto& c : cases) {
    const ComfyStatus comfy = comfyOf({{"installs", json::array()}, {"server", c.server}});
    const auto view = pages::comfyServer(comfy, c.typed, c.image, c.action, startable);
    EXPECT_EQ(view.portText, c.port) << c.why;
    EXPECT_EQ(view.saveEnabled, c.save) << c.why;
    EXPECT_EQ(view.browserEnabled, c.browser) << c.why;
    EXPECT_EQ(view.browserURL, c.url) << c.why;
    EXPECT_EQ(view.startEnabled, c.start) << c.why;
    EXPECT_EQ(view.restartEnabled, c.restart) << c.why;
  }
  EXPECT_EQ(pages::portArguments(70000), (std::vector<std::string>{"--port", "70000"}));
}

}  // namespace
