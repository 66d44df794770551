#pragma once

#include <QAction>
#include <QMenu>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/pimlax_app.h"
#include "bench_records.h"
#include "recording_parts.h"
#include "recording_relay.h"
#include "store/status_state.h"
#include "support/serving_machine.h"
#include "ui_fixtures.h"

// A store that writes down, as the page harness prints them, every action it is asked for
// ("CALL name=[arguments]", carried out by nobody) and every write of a published property
// ("TRACE name=value").
class HookedStore : public TestStore {
 public:
  QStringList log;

  HookedStore()
      : TestStore([this](store::DailyModel::Dependencies& dependencies) {
          dependencies.watchHome = false;
          dependencies.actionHook = [this](const std::string& name, const nlohmann::json& arguments) {
            log << QString::fromStdString("CALL " + name + "=" + arguments.dump());
          };
          dependencies.changeHook = [this](const store::DailyModel& store,
                                           store::DailyModel::Property changed) {
            const std::string name = bench::propertyName(changed);
            log << QString::fromStdString("TRACE " + name + "=" + bench::property(store, name)->dump());
          };
        }) {}

  // What a screen asks, written down here as the store would write it; hand a screen these.
  store::RecordingParts parts{**this, [this](const std::string& name, const nlohmann::json& arguments) {
                                log << QString::fromStdString("CALL " + name + "=" + arguments.dump());
                              }};

  // Sets published members from their JSON form, as fixtures give them, quietly.
  void set(const nlohmann::json& members) {
    for (const auto& [name, value] : members.items()) bench::set(**this, name, value);
    settle();
    log.clear();
  }
  QStringList calls() const { return log.filter(QStringLiteral("CALL ")); }
};

// An item's text as shown: "&&" is "&", a lone "&" marks a mnemonic.
inline QString shownText(const QAction* action) {
  QString shown;
  const QString text = action->text();
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

// A menu as lines: each item's text (mnemonic marks aside), "-" for a separator, " [off]" after a
// disabled item; a submenu's items follow it, indented by two blanks.
inline QStringList menuLines(const QMenu* menu, const QString& indent = QString()) {
  QStringList lines;
  for (const QAction* action : menu->actions()) {
    if (!action->isVisible()) continue;
    if (action->isSeparator()) {
      lines << indent + QStringLiteral("-");
      continue;
    }
    lines << indent + shownText(action) + (action->isEnabled() ? QString() : QStringLiteral(" [off]"));
    if (action->menu()) lines << menuLines(action->menu(), indent + QStringLiteral("  "));
  }
  return lines;
}

// The first visible item (submenus searched too) whose text reads `text`.
inline QAction* menuItem(const QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions()) {
    if (action->isVisible() && shownText(action) == text) return action;
    if (action->menu())
      if (QAction* found = menuItem(action->menu(), text)) return found;
  }
  return nullptr;
}

// The whole application over a real store, in front of the real service on the fake machine with
// the recording relay at the socket the application uses; its desktop requests are recorded.
struct ServedApp {
  support::ServingMachine machine{{}, support::ServingMachine::Socket::data_root};
  QTemporaryDir logs;
  RecordingRelay relay{machine.home / "daemon/control.sock", machine.socket,
                       logs.filePath(QStringLiteral("service.jsonl")).toStdString()};
  QSettings settings{logs.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat};
  RecordingPorts ports;
  std::unique_ptr<app::PimlaxApp> app;

  // `quit`: what ends the application; none, its event loop ends. `knobs`: the stand-in's, and
  // `prepare`'s changes of the machine, in place before the application's first read.
  explicit ServedApp(std::function<void()> quit = {}, const nlohmann::ordered_json& knobs = nullptr,
                     const std::function<void(support::ServingMachine&)>& prepare = {}) {
    if (!knobs.is_null()) machine.knobs(knobs);
    if (prepare) prepare(machine);
    settings.setValue(QStringLiteral("uiLanguage"), QStringLiteral("ja"));
    app::PimlaxApp::Options options;
    options.store.settings = &settings;
    options.store.tickIntervalMs = 0;
    Environment environment(machine.env.begin(), machine.env.end());
    environment["PIMLAX_DAILY_HOME"] = machine.home.string();
    environment["PIMLAX_STANDIN_LOG"] = logs.filePath(QStringLiteral("tool.log")).toStdString();
    options.store.environment = environment;
    options.ports = &ports;
    options.quit = std::move(quit);
    app = std::make_unique<app::PimlaxApp>(std::move(options));
  }

  // Whether the store has read the service and has nothing left in flight, within 30 s.
  bool settle() {
    store::DailyModel& store = app->store();
    return QTest::qWaitFor(
        [&] {
          return store.status() && store.jobsInFlight() == 0 && !store.refreshing() && !store.locating();
        },
        30000);
  }
};
