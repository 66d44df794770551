// Flows through the whole application on a real X display: the real windows, the real dialogs and
// the real service on the fake machine with the stand-in runtime behind it.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/settings_window.h"
#include "app_flows.h"
#include "app_identity.h"
#include "configurations/config_name_title.h"
#include "contrast_check.h"
#include "dashboard/dashboard_inputs.h"
#include "dashboard/gpu_card.h"
#include "dashboard/work_bar.h"
#include "desktop.h"
#include "idle_queue.h"
#include "image/comfy_queue.h"
#include "kit/bottom_panel.h"
#include "kit/button_style.h"
#include "kit/dark_palette.h"
#include "kit/port_field.h"
#include "kit/row_list.h"
#include "kit/segmented_picker.h"
#include "kit/text_field.h"
#include "layout_check.h"
#include "pages/dashboard_figures.h"
#include "placement/layer_gauge.h"
#include "settings/app_settings_view.h"
#include "shell/main_view.h"
#include "shell/main_window.h"
#include "store/agents_state.h"
#include "store/configs_state.h"
#include "store/image_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store_test_access.h"
#include "text_ink.h"

using namespace e2e_app;
using nlohmann::ordered_json;

namespace {

// How long a flow may wait for the service, the tool and the window to get
// there: only a failure waits it out, and a machine loaded far past its cores
// (CI on two busy cores) took 47 s for a step that takes 2 s alone.
constexpr int kWaitMs = 120'000;

// The calibration runs the journal shows started, oldest first.
std::vector<ordered_json> calibrationStarts(const support::ServingMachine& machine) {
  std::vector<ordered_json> runs;
  for (const auto& record : machine.records("op-start"))
    if (record.value("op", "") == "calibration.run") runs.push_back(record);
  return runs;
}

std::optional<ordered_json> endOf(const support::ServingMachine& machine, const std::string& id) {
  for (const auto& record : machine.records("op-end"))
    if (record.value("op_id", "") == id) return record;
  return std::nullopt;
}

// Documents compared by content: the order of their members is the writer's.
nlohmann::json readJSON(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

// An R9700 as a device list of the runtime's own names it.
const std::string gpu = "pci:1002:7551:03";

// A second GPU beside it, for the split editor to share the layers with.
const std::string otherGpu = "pci:1002:67df:05";
// The fake machine's R9700 as the service names it from the registry, and the runtime from the machine.
const std::string serviceGpu = "pci:1002:7551:3:0:0";

// A GPU of the stand-in's device list ("gpus.json" in its home): an R9700 on Thunderbolt unless
// named otherwise, then on PCIe.
nlohmann::json listedGpu(const std::string& id, const std::string& name = "R9700",
                         std::int64_t bytes = 34359738368LL) {
  nlohmann::json listed = {{"device_id", id},      {"backend", "hip"},      {"connection_epoch", "1"},
                           {"name", name},         {"memory_kind", "VRAM"}, {"support", "supported"},
                           {"memory_bytes", bytes}};
  if (name == "R9700") {
    listed["transport"] = "thunderbolt";
    listed["thunderbolt_generation"] = 4;
  } else {
    listed["transport"] = "pcie";
  }
  return listed;
}

// A split: each GPU's layers, first layers first.
// The store of an image switch's flow: the session's env with the flow's ComfyUI queues, and an idle
// wait short enough that a switch that never sees the Radeon idle ends within the flow.
std::function<void(store::StoreDependencies&)> steered(Session& s) {
  return [&s](store::StoreDependencies& given) {
    given.env = &s.env;
    given.idleWaitLimit = 20;
  };
}

using Split = std::vector<std::pair<std::string, long long>>;

// The split a saved configuration holds, in its order.
Split savedSplit(const nlohmann::json& saved) {
  Split layers;
  const nlohmann::json settings = saved.value("settings", nlohmann::json::object());
  const nlohmann::json placement = settings.value("gpu_placement", nlohmann::json());
  if (!placement.is_object()) return layers;
  for (const auto& device : placement.value("devices", nlohmann::json::array()))
    layers.emplace_back(device.value("device_id", ""), device.value("layers", -1LL));
  return layers;
}

// The split the editor on `page` shows: its rows holding layers, top to bottom.
Split shownSplit(const QWidget* page) {
  std::vector<const placement::LayerGauge*> gauges;
  for (const placement::LayerGauge* gauge : page->findChildren<placement::LayerGauge*>())
    if (gauge->isVisible() && gauge->model().count > 0) gauges.push_back(gauge);
  std::sort(gauges.begin(), gauges.end(), [page](const QWidget* a, const QWidget* b) {
    return a->mapTo(page, QPoint()).y() < b->mapTo(page, QPoint()).y();
  });
  Split layers;
  for (const placement::LayerGauge* gauge : gauges)
    layers.emplace_back(gauge->objectName().mid(QStringLiteral("gauge:").size()).toStdString(),
                        gauge->model().count);
  return layers;
}

QString splitText(const Split& layers) {
  QStringList parts;
  for (const auto& [id, count] : layers) parts << QString::fromStdString(id) + ':' + QString::number(count);
  return parts.join(',');
}

// The reply limit a saved configuration holds.
long long replyLimit(const nlohmann::json& saved) {
  const nlohmann::json settings = saved.value("settings", nlohmann::json::object());
  return settings.value("default_max_tokens", -1LL);
}

std::set<std::string> savedNames(const std::filesystem::path& file) {
  std::set<std::string> names;
  const nlohmann::json document = readJSON(file);
  if (!document.is_object() || !document.contains("configurations")) return names;
  for (const auto& [name, value] : document["configurations"].items()) names.insert(name);
  return names;
}

// The names in a folder: a temporary sibling left by a write shows here. The lock files the runtime
// tool keeps beside each list it writes stay on purpose and are passed over.
std::set<std::string> fileNames(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() != ".lock") names.insert(entry.path().filename());
  return names;
}

std::set<std::string> operator+(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// What the runtime tool reads: its own "configs --json".
nlohmann::json toolConfigs(Session& s) {
  e2e::Environment environment(s.machine.env.begin(), s.machine.env.end());
  environment["PIMLAX_DAILY_HOME"] = s.machine.home.string();
  environment["PIMLAX_STANDIN_LOG"] = (s.logs / "tool.log").string();
  const e2e::Ran ran = e2e::run(
      {"/usr/bin/python3", "-B", PIMLAX_STANDIN_RUNTIME "/native-hip/pimlax_daily.py", "configs", "--json"},
      environment, std::chrono::milliseconds(kWaitMs));
  if (ran.code != 0) qWarning("configs --json: exit %d: %s", ran.code, ran.out.c_str());
  return ran.code == 0 ? nlohmann::json::parse(ran.out, nullptr, false) : nlohmann::json();
}

// The configuration page in the main window's panel, or none.
QWidget* shownConfigPage(const QWidget& window) {
  for (QWidget* page : window.findChildren<QWidget*>())
    if (page->objectName().startsWith(QStringLiteral("ConfigDetail:")) && page->isVisible()) return page;
  return nullptr;
}

// "構成を作る" on demo-7b's row of My Models (Ctrl+N): the new configuration's page once it is shown
// and the store has settled, or none.
QWidget* makeConfiguration(Session& s, QWidget& window) {
  // The shortcut reaches only an active window; on a busy machine the activation can come after
  // the window is exposed.
  window.activateWindow();
  if (!QTest::qWaitForWindowActive(&window, 20000)) return nullptr;
  QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
  QWidget* row = nullptr;
  if (!QTest::qWaitFor([&] { return (row = window.findChild<QWidget*>(QStringLiteral("demo-7b"))); }, 20000))
    return nullptr;
  auto* make = row->findChild<QPushButton*>(QStringLiteral("newConfig"));
  if (make == nullptr) return nullptr;
  click(make);
  QWidget* page = nullptr;
  const bool shown =
      QTest::qWaitFor([&] { return (page = shownConfigPage(window)) != nullptr && s.settled(); }, kWaitMs);
  if (!shown) {
    store::DailyModel& store = s.store();
    qWarning("no settled configuration page: page %d, jobs %d, refreshing %d, locating %d, command %d",
             page != nullptr, int(store.jobsInFlight()), store.refreshing(), store.locating(),
             store.command() ? 1 : 0);
  }
  return shown ? page : nullptr;
}

// The settings window shown, on the tab titled `title`: its tabs, or none.
QTabWidget* openSettingsTab(Session& s, const QString& title) {
  s.app->showSettings();
  app::SettingsWindow& window = s.app->settingsWindow();
  if (!QTest::qWaitForWindowExposed(&window, 20000)) return nullptr;
  auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
  return tabs != nullptr && clickTab(tabs, title) ? tabs : nullptr;
}

// Clicks the item reading `text` in the popup menu once it is open (looked for over 10 s at most);
// `picked` is set then.
void pickFromOpenMenu(const QString& text, std::shared_ptr<bool> picked, int tries = 200) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(top);
    if (menu == nullptr || !menu->isVisible()) continue;
    for (QAction* action : menu->actions()) {
      if (shownText(action->text()) != text) continue;
      *picked = true;
      QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
      return;
    }
  }
  // Not open yet: look again shortly.
  if (tries > 0) QTimer::singleShot(50, [text, picked, tries] { pickFromOpenMenu(text, picked, tries - 1); });
}

// Answers the open folder chooser with `path` opened in it and its accept button clicked; `accepted` gets
// that button's text. Looked for over 10 s at most.
void answerFolderChooser(const QString& path, std::shared_ptr<QString> accepted, int tries = 200) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(top);
    if (dialog == nullptr || !dialog->isVisible()) continue;
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    if (name == nullptr || buttons == nullptr) return;
    QAbstractButton* accept = buttons->button(QDialogButtonBox::Open);
    if (accept == nullptr) accept = buttons->buttons().value(0);
    // Browsed into the folder (the chooser's own navigation), nothing typed: the folder shown is the
    // answer.
    dialog->setDirectory(path);
    name->clear();
    *accepted = shownText(accept->text());
    QTimer::singleShot(0, accept, [accept] { click(accept); });
    return;
  }
  if (tries > 0)
    QTimer::singleShot(50, [path, accepted, tries] { answerFolderChooser(path, accepted, tries - 1); });
}

// Adds `folder` from the settings window's model folders tab through the folder chooser, answered
// as a person does: the folder opened in it, then its button. That button's text, or none where the
// tab, its button or the chooser did not show.
QString addFolderThroughChooser(Session& s, const std::filesystem::path& folder) {
  if (openSettingsTab(s, QStringLiteral("モデルフォルダ")) == nullptr) return {};
  auto* add = reading<QPushButton>(&s.app->settingsWindow(), QStringLiteral("フォルダを追加…"));
  if (add == nullptr) return {};
  auto answered = std::make_shared<QString>();
  QTimer::singleShot(
      0, [answered, path = QString::fromStdString(folder.string())] { answerFolderChooser(path, answered); });
  click(add);
  return *answered;
}

