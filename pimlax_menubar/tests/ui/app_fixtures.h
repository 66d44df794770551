#pragma once

#include <QAction>
#include <QMenu>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "bench_records.h"
#include "ui_fixtures.h"

// A store that writes down, as the page harness prints them, every action it is asked for
// ("CALL name=[arguments]", carried out by nobody) and every write of a published property
// ("TRACE name=value").
class HookedStore : public TestStore {
 public:
  QStringList log;

  HookedStore()
      : TestStore([this](DailyModel::Dependencies& dependencies) {
          dependencies.actionHook = [this](const std::string& name, const nlohmann::json& arguments) {
            log << QString::fromStdString("CALL " + name + "=" + arguments.dump());
          };
          dependencies.changeHook = [this](const DailyModel& store, DailyModel::Property changed) {
            const std::string name = bench::propertyName(changed);
            log << QString::fromStdString("TRACE " + name + "=" + bench::property(store, name)->dump());
          };
        }) {}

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
