// The model page: state, summary, configurations, the HTTP profile with its
// save button and the agent settings through the page harness; on a store in
// process the editor kept across store changes and a vanished row.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "image_harness.h"
#include "json_metatype.h"
#include "kit/row_list.h"
#include "l10n/language_preferences.h"
#include "models/model_page.h"
#include "qt_test_registry.h"
#include "store/models_model.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace {

using image_pages_test::harness;
using image_pages_test::inOrder;
using nlohmann::json;

// Checks the model page in two ways. The data-driven test hands a JSON fixture and a list of steps
// to the harness, then searches the lines it printed: dumped widgets and the CALL, TRACE and
// CLIPBOARD records. The other two tests build models::ModelPage in this process on a TestStore,
// change that store through StoreTestAccess and call settle() before they read the widgets again.
// The JSON builders below make the harness fixtures, and pageConfig and configGPU also make the
// configurations of the in-process store.
json pageGPU(const std::string& id, const std::string& name) {
  return {{"backend", "hip"},       {"connection_epoch", "1"}, {"device_id", id},
          {"memory_bytes", 3.2e10}, {"memory_kind", "VRAM"},   {"name", name},
          {"support", "supported"}};
}

// A GPU as a configuration names it, with fewer members than the connected one from pageGPU. Its
// device_id has to equal that of a connected GPU, or the configuration is not listed.
json configGPU(const std::string& id, const std::string& name) {
  return {{"device_id", id}, {"backend", "hip"}, {"name", name}};
}

// Takes a vector so that a single GPU still becomes a JSON array of one. The model is "m"; read()
// overwrites that member to get another model's configuration.
json pageConfig(std::vector<json> gpus) {
  return {{"model", "m"}, {"settings", {{"default_max_tokens", 4096}}}, {"gpus", gpus}};
}

// The numbers agree with the flag: amd_bytes 2e10 stays below amd_budget 3e10, so "fits" is true.
// The extra braces around contexts make it an array that holds one object.
json pagePlan(json settings, bool metal = false) {
  json plan{{"model", "m"},
            {"split", false},
            {"layers", 48},
            {"settings", settings},
            {"whole", {{"fits", true}, {"amd_bytes", 2e10}, {"amd_budget", 3e10}}},
            {"contexts", {{{"tokens", 8192}, {"fits", true}, {"weight_bytes", 1e10}}}}};
  // The member is added for a Metal plan alone; with it the page leaves out the HTTP profile
  // section.
  if (metal) plan["backend"] = "metal";
  return plan;
}

// Has neither an HTTP profile nor a binding flag, so a page on these settings starts with nothing
// to save.
const json baseSettings{{"default_max_tokens", 4096}, {"amd_layers", 0}, {"context_tokens", 8192}};

// Three configurations of one model against two connected GPUs. main needs GPU-A and alt needs
// GPU-A and GPU-B, so both are listed; off needs GPU-Z, which is not among gpus, so it must stay
// out. Plans and status are absent here and are laid over by the rows that need them.
json pageFixture() {
  const std::string a = "pci:1002:7551:03", b = "pci:1002:7448:04", z = "pci:10de:2684:05";
  return {{"cli",
           {{"python", "/usr/bin/python3"},
            {"script", "/nonexistent/native-hip/pimlax_daily.py"},
            {"home", "/nonexistent/daily"},
            {"metalOnly", false}}},
          {"rows",
           {{{"id", "m"}, {"title", "Model M"}, {"subtitle", "32B"}, {"registered", true}, {"added", true}}}},
          {"gpus", {pageGPU(a, "GPU-A"), pageGPU(b, "GPU-B")}},
          {"configs",
           {{"schema", 1},
            {"defaults", {{"m", "main"}}},
            {"configurations",
             {{"main", pageConfig({configGPU(a, "GPU-A")})},
              {"alt", pageConfig({configGPU(a, "GPU-A"), configGPU(b, "GPU-B")})},
              {"off", pageConfig({configGPU(z, "GPU-Z")})}}}}}};
}

// Replaces whole top-level members and merges nothing beneath them. The fixture is taken by value,
// so the caller's own copy stays as it was.
json with(json fixture, const json& members) {
  for (const auto& [key, value] : members.items()) fixture[key] = value;
  return fixture;
}

}  // namespace