QStringList labelTexts(const QWidget* root) {
  QStringList texts;
  for (const QLabel* label : root->findChildren<QLabel*>())
    if (label->isVisible()) texts << label->text();
  return texts;
}

// Whether a list of rows under `root` shows a row titled `title` (the lists draw their rows' texts).
bool showsRow(const QWidget* root, const QString& title) {
  for (const kit::RowListView* list : root->findChildren<kit::RowListView*>())
    if (list->isVisible())
      for (const auto& row : list->rowModel()->rows())
        if (row.title == title) return true;
  return false;
}

// What a button waited for and the store show, for a failure's message.
QString describe(Session& s, const QPushButton* button) {
  store::DailyModel& store = s.store();
  QString page;
  if (QWidget* shown = s.app->mainWindow().mainView()->page())
    for (const QLabel* label : shown->findChildren<QLabel*>())
      if (label->isVisible() && !label->text().isEmpty()) page += label->text() + QStringLiteral(" / ");
  return QStringLiteral(
             "button %1 visible %2 enabled %3; settled %4; refusal %5; canStart %6; output %7; page %8")
             .arg(button != nullptr)
             .arg(button != nullptr && button->isVisible())
             .arg(button != nullptr && button->isEnabled())
             .arg(s.settled())
             .arg(QString::fromStdString(store.calibrationStartRefusal().value_or("-")))
             .arg(store.canStart())
             .arg(QString::fromStdString(store.output()))
             .arg(page) +
         QStringLiteral("; selection %1; page %2")
             .arg(QString::fromStdString(store.selection() ? store.selection()->token() : "-"))
             .arg(s.app->mainWindow().mainView()->page()
                      ? s.app->mainWindow().mainView()->page()->objectName()
                      : QStringLiteral("-"));
}

// Shows the image screen and gives the row of the engine named `name` in its list, null when none
// shows in time.
QAbstractButton* imageEngineRow(QWidget& window, const store::DailyModel& store, const QString& name) {
  auto* picker = window.findChild<kit::SegmentedPicker*>(QStringLiteral("imagesPicker"));
  if (picker == nullptr) return nullptr;
  click(picker->segment(1));
  if (!QTest::qWaitFor([&] { return store.showImages(); }, 10000)) return nullptr;
  QAbstractButton* row = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        QLabel* label = reading<QLabel>(&window, name);
        for (QWidget* up = label; up != nullptr && row == nullptr; up = up->parentWidget())
          row = qobject_cast<QAbstractButton*>(up);
        return row != nullptr;
      },
      20000);
  return row;
}

// Saves a configuration of demo-7b on the machine's R9700 through the service, as the application
// does.
void saveConfiguration(Session& s, const std::string& name, std::int64_t context = 32768) {
  const auto saved = s.machine.save_configuration(
      name, "demo-7b",
      support::demo_configuration({{"device_id", gpu}, {"backend", "hip"}, {"name", "R9700"}}, context));
  QVERIFY2(saved.exit_code == 0, (saved.out + saved.err).c_str());
}

// A bundle whose image tool is the stand-in's, named in the application's image settings. The tool
// tells who holds the GPU from the lane sessions of the daily home ZUNOR_DAILY_HOME names.
std::filesystem::path imageBundle(Session& s) {
  const std::filesystem::path imageHome = store::DailyModel::home();
  const std::filesystem::path bundle = s.machine.dir / "sdbundle";
  std::filesystem::create_directories(bundle / "native-hip/sdcpp/comfyui");
  std::filesystem::create_symlink(PIMLAX_STANDIN_RUNTIME "/native-hip/sdcpp/comfyui/pimlax_image.py",
                                  bundle / "native-hip/sdcpp/comfyui/pimlax_image.py");
  std::filesystem::create_directories(imageHome);
  std::ofstream(imageHome / "sd-config.json") << nlohmann::json{{"bundle", bundle.string()}}.dump();
  return bundle;
}

// The Model menu's items as it shows them when opened now (it is filled as it opens).
QList<QAction*> openedItems(QMenu* menu) {
  emit menu->aboutToShow();
  return menu->actions();
}

// The item of the Model menu (or of its Load submenu) whose text starts with `start`.
QAction* menuItem(QMenu* menu, const QString& start, bool inLoad = false) {
  for (QAction* action : openedItems(menu)) {
    if (inLoad && action->menu() != nullptr && action->menu()->objectName() == QLatin1String("Load")) {
      for (QAction* item : action->menu()->actions())
        if (shownText(item->text()).startsWith(start)) return item;
      return nullptr;
    }
    if (!inLoad && shownText(action->text()).startsWith(start)) return action;
  }
  return nullptr;
}

// The Model menu's Load item for the configuration `name`, once the store has settled and the item
// is enabled (within 30 s), or none.
QAction* settledLoadItem(Session& s, QMenu* menu, const QString& name) {
  QAction* load = nullptr;
  const bool ready = QTest::qWaitFor(
      [&] { return s.settled() && (load = menuItem(menu, name, true)) != nullptr && load->isEnabled(); },
      kWaitMs);
  return ready ? load : nullptr;
}

// The dashboard's visible Eject buttons (a bar's capsule, a running line's button).
QList<QAbstractButton*> dashboardEjects(const QWidget& window) {
  QList<QAbstractButton*> found;
  auto* diagram = window.findChild<QWidget*>(QStringLiteral("diagram"));
  if (diagram == nullptr) return found;
  for (QAbstractButton* button : diagram->findChildren<QAbstractButton*>())
    if (button->isVisible() && shownText(button->text()) == QStringLiteral("Eject")) found << button;
  return found;
}

// Whether a visible label under `root` starts with `start`.
bool showsLabelStarting(const QWidget* root, const QString& start) {
  const QStringList texts = labelTexts(root);
  return std::any_of(texts.begin(), texts.end(), [&](const QString& text) { return text.startsWith(start); });
}

// The button `id` of the card of `key` in `list`, while the card is in sight.
QPushButton* cardButton(const kit::RowListView& list, const QString& key, const QString& id) {
  for (int at = 0; at < list.rowModel()->rowCount(); ++at) {
    if (list.rowModel()->row(at).key != key) continue;
    const QRect card = list.visualRect(list.rowModel()->index(at));
    for (QPushButton* button : list.viewport()->findChildren<QPushButton*>(id))
      if (button->isVisible() && card.contains(button->mapTo(list.viewport(), button->rect().center())))
        return button;
  }
  return nullptr;
}

// Renames the configuration `page` shows in its title's popover, as a person does: the title
// double-clicked, its text replaced by `name`, Return. The title, or none when the popover did not
// open.
configurations::ConfigNameTitle* renameInTitle(QWidget* page, const QString& name) {
  auto* title = page->findChild<configurations::ConfigNameTitle*>();
  if (title == nullptr) return nullptr;
  QTest::mouseDClick(title, Qt::LeftButton, {}, title->rect().center());
  if (!QTest::qWaitFor([&] { return title->popover() != nullptr && title->popover()->isVisible(); }, 10000))
    return nullptr;
  kit::TextField* field = title->popover()->field();
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(field, name);
  QTest::keyClick(field, Qt::Key_Return);
  return title;
}

// Clicks the engine page's "GPU に読み込む" until its confirmation is asked (true) or 30 s pass;
// `asked` runs as soon as it is. The page is drawn anew at each change of the store, so a click can
// land while the button is being replaced: it is clicked again, as a person would, while nothing has
// happened yet.
bool loadUntilAsked(Session& s, QWidget& window, const DialogAnswerer& dialogs,
                    const std::function<void()>& asked = {}) {
  store::DailyModel& store = s.store();
  QElapsedTimer sinceClick;
  return QTest::qWaitFor(
      [&] {
        if (!dialogs.seen.isEmpty()) {
          if (asked) asked();
          return true;
        }
        if (store.imageAction() || (sinceClick.isValid() && sinceClick.elapsed() < 2000)) return false;
        QPushButton* load = reading<QPushButton>(&window, QStringLiteral("GPU に読み込む"));
        if (load == nullptr || !load->isEnabled() || !s.settled()) return false;
        click(load);
        sinceClick.start();
        return false;
      },
      kWaitMs);
}

// The lanes stopped and served, in the order the journal shows them started ("stop llm").
std::vector<std::string> laneOps(const support::ServingMachine& machine) {
  std::vector<std::string> ops;
  for (const auto& record : machine.records("op-start")) {
    const std::string op = record.value("op", "");
    if (op == "stop" || op == "serve") ops.push_back(op + " " + record.value("lane", ""));
  }
  return ops;
}

bool allEnabled(const QList<QAbstractButton*>& buttons, bool enabled) {
  return !buttons.isEmpty() &&
         std::all_of(buttons.begin(), buttons.end(),
                     [enabled](QAbstractButton* button) { return button->isEnabled() == enabled; });
}

// Lets the event loop turn as the page harness does before it judges a page: labels that move onto
// their fields' baselines settle over several layout passes.
void letLayoutsSettle() {
  for (int turn = 0; turn < 12; ++turn) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// What the layout and the contrast check find on a real window as it is drawn now, each line led by
// `where`.
QStringList windowProblems(QWidget* window, const QString& where) {
  letLayoutsSettle();
  const std::vector<text_ink::Run> texts = text_ink::drawnTexts(window);
  QStringList found;
  for (const QString& problem : layout_check::check(window, window->size(), texts))
    found << where + QStringLiteral(": ") + problem;
  for (const QString& problem : contrast_check::check(window, false, texts))
    found << where + QStringLiteral(": ") + problem;
  return found;
}

// "1440×920", as a problem names the size it was seen at.
QString sizeName(QSize size) { return QStringLiteral("%1×%2").arg(size.width()).arg(size.height()); }

// The main window on each main page (and the page of the configuration `config`), at its own size
// and at the smallest it can be made, and the settings window on each tab, each once the store has
// settled: what the checks find, named by `moment`, the page and the size.
QStringList liveWindowProblems(Session& s, const QString& moment, const std::string& config) {
  using pages::Selection;
  store::DailyModel& store = s.store();
  QStringList found;
  const std::vector<std::pair<QString, Selection>> pages = {
      {QStringLiteral("the dashboard"), Selection::dashboard()},
      {QStringLiteral("the model library"), Selection::library()},
      {QStringLiteral("the configurations"), Selection::configs()},
      {QStringLiteral("My Models"), Selection::models()},
      {QStringLiteral("configuration ") + QString::fromStdString(config), Selection::config(config)}};
  for (const auto& [name, selection] : pages) {
    store.setSelection(selection);
    if (!QTest::qWaitFor([&] { return s.settled(); }, kWaitMs))
      found << moment + QStringLiteral(", ") + name + QStringLiteral(": the store did not settle");
    MainWindow& window = s.app->mainWindow();
    const QSize own = window.size();
    const QSize smallest(app_identity::main_window_min_width, app_identity::main_window_min_height);
    for (const QSize size : {own, smallest}) {
      window.resize(size);
      // The display answers the resize in its own time.
      if (!QTest::qWaitFor([&] { return window.size() == size.expandedTo(window.minimumSize()); }, 5000))
        found << moment + QStringLiteral(", ") + name + QStringLiteral(": the window did not take ") +
                     sizeName(size);
      found << windowProblems(&window, moment + QStringLiteral(", main window on ") + name +
                                           QStringLiteral(" at ") + sizeName(window.size()));
    }
    window.resize(own);
    if (!QTest::qWaitFor([&] { return window.size() == own; }, 5000))
      found << moment + QStringLiteral(", ") + name + QStringLiteral(": the window did not return to ") +
                   sizeName(own);
  }
  s.app->showSettings();
  app::SettingsWindow& settings = s.app->settingsWindow();
  if (!QTest::qWaitForWindowExposed(&settings, 20000))
    return found << moment + QStringLiteral(": no settings window");
  auto* tabs = settings.findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
  if (tabs == nullptr) return found << moment + QStringLiteral(": the settings window has no tabs");
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    found << windowProblems(&settings, moment + QStringLiteral(", settings on ") +
                                           shownText(tabs->tabText(i)) + QStringLiteral(" at ") +
                                           sizeName(settings.size()));
  }
  settings.close();
  return found;
}

}  // namespace

