/*
 * Drives the application's real widgets with mouse events and sets up the session they run in.
 * Session prepares the machine, the log folder and the settings when constructed; start() then
 * builds the application over them and returns true once its first reads have settled and its
 * window is exposed. store() and settled() reach through the application, so they need start() to
 * have created it. DialogAnswerer works beside this from a timer, spending queued button texts in
 * order.
 */
#include "app_flows.h"

#include <QTabBar>

#include "kit/motion.h"
#include "shell/main_window.h"
#include "store/status_state.h"

namespace e2e_app {

QString shownText(const QString& text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Skips the mark and keeps the character after it: "&File" gives "File" and "A && B" gives "A
    // & B". A lone '&' at the very end marks nothing and stays.
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

bool showsLabel(const QWidget* root, const QString& text) { return reading<QLabel>(root, text) != nullptr; }

void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

bool clickTab(QTabWidget* tabs, const QString& title) {
  QTabBar* bar = tabs->tabBar();
  for (int i = 0; i < bar->count(); ++i) {
    if (shownText(bar->tabText(i)) != title) continue;
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
    // A click the bar ignores, as on a disabled tab, leaves another index current and so reports
    // false.
    return tabs->currentIndex() == i;
  }
  return false;
}

DialogAnswerer::DialogAnswerer() {
  timer_.setInterval(50);
  connect(&timer_, &QTimer::timeout, this, &DialogAnswerer::look);
  timer_.start();
}

void DialogAnswerer::look() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(top);
    if (box == nullptr || !box->isVisible()) continue;
    if (answers_.isEmpty()) return;  // left open until the test says what to answer
    QStringList buttons;
    QAbstractButton* chosen = nullptr;
    for (QAbstractButton* button : box->buttons()) {
      buttons << shownText(button->text());
      if (shownText(button->text()) == answers_.first()) chosen = button;
    }
    seen << box->text() + QStringLiteral(" | ") + box->informativeText() + QStringLiteral(" | ") +
                buttons.join(QStringLiteral(", "));
    if (chosen == nullptr) return;
    // Removed before the click is queued, so that one answer pays for one click.
    answers_.removeFirst();
    // The click's own event loop is the box's: the box closes as a person's click closes it.
    QTimer::singleShot(0, chosen, [chosen] { click(chosen); });
    return;
  }
}

Session::Session(const nlohmann::ordered_json& knobs) {
  logs = machine.dir / "logs";
  std::filesystem::create_directories(logs);
  // The application's changes are the operator's.
  machine.owners({{"llm", "operator"}});
  // Loads on the machine's GPU record the driver's registry id.
  auto status = machine.request("status", nlohmann::ordered_json::object(), false);
  // Must be set before knobs() runs, which merges these entries into what it sends.
  serve_ = {{"driver_registry_id", status["result"]["identity"]["dext"]["registry_id"]}};
  this->knobs(knobs);
  settings = std::make_unique<QSettings>(QString::fromStdString((logs / "defaults.ini").string()),
                                         QSettings::IniFormat);
  settings->setValue(QStringLiteral("uiLanguage"), QStringLiteral("ja"));
}

// The application goes first, while the settings, env and machine it was built over still exist.
Session::~Session() { app.reset(); }

void Session::knobs(nlohmann::ordered_json extra) {
  // A key the caller gave under "serve" wins; the rest are filled in, and a missing "serve" is
  // created on the way.
  for (const auto& [key, value] : serve_.items())
    if (!extra["serve"].contains(key)) extra["serve"][key] = value;
  machine.knobs(extra);
}

bool Session::start(const Environment& extra, const std::function<void(store::StoreDependencies&)>& shape) {
  kit::setMotionEnabled(false);
  app::PimlaxApp::publishLanguage(*settings);
  app::PimlaxApp::Options options;
  options.store.settings = settings.get();
  options.store.resources = resources;
  // A short tick: the status the screens show follows the service within a fraction of a second.
  options.store.tickIntervalMs = 300;
  Environment environment(machine.env.begin(), machine.env.end());
  environment["PIMLAX_DAILY_HOME"] = machine.home.string();
  environment["PIMLAX_STANDIN_LOG"] = (logs / "tool.log").string();
  // Assignment replaces, so `extra` can override both the machine's variables and the two set
  // above.
  for (const auto& [key, value] : extra) environment[key] = value;
  options.store.environment = environment;
  if (shape) shape(options.store);
  options.quit = [this] { ++quits; };
  app = std::make_unique<app::PimlaxApp>(std::move(options));
  // The status is checked as well because a store with nothing in flight may not have read one
  // yet.
  if (!QTest::qWaitFor([&] { return store().status() && settled(); }, 60000)) return false;
  app->showMainWindow();
  return QTest::qWaitForWindowExposed(&app->mainWindow(), 20000);
}

bool Session::settled() {
  store::DailyModel& s = store();
  return s.jobsInFlight() == 0 && !s.refreshing() && !s.locating() && !s.command();
}

}  // namespace e2e_app
