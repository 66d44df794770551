// The configuration screens: the panel's grid and its plan reads, the editor's widths, its rename
// popover and calibration reads, and harness runs over the "cfg" fixture.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QtTest>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "configurations/config_detail.h"
#include "configurations/config_name_title.h"
#include "configurations/config_panel.h"
#include "harness_run.h"
#include "held_names.h"
#include "kit/elided_label.h"
#include "kit/row_list.h"
#include "kit/text_field.h"
#include "qt_test_registry.h"
#include "recording_parts.h"
#include "store/agents_model.h"
#include "store/configs_state.h"
#include "store/models_model.h"
#include "store/models_state.h"
#include "store/status_state.h"
#include "store_test_access.h"
#include "ui_fixtures.h"

namespace {

// Drives the configuration panel and the editor page over a store filled by hand, then checks the
// rows, widgets and calls that follow. StoreTestAccess puts state into the store, and settle()
// lets the store and the screens come to rest before anything is checked. What the screens ask for
// arrives here as lines of text; the callbacks hold this object by reference, so a test declares
// it before the store and the parts. Redraw cases also compare the panel with a second one made on
// the same store. The harness cases work differently: they run command lines over the "cfg"
// fixture and check the printed lines.
struct ConfigCalls {
  QStringList lines;
  std::function<void(const std::string&)> onCall;  // runs before a completion would
  void add(const std::string& name, const nlohmann::json& arguments) {
    // The compact JSON gives lines such as renameConfig=["a","b2"], which the tests compare as
    // whole strings or by prefix.
    lines << QString::fromStdString(name + "=" + arguments.dump());
    // Runs after the line is stored, so the call is on record even when the callback deletes the
    // page that made it.
    if (onCall) onCall(name);
  }
  // A shorter prefix counts more widely: loadPlan=["m1" takes in reads of m1 whatever their other
  // arguments.
  int count(const QString& prefix) const {
    int n = 0;
    for (const auto& line : lines) n += line.startsWith(prefix) ? 1 : 0;
    return n;
  }
};

// Configurations a and b share model m1, on one and two GPUs, and b is the default of m1.
// Configuration c belongs to m2 and has no GPU.
ConfigStore cfgStore(bool withC = true) {
  nlohmann::json document = {
      {"schema", 1},
      {"configurations",
       {{"a",
         {{"model", "m1"},
          {"settings", {{"default_max_tokens", 4096}, {"amd_layers", 30}}},
          {"gpus", {{{"device_id", "pci:a"}, {"backend", "hip"}, {"name", "GPU-A"}}}}}},
        {"b",
         {{"model", "m1"},
          {"settings", {{"default_max_tokens", 4096}, {"amd_layers", 30}}},
          {"gpus",
           {{{"device_id", "pci:a"}, {"backend", "hip"}, {"name", "GPU-A"}},
            {{"device_id", "pci:b"}, {"backend", "hip"}, {"name", "GPU-B"}}}}}}}},
      {"defaults", {{"m1", "b"}}}};
  if (withC)
    document["configurations"]["c"] = {{"model", "m2"},
                                       {"settings", {{"default_max_tokens", 4096}, {"amd_layers", 30}}},
                                       {"gpus", nlohmann::json::array()}};
  // The result is dereferenced unchecked, so the document above must stay one that ConfigStore
  // accepts.
  return *ConfigStore::make(document.dump());
}

GPUDevice cfgDevice(const std::string& id, const std::string& name) {
  GPUDevice d;
  d.device_id = id;
  d.backend = "hip";
  d.name = name;
  return d;
}

ModelRow cfgRow(const std::string& id, const std::string& title) {
  ModelRow row;
  row.id = id;
  row.title = title;
  return row;
}

// Holds `calls` by reference, so it must outlive the store. Tests that need an action to complete
// pass true both here and to CfgParts, since the store and the parts each have their own switch.
std::unique_ptr<TestStore> cfgRecordingStore(ConfigCalls& calls, bool complete = false) {
  return std::make_unique<TestStore>([&calls, complete](store::DailyModel::Dependencies& d) {
    d.actionHook = [&calls](const std::string& name, const nlohmann::json& arguments) {
      calls.add(name, arguments);
    };
    d.completeRecorded = complete;
    // Leaves the watch on the home files off, so the state these tests see is what they set
    // themselves.
    d.watchHome = false;
  });
}

// The parts a screen is given over `store`: what it asks is written to `calls`, none carried out
// (with `completing`, its completion runs at once); what the store then does of itself is written
// down by the store.
struct CfgParts : store::RecordingParts {
  CfgParts(TestStore& store, ConfigCalls& calls, bool completing = false)
      : store::RecordingParts(*store, [&calls](const std::string& name, const nlohmann::json& arguments) {
          calls.add(name, arguments);
        }) {
    // Set in the body because the member belongs to the base class and cannot be named in this
    // initializer list.
    complete = completing;
  }
};

// Without `rows` the GPUs, configurations and plan are there but the model list is not, the state
// that planReadAgainWhenTheRowArrives starts from.
void cfgFillStore(TestStore& store, bool rows = true) {
  StoreTestAccess(*store).setGpus({cfgDevice("pci:a", "GPU-A"), cfgDevice("pci:b", "GPU-B")});
  if (rows) StoreTestAccess(*store).setRows({cfgRow("m1", "Model One"), cfgRow("m2", "m2")});
  StoreTestAccess(*store).setConfigs(cfgStore());
  StoreTestAccess(*store).setRecentConfigs({"a"});
  // A Mac GPU plan with nothing to refuse: saving and loading are open.
  PlacementPlan plan;
  plan.model = "m1";
  plan.metal = true;
  // Only m1 gets a plan; configurations of m2 are left without one.
  StoreTestAccess(*store).setPlans({{"m1", plan}});
  store.settle();
}

// The panel's rows, row for row, are those of a panel made afresh on the same store: what a panel
// kept from earlier reads must not show anything a fresh read would not.
void expectAsAFreshPanel(configurations::ConfigPanel& panel, store::ConfigsStore& parts, kit::Ports& ports,
                         TestStore& store) {
  configurations::ConfigPanel fresh(parts, ports);
  fresh.resize(700, 500);
  fresh.show();
  // Lets both panels finish their reads, so that neither is compared halfway.
  store.settle();
  const auto& shown = panel.list()->rowModel()->rows();
  const auto& afresh = fresh.list()->rowModel()->rows();
  // The sizes are compared first because the loop indexes both lists by the size of one.
  QCOMPARE(shown.size(), afresh.size());
  for (std::size_t at = 0; at < shown.size(); ++at) {
    QCOMPARE(shown[at].key, afresh[at].key);
    // Compares the row as a whole. The key was matched on the line before, so a failure here means
    // the same card with other content, and the message names it.
    QVERIFY2(shown[at] == afresh[at], qPrintable(shown[at].key));
  }
}

using CfgPagesRun = harness_run::Run;

// Puts the fixture ahead of the caller's arguments, so each case lists just the page and the
// actions on it.
CfgPagesRun runConfigPages(const QStringList& args) {
  return harness_run::run(
      QStringList{QStringLiteral("--fixture"), harness_run::fixturePath(QStringLiteral("cfg"))} + args);
}

}  // namespace