class AppFlowsTest : public QObject {
  Q_OBJECT
 private slots:
  void calibration();
  void configuration();
  void folderChooser();
  void agentPage();
  void imageEngineSwitch();
  void serviceUnreachable();
  void portSaveOnAFullDisk();
  void menuWithoutTheService();
  void keysOverPopups();
  void actionsWhileTheServiceIsStopped();
  void switchFromAMenuLoadedModel();
  void stopFromTheCommandLine();
  void serviceKilledDuringAMenuLoad();
  void unreadableConfigurationsFile();
  void secondWriter();
  void refusalsWhereTheUserActed();
  void liveWindowsPassTheChecks();
};

// Measure from the model's page: the confirmation, the run on the GPU, its result shown and the GPU
// returned; then a run cancelled from outside while the dashboard shows it, which the agents pane
// lists as cancelled.
void AppFlowsTest::calibration() {
  Session s(ordered_json{{"calibrate", {{"duration", 0}, {"picks", true}}}});
  // The service measures only a configuration on the GPU it selected, by the name it gives it: the
  // runtime names the fake machine's R9700 from the machine as the service does.
  QVERIFY(s.start());
  MainWindow& window = s.app->mainWindow();
  DialogAnswerer dialogs;

  // A configuration of the model on the machine's GPU, made and saved through its page: the
  // measurement runs on saved configurations.
  QPointer<QWidget> page = makeConfiguration(s, window);
  QVERIFY(page != nullptr);
  const std::string name = page->objectName().mid(QStringLiteral("ConfigDetail:").size()).toStdString();
  auto* save = page->findChild<QPushButton*>(QStringLiteral("save"));
  QVERIFY(QTest::qWaitFor([&] { return save->isEnabled(); }, 20000));
  click(save);
  const std::filesystem::path file = s.machine.home / "configurations.json";
  QVERIFY(QTest::qWaitFor([&] { return s.settled() && savedNames(file).contains(name); }, kWaitMs));
  QPointer<QPushButton> measure;
  auto measureReady = [&] {
    page = shownConfigPage(window);
    measure = page ? page->findChild<QPushButton*>(QStringLiteral("measure")) : nullptr;
    return measure != nullptr && measure->isVisible() && measure->isEnabled() && s.settled();
  };
  QVERIFY2(QTest::qWaitFor(measureReady, kWaitMs),
           qPrintable(describe(s, measure) + QStringLiteral("; measure refusal ") +
                      QString::fromStdString(s.store().configMeasureRefusal(name).value_or("-"))));

  dialogs.answer(QStringLiteral("測定する"));
  click(measure);
  QVERIFY2(QTest::qWaitFor([&] { return calibrationStarts(s.machine).size() == 1; }, 20000),
           qPrintable(dialogs.seen.join("\n") + describe(s, measure)));
  QCOMPARE(dialogs.seen.size(), 1);
  QVERIFY2(dialogs.seen[0].startsWith(QStringLiteral("GPUで測定します | ")), qPrintable(dialogs.seen[0]));
  const std::string first = calibrationStarts(s.machine)[0].value("op_id", "");
  QVERIFY(QTest::qWaitFor([&] { return endOf(s.machine, first).has_value(); }, kWaitMs));
  QCOMPARE(endOf(s.machine, first)->value("rc", -1), 0);
  // The GPU is back, and the page shows the measured result with its picks to adopt.
  QVERIFY(s.machine.state_is("stopped"));
  QVERIFY(QTest::qWaitFor(
      [&] {
        auto* fastest = window.findChild<QPushButton*>(QStringLiteral("adopt:fastest"));
        return s.settled() && fastest != nullptr && fastest->isVisible();
      },
      kWaitMs));

  // A long run, cancelled with the service's own command while the dashboard shows it.
  s.knobs({{"calibrate", {{"duration", 60}, {"picks", true}}}});
  QVERIFY(QTest::qWaitFor(measureReady, kWaitMs));
  dialogs.answer(QStringLiteral("測定する"));
  click(measure);
  QVERIFY(QTest::qWaitFor([&] { return calibrationStarts(s.machine).size() == 2; }, 20000));
  const std::string second = calibrationStarts(s.machine)[1].value("op_id", "");
  QWidget* progress = window.findChild<QWidget*>(QStringLiteral("calibrationProgress"));
  QVERIFY(progress != nullptr);
  auto badge = [&] {
    auto* shown = progress->findChild<QWidget*>(QStringLiteral("calibrationBadge"));
    return shown != nullptr && shown->isVisible() ? shown : nullptr;
  };
  QVERIFY(QTest::qWaitFor([&] { return badge() != nullptr && showsLabel(badge(), QStringLiteral("実行中")); },
                          kWaitMs));
  const auto cancelled =
      s.machine.call("calibration.cancel", {{"operation_id", second}}, {"--by", "operator"});
  QVERIFY2(cancelled.exit_code == 0, (cancelled.out + cancelled.err).c_str());
  QVERIFY(QTest::qWaitFor([&] { return endOf(s.machine, second).has_value(); }, kWaitMs));
  QVERIFY(endOf(s.machine, second)->value("rc", 0) != 0);
  // The progress view ends; the GPU is back.
  QVERIFY(QTest::qWaitFor([&] { return badge() == nullptr && s.settled(); }, kWaitMs));
  QVERIFY(s.machine.state_is("stopped"));

  // The agents pane lists both runs, the second as cancelled.
  app::SettingsWindow& settingsWindow = s.app->settingsWindow();
  QTabWidget* tabs = openSettingsTab(s, QStringLiteral("エージェント"));
  QVERIFY(tabs != nullptr);
  auto rowShows = [&](const std::string& id, const QString& outcome) {
    auto* activity = settingsWindow.findChild<QWidget*>(QString::fromStdString("activity." + id));
    return activity != nullptr && activity->isVisible() && showsLabel(activity, outcome);
  };
  QVERIFY(QTest::qWaitFor([&] { return rowShows(second, QStringLiteral("中止")); }, 20000));
  QVERIFY(rowShows(first, QStringLiteral("完了")));
}