class ModelPageTest : public QObject {
  Q_OBJECT

 private slots:
  // QtTest calls this after each test function and each data row, also when one failed, so the
  // language published by the editor test does not leak into the next test.
  void cleanup() { l10n::clearLanguagePreferences(); }

  void pageThroughTheHarness_data() {
    QTest::addColumn<json>("fixture");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("wanted");    // in order
    QTest::addColumn<QStringList>("unwanted");  // anywhere
    const json withPlan = with(pageFixture(), {{"plans", {{"m", pagePlan(baseSettings)}}}});
    json mismatched = baseSettings;
    // With this flag false the save button is enabled although nothing was edited.
    mismatched["http_profile_binding_matches"] = false;
    // Without a plan the page asks for one, hence the CALL line, and shows no profile section. The
    // star comes after alt and before main because it marks main as the default; alt is listed
    // first all the same. The text that begins with 候補生成 has no closing quote, so what follows the
    // dash is left open.
    QTest::newRow("no plan") << pageFixture() << QStringList{"--select", "m", "--dump"}
                             << QStringList{"CALL loadPlan=[\"m\",false,false,60]",
                                            "text=\"Model M\"",
                                            "text=\"32B\"",
                                            "text=\"登録済み・未検証\" role=\"secondary\"",
                                            "text=\"候補生成\u3000次回: — ",
                                            "text=\"構成\"",
                                            "symbol=\"square.stack.3d.up\" role=\"secondary\"",
                                            "text=\"alt\"",
                                            "text=\"GPU-A + GPU-B\"",
                                            "symbol=\"star.fill\" role=\"defaultMark\"",
                                            "text=\"main\"",
                                            "text=\"このモデルで構成を作る\"",
                                            "text=\"エージェント向け推奨設定\""}
                             << QStringList{"text=\"off\"", "GPU-Z", "会話・API設定を保存", "profileEditor"};
    QTest::newRow("open a configuration")
        << pageFixture() << QStringList{"--page", "ModelPage:m", "--click", "main"}
        << QStringList{"TRACE selection=\"◆config:main\""} << QStringList{};
    QTest::newRow("new configuration")
        << pageFixture() << QStringList{"--page", "ModelPage:m", "--click", "このモデルで構成を作る"}
        << QStringList{"CALL newConfig=[\"m\",null]"} << QStringList{};
    QTest::newRow("saved text")
        << withPlan << QStringList{"--page", "ModelPage:m", "--dump"}
        << QStringList{"name=\"saveProfile\" text=\"会話・API設定を保存\" enabled=false"} << QStringList{};
    // The dump is taken between typing and saving. An enabled button carries no enabled field in a
    // dump, so the wanted text alone would also match a disabled one; the unwanted entry is what
    // proves that the edit enabled it.
    QTest::newRow("edited and saved")
        << withPlan
        << QStringList{"--page",
                       "ModelPage:m",
                       "--click",
                       "引数・テンプレート・互換性",
                       "--type",
                       "profileEditor={\"version\":1}",
                       "--dump",
                       "--click",
                       "会話・API設定を保存"}
        << QStringList{"TRACE drafts=", "name=\"saveProfile\" text=\"会話・API設定を保存\"",
                       "CALL save=[\"m\",false]"}
        << QStringList{"text=\"会話・API設定を保存\" enabled=false"};
    // No text is typed here. The click needs an enabled button, so reaching the save call shows
    // that the mismatch alone is enough to allow saving.
    QTest::newRow("binding mismatched")
        << with(pageFixture(), {{"plans", {{"m", pagePlan(mismatched)}}}})
        << QStringList{"--page", "ModelPage:m", "--click", "会話・API設定を保存"}
        << QStringList{"CALL save=[\"m\",false]"} << QStringList{};
    // The same mismatch as above, but a running command takes precedence and keeps the button
    // disabled.
    QTest::newRow("binding mismatched while a command runs")
        << with(pageFixture(), {{"plans", {{"m", pagePlan(mismatched)}}}, {"command", "load"}})
        << QStringList{"--page", "ModelPage:m", "--dump"}
        << QStringList{"name=\"saveProfile\" text=\"会話・API設定を保存\" enabled=false"} << QStringList{};
    QTest::newRow("Mac GPU plan") << with(pageFixture(), {{"plans", {{"m", pagePlan(baseSettings, true)}}}})
                                  << QStringList{"--page", "ModelPage:m", "--dump"}
                                  << QStringList{"text=\"エージェント向け推奨設定\""}
                                  << QStringList{"会話・API設定を保存", "引数・テンプレート・互換性"};
    // The limits come from the status of the running model: 32768 and 4096 turn into two lines on
    // the clipboard. The record prints them as one JSON string, so the expected text holds a
    // backslash and an n instead of a line break.
    QTest::newRow("recommendation of this model")
        << with(pageFixture(), {{"status",
                                 {{"health", "healthy"},
                                  {"model", "m"},
                                  {"owner", {{"state", "ready"}}},
                                  {"limits", {{"context_tokens", 32768}, {"max_tokens", 4096}}}}}})
        << QStringList{"--page", "ModelPage:m", "--dump", "--click", "推奨値をコピー"}
        << QStringList{"text=\"稼働中\" role=\"ready\"", "text=\"32768\"",
                       "CLIPBOARD \"Context window: 32768\\nMax output tokens: 4096\""}
        << QStringList{};
    // The same healthy status, but its model is "other". Its 32768 must not appear as advice for
    // "m", and there is nothing to copy.
    QTest::newRow("recommendation of another model")
        << with(pageFixture(), {{"status",
                                 {{"health", "healthy"},
                                  {"model", "other"},
                                  {"owner", {{"state", "ready"}}},
                                  {"limits", {{"context_tokens", 32768}, {"max_tokens", 4096}}}}}})
        << QStringList{"--page", "ModelPage:m", "--dump"}
        << QStringList{"text=\"モデルを Load すると、稼働中の実上限に合わせた推奨値が表示されます。\""}
        << QStringList{"推奨値をコピー", "32768"};
  }
  void pageThroughTheHarness() {
    QFETCH(json, fixture);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, wanted);
    QFETCH(QStringList, unwanted);
    const auto run = harness(fixture, steps);
    // Checked before the output, since the harness exits with 2 when a step cannot be done, such
    // as a click that finds no enabled button.
    QCOMPARE(run.code, 0);
    QString why;
    QVERIFY2(inOrder(run.lines, wanted, why), qPrintable(why + "\n" + run.errors));
    for (const auto& text : unwanted)
      for (const auto& line : run.lines) QVERIFY2(!line.contains(text), qPrintable(text + " in " + line));
  }

  // The page reads its configurations again only for a change that concerns them; after every
  // change it lists what a page made afresh lists.
  void configurationsFollowWhatConcernsThem() {
    TestStore store;
    RecordingPorts ports;
    ModelRow row;
    row.id = "m";
    row.title = "Model M";
    row.registered = true;
    StoreTestAccess(*store).setRows({row});
    GPUDevice a;
    a.device_id = "pci:a";
    a.backend = "hip";
    a.name = "GPU-A";
    StoreTestAccess(*store).setGpus({a});
    // Builds the whole file anew each time: main and alt belong to "m", other to "n". An edit
    // therefore starts from the same base and also undoes the one before it; edits do not add up.
    const auto read = [&](const std::function<void(json&)>& edit) {
      json configs{{"schema", 1}, {"defaults", {{"m", "main"}}}, {"configurations", json::object()}};
      for (const char* name : {"main", "alt", "other"}) {
        configs["configurations"][name] = pageConfig({configGPU("pci:a", "GPU-A")});
        if (std::string(name) == "other") configs["configurations"][name]["model"] = "n";
      }
      // An empty function means no edit; both the first read and the last change pass one.
      if (edit) edit(configs);
      StoreTestAccess(*store).setConfigs(*ConfigStore::make(configs.dump()));
      store.settle();
    };
    read({});
    models::ModelPage page(store->modelsModel(), ports, "m");
    page.resize(900, 600);
    page.show();
    store.settle();
    // Reduces the page's row lists to key, symbol and mark, so a moved default shows up as well as
    // a row that came or went.
    const auto listed = [](const models::ModelPage& shown) {
      QStringList lines;
      for (auto* list : shown.findChildren<kit::RowListView*>())
        for (const auto& line : list->rowModel()->rows())
          lines << line.key + " " + line.symbol + " " + line.mark;
      return lines;
    };
    const std::vector<std::pair<const char*, std::function<void(json&)>>> changes{
        {"another model's edited", [](json& c) { c["configurations"]["other"]["gpus"] = json::array(); }},
        {"one of its own edited", [](json& c) { c["configurations"]["alt"]["gpus"] = json::array(); }},
        {"another's moved to it", [](json& c) { c["configurations"]["other"]["model"] = "m"; }},
        {"its default moved", [](json& c) { c["defaults"]["m"] = "alt"; }},
        {"one of its own moved away", [](json& c) { c["configurations"]["main"]["model"] = "n"; }},
        {"one of its own deleted", [](json& c) { c["configurations"].erase("alt"); }},
        {"its GPU gone", [](json& c) { c["configurations"]["main"]["gpus"][0]["device_id"] = "pci:z"; }},
        {"back as it was", {}}};
    for (const auto& [what, edit] : changes) {
      read(edit);
      // The reference page is neither shown nor settled, so the comparison relies on the
      // constructor filling its lists.
      models::ModelPage fresh(store->modelsModel(), ports, "m");
      QCOMPARE(listed(page), listed(fresh));
      // Two empty lists would compare equal, so the long-lived page must also list something. For
      // instance, with main moved to "n", alt is still there.
      QVERIFY2(!listed(page).isEmpty(), what);
    }
    // The GPUs a configuration needs, gone and back, without a change of the configurations.
    StoreTestAccess(*store).setGpus({});
    store.settle();
    QCOMPARE(listed(page), QStringList{});
    StoreTestAccess(*store).setGpus({a});
    store.settle();
    QCOMPARE(listed(page).size(), 2);
  }

  // One page goes through the whole sequence, and each step builds on the state left by the last:
  // the typed draft is still in place when the command starts.
  void editorKeepsItsTextAndTheRowMayVanish() {
    l10n::publishLanguagePreferences({std::string("ja"), {"ja"}});
    TestStore store;
    RecordingPorts ports;
    ModelRow row;
    row.id = "m";
    row.title = "Model M";
    row.registered = true;
    StoreTestAccess(*store).setRows({row});
    PlacementPlan plan;
    plan.settings.httpProfileJSON = "{}";
    StoreTestAccess(*store).setPlans({{"m", plan}});
    store.settle();
    models::ModelPage page(store->modelsModel(), ports, "m");
    page.resize(900, 600);
    page.show();
    auto* editor = page.findChild<QPlainTextEdit*>(QStringLiteral("profileEditor"));
    auto* save = page.findChild<QPushButton*>(QStringLiteral("saveProfile"));
    // Both pointers are used below, so a renamed widget has to stop the test here.
    QVERIFY(editor && save);
    QVERIFY(!save->isEnabled());
    editor->setFocus();
    // The editor starts with "{}". Selecting all of it makes the typed keys replace it, so the
    // draft is exactly the typed text.
    editor->selectAll();
    QTest::keyClicks(editor, "{\"a\":1}");
    store.settle();
    QCOMPARE(store->drafts().at("m").httpProfileJSON, std::string("{\"a\":1}"));
    QVERIFY(save->isEnabled());
    // Another property's change leaves the editor's text and cursor alone.
    QTextCursor cursor = editor->textCursor();
    // Position 2 is neither the start nor the end of the text. Setting the text again, even to the
    // same value, would move the cursor back to 0 and so be noticed.
    cursor.setPosition(2);
    editor->setTextCursor(cursor);
    StoreTestAccess(*store).setOutput("elsewhere");
    store.settle();
    QCOMPARE(editor->toPlainText(), QStringLiteral("{\"a\":1}"));
    QCOMPARE(editor->textCursor().position(), 2);
    // A running action disables the button.
    StoreTestAccess(*store).setCommand(std::string("load"));
    store.settle();
    QVERIFY(!save->isEnabled());
    // The row vanished: the page empties and reads nothing of it.
    StoreTestAccess(*store).setRows({});
    store.settle();
    // isVisibleTo asks whether a label would show within the page, whatever the state of the
    // window. A label may stay visible only if its text is empty.
    for (auto* label : page.findChildren<QLabel*>())
      QVERIFY2(!label->isVisibleTo(&page) || label->text().isEmpty(), qPrintable(label->text()));
  }
};

ZUNOR_QT_TEST(ModelPageTest);
#include "model_page_test.moc"