class ConfigScreensTest : public QObject {
  Q_OBJECT

 private slots:
  void gridColumns_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    QTest::newRow("one card") << 200 << 1;
    QTest::newRow("three cards") << 600 << 3;
    QTest::newRow("just four") << 760 << 4;
    // Wider than the row before, but not by enough for a fifth card: the spare width goes into the
    // four cards.
    QTest::newRow("four and a gutter") << 900 << 4;
  }
  void gridColumns() {
    QFETCH(int, width);
    QFETCH(int, columns);
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    CfgParts parts(*store, calls);
    cfgFillStore(*store);
    RecordingPorts ports;
    configurations::ConfigPanel panel(parts, ports);
    panel.resize(width, 500);
    panel.show();
    store->settle();
    // The card rectangles are read below, so the window has to be on screen and laid out first.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    kit::RowListView* grid = panel.list();
    QVERIFY(grid->cardLayout());
    QCOMPARE(grid->cardColumns(), columns);
    // The cards of one line sit side by side and share its width, no gutter left at its end; the
    // next line starts below.
    const int count = grid->rowModel()->rowCount();
    // Keeps the loop below from passing on an empty grid.
    QVERIFY(count > 0);
    const int gap = kit::RowDelegate::cardGap();
    // One gap is kept at either edge and one is taken from each column's share. Were the gap 10
    // and the viewport 900 wide, four columns would give (900 - 20) / 4 - 10 = 210. A card does
    // not go below the least card width.
    const int shared = std::max((grid->viewport()->width() - 2 * gap) / columns - gap,
                                kit::RowDelegate::leastCardSize().width());
    for (int i = 0; i < count; ++i) {
      const QRect card = grid->visualRect(grid->rowModel()->index(i));
      QCOMPARE(card.width(), shared);
      // i - i % columns is the first card of the same line: with three columns, card 4 gives 4 - 1
      // = 3. Cards of one line must share its top edge.
      const QRect first = grid->visualRect(grid->rowModel()->index(i - i % columns));
      QCOMPARE(card.top(), first.top());
    }
  }

  void planReadAgainWhenTheRowArrives() {
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    CfgParts parts(*store, calls);
    cfgFillStore(*store, false);
    RecordingPorts ports;
    configurations::ConfigPanel panel(parts, ports);
    panel.resize(700, 500);
    panel.show();
    store->settle();
    // Each card asks for its own model's plan, so m1 is asked for twice; the read for c names m2
    // and does not match this prefix.
    const int first = calls.count(QStringLiteral("loadPlan=[\"m1\",false,false,60]"));
    QCOMPARE(first, 2);  // "a" and "b"
    // A change that has nothing to do with plans must not set off another read. The shorter prefix
    // below would also catch a read made with other arguments.
    StoreTestAccess(*(*store)).setOutput("unrelated");
    store->settle();
    QCOMPARE(calls.count(QStringLiteral("loadPlan=[\"m1\"")), 2);
    // Once the row of m1 is listed, both of its cards ask again, which brings the count from 2 to
    // 4.
    StoreTestAccess(*(*store)).setRows({cfgRow("m1", "Model One")});
    store->settle();
    QCOMPARE(calls.count(QStringLiteral("loadPlan=[\"m1\",false,false,60]")), 4);
  }

  // An edit of one configuration redraws its card alone; the others keep theirs. What a card is
  // made from besides its configuration (a failed Load, the layout) still reaches every card.
  void editRedrawsTheEditedCardAlone() {
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    CfgParts parts(*store, calls);
    cfgFillStore(*store);
    RecordingPorts ports;
    configurations::ConfigPanel panel(parts, ports);
    panel.resize(700, 500);
    panel.show();
    store->settle();
    kit::RowListModel* rows = panel.list()->rowModel();
    const auto rowOf = [rows](const char* key) { return rows->row(rows->rowOf(QString::fromLatin1(key))); };
    QCOMPARE(rowOf("b").detail, QStringLiteral("GPU-A + GPU-B"));
    // A copy taken before the edit, to show afterwards that the other card did not change in any
    // compared field.
    const kit::ListRow a = rowOf("a");
    QStringList redrawn;
    // A change to the Load buttons alone draws nothing of a card.
    connect(rows, &QAbstractItemModel::dataChanged, this,
            [&](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
              if (roles == QList<int>{kit::RowListModel::buttonsRole}) return;
              // dataChanged reports an inclusive range, so a signal covering several rows adds
              // each of their keys.
              for (int at = from.row(); at <= to.row(); ++at) redrawn << rows->row(at).key;
            });
    ConfigStore edited = cfgStore();
    // b goes from two GPUs to pci:b alone, which changes the detail text of its card.
    edited.configurations.at("b").edit().gpus = {ConfigGPU{"pci:b", "hip", "GPU-B"}};
    StoreTestAccess(*(*store)).setConfigs(edited);
    store->settle();
    QCOMPARE(redrawn, QStringList{QStringLiteral("b")});
    QCOMPARE(rowOf("b").detail, QStringLiteral("GPU-B"));
    QVERIFY(rowOf("a") == a);

    redrawn.clear();
    // The failure belongs to a, so a alone is redrawn, with the error in place of the model's
    // title.
    StoreTestAccess(*(*store)).setLoadFailures({{"a", "boom"}});
    store->settle();
    QCOMPARE(redrawn, QStringList{QStringLiteral("a")});
    QCOMPARE(rowOf("a").subtitle, QStringLiteral("Load できません：boom"));
    // With the failure cleared the subtitle must return to the model's title, not keep the old
    // error.
    StoreTestAccess(*(*store)).setLoadFailures({});
    store->settle();
    QCOMPARE(rowOf("a").subtitle, QStringLiteral("Model One"));

    auto* listButton = panel.findChild<QToolButton*>(QStringLiteral("list"));
    QVERIFY(listButton);
    // The layout is shared by the whole panel, so here each row has to change, unlike with the
    // edits above.
    listButton->click();
    store->settle();
    for (int at = 0; at < rows->rowCount(); ++at) QCOMPARE(rows->row(at).kind, kit::ListRow::Kind::line);
  }

  // A change of some configurations decides again their entries and Load buttons alone, and leaves
  // the panel as one made afresh on the same store.
  void changeDecidesWhatChanged_data() {
    QTest::addColumn<QString>("change");
    // The names that lastDecided() must give, in this order. Removing a configuration leaves no
    // name to decide, hence the empty lists.
    QTest::addColumn<QStringList>("decided");
    QTest::newRow("an edit, as the store's copy") << "edit" << QStringList{"b"};
    QTest::newRow("a re-read that changed one") << "re-read one" << QStringList{"b"};
    QTest::newRow("a re-read that changed none") << "re-read none" << QStringList{};
    // Just the new name is decided; the old one is gone and its neighbours stay as they were.
    QTest::newRow("a rename") << "rename" << QStringList{"z"};
    QTest::newRow("a delete") << "delete" << QStringList{};
    // Moving the default of m1 from b to a touches the one that loses it and the one that gains
    // it, but not d, which uses the same model.
    QTest::newRow("the default moved") << "default" << QStringList{"a", "b"};
    // Configuration e is moved to pci:z, a device that is not in the store's GPU list.
    QTest::newRow("a configuration's GPU gone") << "gpu gone" << QStringList{};
    QTest::newRow("two reads before the panel follows") << "two reads" << QStringList{"a", "b"};
  }
  void changeDecidesWhatChanged() {
    QFETCH(QString, change);
    QFETCH(QStringList, decided);
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    CfgParts parts(*store, calls);
    cfgFillStore(*store);
    // Writes five like configurations, c and e on m2 and the others on m1. The edit is applied
    // before the document becomes text, and an empty function leaves it as it is.
    const auto document = [](const std::function<void(nlohmann::json&)>& edit) {
      nlohmann::json configs = {
          {"schema", 1}, {"configurations", nlohmann::json::object()}, {"defaults", {{"m1", "b"}}}};
      for (const char* name : {"a", "b", "c", "d", "e"})
        configs["configurations"][name] = {
            {"model", name[0] == 'c' || name[0] == 'e' ? "m2" : "m1"},
            {"settings", {{"default_max_tokens", 4096}, {"amd_layers", 30}}},
            {"gpus", {{{"device_id", "pci:a"}, {"backend", "hip"}, {"name", "GPU-A"}}}}};
      if (edit) edit(configs);
      return configs.dump();
    };
    // Parses the whole document anew, as a read of the file would, so nothing is carried over from
    // the store's present copy.
    const auto read = [&](const std::function<void(nlohmann::json&)>& edit) {
      StoreTestAccess(*(*store)).setConfigs(*ConfigStore::make(document(edit)));
    };
    read({});
    store->settle();
    RecordingPorts ports;
    configurations::ConfigPanel panel(parts, ports);
    panel.resize(700, 500);
    panel.show();
    store->settle();
    // The first showing decides all five, the starting point from which the change below is
    // measured.
    QCOMPARE(panel.lastDecided().size(), std::size_t(5));
    // Kept so that a read bringing identical content can be shown not to have published anything.
    const std::int64_t revision = (*store)->configsRevision();

    const auto settings = [](nlohmann::json& configs, const char* name) -> nlohmann::json& {
      return configs["configurations"][name]["settings"];
    };
    if (change == "edit") {
      // As the store edits its own copy (a rename, a delete): compared member by member.
      ConfigStore edited = (*store)->configs();
      edited.configurations.at("b").edit().gpus.push_back(ConfigGPU{"pci:b", "hip", "GPU-B"});
      StoreTestAccess(*(*store)).setConfigs(std::move(edited));
    } else if (change == "re-read one") {
      read([&](nlohmann::json& c) { settings(c, "b")["amd_layers"] = 20; });
    } else if (change == "re-read none") {
      read({});
    } else if (change == "rename") {
      ConfigStore renamed = (*store)->configs();
      // The key of a map node cannot be changed in place, so the entry is taken out and put back
      // under z. The name inside it is changed as well, to keep key and name in agreement.
      auto node = renamed.configurations.extract("a");
      node.mapped().edit().name = "z";
      renamed.configurations.insert_or_assign("z", std::move(node.mapped()));
      StoreTestAccess(*(*store)).setConfigs(std::move(renamed));
    } else if (change == "delete") {
      read([](nlohmann::json& c) { c["configurations"].erase("d"); });
    } else if (change == "default") {
      read([](nlohmann::json& c) { c["defaults"]["m1"] = "a"; });
    } else if (change == "gpu gone") {
      read([](nlohmann::json& c) { c["configurations"]["e"]["gpus"][0]["device_id"] = "pci:z"; });
    } else if (change == "two reads") {
      // No settle() comes between the two reads, so the panel follows both in one go and must
      // still notice the change made by the first.
      read([&](nlohmann::json& c) { settings(c, "a")["amd_layers"] = 20; });
      read([&](nlohmann::json& c) {
        // Each read starts again from the plain document. Without repeating this edit the second
        // read would put a back to 30 layers, and b alone would differ.
        settings(c, "a")["amd_layers"] = 20;
        settings(c, "b")["amd_layers"] = 20;
      });
    }
    store->settle();
    if (decided.isEmpty() && change == "re-read none") {
      // Nothing changed: nothing was published, nothing decided again.
      QCOMPARE((*store)->configsRevision(), revision);
    } else {
      QStringList names;
      // Copied into a QStringList so that the order is compared along with the names.
      for (const auto& name : panel.lastDecided()) names << QString::fromStdString(name);
      QCOMPARE(names, decided);
    }
    // The list above says what was decided again; this check shows that what was left alone is
    // still right.
    expectAsAFreshPanel(panel, parts, ports, *store);
  }

  // A read of the status, the rows or the GPUs leaves the configurations as they were, but moves a
  // Load button or an entry through its model's state: each step leaves the panel as one made afresh
  // on the same store. The m2 configurations (c, e) have no plan, so their buttons are kept while
  // what they read stands; "moves" names the entry each case must change.
  void modelStateRedraws_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("moves");
    // `moves` is the key of the row that must differ once the steps are done; an empty key means
    // that the case need not change a row.
    QTest::newRow("its model loads") << "loads"
                                     << "c";
    QTest::newRow("loads, then runs as the loaded one") << "loads then runs"
                                                        << "c";
    // The loaded configuration passes from c to e while m2 keeps running, so the model's own state
    // gives no hint of the change.
    QTest::newRow("the loaded one is another of its model's") << "loaded moves"
                                                              << "e";
    // Neither changes what e reads of its model (it runs, e is not the one loaded): e's button
    // moves through what the status says of the loaded one alone.
    QTest::newRow("the loaded one unknown while its model runs") << "loaded unknown"
                                                                 << "e";
    QTest::newRow("the loaded one unnamed while its model runs") << "loaded unnamed"
                                                                 << "e";
    QTest::newRow("its row turns to the Mac GPU's, which runs it") << "metal row"
                                                                   << "c";
    QTest::newRow("its model's row renamed") << "row renamed"
                                             << "c";
    QTest::newRow("its model's row gone while it loads") << "row gone"
                                                         << "c";
    QTest::newRow("the status gone while it runs") << "status gone"
                                                   << "c";
    // A new memory figure need not change a card, but the panel must still match a fresh one
    // afterwards.
    QTest::newRow("a GPU's memory") << "gpu memory"
                                    << "";
  }
  void modelStateRedraws() {
    QFETCH(QString, change);
    QFETCH(QString, moves);
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    cfgFillStore(*store);
    nlohmann::json configs = {
        {"schema", 1}, {"configurations", nlohmann::json::object()}, {"defaults", {{"m1", "b"}}}};
    for (const char* name : {"a", "b", "c", "d", "e"})
      configs["configurations"][name] = {
          {"model", name[0] == 'c' || name[0] == 'e' ? "m2" : "m1"},
          {"settings", {{"default_max_tokens", 4096}, {"amd_layers", 30}}},
          {"gpus", {{{"device_id", "pci:a"}, {"backend", "hip"}, {"name", "GPU-A"}}}}};
    StoreTestAccess(*(*store)).setConfigs(*ConfigStore::make(configs.dump()));
    // Builds a status from its parts. `loaded` is the name of the loaded configuration, given
    // model m2 here, or null for none; `loading` adds a load in progress and sets the owner's
    // state to match.
    const auto status = [](const char* health, std::optional<std::string> model, const char* loaded,
                           std::optional<std::string> loading = std::nullopt) {
      DailyStatus s;
      s.health = health;
      s.model = std::move(model);
      if (loading) {
        LoadProgress load;
        load.model = loading;
        load.stage = "llama";
        s.load = load;
        s.ownerState = "loading";
      }
      if (loaded) {
        DailyStatus::LoadedConfiguration held;
        held.name = loaded;
        held.model = "m2";
        s.loadedConfiguration = held;
      }
      return s;
    };
    // The m2 row takes the given title and Mac GPU flag; without withM2 it is missing from the
    // list while the configurations still refer to m2.
    const auto rows = [](const std::string& title, bool metal, bool withM2 = true) {
      std::vector<ModelRow> list{cfgRow("m1", "Model One")};
      if (withM2) {
        list.push_back(cfgRow("m2", title));
        list.back().metal = metal;
      }
      return list;
    };
    // What runs first: another model, or m2 as configuration c.
    const bool runsFirst = change == "loaded moves" || change == "status gone" ||
                           change == "loaded unknown" || change == "loaded unnamed";
    // In the other cases m9 runs, a model that no configuration here uses, so m2 stands idle
    // before the step.
    StoreTestAccess(*(*store)).setStatus(runsFirst ? status("healthy", "m2", "c")
                                                   : status("healthy", "m9", nullptr));
    // The Mac GPU's side is made ready beforehand, so the step has just the row to change: once
    // flagged as metal, m2 counts as running there.
    if (change == "metal row") {
      StoreTestAccess(*(*store)).setMetalModel("m2");
      StoreTestAccess(*(*store)).setMetalState("ready");
    }
    if (change == "row gone") {
      // A Mac GPU's row: its load is the Mac's, not the status's, until the row is gone.
      StoreTestAccess(*(*store)).setRows(rows("Model Two", true));
      // Replaces the status set above: m2 is already loading when the panel is made.
      StoreTestAccess(*(*store)).setStatus(status("loading", std::nullopt, nullptr, "m2"));
    }
    store->settle();
    RecordingPorts ports;
    configurations::ConfigPanel panel(**store, ports);
    panel.resize(700, 500);
    panel.show();
    store->settle();
    const auto rowOf = [&panel](const QString& key) {
      const auto& shown = panel.list()->rowModel()->rows();
      const auto found = std::find_if(shown.begin(), shown.end(),
                                      [&key](const kit::ListRow& row) { return row.key == key; });
      // An unknown key gives an empty row instead of a bad index, which covers the case whose
      // `moves` is empty.
      return found == shown.end() ? kit::ListRow{} : *found;
    };
    // Taken before the first step, so a case with two steps is measured from its start to its end.
    const kit::ListRow before = rowOf(moves);

    // Steps run one at a time so that states in between are checked too: the case that loads and
    // then runs is compared with a fresh panel after each.
    std::vector<std::function<void()>> steps;
    auto& access = *(*store);
    if (change == "loads") {
      steps.push_back(
          [&] { StoreTestAccess(access).setStatus(status("loading", std::nullopt, nullptr, "m2")); });
    } else if (change == "loads then runs") {
      steps.push_back(
          [&] { StoreTestAccess(access).setStatus(status("loading", std::nullopt, nullptr, "m2")); });
      steps.push_back([&] { StoreTestAccess(access).setStatus(status("healthy", "m2", "c")); });
    } else if (change == "loaded moves") {
      steps.push_back([&] { StoreTestAccess(access).setStatus(status("healthy", "m2", "e")); });
    } else if (change == "loaded unknown") {
      // No configuration in the store is called zz, so the status names a loaded one that the
      // panel cannot find.
      steps.push_back([&] { StoreTestAccess(access).setStatus(status("healthy", "m2", "zz")); });
    } else if (change == "loaded unnamed") {
      // m2 still runs, but the status now carries no loaded configuration at all.
      steps.push_back([&] { StoreTestAccess(access).setStatus(status("healthy", "m2", nullptr)); });
    } else if (change == "metal row") {
      steps.push_back([&] { StoreTestAccess(access).setRows(rows("m2", true)); });
    } else if (change == "row renamed") {
      steps.push_back([&] { StoreTestAccess(access).setRows(rows("Model Two", false)); });
    } else if (change == "row gone") {
      steps.push_back([&] { StoreTestAccess(access).setRows(rows("m2", false, false)); });
    } else if (change == "status gone") {
      // Removes the status as a whole, as opposed to one that reports nothing running.
      steps.push_back([&] { StoreTestAccess(access).setStatus(std::nullopt); });
    } else if (change == "gpu memory") {
      steps.push_back([&] {
        // Works on a copy of the list and sets it back, so the change goes through the store like
        // a new read.
        auto gpus = access.gpus();
        gpus.front().memory_bytes = 1e9;
        StoreTestAccess(access).setGpus(gpus);
      });
    }
    for (const auto& step : steps) {
      step();
      store->settle();
      expectAsAFreshPanel(panel, **store, ports, *store);
      // A failed check inside the helper returns from the helper alone, so the loop has to look
      // for it and stop.
      if (QTest::currentTestFailed()) return;
    }
    // Matching a fresh panel would also hold if the steps had no effect; this makes sure the named
    // row really changed.
    if (!moves.isEmpty()) QVERIFY2(!(rowOf(moves) == before), "the case moved nothing");
  }

  void detailColumns_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    // The widths lie on both sides of the two limits: three columns from 1350 up, two from 1050
    // up, one below that.
    QTest::newRow("1350") << 1350 << 3;
    QTest::newRow("1349") << 1349 << 2;
    QTest::newRow("1050") << 1050 << 2;
    QTest::newRow("1049") << 1049 << 1;
  }
  void detailColumns() {
    QFETCH(int, width);
    QFETCH(int, columns);
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    CfgParts parts(*store, calls);
    cfgFillStore(*store);
    RecordingPorts ports;
    configurations::ConfigDetail page(parts, parts, parts.agents(), ports, "a");
    page.resize(width, 800);
    page.show();
    store->settle();
    QCOMPARE(page.columns(), columns);
    for (int i = 1; i <= 3; ++i) {
      // The three columns exist at each width; those beyond the count are hidden, not removed.
      auto* column = page.findChild<QScrollArea*>(QStringLiteral("column%1").arg(i));
      QVERIFY(column);
      QCOMPARE(column->isVisible(), i <= columns);
    }
    // The sections are moved, never made again.
    auto* launch = page.findChild<QWidget*>(QStringLiteral("launch"));
    // Chosen to cross a limit from each starting width: 1350 shrinks to 900, which has one column,
    // and the narrower ones grow to 1400, which has three.
    page.resize(width >= 1350 ? 900 : 1400, 800);
    store->settle();
    // The same pointer proves that the section was carried over; a rebuilt one would lose what the
    // user had entered in it.
    QCOMPARE(page.findChild<QWidget*>(QStringLiteral("launch")), launch);
  }

  void popoverKeys_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("how");
    // The full recorded line that is expected, or "" when no rename may be sent.
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("title");
    // Trimmed, the typed text equals the present name, so there is nothing to rename and the title
    // drops the padding.
    QTest::newRow("padded name, Return") << "a"
                                         << "  a  "
                                         << "Return"
                                         << ""
                                         << "a";
    QTest::newRow("new name, button") << "a"
                                      << "b2"
                                      << "button"
                                      << "renameConfig=[\"a\",\"b2\"]"
                                      << "b2";
    // U+3000 counts as a space: the call carries the trimmed b2, while the title still reads as
    // typed.
    QTest::newRow("ideographic spaces") << "a"
                                        << "\u3000b2\u3000"
                                        << "Return"
                                        << "renameConfig=[\"a\",\"b2\"]"
                                        << "\u3000b2\u3000";
    QTest::newRow("blank, Return") << "a"
                                   << "   "
                                   << "Return"
                                   << ""
                                   << "a";
    QTest::newRow("Escape") << "a"
                            << "b2"
                            << "Escape"
                            << ""
                            << "a";
    // "m1 2" is known to the store as a new configuration, not a saved one, so the rename goes out
    // as renameNew.
    QTest::newRow("unsaved") << "m1 2"
                             << "b2"
                             << "button"
                             << "renameNew=[\"m1 2\",\"b2\"]"
                             << "b2";
  }
  void popoverKeys() {
    QFETCH(QString, config);
    QFETCH(QString, typed);
    QFETCH(QString, how);
    QFETCH(QString, call);
    QFETCH(QString, title);
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    CfgParts parts(*store, calls);
    cfgFillStore(*store);
    StoreTestAccess(*(*store)).setNewConfigs({{"m1 2", "m1"}});
    store->settle();
    RecordingPorts ports;
    configurations::ConfigDetail page(parts, parts, parts.agents(), ports, config.toStdString());
    page.resize(1100, 800);
    page.show();
    store->settle();
    auto* titleLabel = page.findChild<configurations::ConfigNameTitle*>();
    QVERIFY(titleLabel);
    QTest::mouseDClick(titleLabel, Qt::LeftButton);
    QVERIFY(page.editingName());
    auto* popover = titleLabel->popover();
    QVERIFY(popover);
    // The editor opens with the present name in the field, for the user to change.
    QCOMPARE(popover->field()->text(), config);
    popover->field()->setText(typed);
    // Drops the reads made while the page opened, leaving what the confirming step sends.
    calls.lines.clear();
    if (how == QLatin1String("button")) {
      QPushButton* change = nullptr;
      for (auto* b : popover->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("変更")) change = b;
      QVERIFY(change && change->isEnabled());
      change->click();
    } else {
      // Keys go to the field itself, as when the user presses them while typing.
      QTest::keyClick(popover->field(), how == QLatin1String("Return") ? Qt::Key_Return : Qt::Key_Escape);
    }
    store->settle();
    // The popover closes whether the name was sent, was the same as before or was given up.
    QVERIFY(!page.editingName());
    // Filtered to renames, so plan or calibration reads set off by the change do not matter here.
    QCOMPARE(calls.lines.filter(QRegularExpression("^rename")),
             call.isEmpty() ? QStringList() : QStringList{call});
    QCOMPARE(titleLabel->text(), title);
  }

  void changeDisabledForBlanks() {
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    CfgParts parts(*store, calls);
    cfgFillStore(*store);
    RecordingPorts ports;
    configurations::ConfigDetail page(parts, parts, parts.agents(), ports, "a");
    page.show();
    store->settle();
    auto* titleLabel = page.findChild<configurations::ConfigNameTitle*>();
    QTest::mouseDClick(titleLabel, Qt::LeftButton);
    auto* popover = titleLabel->popover();
    QVERIFY(popover);
    // Spaces alone are no name; the button stays in view but cannot be pressed.
    popover->field()->setText(QStringLiteral("   "));
    for (auto* b : popover->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("変更")) QVERIFY(!b->isEnabled());
  }

  // A name another configuration holds, or one the service would refuse, is refused in the
  // popover with the reason; neither Return, "変更" nor a save's commit sends it.
  void refusedNames_data() {
    QTest::addColumn<QString>("typed");
    // The text shown in the popover; "" marks a name that is accepted.
    QTest::addColumn<QString>("reason");
    QTest::newRow("saved") << "b"
                           << "構成「b」はすでにあります。別の名前を選んでください。";
    // The comparison uses the trimmed name, and so does the message.
    QTest::newRow("unsaved, padded") << " m1 2 "
                                     << "構成「m1 2」はすでにあります。別の名前を選んでください。";
    QTest::newRow("leading dash") << "-x"
                                  << "構成の名前は「-」で始められません。";
    QTest::newRow("65 characters") << QString(65, QChar(0x8A2D))
                                   << "構成の名前は 64 文字以内にしてください。";
    // The longest name allowed. This character takes three bytes in UTF-8, so 64 of them make 192
    // bytes: the limit counts characters, not bytes.
    QTest::newRow("64 characters") << QString(64, QChar(0x8A2D)) << "";
    // At the end of a name U+2028 is treated as white space; inside a name, further below, the
    // same character is refused as a line break.
    QTest::newRow("line separator at the end")
        << QStringLiteral("m\u2028") << "構成の名前の最初と最後に空白は使えません。";
    QTest::newRow("C1 control inside") << QStringLiteral("m\u0085n") << "構成の名前に制御文字は使えません。";
    QTest::newRow("right-to-left override")
        << QStringLiteral("a\u202Eexe.txt")
        << "構成の名前に、表示の向きを変える制御文字（U+202E など）は使えません。";
    QTest::newRow("line separator inside")
        << QStringLiteral("line1\u2028line2") << "構成の名前に改行や段落区切りは使えません。";
    QTest::newRow("zero width space alone")
        << QStringLiteral("\u200B") << "構成の名前には見える文字が必要です。";
    // The typed form is an e followed by a combining accent, while the store holds the single
    // character é. The code points differ, but both read as the same name.
    QTest::newRow("unsaved, in another Unicode form")
        << QStringLiteral("cafe\u0301")
        << "構成「café」は別の Unicode 表記ですでにあります。別の名前を選んでください。";
    // The emoji is held together by a zero width joiner. Invisible characters are thus not refused
    // as such, in contrast to a name made of nothing else.
    QTest::newRow("joined emoji") << QStringLiteral("\U0001F469\u200D\U0001F4BB dev") << "";
    // Letters written from right to left are fine; it is the characters overriding the direction
    // that are refused.
    QTest::newRow("Arabic") << QStringLiteral("\u0645\u0631\u062D\u0628\u0627") << "";
  }
  void refusedNames() {
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    ConfigCalls calls;
    // Calls complete at once here, so a name that slipped through would be carried on and show up
    // in the checks below.
    auto store = cfgRecordingStore(calls, true);
    CfgParts parts(*store, calls, true);
    cfgFillStore(*store);
    StoreTestAccess(*(*store)).setNewConfigs({{"m1 2", "m1"}, {"caf\u00e9", "m1"}});
    store->settle();
    RecordingPorts ports;
    configurations::ConfigDetail page(parts, parts, parts.agents(), ports, "a");
    page.show();
    store->settle();
    auto* titleLabel = page.findChild<configurations::ConfigNameTitle*>();
    auto* save = page.findChild<QPushButton*>(QStringLiteral("save"));
    QVERIFY(save);
    // Remembered because the page may start with Save on or off; the later check asks for the same
    // state, not a fixed one.
    const bool saveWas = save->isEnabled();
    QTest::mouseDClick(titleLabel, Qt::LeftButton);
    auto* popover = titleLabel->popover();
    QVERIFY(popover);
    popover->field()->setText(typed);
    auto* shown = popover->findChild<QLabel*>(QStringLiteral("refusal"));
    QVERIFY(shown);
    QCOMPARE(shown->text(), reason);
    // The label exists for accepted names too, empty and hidden, which is why it can be looked up
    // without a condition.
    QCOMPARE(shown->isVisibleTo(popover), !reason.isEmpty());
    for (auto* b : popover->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("変更")) QCOMPARE(b->isEnabled(), reason.isEmpty());
    // An accepted name ends here; the steps below are about a refusal.
    if (reason.isEmpty()) return;
    QTest::keyClick(popover->field(), Qt::Key_Return);
    store->settle();
    QVERIFY(page.editingName());
    // The same popover must still be open, not a new one put in its place.
    QCOMPARE(titleLabel->popover(), popover);
    // Dismissed, the refused name goes: the title and Save show the current name again, and a
    // save's commit goes on under it.
    titleLabel->closePopover();
    store->settle();
    QVERIFY(!page.editingName());
    QCOMPARE(titleLabel->text(), QStringLiteral("a"));
    QCOMPARE(save->isEnabled(), saveWas);
    // Starts empty, so finding "a" in it later proves that the callback ran and which name it was
    // given.
    std::string followed;
    page.commitName([&](const std::string& name) { followed = name; });
    store->settle();
    QCOMPARE(followed, std::string("a"));
    QCOMPARE(calls.lines.filter(QRegularExpression("^rename")), QStringList());
  }

  // The follow-up of a rename holds the store and the names only: it still saves when the page
  // that asked for it is gone before the rename completes.
  void followUpAfterThePageIsDeleted_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("typed");
    // The order counts: the rename comes first and the save then uses the new name. With an
    // unchanged name there is just the save.
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("renamed") << "a"
                             << "b2" << QStringList{"renameConfig=[\"a\",\"b2\"]", "saveConfig=[\"b2\"]"};
    QTest::newRow("unsaved, renamed")
        << "m1 2"
        << "b2" << QStringList{"renameNew=[\"m1 2\",\"b2\"]", "saveConfig=[\"b2\"]"};
    QTest::newRow("same name") << "a"
                               << "  a " << QStringList{"saveConfig=[\"a\"]"};
  }
  void followUpAfterThePageIsDeleted() {
    QFETCH(QString, config);
    QFETCH(QString, typed);
    QFETCH(QStringList, expected);
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls, true);
    CfgParts parts(*store, calls, true);
    cfgFillStore(*store);
    StoreTestAccess(*(*store)).setNewConfigs({{"m1 2", "m1"}});
    store->settle();
    const std::string name = config.toStdString();
    auto draft = (*store)->configDraft(name);
    QVERIFY(draft);
    // Gives the page an unsaved change, so that Save has something to write.
    draft->contextTokens = 8192;
    // A new configuration starts from a reply limit of 0, which a Mac GPU plan refuses to save.
    draft->defaultMaxTokens = 1024;
    auto drafts = (*store)->drafts();
    // Drafts are stored under configKey(name), not under the bare name.
    drafts.insert_or_assign(store::DailyModel::configKey(name), *draft);
    (*store)->setDrafts(drafts);
    store->settle();
    RecordingPorts ports;
    // Made on the heap because the callback below deletes it in the middle of a save; QPointer
    // then reads as null instead of dangling.
    QPointer<configurations::ConfigDetail> page =
        new configurations::ConfigDetail(parts, parts, parts.agents(), ports, name);
    page->show();
    store->settle();
    auto* titleLabel = page->findChild<configurations::ConfigNameTitle*>();
    QTest::mouseDClick(titleLabel, Qt::LeftButton);
    QVERIFY(titleLabel->popover());
    titleLabel->popover()->field()->setText(typed);
    // A click outside only closes the popover: the edited name waits for the save.
    titleLabel->popover()->close();
    QVERIFY(!page->editingName());
    // The text is kept just as typed, padding included; trimming waits until the name is used.
    QCOMPARE(page->nameText(), typed.toStdString());
    calls.lines.clear();
    calls.onCall = [&page](const std::string& called) {
      // Fires once the rename is on record but before its completion runs, the moment at which the
      // page must no longer be needed.
      if (called.rfind("rename", 0) == 0) delete page.data();
    };
    auto* save = page->findChild<QPushButton*>(QStringLiteral("save"));
    QVERIFY(save->isEnabled());
    save->click();
    store->settle();
    // The callback refers to the local `page`, so it is taken out before later calls could reach
    // it.
    calls.onCall = {};
    // The page is gone just in the cases that sent a rename: "  a " trims to a, sends none and
    // leaves the page alive.
    QCOMPARE(page.isNull(), typed.trimmed() != config);
    QCOMPARE(calls.lines.filter(QRegularExpression("^(rename|save)")), expected);
    // Frees the page where no rename deleted it; for the others the pointer is null, and deleting
    // null does nothing.
    delete page.data();
  }

  // A hand-edited file's names, its model's id and GPU's name among them, show as held on the card
  // and the page's title, while the card is still keyed by the name itself.
  void namesFromFilesShowAsHeld_data() {
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("shown");
    for (const HeldName& name : heldNames())
      QTest::newRow(name.label) << QString::fromStdString(name.held) << QString::fromStdString(name.shown);
  }
  void namesFromFilesShowAsHeld() {
    QFETCH(QString, held);
    QFETCH(QString, shown);
    const std::string name = held.toStdString();
    auto store = std::make_unique<TestStore>();
    // One string serves as the configuration's name, the model's id and the GPU's name, so a
    // single card covers the three places where it is shown.
    const nlohmann::json document = {
        {"schema", 1},
        {"configurations",
         {{name,
           {{"model", name},
            {"settings", {{"default_max_tokens", 4096}, {"amd_layers", 30}}},
            {"gpus", {{{"device_id", "pci:a"}, {"backend", "hip"}, {"name", name}}}}}}}}};
    StoreTestAccess(*(*store)).setGpus({cfgDevice("pci:a", name)});
    StoreTestAccess(*(*store)).setConfigs(*ConfigStore::make(document.dump()));
    PlacementPlan plan;
    plan.model = name;
    plan.metal = true;
    StoreTestAccess(*(*store)).setPlans({{name, plan}});
    store->settle();

    RecordingPorts ports;
    configurations::ConfigPanel panel(**store, ports);
    panel.resize(700, 500);
    panel.show();
    store->settle();
    kit::RowListModel* rows = panel.list()->rowModel();
    QCOMPARE(rows->rowCount(), 1);
    const kit::ListRow card = rows->row(0);
    // The key keeps the raw name, since lookups go by it; the three texts below use the shown
    // form.
    QCOMPARE(card.key, held);
    QCOMPARE(card.title, shown);
    // No model row is set, so the subtitle falls back to the model's id.
    QCOMPARE(card.subtitle, shown);
    QCOMPARE(card.detail, shown);
    configurations::ConfigDetail page(**store, (*store)->modelsModel(), (*store)->agents(), ports, name);
    page.resize(900, 700);
    page.show();
    store->settle();
    auto* title = page.findChild<configurations::ConfigNameTitle*>();
    QVERIFY(title != nullptr);
    // fullText() gives the whole name even when the title is too narrow to draw it.
    QCOMPARE(title->fullText(), shown);
    auto* model = page.findChild<QLabel*>(QStringLiteral("model"));
    QVERIFY(model != nullptr);
    // The cast is unchecked: it holds as long as the label named "model" is an ElidedLabel.
    QCOMPARE(static_cast<kit::ElidedLabel*>(model)->fullText(), shown);
  }

  // What failed shows where it matters: a refused change on the page it was made from, a plan read
  // that failed (after the page showed none being read) in the placement, instead of "computing",
  // and a configurations file that cannot be read over the list.
  void failuresShowWhereTheyMatter() {
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    CfgParts parts(*store, calls);
    cfgFillStore(*store);
    // Takes away the plan that cfgFillStore set, so the page starts out waiting for one.
    StoreTestAccess(*(*store)).setPlans({});
    store->settle();
    RecordingPorts ports;
    configurations::ConfigDetail page(parts, parts, parts.agents(), ports, "a");
    page.show();
    configurations::ConfigPanel panel(parts, ports);
    panel.show();
    store->settle();
    // Looks for a visible label with exactly this text; a hidden label that still holds an old
    // message does not count.
    const auto shows = [](const QWidget& root, const QString& text) {
      for (const QLabel* label : root.findChildren<QLabel*>())
        if (label->isVisibleTo(&root) && label->text() == text) return true;
      return false;
    };
    QVERIFY(shows(page, QStringLiteral("割当を計算中…")));

    // The three failures differ in reach: the plan error goes by model, the refusal by
    // configuration, and the file error concerns the whole list.
    StoreTestAccess(*(*store)).setPlanErrors(
        {{"m1", "配置プランを読めません：settings.default_max_tokens: not an integer (\"lots\")"}});
    StoreTestAccess(*(*store)).setConfigRefusals(
        {{"a", "/h/configurations.json: Expecting value: line 1 column 1"}});
    StoreTestAccess(*(*store)).setConfigsError(
        "構成ファイルを読めません：/h/configurations.json: Expecting value: line 1 column 1");
    store->settle();
    QVERIFY(shows(
        page,
        QStringLiteral("配置プランを読めません：settings.default_max_tokens: not an integer (\"lots\")")));
    // The waiting texts must give way, or the page would seem to be still at work after the read
    // has failed.
    QVERIFY(!shows(page, QStringLiteral("割当を計算中…")));
    QVERIFY(!shows(page, QStringLiteral("実行条件を確認中…")));
    QVERIFY(shows(
        page,
        QStringLiteral(
            "構成の変更は実行されていません：/h/configurations.json: Expecting value: line 1 column 1")));
    auto* readError = panel.findChild<QLabel*>(QStringLiteral("readError"));
    QVERIFY(readError != nullptr && readError->isVisibleTo(&panel));
    QCOMPARE(
        readError->text(),
        QStringLiteral("構成ファイルを読めません：/h/configurations.json: Expecting value: line 1 column 1"));

    // With the causes gone the messages must go too. The label over the list is hidden, not
    // deleted, so the pointer found above is still used.
    StoreTestAccess(*(*store)).setConfigsError(std::nullopt);
    StoreTestAccess(*(*store)).setConfigRefusals({});
    store->settle();
    QVERIFY(!readError->isVisibleTo(&panel));
    QVERIFY(!shows(
        page,
        QStringLiteral(
            "構成の変更は実行されていません：/h/configurations.json: Expecting value: line 1 column 1")));
  }

  void calibrationReadOnNewSource() {
    ConfigCalls calls;
    auto store = cfgRecordingStore(calls);
    CfgParts parts(*store, calls);
    cfgFillStore(*store);
    RecordingPorts ports;
    configurations::ConfigDetail page(parts, parts, parts.agents(), ports, "a");
    page.show();
    store->settle();
    const QString read = QStringLiteral("loadConfigCalibration=[\"a\"]");
    // Showing the page reads the calibration once, however many updates arrive while it settles.
    QCOMPARE(calls.count(read), 1);
    // Neither the output nor a GPU list without pci:b touches what the calibration of a is read
    // for, so the count has to stay at 1.
    StoreTestAccess(*(*store)).setOutput("something else");
    StoreTestAccess(*(*store)).setGpus({cfgDevice("pci:a", "GPU-A")});
    store->settle();
    QCOMPARE(calls.count(read), 1);
    // The saved configuration changes: its calibration source with it.
    auto configs = cfgStore();
    configs.configurations.at("a").edit().settings.contextTokens = 8192;
    StoreTestAccess(*(*store)).setConfigs(configs);
    store->settle();
    QCOMPARE(calls.count(read), 2);
  }

  void harnessRuns_data() {
    QTest::addColumn<QStringList>("args");
    // Lines are matched whole, not as parts of longer ones; `absent` holds those that must not be
    // printed.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    QTest::newRow("new configuration") << QStringList{"--page", "ConfigPanel", "--click", "newConfig"}
                                       << QStringList{"TRACE selection=\"◆models\""} << QStringList{};
    QTest::newRow("plans on show") << QStringList{"--page", "ConfigPanel"}
                                   << QStringList{"CALL loadPlan=[\"m1\",false,false,60]"} << QStringList{};
    QTest::newRow("rename from the menu")
        << QStringList{"--page", "ConfigPanel", "--context", "a", "--click", "名前を変更…"}
        << QStringList{"TRACE selection=\"◆config:a\"", "TRACE renaming=\"a\""} << QStringList{};
    QTest::newRow("duplicate from the menu")
        << QStringList{"--page", "ConfigPanel", "--context", "a", "--click", "複製"}
        << QStringList{"CALL duplicateConfig=[\"a\"]"} << QStringList{};
    QTest::newRow("card click") << QStringList{"--page", "ConfigPanel", "--click", "a"}
                                << QStringList{"TRACE selection=\"◆config:a\""} << QStringList{};
    QTest::newRow("editor reads") << QStringList{"--page", "ConfigDetail:a"}
                                  << QStringList{"CALL loadPlan=[\"m1\",false,false,60]",
                                                 "CALL loadConfigCalibration=[\"a\"]"}
                                  << QStringList{};
    // The answer given on the command line confirms the dialog, so both the question and the call
    // are expected.
    QTest::newRow("delete asked")
        << QStringList{"--page", "ConfigDetail:a", "--answer", "削除", "--click", "menu/削除"}
        << QStringList{"DIALOG 構成「a」を削除しますか？ | モデルとその設定ファイルは削除されません。 | 削除, キャンセル",
                       "CALL deleteConfig=[\"a\"]"}
        << QStringList{};
    // The same click without an answer: the dialog counts as cancelled and no delete is sent.
    QTest::newRow("delete cancelled") << QStringList{"--page", "ConfigDetail:a", "--click", "menu/削除"}
                                      << QStringList{} << QStringList{"CALL deleteConfig=[\"a\"]"};
    QTest::newRow("rename, Return") << QStringList{"--page", "ConfigDetail:a", "--double-click", "a",
                                                   "--type", "name=b2",        "--key",          "Return"}
                                    << QStringList{"CALL renameConfig=[\"a\",\"b2\"]"} << QStringList{};
    // Differs from the row above in the key alone, so it shows that typing by itself sends
    // nothing.
    QTest::newRow("rename, Escape") << QStringList{"--page", "ConfigDetail:a", "--double-click", "a",
                                                   "--type", "name=b2",        "--key",          "Escape"}
                                    << QStringList{} << QStringList{"CALL renameConfig=[\"a\",\"b2\"]"};
  }
  void harnessRuns() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const auto run = runConfigPages(args);
    // Checked before the lines, so that a run that failed reports its own error instead of a
    // missing line.
    QVERIFY2(run.code == 0, qPrintable(run.errors));
    for (const auto& line : present) QVERIFY2(run.lines.contains(line), qPrintable(run.lines.join('\n')));
    for (const auto& line : absent) QVERIFY2(!run.lines.contains(line), qPrintable(line));
  }

  void harnessPanelDump() {
    const auto run = runConfigPages({"--select", "◆configs", "--dump"});
    QVERIFY2(run.code == 0, qPrintable(run.errors));
    const QString dump = run.lines.join('\n');
    const auto a = dump.indexOf(QStringLiteral("name=\"a\""));
    const auto b = dump.indexOf(QStringLiteral("name=\"b\""));
    const auto m12 = dump.indexOf(QStringLiteral("name=\"m1 2\""));
    // indexOf gives -1 for a missing name, and this chain fails on that as well: it needs all
    // three present and in the order a, b, m1 2.
    QVERIFY2(a >= 0 && b > a && m12 > b, qPrintable(dump));
    QVERIFY(!dump.contains(QStringLiteral("name=\"c\"")));
    QVERIFY(!dump.contains(QStringLiteral("name=\"img\"")));
    QVERIFY(dump.contains(QStringLiteral("GPU-A + GPU-B")));
    QVERIFY(dump.contains(QStringLiteral("Model One")));
  }
};

ZUNOR_QT_TEST(ConfigScreensTest);
#include "config_screens_test.moc"