// Create, edit, rename and delete a configuration through its screens: after each step the file
// the runtime tool keeps is what the tool reads back and what the screen shows, with nothing
// half-written beside it.
void AppFlowsTest::configuration() {
  Session s;
  // The machine's R9700 and beside it an RX580: the split editor has two rows to share the layers.
  std::ofstream(s.machine.home / "gpus.json")
      << nlohmann::json::array({listedGpu(gpu), listedGpu(otherGpu, "RX580", 8589934592LL)}).dump();
  QVERIFY(s.start());
  MainWindow& window = s.app->mainWindow();
  DialogAnswerer dialogs;
  const std::filesystem::path file = s.machine.home / "configurations.json";
  const auto before = fileNames(s.machine.home);

  // "構成を作る" on the model's row opens the new configuration's page.
  QPointer<QWidget> page = makeConfiguration(s, window);
  QVERIFY(page != nullptr);
  const QString made = page->objectName().mid(QStringLiteral("ConfigDetail:").size());

  // The split editor shows both GPUs, the R9700 holding every layer. Three layers are moved to the
  // RX580 with the arrow keys on its focused gauge, then one back with the R9700's.
  auto gaugeOf = [&](const std::string& id) {
    auto* gauge = page->findChild<placement::LayerGauge*>(QString::fromStdString("gauge:" + id));
    return gauge != nullptr && gauge->isVisible() ? gauge : nullptr;
  };
  QVERIFY2(QTest::qWaitFor([&] { return gaugeOf(gpu) && gaugeOf(otherGpu) && s.settled(); }, kWaitMs),
           qPrintable(splitText(shownSplit(page))));
  const long long total = gaugeOf(gpu)->model().count;
  QVERIFY2(total > 4 && gaugeOf(otherGpu)->model().count == 0, qPrintable(splitText(shownSplit(page))));
  auto press = [&](const std::string& id, Qt::Key key, long long expected) {
    placement::LayerGauge* gauge = gaugeOf(id);
    if (gauge == nullptr) return false;
    gauge->setFocus(Qt::TabFocusReason);
    QTest::keyClick(gauge, key);
    return QTest::qWaitFor([&] { return gaugeOf(id) && gaugeOf(id)->model().count == expected; }, 10000);
  };
  for (long long moved = 1; moved <= 3; ++moved)
    QVERIFY2(press(otherGpu, Qt::Key_Right, moved), qPrintable(splitText(shownSplit(page))));
  QVERIFY2(press(gpu, Qt::Key_Right, total - 2), qPrintable(splitText(shownSplit(page))));
  // Each GPU's share as moved, in the order the rows now stand.
  const Split split = shownSplit(page);
  using Shares = std::map<std::string, long long>;
  QCOMPARE(Shares(split.begin(), split.end()), (Shares{{gpu, total - 2}, {otherGpu, 2}}));

  // The reply limit is moved with the keyboard too.
  auto* launch = page->findChild<QWidget*>(QStringLiteral("launch"));
  auto* limit = launch->findChild<QSlider*>(QStringLiteral("outputLimit"));
  QVERIFY(limit != nullptr && limit->isEnabled());
  const QStringList shownBefore = labelTexts(launch);
  limit->setFocus();
  const bool up = limit->value() < limit->maximum();
  for (int i = 0; i < 2; ++i) QTest::keyClick(limit, up ? Qt::Key_Right : Qt::Key_Left);
  long long chosen = -1;
  QVERIFY(QTest::qWaitFor(
      [&] {
        for (const QString& text : labelTexts(launch))
          if (!shownBefore.contains(text) && text.endsWith(QStringLiteral(" token")))
            chosen = text.chopped(6).toLongLong();
        return chosen > 0;
      },
      10000));

  auto* save = page->findChild<QPushButton*>(QStringLiteral("save"));
  QVERIFY(save != nullptr);
  QVERIFY(QTest::qWaitFor([&] { return save->isEnabled(); }, 20000));
  click(save);
  QVERIFY(
      QTest::qWaitFor([&] { return s.settled() && savedNames(file).contains(made.toStdString()); }, kWaitMs));
  {
    const nlohmann::json saved = readJSON(file)["configurations"][made.toStdString()];
    QCOMPARE(QString::fromStdString(saved.value("model", "")), QStringLiteral("demo-7b"));
    QVERIFY2(replyLimit(saved) == chosen, saved.dump().c_str());
    QCOMPARE(splitText(savedSplit(saved)), splitText(split));
    // The configuration names both GPUs it runs on.
    std::set<std::string> ids;
    for (const auto& device : saved.value("gpus", nlohmann::json::array()))
      ids.insert(device.value("device_id", ""));
    QCOMPARE(ids, (std::set<std::string>{gpu, otherGpu}));
    QCOMPARE(toolConfigs(s)["configurations"], readJSON(file)["configurations"]);
  }
  QCOMPARE(fileNames(s.machine.home), before + std::set<std::string>{"configurations.json"});

  // Renamed in the title's popover: typed, Return. (The page was made anew for the saved
  // configuration.)
  QVERIFY(QTest::qWaitFor([&] { return (page = shownConfigPage(window)) != nullptr; }, 20000));
  QVERIFY(renameInTitle(page, QStringLiteral("daily 7b")) != nullptr);
  const std::string renamed = "daily 7b";
  QVERIFY(QTest::qWaitFor(
      [&] {
        const auto names = savedNames(file);
        return s.settled() && names.contains(renamed) && !names.contains(made.toStdString());
      },
      kWaitMs));
  QVERIFY(QTest::qWaitFor([&] { return (page = shownConfigPage(window)) != nullptr; }, 20000));
  QCOMPARE(page->objectName(), QString::fromStdString("ConfigDetail:" + renamed));
  {
    const nlohmann::json saved = readJSON(file)["configurations"][renamed];
    QVERIFY2(replyLimit(saved) == chosen, saved.dump().c_str());
    QVERIFY(labelTexts(page->findChild<QWidget*>(QStringLiteral("launch")))
                .contains(QString::number(chosen) + QStringLiteral(" token")));
    QCOMPARE(splitText(savedSplit(saved)), splitText(split));
    // The page made for the renamed configuration shows the saved split.
    QVERIFY2(QTest::qWaitFor([&] { return shownSplit(page) == split; }, 10000),
             qPrintable(splitText(shownSplit(page))));
    QCOMPARE(toolConfigs(s)["configurations"], readJSON(file)["configurations"]);
  }
  QCOMPARE(fileNames(s.machine.home), before + std::set<std::string>{"configurations.json"});

  // Deleted from the page's menu, after its question.
  auto* menu = page->findChild<QToolButton*>(QStringLiteral("menu"));
  QVERIFY(menu != nullptr && menu->isEnabled());
  dialogs.answer(QStringLiteral("削除"));
  auto picked = std::make_shared<bool>(false);
  QTimer::singleShot(0, [picked] { pickFromOpenMenu(QStringLiteral("削除"), picked); });
  click(menu);
  QVERIFY(QTest::qWaitFor([&] { return *picked; }, 10000));
  QVERIFY(QTest::qWaitFor([&] { return s.settled() && !savedNames(file).contains(renamed); }, kWaitMs));
  QCOMPARE(dialogs.seen.size(), 1);
  QCOMPARE(dialogs.seen[0], QStringLiteral("構成「daily 7b」を削除しますか？ | "
                                           "モデルとその設定ファイルは削除されません。 | キャンセル, 削除"));
  QVERIFY(readJSON(file)["configurations"].empty());
  QCOMPARE(toolConfigs(s)["configurations"], nlohmann::json::object());
  QVERIFY(QTest::qWaitFor([&] { return shownConfigPage(window) == nullptr; }, 20000));
  QCOMPARE(fileNames(s.machine.home), before + std::set<std::string>{"configurations.json"});
}

// "フォルダを追加…" in the settings window asks the desktop's folder chooser; the folder typed into
// it is added through the service.
void AppFlowsTest::folderChooser() {
  Session s;
  QVERIFY(s.start());
  const std::filesystem::path chosen = s.machine.dir / "more models";
  std::filesystem::create_directories(chosen);
  app::SettingsWindow& settingsWindow = s.app->settingsWindow();
  // The chooser, answered as a person does: the folder opened in it, then its button.
  QCOMPARE(addFolderThroughChooser(s, chosen), QStringLiteral("追加"));
  // The folder is then what the tool lists, so the store reads it back and the pane shows it.
  auto listed = [&] {
    for (const auto& folder : s.store().folders())
      if (folder.path == chosen.string() && folder.enabled) return true;
    return false;
  };
  QVERIFY2(QTest::qWaitFor([&] { return s.settled() && listed(); }, kWaitMs),
           (readJSON(s.machine.home / "model-folders.json").dump() + " " + s.store().output()).c_str());
  QVERIFY(QTest::qWaitFor([&] { return showsRow(&settingsWindow, QStringLiteral("more models")); }, 10000));
  bool sent = false;
  for (const auto& record : s.machine.records("op-start"))
    sent = sent || (record.value("op", "") == "settings.set" &&
                    record.dump().find(chosen.string()) != std::string::npos);
  QVERIFY(sent);
}

// The agents pane against the stand-in command lines of Codex and Claude Code where the application
// looks for them under HOME: each "登録" asks first, then registers the bundled server with that
// agent's own tool, and the row shows it registered.
void AppFlowsTest::agentPage() {
  const std::filesystem::path home = std::getenv("HOME");
  std::filesystem::create_directories(home / ".local/bin");
  const std::filesystem::path standin =
      std::filesystem::path(PIMLAX_DAILY_FIXTURES) / "agents/standin_agent.py";
  for (const char* tool : {"codex", "claude"}) {
    std::filesystem::remove(home / ".local/bin" / tool);
    std::filesystem::create_symlink(standin, home / ".local/bin" / tool);
  }
  Session s;
  const std::filesystem::path agentLog = s.logs / "agents.log";
  ::setenv("STANDIN_AGENT_LOG", agentLog.c_str(), 1);
  // Resources that ship the MCP server, its runner a plain program.
  const std::filesystem::path resources = s.machine.dir / "resources";
  s.machine.dir.write("resources/info.json", R"({"PimlaxNode": "/usr/bin/env"})");
  s.machine.dir.write("resources/mcp-server/dist/index.js", "");
  s.resources = resources.string();
  QVERIFY(s.start());
  app::SettingsWindow& settingsWindow = s.app->settingsWindow();
  QTabWidget* tabs = openSettingsTab(s, QStringLiteral("エージェント"));
  QVERIFY(tabs != nullptr);
  DialogAnswerer dialogs;

  const std::string script = (resources / "mcp-server/dist/index.js").string();
  const std::vector<std::pair<QString, std::filesystem::path>> agents{
      {QStringLiteral("agent.codex"), home / ".codex-standin.json"},
      {QStringLiteral("agent.claude"), home / ".claude.json"}};
  for (const auto& [rowName, state] : agents) {
    QPushButton* add = nullptr;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   auto* row = settingsWindow.findChild<QWidget*>(rowName);
                   add = row != nullptr ? reading<QPushButton>(row, QStringLiteral("登録")) : nullptr;
                   return add != nullptr && add->isEnabled();
                 },
                 20000),
             qPrintable(rowName));
    dialogs.answer(QStringLiteral("登録"));
    click(add);
    QVERIFY(QTest::qWaitFor(
        [&] {
          auto* row = settingsWindow.findChild<QWidget*>(rowName);
          return row != nullptr && reading<QPushButton>(row, QStringLiteral("登録")) == nullptr &&
                 std::filesystem::exists(state);
        },
        kWaitMs));
    QVERIFY2(dialogs.seen.last().startsWith(QStringLiteral("このエージェントに MCP を登録しますか？ | ")),
             qPrintable(dialogs.seen.last()));
    // The agent's own record names the bundled server under "zunor".
    const std::string written = readJSON(state).dump();
    QVERIFY2(written.find("zunor") != std::string::npos && written.find(script) != std::string::npos,
             written.c_str());
  }
  QCOMPARE(dialogs.seen.size(), 2);
}

// The image screen's engine page with the language model serving: "Radeon で使う" asks first, and
// "停止して切替" stops the language model and serves the image engine, through the stand-in image
// tool and an idle ComfyUI queue.
void AppFlowsTest::imageEngineSwitch() {
  Session s;
  // The language model holds the Radeon until it is stopped.
  const auto served = s.machine.call("models.serve", {{"model", "demo-7b"}});
  QVERIFY2(served.exit_code == 0, (served.out + served.err).c_str());
  const std::filesystem::path bundle = imageBundle(s);
  // The image tool says the language model holds the GPU until the question is answered, then that
  // it is idle: however often a slow machine reads it before the click.
  const auto imagePhase = [&](const char* phase) {
    const nlohmann::json answer{{"output", std::string("{\"phase\": \"") + phase + "\"}\n"}};
    std::ofstream(bundle / "standin-knobs.json")
        << nlohmann::json{{"status", {{"sequence", {answer}}}}}.dump();
  };
  imagePhase("llm");
  // The image tool finds the lane sessions through the daily home the environment names.
  e2e::IdleQueue first(s.logs / "queue-1.log");
  e2e::IdleQueue second(s.logs / "queue-2.log");
  // Any other port the application asks about stands for the second stub.
  s.env.queues = [&](const std::vector<int>& asked) {
    std::vector<int> mapped = asked;
    for (int& port : mapped) port = port == first.port ? first.port : second.port;
    return comfyBusyQueue(mapped);
  };
  QVERIFY(s.start({{"ZUNOR_DAILY_HOME", s.machine.home.string()}}, steered(s)));
  store::DailyModel& store = s.store();
  ComfyStatus comfy;
  comfy.serverURL = "http://127.0.0.1:" + std::to_string(first.port);
  comfy.port = first.port;
  StoreTestAccess(store).setComfy(comfy);

  // The image screen, then the engine's page: its row in the list, clicked.
  MainWindow& window = s.app->mainWindow();
  QAbstractButton* engineRow = imageEngineRow(window, store, QStringLiteral("Qwen-Image-2.1"));
  QVERIFY(engineRow != nullptr);
  click(engineRow);
  QPointer<QPushButton> load;
  QVERIFY(QTest::qWaitFor(
      [&] {
        load = reading<QPushButton>(&window, QStringLiteral("GPU に読み込む"));
        return load != nullptr && load->isEnabled() && s.settled();
      },
      kWaitMs));
  DialogAnswerer dialogs;
  dialogs.answer(QStringLiteral("停止して切替"));
  QVERIFY(loadUntilAsked(s, window, dialogs, [&] { imagePhase("idle"); }));
  QVERIFY2(dialogs.seen[0].startsWith(QStringLiteral("LLM を停止して Qwen-Image-2.1 に切り替えますか？ | ")),
           qPrintable(dialogs.seen[0]));
  QVERIFY2(QTest::qWaitFor([&] { return store.imageMessage().has_value() && !store.imageAction(); }, 60000),
           store.output().c_str());
  QCOMPARE(store.imageMessage().value_or(""), std::string("Qwen-Image-2.1 に切替：完了"));
  // The service stopped the language model's lane, then served the engine on the image lane.
  const std::vector<std::string> ops = laneOps(s.machine);
  QVERIFY2(ops.size() >= 3,
           [&] {
             std::string all;
             for (const auto& record : s.machine.records("op-start")) all += record.dump() + "\n";
             return all;
           }()
               .c_str());
  QCOMPARE(std::vector<std::string>(ops.end() - 2, ops.end()),
           (std::vector<std::string>{"stop llm", "serve sd"}));
  QCOMPARE(dialogs.seen.size(), 1);

  // Unscripted, the image tool tells from the lane sessions that the engine holds the GPU: the
  // dashboard's GPU card says so, while the service's status, of the language-model lane, is stopped.
  std::filesystem::remove(bundle / "standin-knobs.json");
  const std::string inUse = "Qwen-Image 使用中";
  auto cardState = [&] { return pages::lanes(dashboard::readInputs(store))[serviceGpu].state.value_or("-"); };
  QVERIFY2(QTest::qWaitFor([&] { return store.radeonOwnedByImage() && cardState() == inUse; }, kWaitMs),
           cardState().c_str());
  QVERIFY(s.machine.state_is("stopped"));
  // A language model's Load, from the model's action and from the command line, is refused with
  // words that name the image lane; nothing is loaded.
  const std::string holds = "the image engine (lane \"sd\") holds it";
  QVERIFY(QTest::qWaitFor([&] { return s.settled(); }, kWaitMs));
  store.load("demo-7b");
  QVERIFY2(
      QTest::qWaitFor([&] { return s.settled() && store.output().find(holds) != std::string::npos; }, 60000),
      store.output().c_str());
  const auto refused = s.machine.call("models.serve", {{"model", "demo-7b"}});
  const std::string message = nlohmann::json::parse(refused.err, nullptr, false).value("message", "");
  QVERIFY2(refused.exit_code == 3 && message.find(holds) != std::string::npos,
           (refused.out + refused.err).c_str());
  QVERIFY(s.machine.state_is("stopped"));
  QCOMPARE(cardState(), inUse);
}

