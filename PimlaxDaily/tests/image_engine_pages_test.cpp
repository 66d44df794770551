/*
 * Checks the records that the image engine screens draw from: state text, buttons, detail line,
 * ComfyUI launcher and links, SD1.5 pickers and file rows, and the engine detail. A test writes
 * the status as JSON, turns it into an ImageStatus with statusOf and compares the built record
 * with literal texts, so a LanguageScope is set first wherever wording matters. Tests of the
 * engine page and engine detail go through FakeStore, whose facts() hands out pointers and
 * callbacks into the store. The SD1.5 tests pass the status and a local choice straight to the
 * picker and section functions.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "image_status_json.h"
#include "language_scope.h"
#include "pages/engine_detail.h"
#include "pages/image_engine_page.h"
#include "pages/sd_files.h"

namespace {

using nlohmann::json;
using pages::ColourRole;

ImageStatus statusOf(const json& value) { return imageStatusOf(value); }

// The store's answers as the page reads them: running by the status, the rest as the test sets.
struct FakeStore {
  // Empty means that no status has been read yet, which the page treats differently from any known
  // phase.
  std::optional<ImageStatus> image;
  std::optional<std::string> imageAction;
  std::optional<std::string> imageMessage;
  std::optional<std::string> command;
  std::optional<ComfyStatus> comfy;
  // Given for every engine id alike, so a test sets it for the one page it builds.
  std::optional<std::string> refusal;
  bool canLoad = true;
  // Launcher paths that canStart accepts. The answer comes from this set and not from the disk, so
  // the tests do not depend on which files exist or may be executed.
  std::set<std::string> startable;

  // The pointers and lambdas refer to this object, so the facts are valid only while the store
  // lives at the same address. Later changes to the fields show through facts already handed out.
  pages::EngineFacts facts() const {
    pages::EngineFacts f;
    f.image = &image;
    f.imageAction = &imageAction;
    f.imageMessage = &imageMessage;
    f.command = &command;
    f.comfy = &comfy;
    f.engineRunning = [this](const std::string& id) {
      if (!image) return false;
      // The Mac model runs beside the Radeon engines: its own record decides, whatever the phase
      // says. For the others the phase names the one running engine, so at most one of them runs.
      if (id == "i2p") return image->metalLlm && image->metalLlm->up;
      return image->phase == id;
    };
    f.engineRefusal = [this](const std::string&) { return refusal; };
    f.canLoadEngine = [this](const std::string&) { return canLoad; };
    // Only torch gets a real title; other ids come back unchanged, which lets a test tell a
    // looked-up title from a fixed one.
    f.engineTitle = [](const std::string& id) {
      return id == "torch" ? std::string("標準ノード（PyTorch）") : id;
    };
    f.canStart = [this](const std::string& path) { return startable.contains(path); };
    return f;
  }
};

// The state is picked by the first matching rule, with a missing status ahead of everything. For a
// Radeon engine that is not running the text says who uses the card, as in "llm" with model "q3".
// For the Mac model an error beats being up, giving the unknown state even while it runs.
TEST(ImageEnginePageState, FirstRuleThatAppliesWins) {
  LanguageScope ja("ja");
  struct Case {
    std::string id;
    std::optional<json> status;
    bool running;
    std::string state;
  };
  // For i2p a missing "loading" field is not the same as false: up=false alone reads as unknown,
  // up=false with loading=false as stopped, and loading=true as loading.
  const std::vector<Case> cases{
      {"sd", std::nullopt, false, "状態を確認中…"},
      {"i2p", std::nullopt, false, "状態を確認中…"},
      {"sd", json{{"phase", "llm"}, {"model", "q3"}}, false, "未使用（Radeon は LLM 使用中（q3））"},
      {"sd", json{{"phase", "qwen"}}, false, "未使用（Radeon は Qwen-Image 使用中）"},
      {"sd", json{{"phase", "idle"}}, false, "未使用"},
      {"sd", json{{"phase", "setup"}}, false, "未使用"},
      {"qwen", json{{"phase", "switching"}}, false, "切替中"},
      {"qwen", json{{"phase", "error"}}, false, "異常"},
      {"sd", json{{"phase", "sd"}}, true, "使用中"},
      {"i2p", json{{"phase", "idle"}}, false, "状態不明"},
      {"i2p", json{{"phase", "idle"}, {"metal_llm", {{"up", false}}}}, false, "状態不明"},
      {"i2p", json{{"phase", "idle"}, {"metal_llm", {{"up", false}, {"loading", true}}}}, false,
       "読み込み中…"},
      {"i2p", json{{"phase", "idle"}, {"metal_llm", {{"up", false}, {"loading", false}}}}, false, "停止中"},
      {"i2p", json{{"phase", "idle"}, {"metal_llm", {{"up", true}}}}, true, "起動中"},
      {"i2p", json{{"phase", "idle"}, {"metal_llm", {{"up", true}, {"error", "e"}}}}, true, "状態不明"},
  };
  for (const auto& c : cases) {
    std::optional<ImageStatus> status;
    if (c.status) status = statusOf(*c.status);
    EXPECT_EQ(pages::ImageEnginePage::state(c.id, status, c.running), c.state)
        << c.id << " " << (c.status ? c.status->dump() : "none");
  }
}

// Eject asks for a running engine, no image action, no store command and a status that is not
// busy. The Mac model is exempt from the last condition only: with busy set it can still be
// ejected, but an action blocks it.
TEST(ImageEnginePageButtons, EjectNeedsRunningIdleAndNoBusyStatusExceptForTheMacModel) {
  LanguageScope ja("ja");
  struct Case {
    std::string id;
    json status;
    std::optional<std::string> action;
    std::optional<std::string> command;
    bool canLoad;
    bool eject;
    bool load;
  };
  const json sdRunning{{"phase", "sd"}};
  const json sdBusy{{"phase", "sd"}, {"busy", true}};
  const json macUp{{"phase", "idle"}, {"busy", true}, {"metal_llm", {{"up", true}}}};
  // canLoad is false in the rows that test eject, which shows that loading rights play no part in
  // it. The qwen row is the reverse: sd holds the phase, so qwen cannot be ejected, and load
  // follows canLoad.
  const std::vector<Case> cases{
      {"sd", sdRunning, std::nullopt, std::nullopt, false, true, false},
      {"sd", sdBusy, std::nullopt, std::nullopt, false, false, false},
      {"sd", sdRunning, "a", std::nullopt, false, false, false},
      {"sd", sdRunning, std::nullopt, "c", false, false, false},
      {"qwen", sdRunning, std::nullopt, std::nullopt, true, false, true},
      {"i2p", macUp, std::nullopt, std::nullopt, false, true, false},
      {"i2p", macUp, "a", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.image = statusOf(c.status);
    store.imageAction = c.action;
    store.command = c.command;
    store.canLoad = c.canLoad;
    auto page = pages::imageEnginePage(c.id, store.facts());
    SCOPED_TRACE(c.id + " " + c.status.dump());
    EXPECT_EQ(page.ejectEnabled, c.eject);
    EXPECT_EQ(page.loadEnabled, c.load);
  }
}

TEST(ImageEnginePageButtons, MacModelKeepsItsLabelsInEveryLanguageOthersAreLookedUp) {
  // The Mac page keeps "Eject" and "Load" in both languages, while sd goes through the lookup and
  // changes from 停止 to Stop.
  for (const char* lang : {"ja", "en"}) {
    LanguageScope scope(lang);
    FakeStore store;
    store.image = statusOf({{"phase", "idle"}});
    auto mac = pages::imageEnginePage("i2p", store.facts());
    EXPECT_EQ(mac.ejectLabel, "Eject");
    EXPECT_EQ(mac.loadLabel, "Load");
    auto sd = pages::imageEnginePage("sd", store.facts());
    EXPECT_EQ(sd.ejectLabel, std::string(lang) == "ja" ? "停止" : "Stop");
  }
}

// The text comes from the action, else the store's message, else the failed job's message. The
// tone is worked out separately: a failed job keeps the warning tone even when the action's text
// covers its message.
TEST(ImageEnginePageDetail, ActionThenMessageThenStatusDetailOrangeOnWarningOrFailedJob) {
  LanguageScope ja("ja");
  // A job counts as failed when it is done and not ok; its message then becomes the detail if
  // nothing ranks higher.
  const json failed{{"phase", "idle"}, {"job", {{"done", true}, {"ok", false}, {"message", "boom"}}}};
  struct Case {
    std::string id;
    json status;
    std::optional<std::string> action;
    std::optional<std::string> message;
    std::optional<std::string> text;
    ColourRole tone;
  };
  // In the first row the action hides a warning message, and the tone stays secondary because that
  // message is not the text shown. The store's warning is recognised by the sign followed by
  // U+FE0E, so the sign alone does not colour the line. The Mac page takes nothing from the image
  // job.
  const std::vector<Case> cases{
      {"sd", {{"phase", "idle"}}, "a", "\u26A0\uFE0E m", "a", ColourRole::secondary},
      {"sd", {{"phase", "idle"}}, std::nullopt, "\u26A0\uFE0E m", "\u26A0\uFE0E m", ColourRole::warning},
      // A lone warning sign is not the store's warning.
      {"sd", {{"phase", "idle"}}, std::nullopt, "\u26A0 m", "\u26A0 m", ColourRole::secondary},
      {"sd", failed, std::nullopt, std::nullopt, "boom", ColourRole::warning},
      {"sd", failed, "a", std::nullopt, "a", ColourRole::warning},
      {"sd", {{"phase", "idle"}}, std::nullopt, std::nullopt, std::nullopt, ColourRole::secondary},
      {"i2p", failed, std::nullopt, std::nullopt, std::nullopt, ColourRole::secondary},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.image = statusOf(c.status);
    store.imageAction = c.action;
    store.imageMessage = c.message;
    auto page = pages::imageEnginePage(c.id, store.facts());
    SCOPED_TRACE(c.id + " " + c.status.dump());
    // Presence is asserted first, because the lines below dereference the detail, and a row
    // without text ends at the continue.
    ASSERT_EQ(page.detail.has_value(), c.text.has_value());
    if (!c.text) continue;
    EXPECT_EQ(page.detail->text, *c.text);
    EXPECT_EQ(page.detail->tone, c.tone);
  }
}

// Until a status arrives the page shows only a waiting text. The refusal "r" is set from the start
// but must stay out of the record, since nothing is known yet that it could explain.
TEST(ImageEnginePageDetail, WithoutStatusTheWaitingTextAndNoRefusal) {
  LanguageScope ja("ja");
  FakeStore store;
  store.refusal = "r";
  auto page = pages::imageEnginePage("qwen", store.facts());
  EXPECT_EQ(page.waiting, "画像生成の状態を確認中…");
  EXPECT_FALSE(page.refusal);
  EXPECT_FALSE(page.sdFiles);
  // A message from the store takes the place of the standard waiting text.
  store.imageMessage = "m";
  EXPECT_EQ(pages::imageEnginePage("qwen", store.facts()).waiting, "m");
  // With a status present the waiting text goes away and the same refusal now appears.
  store.image = statusOf({{"phase", "error"}});
  page = pages::imageEnginePage("qwen", store.facts());
  EXPECT_FALSE(page.waiting);
  EXPECT_EQ(page.refusal, "r");
}

// A stopped server with a launcher gives a start button, and otherwise a link is offered that is
// enabled only while the server runs. An address that is not http or https gives no link at all,
// even for a running server.
TEST(ImageEnginePageComfy, LauncherOrLinkByServerStateAndAddress) {
  LanguageScope ja("ja");
  struct Case {
    std::string name;
    bool running;
    std::string url;
    std::optional<std::string> launcher;
    bool startable;
    std::optional<bool> launcherEnabled;  // none: no start button
    std::optional<bool> linkEnabled;      // none: no link
  };
  // A launcher that cannot be started still gives a button, but a disabled one. Once the server
  // runs, the launcher no longer matters and the link takes its place.
  const std::vector<Case> cases{
      {"stopped with a launcher", false, "http://127.0.0.1:8188", "/bin/true", true, true, std::nullopt},
      {"a launcher that cannot start", false, "http://127.0.0.1:8188", "/etc/hostname", false, false,
       std::nullopt},
      {"running", true, "http://127.0.0.1:8188", "/bin/true", true, std::nullopt, true},
      {"stopped without launcher", false, "http://127.0.0.1:8188", std::nullopt, false, std::nullopt, false},
      {"a file address", true, "file:///etc/passwd", std::nullopt, false, std::nullopt, std::nullopt},
      {"a custom scheme", true, "zunor://image", std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.image = statusOf({{"phase", "idle"}});
    ComfyStatus comfy;
    comfy.serverRunning = c.running;
    comfy.serverURL = c.url;
    comfy.port = 8188;
    comfy.launcher = c.launcher;
    store.comfy = comfy;
    // Only paths marked as startable enter the set, so /etc/hostname is known as a launcher and
    // yet refused by canStart.
    if (c.startable && c.launcher) store.startable.insert(*c.launcher);
    auto page = pages::imageEnginePage("sd", store.facts());
    // Button and link are compared by presence before their fields are read, since either may be
    // absent in a row.
    ASSERT_EQ(page.launcher.has_value(), c.launcherEnabled.has_value());
    if (page.launcher) {
      EXPECT_EQ(page.launcher->label, "ComfyUI を起動");
      EXPECT_EQ(page.launcher->path, *c.launcher);
      EXPECT_EQ(page.launcher->enabled, *c.launcherEnabled);
    }
    ASSERT_EQ(page.comfyLink.has_value(), c.linkEnabled.has_value());
    if (page.comfyLink) {
      EXPECT_EQ(page.comfyLink->label, "ComfyUI を開く（:8188）");
      EXPECT_EQ(page.comfyLink->url, c.url);
      EXPECT_EQ(page.comfyLink->enabled, *c.linkEnabled);
    }
    EXPECT_TRUE(page.comfySection);
    EXPECT_EQ(page.comfyNote,
              "ワークフローが別のエンジンを必要とするときは、ComfyUI 側に切り替えボタンが出ます。");
  }
}

// A ComfyUI status is supplied on purpose: the Mac page must ignore it and show the Mac model's
// own record instead.
TEST(ImageEnginePageComfy, TheMacModelHasNoComfySectionAndShowsItsModelRecord) {
  LanguageScope ja("ja");
  FakeStore store;
  store.image = statusOf({{"phase", "idle"}, {"metal_llm", {{"up", false}}}});
  ComfyStatus comfy;
  comfy.serverURL = "http://127.0.0.1:8188";
  store.comfy = comfy;
  auto page = pages::imageEnginePage("i2p", store.facts());
  EXPECT_FALSE(page.comfySection);
  EXPECT_FALSE(page.comfyLink);
  ASSERT_TRUE(page.macModel);
  // A record without a file name shows an em dash, and a missing autostart reads as off.
  EXPECT_EQ(page.macModel->file, "\u2014");
  EXPECT_EQ(page.macModel->autostart, "オフ");
  // The Mac model's record and the list of other engines exclude each other on this page.
  EXPECT_TRUE(page.others.empty());
  store.image = statusOf(
      {{"phase", "idle"}, {"metal_llm", {{"up", true}, {"autostart", true}, {"model_file", "f.gguf"}}}});
  page = pages::imageEnginePage("i2p", store.facts());
  EXPECT_EQ(page.macModel->file, "f.gguf");
  EXPECT_EQ(page.macModel->autostart, "オン");
  // Without the record: all three other engines.
  store.image = statusOf({{"phase", "torch"}});
  page = pages::imageEnginePage("i2p", store.facts());
  EXPECT_FALSE(page.macModel);
  ASSERT_EQ(page.others.size(), 3u);
  // The list keeps the order of the choices, so torch comes last; it is marked as running because
  // the phase names it.
  EXPECT_EQ(page.others[2].id, "torch");
  EXPECT_TRUE(page.others[2].running);
}

// The page leaves out its own id and keeps the others in order: for qwen that is sd, then torch.
// Titles come from the store's callback, which is why torch carries its Japanese name here.
TEST(ImageEnginePageComfy, OtherEnginesInChoiceOrderWithoutThePageOwnId) {
  LanguageScope ja("ja");
  FakeStore store;
  store.image = statusOf({{"phase", "torch"}});
  auto page = pages::imageEnginePage("qwen", store.facts());
  ASSERT_EQ(page.others.size(), 2u);
  EXPECT_EQ(page.others[0].id, "sd");
  EXPECT_FALSE(page.others[0].running);
  EXPECT_EQ(page.others[1].title, "標準ノード（PyTorch）");
  EXPECT_TRUE(page.others[1].running);
}

// The link needs torch to be running and an address that passes as a web link. The status's
// comfy_url is used first, and the torch record's url when that is missing.
TEST(ImageEnginePageComfy, TorchLinkOnlyWhileTorchRunsFromTheStatusAddressElseTheTorchRecord) {
  LanguageScope ja("ja");
  struct Case {
    json status;
    std::optional<std::string> label;
    std::string url;
  };
  // The label shows the port when the address has one, as ":8190", and otherwise the whole
  // address. The last row has a good address, but the phase is idle, so no link is made.
  const std::vector<Case> cases{
      {{{"phase", "torch"}, {"comfy_url", "http://127.0.0.1:8190"}},
       "ComfyUI を開く（:8190）",
       "http://127.0.0.1:8190"},
      {{{"phase", "torch"}, {"torch", {{"available", true}, {"url", "http://box/comfy"}}}},
       "ComfyUI を開く（http://box/comfy）",
       "http://box/comfy"},
      {{{"phase", "torch"}, {"comfy_url", "file:///x"}}, std::nullopt, ""},
      {{{"phase", "idle"}, {"comfy_url", "http://127.0.0.1:8190"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    FakeStore store;
    store.image = statusOf(c.status);
    auto page = pages::imageEnginePage("torch", store.facts());
    ASSERT_EQ(page.torchLink.has_value(), c.label.has_value());
    auto detail = pages::engineDetail("torch", *store.image, store.facts(), {});
    // The engine detail must offer the same link as the page, or none at the same time; the
    // equality check below would catch the two drifting apart.
    ASSERT_EQ(detail->torchLink.has_value(), c.label.has_value());
    if (!c.label) continue;
    EXPECT_EQ(page.torchLink->label, *c.label);
    EXPECT_EQ(page.torchLink->url, c.url);
    EXPECT_EQ(detail->torchLink, page.torchLink);
  }
}

// An address becomes a link only if its scheme is http or https in any letter case, its host is
// not empty and the rest is well formed. Spaces, a broken percent escape and a second "#" are each
// enough to refuse it.
TEST(WebAddress, OnlyHttpAndHttpsWithAHostAndAWellFormedRest) {
  struct Case {
    std::string text;
    bool link;
    std::optional<int> port;
  };
  // A port may be left out or left empty after the colon, and both give no port. It must be a
  // number within range: 99999 exceeds 65535 and "8a" is not a number, so the whole address is
  // refused.
  const std::vector<Case> cases{
      {"http://127.0.0.1:8188", true, 8188},
      {"https://box/comfy?x=1#top", true, std::nullopt},
      {"HTTP://Box:80/", true, 80},
      {"http://[::1]:8188/", true, 8188},
      {"http://user:pw@box:9/", true, 9},
      {"http://box:/", true, std::nullopt},
      {"file:///etc/passwd", false, std::nullopt},
      {"zunor://image", false, std::nullopt},
      {"javascript:alert(1)", false, std::nullopt},
      {"http:///path", false, std::nullopt},
      {"http://:8188", false, std::nullopt},
      {"http://box:99999", false, std::nullopt},
      {"http://box:8a", false, std::nullopt},
      {"http://bo x/", false, std::nullopt},
      {"http://box/a b", false, std::nullopt},
      {"http://box/%zz", false, std::nullopt},
      {"http://box/#a#b", false, std::nullopt},
      {"127.0.0.1:8188", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = pages::webAddress(c.text);
    EXPECT_EQ(address.has_value(), c.link) << c.text;
    if (address) {
      EXPECT_EQ(address->port, c.port) << c.text;
    }
  }
}

// ---- SD1.5 pickers.

json sdStatus(const std::string& phase, const json& selection, const json& loaded = nullptr) {
  // Two checkpoints and one VAE here are usable. "c2" differs only by the capital in "Supported",
  // which checks that categories are compared exactly, and "v2" is listed but unsupported.
  json files = json::array({
      {{"sha256", "c1"}, {"name", "ck1"}, {"kind", "checkpoint"}, {"category", "supported"}},
      {{"sha256", "c2"}, {"name", "ck2"}, {"kind", "checkpoint"}, {"category", "Supported"}},
      {{"sha256", "c3"}, {"name", "ck3"}, {"kind", "checkpoint"}, {"category", "verified"}},
      {{"sha256", "v1"}, {"name", "v1"}, {"kind", "vae"}, {"category", "verified"}},
      {{"sha256", "v2"}, {"name", "vbad"}, {"kind", "vae"}, {"category", "unsupported"}},
  });
  json part{{"files", files}};
  // A null argument leaves the key out altogether. That keeps "no selection" apart from a
  // selection whose VAE is null, which means the built-in one.
  if (!selection.is_null()) part["selection"] = selection;
  if (!loaded.is_null()) part["loaded"] = loaded;
  return {{"phase", phase}, {"sd_files", part}};
}

pages::SDChoice local(std::optional<std::string> checkpoint, std::optional<std::optional<std::string>> vae) {
  // The VAE has two levels of optional: an empty outer one means the user has not touched the
  // picker, an engaged one holding nothing means the built-in VAE was picked, and a string names a
  // file.
  return {std::move(checkpoint), std::move(vae)};
}

// The pickers hold only usable files of their kind, in list order. The VAE picker starts with an
// entry for the built-in VAE that carries no hash, so its index 0 is always that entry.
TEST(SDFilePickers, OffersOnlyUsableFilesOfEachKindWithTheBuiltInVAEFirst) {
  LanguageScope ja("ja");
  auto view = pages::sdPickers(statusOf(sdStatus("idle", nullptr)), {}, false);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->checkpoints.size(), 2u);
  EXPECT_EQ(view->checkpoints[0], (pages::PickerOption{"ck1", "c1"}));
  EXPECT_EQ(view->checkpoints[1], (pages::PickerOption{"ck3", "c3"}));
  ASSERT_EQ(view->vaes.size(), 2u);
  EXPECT_EQ(view->vaes[0], (pages::PickerOption{"checkpoint 内蔵", std::nullopt}));
  EXPECT_EQ(view->vaes[1], (pages::PickerOption{"v1", "v1"}));
  // No selection and no local choice: nothing in the checkpoint picker, the built-in VAE, no send row.
  EXPECT_EQ(view->checkpoint, -1);
  EXPECT_EQ(view->vae, 0);
  EXPECT_FALSE(view->send);
  EXPECT_FALSE(view->loaded);
  // Without an sd_files record there are no pickers at all, even when the status lists two speed
  // modes.
  EXPECT_FALSE(pages::sdPickers(
      statusOf({{"phase", "idle"}, {"speed", {{"available", {"quality", "fast"}}}}}), {}, false));
}

// The send row appears when the chosen pair differs from a reference: the saved selection while
// SD1.5 is not running, the loaded pair while it is. The label changes with it, from saving to
// restarting with the chosen files.
TEST(SDFilePickers, SendRowByChangedAgainstSelectionOrLoadedPair) {
  LanguageScope ja("ja");
  const json sel{{"model", "c1"}, {"vae", nullptr}};
  const json selV{{"model", "c1"}, {"vae", "v1"}};
  // This pair differs from sel only in the VAE, v1 against the built-in one. So with sel saved and
  // this pair loaded, a running engine offers a restart although the user picked nothing.
  const json loaded{{"model", "c1"}, {"vae", "v1"}, {"model_name", "A"}, {"vae_name", "B"}};
  struct Case {
    std::string name;
    json status;
    pages::SDChoice choice;
    bool busy;
    bool send;
    std::string label;
    bool enabled;
    json settings;
  };
  const json none = nullptr;
  // A part the user left alone is filled from the selection: picking only v1 over c1 sends c1 with
  // v1. Without any checkpoint there is nothing to send. A busy store keeps the row but disables
  // it, and a running engine without a loaded record counts as changed.
  const std::vector<Case> cases{
      {"same as the selection", sdStatus("idle", sel), {}, false, false, "", false, {}},
      {"a VAE picked",
       sdStatus("idle", sel),
       local({}, "v1"),
       false,
       true,
       "保存",
       true,
       {{"model", "c1"}, {"vae", "v1"}}},
      {"the built-in VAE over a saved one",
       sdStatus("idle", selV),
       local({}, std::optional<std::string>()),
       false,
       true,
       "保存",
       true,
       {{"model", "c1"}, {"vae", nullptr}}},
      {"the same checkpoint picked again",
       sdStatus("idle", sel),
       local("c1", {}),
       false,
       false,
       "",
       false,
       {}},
      {"another checkpoint while busy",
       sdStatus("idle", sel),
       local("c3", {}),
       true,
       true,
       "保存",
       false,
       {{"model", "c3"}, {"vae", nullptr}}},
      {"a selection without a checkpoint",
       sdStatus("idle", json{{"vae", "v1"}}),
       local({}, "v1"),
       false,
       false,
       "",
       false,
       {}},
      {"a local checkpoint without a selection",
       sdStatus("idle", none),
       local("c1", {}),
       false,
       true,
       "保存",
       true,
       {{"model", "c1"}, {"vae", nullptr}}},
      {"running: the loaded pair is the reference",
       sdStatus("sd", sel, loaded),
       {},
       false,
       true,
       "選んだファイルで SD1.5 を再起動",
       true,
       {{"model", "c1"}, {"vae", nullptr}}},
      {"running with the loaded pair chosen", sdStatus("sd", selV, loaded), {}, false, false, "", false, {}},
      {"running without a loaded record",
       sdStatus("sd", sel),
       {},
       false,
       true,
       "選んだファイルで SD1.5 を再起動",
       true,
       {{"model", "c1"}, {"vae", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageStatus status = statusOf(c.status);
    auto view = pages::sdPickers(status, c.choice, c.busy);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->send, c.send);
    // Rows without a send row leave label, enabled and settings as fillers, so the comparison
    // stops here.
    if (!c.send) continue;
    EXPECT_EQ(view->sendLabel, c.label);
    EXPECT_EQ(view->sendEnabled, c.enabled);
    // The settings carry both keys each time. The built-in VAE is sent as an explicit null, which
    // is what replaces a saved VAE.
    EXPECT_EQ(pages::sdSendSettings(status, c.choice), c.settings);
  }
}

// Restarting touches the running engine and so waits for its job to end, while saving only stores
// a choice and may go on beside a job.
TEST(SDFilePickers, RestartWaitsForAQuietStatusSaveOnlyForIdleStore) {
  LanguageScope ja("ja");
  const json sel{{"model", "c1"}, {"vae", nullptr}};
  const json loaded{{"model", "c1"}, {"vae", "v1"}, {"model_name", "A"}, {"vae_name", "B"}};
  json running = sdStatus("sd", sel, loaded);
  // An unfinished job: the row stays visible because the pair still differs, but the button is
  // disabled.
  running["job"] = {{"done", false}, {"step", "s"}};
  auto view = pages::sdPickers(statusOf(running), {}, false);
  EXPECT_TRUE(view->send);
  EXPECT_FALSE(view->sendEnabled);
  // The loaded line joins the names of checkpoint and VAE from the loaded record, not the hashes
  // or the names in the file list.
  EXPECT_EQ(view->loaded, "A · B");
  // Saving ignores the job: only a store action disables it.
  json idle = sdStatus("idle", sel);
  idle["job"] = {{"done", false}};
  view = pages::sdPickers(statusOf(idle), local("c3", {}), false);
  EXPECT_TRUE(view->sendEnabled);
  // A loaded record without names shows an empty value.
  view = pages::sdPickers(statusOf(sdStatus("sd", sel, json{{"model", "c1"}})), {}, false);
  EXPECT_EQ(view->loaded, "");
}

// An index of -1 means that no option is selected. The saved c2 is in the file list but unusable
// and "gone" is not listed, so neither picker may point at some other entry.
TEST(SDFilePickers, ShowsTheCurrentChoiceOrNothingWhenItMatchesNoOption) {
  LanguageScope ja("ja");
  const ImageStatus status = statusOf(sdStatus("idle", json{{"model", "c2"}, {"vae", "gone"}}));
  auto view = pages::sdPickers(status, {}, false);
  EXPECT_EQ(view->checkpoint, -1);  // an unusable file is no option
  EXPECT_EQ(view->vae, -1);
  // A local choice overrides the saved one. The options are ck1 and ck3, so c3 has index 1, and
  // the built-in VAE has index 0.
  view = pages::sdPickers(status, local("c3", std::optional<std::string>()), false);
  EXPECT_EQ(view->checkpoint, 1);
  EXPECT_EQ(view->vae, 0);
}

// One mode leaves nothing to choose, so the picker needs at least two.
TEST(SDFilePickers, SpeedPickerOnlyForTwoOrMoreModes) {
  LanguageScope ja("ja");
  struct Case {
    json speed;
    bool busy;
    std::vector<std::string> labels;
    int index;
  };
  // Without a selected mode "quality" is taken: index 0 in the second row, but -1 in the last,
  // where it is not on offer. A mode other than "fast", such as "turbo", is shown with the quality
  // label.
  const std::vector<Case> cases{
      {{{"available", {"quality"}}}, false, {}, -1},
      {{{"available", {"quality", "fast"}}}, false, {"品質", "高速（実験的）"}, 0},
      {{{"available", {"quality", "fast"}}, {"selected", "fast"}}, true, {"品質", "高速（実験的）"}, 1},
      {{{"available", {"fast", "turbo"}}}, false, {"高速（実験的）", "品質"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed.dump());
    json value = sdStatus("idle", nullptr);
    value["speed"] = c.speed;
    auto view = pages::sdPickers(statusOf(value), {}, c.busy);
    EXPECT_EQ(view->speed, !c.labels.empty());
    std::vector<std::string> labels;
    for (const auto& option : view->speeds) labels.push_back(option.label);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(view->speedIndex, c.index);
    // The enabled flag is compared only when the picker is shown; it then depends on nothing but
    // busy.
    if (view->speed) {
      EXPECT_EQ(view->speedEnabled, !c.busy);
    }
  }
  EXPECT_EQ(pages::sdSpeedSettings("fast"), (json{{"speed", "fast"}}));
}

// ---- SD1.5 files section.

TEST(SDFilesSection, SplitsUsableAndUnusableFilesInListOrder) {
  LanguageScope ja("ja");
  json value{{"phase", "idle"},
             {"sd_files",
              {{"error", "tool says no"},
               {"files",
                {{{"sha256", "c1"}, {"name", "ck1"}, {"kind", "checkpoint"}, {"category", "supported"}},
                 {{"sha256", "c2"},
                  {"name", "ck2"},
                  {"kind", "checkpoint"},
                  {"category", "Supported"},
                  {"reasons", {"r1", "r2"}}},
                 {{"sha256", "v1"},
                  {"name", "v1"},
                  {"kind", "vae"},
                  {"category", "verified"},
                  {"category_text", "確認済み"}},
                 {{"sha256", "x"}, {"name", "x"}, {"kind", "checkpoint"}, {"category", ""}}}}}}};
  auto view = pages::sdFilesSection(statusOf(value), {}, std::nullopt, true);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header, "SD1.5 のファイル");
  EXPECT_EQ(view->error, "tool says no");
  ASSERT_EQ(view->usable.size(), 2u);
  // The third field is the tool's category_text when given, else the bare category. Reasons are
  // joined by a line break, as "r1\nr2" below.
  EXPECT_EQ(view->usable[0], (pages::SDFileRow{"c1", "ck1（checkpoint）", "supported", ""}));
  EXPECT_EQ(view->usable[1], (pages::SDFileRow{"v1", "v1（vae）", "確認済み", ""}));
  EXPECT_EQ(view->unusableTitle, "使えない登録済みファイル（2）");
  ASSERT_EQ(view->unusable.size(), 2u);
  EXPECT_EQ(view->unusable[0], (pages::SDFileRow{"c2", "ck2（checkpoint）", "Supported", "r1\nr2"}));
  EXPECT_EQ(view->unusable[1], (pages::SDFileRow{"x", "x（checkpoint）", "", ""}));
  EXPECT_FALSE(view->unregisteredTitle);
  EXPECT_FALSE(view->unregisteredMessage);
  EXPECT_FALSE(view->result);

  // No sd_files record means no section, while an empty record gives a section without rows or a
  // title for unusable files.
  EXPECT_FALSE(pages::sdFilesSection(statusOf({{"phase", "idle"}}), {}, std::nullopt, true));
  auto empty = pages::sdFilesSection(statusOf({{"phase", "idle"}, {"sd_files", json::object()}}), {},
                                     std::nullopt, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->usable.empty());
  EXPECT_FALSE(empty->unusableTitle);
}

// Unregistered files are listed under a title with their count. A message is shown only in place
// of files: beside two files it is dropped, beside an empty list it becomes the line.
TEST(SDFilesSection, UnregisteredGroupMessageAndResultLine) {
  LanguageScope ja("ja");
  const ImageStatus status = statusOf({{"phase", "idle"}, {"sd_files", json::object()}});
  // The size is in bytes: 2147483648 is 2 × 1024³ and shows as "2.0 GiB". The second file has no
  // size, so its detail is the kind alone.
  const UnregisteredFile file{"checkpoint", "new.safetensors", "/p/new.safetensors", 2147483648.0};
  const UnregisteredFile bare{"vae", "v.pt", "/p/v.pt", std::nullopt};
  struct Case {
    std::string name;
    UnregisteredFile::Listing listing;
    std::optional<std::string> title;
    std::optional<std::string> message;
  };
  // The last row has neither list nor message, the state while the list is being read again. It
  // must not look like an empty result with an error.
  const std::vector<Case> cases{
      {"files and a message", {std::vector{file, bare}, "m"}, "未登録のファイル（2）", std::nullopt},
      {"an empty list and a message",
       {std::vector<UnregisteredFile>{}, "m"},
       std::nullopt,
       "未登録ファイル：m"},
      {"an empty list alone", {std::vector<UnregisteredFile>{}, std::nullopt}, std::nullopt, std::nullopt},
      {"reloading", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = pages::sdFilesSection(status, c.listing, std::nullopt, true);
    EXPECT_EQ(view->unregisteredTitle, c.title);
    EXPECT_EQ(view->unregisteredMessage, c.message);
  }
  // The last argument decides whether registering is allowed. Here it is off, and the rows are
  // still listed.
  auto view = pages::sdFilesSection(status, {std::vector{file, bare}, std::nullopt}, "done", false);
  ASSERT_EQ(view->unregistered.size(), 2u);
  EXPECT_EQ(view->unregistered[0], (pages::UnregisteredRow{"checkpoint", "/p/new.safetensors",
                                                           "new.safetensors", "checkpoint · 2.0 GiB"}));
  EXPECT_EQ(view->unregistered[1].detail, "vae");
  EXPECT_FALSE(view->registerEnabled);
  EXPECT_EQ(view->result, "done");
  EXPECT_EQ(view->resultTone, ColourRole::secondary);
  // The result line takes the warning tone by the same sign plus U+FE0E as the page's detail line;
  // plain text such as "done" stays secondary.
  view = pages::sdFilesSection(status, {}, "\u26A0\uFE0E x", true);
  EXPECT_EQ(view->resultTone, ColourRole::warning);
  EXPECT_TRUE(view->registerEnabled);
}

// ---- Engine detail.

GPUDevice hip(const std::string& name, const std::string& id) {
  GPUDevice gpu;
  // The backend matters as much as the name: when the status lists no engines, the R9700 counts as
  // a host only on HIP.
  gpu.backend = "hip";
  gpu.name = name;
  gpu.device_id = id;
  return gpu;
}

// Hosts are the connected GPUs that the status admits for the engine. Without an engine list only
// the R9700 is left, and the text adds that it is the sole supported GPU.
TEST(EngineDetail, HostsFromTheStatusEngineListOrTheR9700Alone) {
  LanguageScope ja("ja");
  const std::vector<GPUDevice> gpus{hip("R9700", "pci:1002:7551:0000:03:00.0"),
                                    hip("W7900", "pci:1002:7448:0000:04:00.0")};
  FakeStore store;
  store.image = statusOf({{"phase", "idle"}});
  auto detail = pages::engineDetail("qwen", *store.image, store.facts(), gpus);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->kind, "組み込み・Qwen-Image 専用");
  EXPECT_EQ(detail->gpus, "Radeon R9700（このエンジンが対応している GPU はこれだけです）");
  // Both ids start with one of these prefixes, so both cards are named and the note about a single
  // GPU is gone.
  const ImageStatus listed = statusOf(
      {{"phase", "idle"}, {"engines", {{"sd15", {{"devices", {"pci:1002:7551", "pci:1002:7448"}}}}}}});
  EXPECT_EQ(pages::engineDetail("sd", listed, store.facts(), gpus)->gpus, "Radeon R9700、Radeon W7900");
  // The engine list admits two cards but none is connected, so the row says that instead of
  // staying empty.
  EXPECT_EQ(pages::engineDetail("sd", listed, store.facts(), {})->gpus,
            "対応している GPU がつながっていません");
  EXPECT_FALSE(pages::engineDetail("i2p", listed, store.facts(), gpus));
}

// There is one button, and running decides which: it removes a loaded engine or loads a free one.
// Removing needs an idle store and a status that is not busy; loading needs the store's consent
// and a host.
TEST(EngineDetail, OneButtonByRunningEnabledByIdleBusyHostsAndTheStore) {
  LanguageScope ja("ja");
  const std::vector<GPUDevice> oneHost{hip("R9700", "pci:1002:7551:0000:03:00.0")};
  struct Case {
    std::string name;
    json status;
    std::optional<std::string> action;
    std::optional<std::string> command;
    bool canLoad;
    std::optional<std::string> refusal;
    std::vector<GPUDevice> gpus;
    std::string button;
    bool enabled;
  };
  // The loaded rows set canLoad to false, and the first is still enabled, so consent to load does
  // not matter for removal. In "free without a host" it is the other way round: the store agrees,
  // yet the button is off because no GPU is connected.
  const std::vector<Case> cases{
      {"loaded",
       {{"phase", "qwen"}},
       std::nullopt,
       std::nullopt,
       false,
       std::nullopt,
       oneHost,
       "GPU から外す",
       true},
      {"loaded, busy",
       {{"phase", "qwen"}, {"busy", true}},
       std::nullopt,
       std::nullopt,
       false,
       std::nullopt,
       oneHost,
       "GPU から外す",
       false},
      {"loaded, a store action",
       {{"phase", "qwen"}},
       std::nullopt,
       "c",
       false,
       std::nullopt,
       oneHost,
       "GPU から外す",
       false},
      {"loaded, an image action",
       {{"phase", "qwen"}},
       "a",
       std::nullopt,
       false,
       std::nullopt,
       oneHost,
       "GPU から外す",
       false},
      {"free",
       {{"phase", "idle"}},
       std::nullopt,
       std::nullopt,
       true,
       std::nullopt,
       oneHost,
       "GPU に読み込む",
       true},
      {"free without a host",
       {{"phase", "idle"}},
       std::nullopt,
       std::nullopt,
       true,
       std::nullopt,
       {},
       "GPU に読み込む",
       false},
      {"refused",
       {{"phase", "error"}},
       std::nullopt,
       std::nullopt,
       false,
       "Radeon が異常のため起動できません",
       oneHost,
       "GPU に読み込む",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.image = statusOf(c.status);
    store.imageAction = c.action;
    store.command = c.command;
    store.canLoad = c.canLoad;
    store.refusal = c.refusal;
    auto detail = pages::engineDetail("qwen", *store.image, store.facts(), c.gpus);
    EXPECT_EQ(detail->button, c.button);
    EXPECT_EQ(detail->buttonEnabled, c.enabled);
    EXPECT_EQ(detail->refusal, c.refusal);
    // The loaded line and the button's help exclude each other: the first appears only for a
    // running engine, the second only for one that is not.
    EXPECT_EQ(detail->loaded.has_value(), detail->running);
    EXPECT_EQ(detail->buttonHelp.has_value(), !detail->running);
    // Only an image action is passed on as text. A store command disables the button without
    // appearing here.
    EXPECT_EQ(detail->action, c.action);
  }
}

// The SD1.5 file sections and the torch advice are each tied to one engine id, and qwen has
// neither. No GPUs are passed, which shows that these parts do not depend on a host.
TEST(EngineDetail, PartsBelongToTheirEngine) {
  LanguageScope ja("ja");
  FakeStore store;
  store.image = statusOf({{"phase", "idle"}});
  for (const auto& [id, sd, torch] :
       {std::tuple{"sd", true, false}, {"qwen", false, false}, {"torch", false, true}}) {
    auto detail = pages::engineDetail(id, *store.image, store.facts(), {});
    EXPECT_EQ(detail->sdSections, sd) << id;
    EXPECT_EQ(detail->torchSections, torch) << id;
  }
  EXPECT_EQ(pages::torchAdvice().formats,
            "int8_tensorwise, fp8_scaled, float8_e4m3fn, nvfp4, convrot_w4a4, asym_w4a8_int8");
  EXPECT_EQ(pages::engineKind("torch"), "汎用（ComfyUI の標準ノード）");
  EXPECT_EQ(pages::engineKind("i2p"), "組み込み・SD1.5 専用");
}

}  // namespace

// The GPU row lists its hosts with each language's own separator.
TEST(EngineDetail, HostListInEachLanguage) {
  // No device id is set, because the text is built from the GPUs handed in without checking them
  // against an engine.
  GPUDevice r9700;
  r9700.name = "R9700";
  r9700.backend = "hip";
  // The copy keeps the HIP backend, so both cards get the "Radeon" prefix and the rows differ only
  // in the separator.
  GPUDevice w7900 = r9700;
  w7900.name = "W7900";
  const struct {
    const char* language;
    std::string two;
  } rows[] = {
      {"ja", "Radeon R9700、Radeon W7900"},
      {"en", "Radeon R9700, Radeon W7900"},
      {"zh", "Radeon R9700、Radeon W7900"},
  };
  for (const auto& row : rows) {
    // Declared inside the loop so that each row is built under its own language.
    LanguageScope scope(row.language);
    EXPECT_EQ(pages::engineHostsText({r9700, w7900}), row.two) << row.language;
  }
}