// The service killed under the running application: the dashboard's banner and the pairing section
// say the service cannot be reached, the windows keep answering, and once the service is started
// again the section shows what the service answers and the banner lets the problem go.
void AppFlowsTest::serviceUnreachable() {
  Session s;
  QVERIFY(s.start());
  s.machine.daemon->kill(SIGKILL);
  s.machine.daemon.reset();
  const QString unreachable = QStringLiteral("zuNOR daemon unreachable: ");
  const auto showsIn = [](QWidget* window, const QString& start) {
    for (const QString& text : labelTexts(window))
      if (text.startsWith(start)) return true;
    return false;
  };
  MainWindow& window = s.app->mainWindow();
  QVERIFY2(QTest::qWaitFor([&] { return showsIn(&window, unreachable); }, 20000),
           qPrintable(labelTexts(&window).join(QStringLiteral(" / "))));
  app::SettingsWindow& settingsWindow = s.app->settingsWindow();
  QTabWidget* tabs = openSettingsTab(s, QStringLiteral("エージェント"));
  QVERIFY(tabs != nullptr);
  const auto shows = [&](const QString& start) { return showsIn(&settingsWindow, start); };
  QVERIFY2(QTest::qWaitFor([&] { return shows(unreachable); }, 20000),
           qPrintable(labelTexts(&settingsWindow).join(QStringLiteral(" / "))));
  // The application's ticks against the dead socket leave it answering: its windows take clicks.
  QVERIFY(clickTab(tabs, QStringLiteral("一般")));
  QVERIFY(clickTab(tabs, QStringLiteral("エージェント")));
  QVERIFY(shows(unreachable) || QTest::qWaitFor([&] { return shows(unreachable); }, 20000));

  // Started again on the same socket; the section reads it when it is shown next.
  s.machine.daemon.emplace(std::vector<std::string>{"serve", "--home", s.machine.home.string(), "--socket",
                                                    s.machine.socket.string()},
                           s.machine.env);
  QVERIFY2(s.machine.daemon->wait_for_socket(s.machine.socket), s.machine.daemon->err().c_str());
  QVERIFY(clickTab(tabs, QStringLiteral("一般")));
  QVERIFY(clickTab(tabs, QStringLiteral("エージェント")));
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 // This service serves no MCP endpoint: the section says so, in place of the problem.
                 return !shows(unreachable) && shows(QStringLiteral("daemon で MCP（HTTP）が無効です。"));
               },
               kWaitMs),
           qPrintable(labelTexts(&settingsWindow).join(QStringLiteral(" / "))));
  QVERIFY(s.machine.request("status", nlohmann::ordered_json::object(), false).value("ok", false));
  QVERIFY2(QTest::qWaitFor([&] { return !showsIn(&window, unreachable); }, 20000),
           qPrintable(labelTexts(&window).join(QStringLiteral(" / "))));
}

// The API port saved while the daily home's disk is full: the write fails in the runtime tool under
// the service, and the connection tab says so in red where the port was typed, its text the save's
// own last line; the typed port stays for another try and the base URL is still the old one.
void AppFlowsTest::portSaveOnAFullDisk() {
  Session s;
  QVERIFY(s.start());
  s.knobs({{"clients", {{"no_space", true}}}});
  app::SettingsWindow& settingsWindow = s.app->settingsWindow();
  QTabWidget* tabs = openSettingsTab(s, QStringLiteral("接続"));
  QVERIFY(tabs != nullptr);
  auto* area = settingsWindow.findChild<QScrollArea*>(QStringLiteral("ClientsPaneScroll"));
  QVERIFY(area != nullptr);
  kit::PortField* field = nullptr;
  QVERIFY(QTest::qWaitFor(
      [&] {
        field = area->findChild<kit::PortField*>();
        return field != nullptr && field->isVisible() && field->isEnabled();
      },
      20000));
  auto* baseURL = area->findChild<QLabel*>(QStringLiteral("baseURL"));
  QVERIFY(baseURL != nullptr);
  const QString before = baseURL->text();
  QVERIFY2(before.contains(QStringLiteral(":8080")), qPrintable(before));

  click(field);
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(field, QStringLiteral("9093"));
  QTest::keyClick(field, Qt::Key_Return);
  QPushButton* save = reading<QPushButton>(area, QStringLiteral("保存"));
  QVERIFY(save != nullptr);
  QVERIFY(QTest::qWaitFor([&] { return save->isEnabled(); }, 10000));
  click(save);
  store::DailyModel& store = s.store();
  QVERIFY(QTest::qWaitFor([&] { return store.portError().has_value() && !store.savingPort(); }, kWaitMs));

  auto* error = area->findChild<QLabel*>(QStringLiteral("portError"));
  QVERIFY(error != nullptr);
  QVERIFY(QTest::qWaitFor([&] { return error->isVisible(); }, 10000));
  QVERIFY2(error->text().endsWith(QStringLiteral("standin-settings.json: No space left on device")),
           qPrintable(error->text()));
  // Seen without scrolling: inside the visible part of the pane, as the port field is.
  const QRect shown = area->viewport()->rect();
  const auto inView = [&](const QWidget* widget) {
    return shown.contains(QRect(widget->mapTo(area->viewport(), QPoint()), widget->size()));
  };
  QVERIFY2(inView(error), qPrintable(QStringLiteral("error at %1 of %2")
                                         .arg(error->mapTo(area->viewport(), QPoint()).y())
                                         .arg(shown.height())));
  QVERIFY(inView(field));
  QCOMPARE(field->text(), QStringLiteral("9093"));
  QVERIFY(save->isEnabled());
  QCOMPARE(baseURL->text(), before);
}

// The service killed while a model it loaded runs. An Eject chosen in the model menu before the
// application noticed fails, and one alert says why. Then, although the runtime's files still say
// the model runs, the dashboard claims neither running nor free for it, and the model menu's Load
// and Eject items are off.
void AppFlowsTest::menuWithoutTheService() {
  Session s;
  // A saved configuration for the Load submenu.
  saveConfiguration(s, "daily");
  if (QTest::currentTestFailed()) return;
  const auto served = s.machine.call("models.serve", {{"model", "demo-7b"}});
  QVERIFY2(served.exit_code == 0, (served.out + served.err).c_str());
  QVERIFY(s.start());
  store::DailyModel& store = s.store();
  MainWindow& window = s.app->mainWindow();
  auto* menu = window.findChild<QMenu*>(QStringLiteral("modelMenu"));
  QVERIFY(menu != nullptr);
  const auto item = [&](const QString& start) -> QAction* {
    // The menu is filled as it opens, as a user opening it would see it.
    emit menu->aboutToShow();
    for (QAction* action : menu->actions())
      if (shownText(action->text()).startsWith(start)) return action;
    return nullptr;
  };
  const auto loadItem = [&]() -> QAction* {
    QAction* load = item(QStringLiteral("Load"));
    if (load == nullptr || load->menu() == nullptr) return nullptr;
    for (QAction* action : load->menu()->actions())
      if (shownText(action->text()) == QStringLiteral("daily")) return action;
    return nullptr;
  };
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 QAction* eject = item(QStringLiteral("Eject（"));
                 return s.settled() && store.isRunning("demo-7b") && eject != nullptr && eject->isEnabled() &&
                        loadItem() != nullptr;
               },
               kWaitMs),
           qPrintable(QString::fromStdString(store.output())));

  DialogAnswerer dialogs;
  dialogs.answer(QStringLiteral("閉じる"));
  s.machine.daemon->kill(SIGKILL);
  s.machine.daemon.reset();
  // Chosen at once, as the menu still offers it.
  item(QStringLiteral("Eject（"))->trigger();
  QVERIFY(QTest::qWaitFor([&] { return !dialogs.seen.isEmpty(); }, kWaitMs));
  QVERIFY2(dialogs.seen[0].startsWith(QStringLiteral("Eject（")) &&
               dialogs.seen[0].contains(QStringLiteral(" | zuNOR daemon unreachable: ")) &&
               dialogs.seen[0].endsWith(QStringLiteral(" | 閉じる")),
           qPrintable(dialogs.seen[0]));

  // Noticed: the banner says so, and the items are off.
  QVERIFY(QTest::qWaitFor([&] { return store.serviceError().has_value() && s.settled(); }, 20000));
  QVERIFY(QTest::qWaitFor(
      [&] {
        QAction* eject = item(QStringLiteral("Eject（"));
        return eject != nullptr && !eject->isEnabled() && loadItem() != nullptr && !loadItem()->isEnabled();
      },
      20000));
  QVERIFY(store.isRunning("demo-7b"));
  const pages::DashboardInputs inputs = dashboard::readInputs(store);
  QCOMPARE(QString::fromStdString(pages::lanes(inputs)[serviceGpu].state.value_or("-")),
           QStringLiteral("状態不明"));
  const auto running = pages::running(inputs);
  QVERIFY(!running.empty());
  QCOMPARE(QString::fromStdString(running[0].statusLabel()), QStringLiteral("状態不明"));
  QCOMPARE(dialogs.seen.size(), 1);
}

// Keys go where the display sends them: to the focused window, never to a popup, which takes them
// through it. Escape over a picker's open list in the bottom panel closes the list alone, the next
// one the panel; Ctrl+Q with the Load submenu of the window's own zuNOR menu open quits.
void AppFlowsTest::keysOverPopups() {
  Session s;
  QVERIFY(s.start());
  MainWindow& window = s.app->mainWindow();
  window.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window, 20000));
  const auto pressed = [](int key, Qt::KeyboardModifiers modifiers = {}) {
    QWindow* focused = QGuiApplication::focusWindow();
    if (focused == nullptr) return false;
    QTest::keyClick(focused, Qt::Key(key), modifiers);
    return true;
  };

  // The GPU's page, from its card.
  dashboard::GPUCardButton* card = nullptr;
  QVERIFY(QTest::qWaitFor(
      [&] {
        for (auto* each : window.findChildren<dashboard::GPUCardButton*>())
          if (each->isVisible()) card = each;
        return card != nullptr;
      },
      20000));
  click(card);
  QComboBox* picker = nullptr;
  QVERIFY(QTest::qWaitFor(
      [&] {
        kit::BottomPanel* panel = window.mainView()->panel();
        picker = panel != nullptr ? panel->findChild<QComboBox*>(QStringLiteral("modelPicker")) : nullptr;
        return picker != nullptr && picker->isVisible() && picker->isEnabled();
      },
      20000));
  click(picker);
  QVERIFY(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 10000));
  QVERIFY(pressed(Qt::Key_Escape));
  QVERIFY(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, 10000));
  QCoreApplication::processEvents();
  QVERIFY(window.mainView()->panel() != nullptr);
  QVERIFY(!window.mainView()->closing());
  QVERIFY(pressed(Qt::Key_Escape));
  QVERIFY(QTest::qWaitFor([&] { return window.mainView()->panel() == nullptr; }, 10000));

  // No tray on this display: the window carries the menu.
  QMenu* content = window.contentMenu();
  QVERIFY(content != nullptr);
  QMenuBar* bar = window.menuBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(content->menuAction()).center());
  QVERIFY(QTest::qWaitFor([&] { return content->isVisible(); }, 10000));
  // The submenu of this opening: the one an earlier filling made may still wait for its deletion.
  QPointer<QMenu> load;
  for (QAction* action : content->actions())
    if (action->menu() != nullptr && action->menu()->objectName() == QLatin1String("Load"))
      load = action->menu();
  QVERIFY(load != nullptr);
  QTest::mouseClick(content, Qt::LeftButton, {}, content->actionGeometry(load->menuAction()).center());
  QVERIFY(QTest::qWaitFor([&] { return load && load->isVisible(); }, 10000));
  QCOMPARE(s.quits, 0);
  QVERIFY(pressed(Qt::Key_Q, Qt::ControlModifier));
  QVERIFY(QTest::qWaitFor([&] { return s.quits == 1; }, 10000));
  QVERIFY(!content->isVisible());
}

// The service stopped under the application: each action that goes through it is refused where it
// was chosen (the dashboard's Eject is off; an image engine chosen in Model › Load is refused in an
// alert and on the image screen; Ctrl+L on the open configuration is off and sends nothing), and
// each is offered again, the refusal gone, once the service answers.
void AppFlowsTest::actionsWhileTheServiceIsStopped() {
  Session s;
  saveConfiguration(s, "daily");
  saveConfiguration(s, "other");
  if (QTest::currentTestFailed()) return;
  const auto served = s.machine.call("models.serve", {{"model", "demo-7b"}, {"configuration", "daily"}});
  QVERIFY2(served.exit_code == 0, (served.out + served.err).c_str());
  imageBundle(s);
  QVERIFY(s.start({{"ZUNOR_DAILY_HOME", s.machine.home.string()}}));
  store::DailyModel& store = s.store();
  MainWindow& window = s.app->mainWindow();
  window.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window, 20000));
  auto* menu = window.findChild<QMenu*>(QStringLiteral("modelMenu"));
  auto* loadOpen = window.findChild<QAction*>(QStringLiteral("loadOpenConfiguration"));
  QVERIFY(menu != nullptr && loadOpen != nullptr);
  const auto sdItem = [&] { return menuItem(menu, QStringLiteral("SD1.5"), true); };
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 return s.settled() && store.configRunning("daily") &&
                        allEnabled(dashboardEjects(window), true) && sdItem() != nullptr &&
                        sdItem()->isEnabled();
               },
               kWaitMs),
           qPrintable(QString::fromStdString(store.output())));
  // The other configuration opened, its Load offered by Ctrl+L.
  store.setSelection(pages::Selection::config("other"));
  QVERIFY(QTest::qWaitFor([&] { return loadOpen->isEnabled(); }, 20000));

  DialogAnswerer dialogs;
  dialogs.answer(QStringLiteral("閉じる"));
  s.machine.daemon->kill(SIGKILL);
  s.machine.daemon.reset();
  QVERIFY(QTest::qWaitFor([&] { return store.serviceError().has_value() && s.settled(); }, 20000));
  const std::string unreachable = "zuNOR daemon unreachable: ";

  // Eject on the dashboard: off.
  QVERIFY(QTest::qWaitFor([&] { return allEnabled(dashboardEjects(window), false); }, 10000));
  // An image engine from the menu: the alert says why, and so does the image screen.
  QAction* sd = sdItem();
  QVERIFY(sd != nullptr && sd->isEnabled());
  sd->trigger();
  QVERIFY(QTest::qWaitFor([&] { return !dialogs.seen.isEmpty(); }, 20000));
  QVERIFY2(
      dialogs.seen[0].startsWith(QStringLiteral("Load（SD1.5） | ") + QString::fromStdString(unreachable)),
      qPrintable(dialogs.seen[0]));
  QVERIFY2(store.imageMessage().value_or("").find(unreachable) != std::string::npos,
           store.imageMessage().value_or("-").c_str());
  // Ctrl+L: off, and pressed it does nothing.
  QVERIFY(!loadOpen->isEnabled());
  window.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window, 10000));
  QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_L, Qt::ControlModifier);
  QCoreApplication::processEvents();
  QVERIFY(!store.command());
  QCOMPARE(dialogs.seen.size(), 1);

  // The service again, on the same socket: every action is offered again, the image screen's refusal
  // gone.
  s.machine.daemon.emplace(std::vector<std::string>{"serve", "--home", s.machine.home.string(), "--socket",
                                                    s.machine.socket.string()},
                           s.machine.env);
  QVERIFY2(s.machine.daemon->wait_for_socket(s.machine.socket), s.machine.daemon->err().c_str());
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 return !store.serviceError() && s.settled() && allEnabled(dashboardEjects(window), true) &&
                        loadOpen->isEnabled() && !store.imageMessage();
               },
               kWaitMs),
           store.imageMessage().value_or("-").c_str());
  QCOMPARE(dialogs.seen.size(), 1);
}

// A configuration loaded from Model › Load holds the Radeon; SD1.5's "GPU に読み込む" on the image
// screen then asks, stops the language model and serves the engine, with the image tool left to
// tell the lanes itself (it does not tell a language model's).
void AppFlowsTest::switchFromAMenuLoadedModel() {
  Session s;
  saveConfiguration(s, "daily");
  if (QTest::currentTestFailed()) return;
  imageBundle(s);
  e2e::IdleQueue queue(s.logs / "queue.log");
  s.env.queues = [&](const std::vector<int>&) { return comfyBusyQueue({queue.port}); };
  QVERIFY(s.start({{"ZUNOR_DAILY_HOME", s.machine.home.string()}}, steered(s)));
  store::DailyModel& store = s.store();
  ComfyStatus comfy;
  comfy.serverURL = "http://127.0.0.1:" + std::to_string(queue.port);
  comfy.port = queue.port;
  StoreTestAccess(store).setComfy(comfy);
  MainWindow& window = s.app->mainWindow();
  auto* menu = window.findChild<QMenu*>(QStringLiteral("modelMenu"));
  QVERIFY(menu != nullptr);

  QAction* load = settledLoadItem(s, menu, QStringLiteral("daily"));
  QVERIFY(load != nullptr);
  load->trigger();
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 return s.settled() && store.configRunning("daily") && store.image() &&
                        store.image()->phase == "llm";
               },
               60000),
           qPrintable(QString::fromStdString(store.output())));

  QAbstractButton* engineRow = imageEngineRow(window, store, QStringLiteral("SD1.5"));
  QVERIFY(engineRow != nullptr);
  click(engineRow);
  DialogAnswerer dialogs;
  dialogs.answer(QStringLiteral("停止して切替"));
  QVERIFY(loadUntilAsked(s, window, dialogs));
  QVERIFY2(dialogs.seen[0].startsWith(QStringLiteral("LLM を停止して SD1.5 に切り替えますか？ | ")),
           qPrintable(dialogs.seen[0]));
  QVERIFY2(QTest::qWaitFor([&] { return store.imageMessage().has_value() && !store.imageAction(); }, 60000),
           store.output().c_str());
  QCOMPARE(store.imageMessage().value_or(""), std::string("SD1.5 に切替：完了"));
  const std::vector<std::string> ops = laneOps(s.machine);
  QVERIFY(ops.size() >= 3);
  QCOMPARE(std::vector<std::string>(ops.end() - 2, ops.end()),
           (std::vector<std::string>{"stop llm", "serve sd"}));
  QCOMPARE(dialogs.seen.size(), 1);
  QVERIFY(
      QTest::qWaitFor([&] { return store.radeonOwnedByImage() && !store.configRunning("daily"); }, kWaitMs));
}

// A model stopped from the command line while the application shows it: once the dashboard shows
// nothing running, the Model menu opened offers neither its ✓ nor its Eject.
void AppFlowsTest::stopFromTheCommandLine() {
  Session s;
  saveConfiguration(s, "daily");
  if (QTest::currentTestFailed()) return;
  const auto served = s.machine.call("models.serve", {{"model", "demo-7b"}, {"configuration", "daily"}});
  QVERIFY2(served.exit_code == 0, (served.out + served.err).c_str());
  QVERIFY(s.start());
  MainWindow& window = s.app->mainWindow();
  auto* menu = window.findChild<QMenu*>(QStringLiteral("modelMenu"));
  QVERIFY(menu != nullptr);
  QVERIFY(QTest::qWaitFor(
      [&] {
        QAction* eject = menuItem(menu, QStringLiteral("Eject（daily）"));
        return s.settled() && eject != nullptr && eject->isEnabled() &&
               menuItem(menu, QStringLiteral("✓ daily"), true) != nullptr;
      },
      kWaitMs));

  // The dashboard's bars: the running workloads'.
  const auto runningBars = [&] {
    QStringList ids;
    for (const auto* bar : window.findChildren<dashboard::WorkBar*>())
      if (bar->isVisible() && !bar->work().stub) ids << QString::fromStdString(bar->work().id.token());
    return ids;
  };
  QVERIFY(QTest::qWaitFor([&] { return !runningBars().isEmpty() && !dashboardEjects(window).isEmpty(); },
                          kWaitMs));
  const auto stopped = s.machine.call("workers.stop", {{"lane", "llm"}}, {"--by", "operator"});
  QVERIFY2(stopped.exit_code == 0, (stopped.out + stopped.err).c_str());
  // Nothing running on the dashboard: no workload's bar, no Eject.
  QVERIFY2(
      QTest::qWaitFor([&] { return runningBars().isEmpty() && dashboardEjects(window).isEmpty(); }, kWaitMs),
      qPrintable(runningBars().join(QStringLiteral(", "))));
  QStringList offered;
  for (QAction* action : openedItems(menu)) {
    offered << shownText(action->text()) + (action->isEnabled() ? "" : " (off)");
    if (action->menu() != nullptr)
      for (QAction* item : action->menu()->actions()) offered << "  " + shownText(item->text());
  }
  const QString all = offered.join(QStringLiteral(" / "));
  QVERIFY2(!all.contains(QStringLiteral("✓")), qPrintable(all));
  QVERIFY2(!all.contains(QStringLiteral("Eject（")), qPrintable(all));
  QVERIFY2(offered.contains(QStringLiteral("Eject (off)")), qPrintable(all));
}

// A configuration loaded from Model › Load, the service killed while the runtime still loads it: the
// Load is not called failed, in an alert or in the output, which says its outcome is unconfirmed. The
// service started again is read again, and still nothing is called failed.
void AppFlowsTest::serviceKilledDuringAMenuLoad() {
  Session s;
  saveConfiguration(s, "daily");
  if (QTest::currentTestFailed()) return;
  const std::filesystem::path release = s.logs / "release-load";
  s.knobs({{"serve", {{"hold", release.string()}}}});
  QVERIFY(s.start());
  store::DailyModel& store = s.store();
  MainWindow& window = s.app->mainWindow();
  auto* menu = window.findChild<QMenu*>(QStringLiteral("modelMenu"));
  QVERIFY(menu != nullptr);
  QAction* load = settledLoadItem(s, menu, QStringLiteral("daily"));
  QVERIFY(load != nullptr);
  DialogAnswerer dialogs;
  dialogs.answer(QStringLiteral("閉じる"));
  load->trigger();
  // The serve is under way on the service, held by the runtime (the configuration's save and apply
  // went before it).
  const auto serving = [&] {
    for (const auto& record : s.machine.records("op-start"))
      if (record.value("op", "") == "serve") return true;
    return false;
  };
  QVERIFY2(QTest::qWaitFor(serving, kWaitMs), store.output().c_str());
  QTest::qWait(500);
  s.machine.daemon->kill(SIGKILL);
  s.machine.daemon.reset();

  const std::string unconfirmed = "構成「daily」を Load：送信後にサービスが応答しなくなり、結果は未確認です";
  QVERIFY2(
      QTest::qWaitFor(
          [&] { return !store.command() && store.output().find(unconfirmed) != std::string::npos; }, kWaitMs),
      store.output().c_str());
  QVERIFY2(store.output().find("失敗") == std::string::npos, store.output().c_str());
  QVERIFY2(store.output().find("(exit -1)") == std::string::npos, store.output().c_str());
  QVERIFY2(store.output().find("completion not confirmed successful") != std::string::npos,
           store.output().c_str());
  QVERIFY2(dialogs.seen.isEmpty(), qPrintable(dialogs.seen.join(QStringLiteral(" / "))));

  // The service again on its socket, the runtime let go: the application reads it again.
  s.machine.daemon.emplace(std::vector<std::string>{"serve", "--home", s.machine.home.string(), "--socket",
                                                    s.machine.socket.string()},
                           s.machine.env);
  QVERIFY2(s.machine.daemon->wait_for_socket(s.machine.socket), s.machine.daemon->err().c_str());
  std::ofstream(release) << "go";
  QVERIFY(s.machine.settled());
  QVERIFY2(QTest::qWaitFor([&] { return s.settled() && !store.serviceError() && store.status().has_value(); },
                           kWaitMs),
           store.output().c_str());
  QVERIFY2(dialogs.seen.isEmpty(), qPrintable(dialogs.seen.join(QStringLiteral(" / "))));
}

// A configurations file broken by hand: a save from a new configuration's page leaves it byte for
// byte, and the page says why nothing was saved; the configurations list and the Load menu say
// that the file cannot be read, and where, rather than that nothing can run.
void AppFlowsTest::unreadableConfigurationsFile() {
  Session s;
  QVERIFY(s.start());
  MainWindow& window = s.app->mainWindow();
  store::DailyModel& store = s.store();
  QPointer<QWidget> page = makeConfiguration(s, window);
  QVERIFY(page != nullptr);
  const QString made = page->objectName().mid(QStringLiteral("ConfigDetail:").size());

  const std::filesystem::path file = s.machine.home / "configurations.json";
  const std::string broken =
      "{\"schema\": 1, \"configurations\": {\n  \"mine\": {\"model\": \"demo-7b\",}\n}}\n";
  std::ofstream(file, std::ios::binary) << broken;
  const auto bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  auto* save = page->findChild<QPushButton*>(QStringLiteral("save"));
  QVERIFY(save != nullptr);
  QVERIFY(QTest::qWaitFor([&] { return save->isEnabled(); }, 20000));
  click(save);
  const QString refused = QStringLiteral("構成の変更は実行されていません：");
  QLabel* notice = nullptr;
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 // A runtime that wrote over the file would have the page made anew, saved.
                 if (page == nullptr) return false;
                 for (QLabel* label : page->findChildren<QLabel*>())
                   if (label->isVisible() && label->text().startsWith(refused)) notice = label;
                 return s.settled() && notice != nullptr && store.configsError().has_value();
               },
               kWaitMs),
           qPrintable(QString::fromStdString(store.output())));
  QCOMPARE(bytes(), broken);
  // The runtime's own line: the file and where it breaks.
  QVERIFY2(notice->text().contains(QStringLiteral("configurations.json")) &&
               notice->text().contains(QStringLiteral("line 2")),
           qPrintable(notice->text()));
  // Still unsaved, its edits kept for another try.
  QVERIFY(store.newConfigs().contains(made.toStdString()));

  const QString unreadable = QStringLiteral("構成ファイルを読めません：");
  auto* menu = window.findChild<QMenu*>(QStringLiteral("modelMenu"));
  QVERIFY(menu != nullptr);
  QStringList loadLines;
  for (QAction* action : openedItems(menu))
    if (action->menu() != nullptr && action->menu()->objectName() == QLatin1String("Load"))
      for (QAction* item : action->menu()->actions()) loadLines << shownText(item->text());
  // The menu cuts a long line in its middle: the file and the position are the store's.
  QVERIFY2(!loadLines.isEmpty() && loadLines[0].startsWith(unreadable),
           qPrintable(loadLines.join(QStringLiteral(" / "))));
  QVERIFY2(store.configsError()->find("configurations.json") != std::string::npos,
           store.configsError()->c_str());
  QVERIFY2(!loadLines.contains(QStringLiteral("接続中の GPU で使える構成はありません")),
           qPrintable(loadLines.join(QStringLiteral(" / "))));

  store.setSelection(pages::Selection::configs());
  QLabel* listed = nullptr;
  QVERIFY(QTest::qWaitFor(
      [&] {
        auto* panel = window.findChild<QWidget*>(QStringLiteral("ConfigPanel"));
        listed = panel != nullptr ? panel->findChild<QLabel*>(QStringLiteral("readError")) : nullptr;
        return listed != nullptr && listed->isVisible();
      },
      20000));
  QVERIFY2(listed->text().startsWith(unreadable) && listed->text().contains(QStringLiteral("line 2")),
           qPrintable(listed->text()));
  QCOMPARE(bytes(), broken);
}

// A second writer on the same home (the command line's `call settings.set`): the application sees
// its save while idle; edits made on the page before it are not saved over it, and the page says
// so with the values now saved, which one button shows; a configuration deleted by that writer is
// no longer offered by Model › Load.
void AppFlowsTest::secondWriter() {
  Session s;
  QVERIFY(s.start());
  MainWindow& window = s.app->mainWindow();
  store::DailyModel& store = s.store();
  const std::filesystem::path file = s.machine.home / "configurations.json";
  const auto saved = [&](const char* key) {
    return readJSON(file)["configurations"]["daily"]["settings"].value(key, std::int64_t{-1});
  };
  const auto seen = [&](std::int64_t context) {
    const auto found = store.configs().configurations.find("daily");
    return found != store.configs().configurations.end() && found->second->settings.contextTokens == context;
  };

  // Saved outside while the application is idle: it is seen without any action of its own.
  saveConfiguration(s, "daily");
  QVERIFY2(QTest::qWaitFor([&] { return seen(32768) && s.settled(); }, kWaitMs), store.output().c_str());
  store.setSelection(pages::Selection::config("daily"));
  QPointer<QWidget> page;
  QVERIFY(
      QTest::qWaitFor([&] { return (page = shownConfigPage(window)) != nullptr && s.settled(); }, kWaitMs));
  QCOMPARE(page->objectName(), QStringLiteral("ConfigDetail:daily"));

  // The reply limit is moved on the page, then the other writer saves a smaller Context.
  auto* launch = page->findChild<QWidget*>(QStringLiteral("launch"));
  QVERIFY(launch != nullptr);
  auto* limit = launch->findChild<QSlider*>(QStringLiteral("outputLimit"));
  QVERIFY(QTest::qWaitFor([&] { return limit != nullptr && limit->isEnabled(); }, 20000));
  limit->setFocus();
  QTest::keyClick(limit, limit->value() < limit->maximum() ? Qt::Key_Right : Qt::Key_Left);
  QVERIFY(QTest::qWaitFor([&] { return store.configChanged("daily"); }, 10000));
  saveConfiguration(s, "daily", 8192);

  // Save, whether or not the change was seen before the click: nothing of that save is lost.
  auto* save = page->findChild<QPushButton*>(QStringLiteral("save"));
  QVERIFY(save != nullptr);
  if (save->isEnabled()) click(save);
  QWidget* conflict = nullptr;
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 conflict = page ? page->findChild<QWidget*>(QStringLiteral("conflict")) : nullptr;
                 return s.settled() && conflict != nullptr && conflict->isVisible();
               },
               kWaitMs),
           store.output().c_str());
  QCOMPARE(saved("context_tokens"), std::int64_t{8192});
  QCOMPARE(saved("default_max_tokens"), std::int64_t{4096});
  const QStringList said = labelTexts(conflict);
  QVERIFY2(said.filter(QStringLiteral("context_tokens: 32768 \u2192 8192")).size() == 1,
           qPrintable(said.join(QStringLiteral(" / "))));
  QVERIFY(!save->isEnabled());

  // The current values are taken: the edits go and the page shows what is saved.
  auto* take = conflict->findChild<QPushButton*>(QStringLiteral("takeCurrent"));
  QVERIFY(take != nullptr);
  click(take);
  QVERIFY(QTest::qWaitFor([&] { return page && !store.configChanged("daily") && !conflict->isVisible(); },
                          10000));
  QCOMPARE(store.configDraft("daily")->contextTokens, std::int64_t{8192});

  // Deleted by the other writer: Model › Load no longer offers it.
  auto* menu = window.findChild<QMenu*>(QStringLiteral("modelMenu"));
  QVERIFY(menu != nullptr);
  QVERIFY(menuItem(menu, QStringLiteral("daily"), true) != nullptr);
  const auto deleted =
      s.machine.call("settings.set", {{"target", "configurations"}, {"action", "delete"}, {"name", "daily"}},
                     {"--by", "operator"});
  QVERIFY2(deleted.exit_code == 0, (deleted.out + deleted.err).c_str());
  QVERIFY(QTest::qWaitFor([&] { return !store.configs().configurations.contains("daily") && s.settled(); },
                          kWaitMs));
  QVERIFY(menuItem(menu, QStringLiteral("daily"), true) == nullptr);
}

// Each refusal is told where the user acted: an "フォルダを追加…" the runtime refuses (its folder
// list cannot be read) on the Model folders tab; a ComfyUI port the tool refuses on the image
// screen; a Load from a configuration's card whose apply the runtime refuses (its settings file
// cannot be read) on the card and its page, with nothing marked as used; and a rename the runtime
// refuses leaves the page's title as it was, with the refusal.
void AppFlowsTest::refusalsWhereTheUserActed() {
  Session s;
  saveConfiguration(s, "card");
  if (QTest::currentTestFailed()) return;
  QVERIFY(s.start());
  store::DailyModel& store = s.store();
  MainWindow& window = s.app->mainWindow();

  // The folder list broken, then a folder added in the settings window.
  std::ofstream(s.machine.home / "model-folders.json") << "[{\"path\": ";
  const std::filesystem::path chosen = s.machine.dir / "more models";
  std::filesystem::create_directories(chosen);
  app::SettingsWindow& settingsWindow = s.app->settingsWindow();
  QVERIFY(!addFolderThroughChooser(s, chosen).isEmpty());
  QLabel* folderAddError = nullptr;
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 folderAddError = settingsWindow.findChild<QLabel*>(QStringLiteral("folderError"));
                 return s.settled() && folderAddError != nullptr && folderAddError->isVisible();
               },
               kWaitMs),
           store.output().c_str());
  QVERIFY2(folderAddError->text().contains(QStringLiteral("model-folders.json")),
           qPrintable(folderAddError->text()));
  settingsWindow.close();

  // Port 80 for ComfyUI, saved on the image screen.
  auto* picker = window.findChild<kit::SegmentedPicker*>(QStringLiteral("imagesPicker"));
  QVERIFY(picker != nullptr);
  click(picker->segment(1));
  QWidget* comfy = nullptr;
  kit::PortField* port = nullptr;
  QVERIFY(QTest::qWaitFor(
      [&] {
        comfy = window.findChild<QWidget*>(QStringLiteral("ComfyServerSection"));
        port = comfy != nullptr ? comfy->findChild<kit::PortField*>() : nullptr;
        return port != nullptr && port->isVisible() && port->isEnabled() && s.settled();
      },
      kWaitMs));
  click(port);
  QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(port, QStringLiteral("80"));
  QTest::keyClick(port, Qt::Key_Return);
  QPushButton* savePort = reading<QPushButton>(comfy, QStringLiteral("保存"));
  QVERIFY(savePort != nullptr);
  QVERIFY(QTest::qWaitFor([&] { return savePort->isEnabled(); }, 10000));
  click(savePort);
  QLabel* portResult = nullptr;
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 portResult = comfy->findChild<QLabel*>(QStringLiteral("portSaveResult"));
                 return s.settled() && portResult != nullptr && portResult->isVisible();
               },
               kWaitMs),
           store.comfyMessage().value_or("-").c_str());
  QVERIFY2(portResult->text().contains(QStringLiteral("1024-65535")), qPrintable(portResult->text()));
  click(picker->segment(0));
  QVERIFY(QTest::qWaitFor([&] { return !store.showImages(); }, 10000));

  // The settings file broken, then Load on the configuration's card.
  std::ofstream(s.machine.home / "settings.json") << "{\"demo-7b\": ";
  store.setSelection(pages::Selection::configs());
  kit::RowListView* list = nullptr;
  QPushButton* load = nullptr;
  QVERIFY(QTest::qWaitFor(
      [&] {
        auto* panel = window.findChild<QWidget*>(QStringLiteral("ConfigPanel"));
        list = panel != nullptr ? panel->findChild<kit::RowListView*>(QStringLiteral("configList")) : nullptr;
        load = list != nullptr ? cardButton(*list, QStringLiteral("card"), QStringLiteral("load")) : nullptr;
        return load != nullptr && load->isEnabled() && s.settled();
      },
      kWaitMs));
  const std::size_t opsBefore = s.machine.records("op-start").size();
  click(load);
  QVERIFY2(QTest::qWaitFor([&] { return s.settled() && store.loadFailures().contains("card"); }, 60000),
           store.output().c_str());
  const auto cardRow = [&] {
    for (int at = 0; at < list->rowModel()->rowCount(); ++at)
      if (list->rowModel()->row(at).key == QStringLiteral("card")) return list->rowModel()->row(at);
    return kit::ListRow{};
  };
  QVERIFY(QTest::qWaitFor([&] { return cardRow().subtitle.startsWith(QStringLiteral("Load できません：")); },
                          10000));
  QVERIFY2(cardRow().subtitle.contains(QStringLiteral("settings.json")), qPrintable(cardRow().subtitle));
  QVERIFY(!cardRow().badgeShown);
  QVERIFY(store.recentConfigs().empty());
  for (const auto& record : s.machine.records("op-start")) QVERIFY(record.value("op", "") != "serve");
  QVERIFY(s.machine.records("op-start").size() >= opsBefore);
  QVERIFY(s.machine.state_is("stopped"));

  // Its page says so too.
  store.setSelection(pages::Selection::config("card"));
  QPointer<QWidget> page;
  const QString failed = QStringLiteral("構成「card」を Load できません：");
  QVERIFY(QTest::qWaitFor(
      [&] {
        page = shownConfigPage(window);
        return page != nullptr && showsLabelStarting(page, failed);
      },
      20000));

  // A rename the runtime refuses (its configurations file broken meanwhile).
  std::ofstream(s.machine.home / "configurations.json") << "{\"schema\": 1, \"configurations\": {,}}\n";
  configurations::ConfigNameTitle* title = renameInTitle(page, QStringLiteral("renamed"));
  QVERIFY(title != nullptr);
  const QString refused = QStringLiteral("構成の変更は実行されていません：");
  QVERIFY2(QTest::qWaitFor(
               [&] { return s.settled() && page != nullptr && showsLabelStarting(page, refused); }, kWaitMs),
           store.output().c_str());
  QCOMPARE(title->text(), QStringLiteral("card"));
  auto* save = page->findChild<QPushButton*>(QStringLiteral("save"));
  QVERIFY(save != nullptr && !save->isEnabled());
}

// The real windows pass the layout and the contrast check as the pages of the harness do: the main
// window on each main page and the settings window on each tab, after a Load from the Model menu,
// after its Eject and after the language is changed.
void AppFlowsTest::liveWindowsPassTheChecks() {
  Session s;
  saveConfiguration(s, "daily");
  if (QTest::currentTestFailed()) return;
  QVERIFY(s.start());
  store::DailyModel& store = s.store();
  auto* menu = s.app->mainWindow().findChild<QMenu*>(QStringLiteral("modelMenu"));
  QVERIFY(menu != nullptr);
  QAction* load = settledLoadItem(s, menu, QStringLiteral("daily"));
  QVERIFY(load != nullptr);
  load->trigger();
  QVERIFY2(QTest::qWaitFor([&] { return s.settled() && store.configRunning("daily"); }, kWaitMs),
           store.output().c_str());
  QStringList found = liveWindowProblems(s, QStringLiteral("after a Load"), "daily");

  QAction* eject = nullptr;
  QVERIFY(QTest::qWaitFor(
      [&] {
        return s.settled() && (eject = menuItem(menu, QStringLiteral("Eject（daily）"))) &&
               eject->isEnabled();
      },
      kWaitMs));
  eject->trigger();
  QVERIFY2(QTest::qWaitFor([&] { return s.settled() && !store.configRunning("daily"); }, kWaitMs),
           store.output().c_str());
  found << liveWindowProblems(s, QStringLiteral("after an Eject"), "daily");

  s.app->setLanguage(QStringLiteral("en"));
  s.app->showMainWindow();
  QVERIFY(QTest::qWaitForWindowExposed(&s.app->mainWindow(), 20000));
  found << liveWindowProblems(s, QStringLiteral("in English"), "daily");
  // Each on a line of its own: a failure's message is cut at a length that a few problems pass.
  for (const QString& problem : found) qWarning("%s", qPrintable(problem));
  QVERIFY2(found.isEmpty(),
           qPrintable(QStringLiteral("%1 problems; the first: %2").arg(found.size()).arg(found.value(0))));
}

int main(int argc, char** argv) {
  const char* path = std::getenv("PATH");
  bool found = false;
  for (const auto& dir : QString::fromUtf8(path ? path : "").split(QLatin1Char(':')))
    found = found || std::filesystem::exists(std::filesystem::path(dir.toStdString()) / "Xvfb");
  if (!found) {
    std::puts("SKIP: Xvfb is not installed");
    return 77;
  }
  // A display of this run's own, the application's platform on it.
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("pimlax-e2e-app-xvfb-" + std::to_string(::getpid()) + ".log");
  e2e::XServer server(log);
  if (server.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start (see %s)\n", log.c_str());
    return 1;
  }
  // A home of the run's own: the application keeps its image folder and looks for the agents'
  // command lines there.
  char home[] = "/tmp/pimlax-e2e-app-home-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  int code = 0;
  {
    QApplication application(argc, argv);
    // Styled as the application's own start styles it, so that the windows judged are those users see.
    QApplication::setStyle(new kit::ButtonStyle);
    QApplication::setPalette(kit::withReadableDisabledText(QApplication::palette()));
    AppFlowsTest test;
    code = QTest::qExec(&test, argc, argv);
  }
  std::filesystem::remove(log);
  std::filesystem::remove_all(home);
  return code;
}

#include "app_flows_test.moc"
