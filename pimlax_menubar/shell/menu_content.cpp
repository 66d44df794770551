#include "shell/menu_content.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QVariant>

#include <array>
#include <string>

#include "configurations/config_load_button.h"
#include "kit/colour_roles.h"
#include "kit/menu_text.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "l10n/localized.h"
#include "pages/config_panel.h"
#include "status/menu_lines.h"
#include "store/configs_state.h"
#include "store/daily_model.h"
#include "store/settings_state.h"
#include "store/status_state.h"

namespace shell {

namespace {

// A line that only tells: shown, never acted on.
void addTextLine(QMenu* menu, const QString& text) {
  QAction* line = menu->addAction(kit::forMnemonic(text));
  line->setEnabled(false);
}

constexpr std::array<const char*, 4> loadableEngines{"sd", "qwen", "torch", "i2p"};

// The status lines are disabled items: drawn in the secondary colour rather than the faint
// disabled one, so that they stay readable in both themes.
void readableLines(QMenu* menu) {
  // From the application's palette, so that a change of theme reaches the next rebuild.
  QPalette palette = QApplication::palette(menu);
  const QColor secondary = kit::colour(kit::ColourRole::secondary, palette);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, secondary);
  menu->setPalette(palette);
}

// An open menu is a popup window of its own, and an item's shortcut is active only while the window
// holding the menu is: never for the tray's menu, which no window holds. The menu's own key presses
// reach its items' shortcuts here; a press the shortcut map took never arrives. An open submenu
// takes the keys in its turn: its presses reach the items of the menus it opened from as well.
class MenuShortcutKeys : public QObject {
 public:
  explicit MenuShortcutKeys(QMenu* menu) : QObject(menu) { setObjectName(QStringLiteral("shortcutKeys")); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* menu = qobject_cast<QMenu*>(watched);
    if (menu == nullptr || event->type() != QEvent::KeyPress) return false;
    const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
    for (QMenu* holder = menu; holder != nullptr; holder = qobject_cast<QMenu*>(holder->parent())) {
      for (QAction* action : holder->actions()) {
        if (action->shortcut().isEmpty() || action->shortcut() != pressed) continue;
        if (!action->isEnabled() || !action->isVisible()) return false;
        // As a click: the menus close, then the item runs.
        for (QMenu* open = menu; open != nullptr; open = qobject_cast<QMenu*>(open->parent())) open->hide();
        action->trigger();
        return true;
      }
    }
    return false;
  }
};

void keepShortcutKeys(QMenu* menu) {
  if (menu->findChild<QObject*>(QStringLiteral("shortcutKeys"), Qt::FindDirectChildrenOnly) != nullptr)
    return;
  menu->installEventFilter(new MenuShortcutKeys(menu));
}

}  // namespace

void addLoadEjectItems(QMenu* menu, store::DailyModel& store) {
  QMenu* load = menu->addMenu(QStringLiteral("Load"));
  load->setObjectName(QStringLiteral("Load"));
  // A submenu is a window of its own: it does not take its parent's palette by itself.
  load->setPalette(menu->palette());
  kit::scrollWhenTall(load);
  // A configurations file the runtime cannot read is said as such: the configurations last read
  // may still be offered, but "none can run" would be untrue.
  if (const auto& unreadable = store.configsError()) addTextLine(load, kit::qs(*unreadable));
  bool anyName = false;
  for (const std::string& name : store.configOrder()) {
    if (!store.configs().configurations.contains(name)) continue;
    anyName = true;
    const QString title = kit::qs(store.configRunning(name) ? "✓ " + name : name);
    QAction* item = load->addAction(kit::forMnemonic(title));
    // The rule the configuration's page decides its Load button by: no item offers a Load the page
    // refuses. A plan not read yet is no refusal: the Load reads it first.
    item->setEnabled(!store.command() && !pages::configLoadBlock(pages::configLoadConditions(
                                             configurations::configLoadFacts(store, name))));
    // Each item holds the store weakly, as the Eject items do.
    QObject::connect(item, &QAction::triggered, item, [owner = QPointer<store::DailyModel>(&store), name] {
      if (!owner) return;
      owner->fromMenu(l10n::L("構成「%@」を Load", name), [owner, name] {
        if (owner) owner->loadConfig(name, false);
      });
    });
  }
  if (!anyName && !store.configsError()) addTextLine(load, kit::L("接続中の GPU で使える構成はありません"));
  if (store.comfyEnabled()) {
    load->addSeparator();
    addTextLine(load, kit::L("画像生成"));
    for (const char* id : loadableEngines) {
      QAction* item = load->addAction(kit::forMnemonic(kit::qs(store::DailyModel::engineTitle(id))));
      item->setEnabled(store.canLoadEngine(id));
      // As the configurations' items: a refusal or failure is told, since the menu shows nothing.
      QObject::connect(item, &QAction::triggered, item,
                       [owner = QPointer<store::DailyModel>(&store), id = std::string(id)] {
                         if (!owner) return;
                         owner->fromMenu(l10n::L("Load（%@）", store::DailyModel::engineTitle(id)),
                                         [owner, id] {
                                           if (owner) owner->loadEngine(id);
                                         });
                       });
    }
  }

  std::vector<store::DailyModel::Ejectable> entries = store.ejectables();
  if (entries.empty()) {
    menu->addAction(QStringLiteral("Eject"))->setEnabled(false);
    return;
  }
  for (store::DailyModel::Ejectable& entry : entries) {
    const std::string title = l10n::L("Eject（%@）", entry.title);
    QAction* item = menu->addAction(kit::forMnemonic(kit::qs(title)));
    item->setEnabled(entry.enabled);
    // The entry's own action, of the list read now: never a position in a later list. Like the
    // entry, the item holds the store weakly.
    QObject::connect(item, &QAction::triggered, item,
                     [owner = QPointer<store::DailyModel>(&store), title, eject = std::move(entry.eject)] {
                       if (owner && eject) owner->fromMenu(title, eject);
                     });
  }
}

void clearMenu(QMenu* menu) {
  // clear() deletes the actions only; the submenus they opened go too.
  for (QAction* action : menu->actions())
    if (QMenu* sub = action->menu(); sub != nullptr && sub->parent() == menu) sub->deleteLater();
  menu->clear();
}

namespace {

const char* const standInKey = "zunorStandIn";

// An item made by a fill, owned by the menu it is in (the model menu's fixed commands are not); a
// submenu's item is owned by the submenu, which the menu owns.
bool madeByFill(const QAction* action, const QMenu* menu) {
  const QMenu* sub = action->menu();
  return (sub != nullptr ? sub->parent() : action->parent()) == menu;
}

bool sameItemKind(const QAction* shown, const QAction* made, const QMenu* live, const QMenu* fresh) {
  if (!madeByFill(shown, live) || !madeByFill(made, fresh)) return false;
  if (shown->isSeparator() || made->isSeparator()) return shown->isSeparator() && made->isSeparator();
  return (shown->menu() != nullptr) == (made->menu() != nullptr);
}

// What the user sees of an item, copied only where it differs: each change lays the open menu out
// again.
void copyItemLook(QAction* shown, const QAction* made) {
  if (shown->text() != made->text()) shown->setText(made->text());
  if (shown->toolTip() != made->toolTip()) shown->setToolTip(made->toolTip());
  if (shown->isEnabled() != made->isEnabled()) shown->setEnabled(made->isEnabled());
  if (shown->isVisible() != made->isVisible()) shown->setVisible(made->isVisible());
  if (shown->shortcut() != made->shortcut()) shown->setShortcut(made->shortcut());
  if (shown->objectName() != made->objectName()) shown->setObjectName(made->objectName());
  for (const QByteArray& name : made->dynamicPropertyNames()) shown->setProperty(name, made->property(name));
}

void adoptItems(QMenu* live, QMenu* fresh);

// The shown item takes the made one's look and its action: the made item, kept as the shown one's
// child, is what a click now triggers (it holds what was read at this fill, as a closed menu's would).
void takeOver(QAction* shown, QAction* made, QMenu* fresh) {
  copyItemLook(shown, made);
  if (QMenu* sub = shown->menu()) {
    adoptItems(sub, made->menu());
    return;
  }
  if (shown->isSeparator()) return;
  delete shown->property(standInKey).value<QObject*>();
  fresh->removeAction(made);
  made->setParent(shown);
  shown->setProperty(standInKey, QVariant::fromValue<QObject*>(made));
  // Only the item's own connections: the menu's stay.
  QObject::disconnect(shown, &QAction::triggered, shown, nullptr);
  QObject::connect(shown, &QAction::triggered, made, [made] { made->trigger(); });
}

void dropItem(QMenu* live, QAction* action) {
  live->removeAction(action);
  if (QMenu* sub = action->menu(); sub != nullptr && sub->parent() == live) sub->deleteLater();
  if (action->parent() == live) action->deleteLater();
}

// Makes the open `live` show what `fresh` was filled with, item by item: an item of the same kind
// in the same place stays (so that the one under the pointer stays hovered and an open submenu
// open) and only what differs changes.
void adoptItems(QMenu* live, QMenu* fresh) {
  if (live->palette() != fresh->palette()) live->setPalette(fresh->palette());
  live->setToolTipsVisible(fresh->toolTipsVisible());
  QAction* hovered = live->activeAction();
  const qsizetype hoveredAt = live->actions().indexOf(hovered);
  const QList<QAction*> made = fresh->actions();
  for (qsizetype i = 0; i < made.size(); ++i) {
    const QList<QAction*> shown = live->actions();
    QAction* now = made[i];
    QAction* was = i < shown.size() ? shown[i] : nullptr;
    if (was == now) continue;
    if (was != nullptr && sameItemKind(was, now, live, fresh)) {
      takeOver(was, now, fresh);
      continue;
    }
    fresh->removeAction(now);
    if (now->menu() == nullptr && madeByFill(now, fresh)) now->setParent(live);
    if (QMenu* sub = now->menu(); sub != nullptr && sub->parent() == fresh)
      sub->setParent(live, sub->windowFlags());
    live->insertAction(was, now);
    if (was != nullptr) dropItem(live, was);
  }
  const QList<QAction*> shown = live->actions();
  for (qsizetype i = made.size(); i < shown.size(); ++i) dropItem(live, shown[i]);
  // A hovered item that had to go: its successor in the same place is hovered instead.
  if (hovered != nullptr && live->activeAction() == nullptr && hoveredAt >= 0 &&
      hoveredAt < live->actions().size()) {
    QAction* successor = live->actions()[hoveredAt];
    if (!successor->isSeparator() && successor->isEnabled()) live->setActiveAction(successor);
  }
}

}  // namespace

void refillMenu(QMenu* menu, const std::function<void(QMenu*)>& fill) {
  if (!menu->isVisible()) {
    clearMenu(menu);
    fill(menu);
    return;
  }
  QMenu fresh;
  fresh.setFont(menu->font());
  fill(&fresh);
  adoptItems(menu, &fresh);
}

void fillAsShown(QMenu* menu, store::DailyModel& store, std::function<void(QMenu*)> fill) {
  QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, fill] { refillMenu(menu, fill); });
  QObject::connect(&store, &store::DailyModel::changed, menu, [menu, fill] {
    if (menu->isVisible()) refillMenu(menu, fill);
  });
}

void fillMenuContent(QMenu* menu, store::DailyModel& store, kit::Ports& ports, std::function<void()> quit) {
  clearMenu(menu);
  readableLines(menu);
  keepShortcutKeys(menu);
  const MenuLines lines(store.status());
  addTextLine(menu, kit::qs(store.title()));
  addTextLine(menu, kit::qs(lines.problem));
  for (const std::string& line : lines.summary) addTextLine(menu, kit::qs(line));
  if (lines.api) {
    QAction* api = menu->addAction(kit::forMnemonic(kit::L("API %@（コピー）", *lines.api)));
    QObject::connect(api, &QAction::triggered, api,
                     [&ports, address = kit::qs(*lines.api)] { ports.copyToClipboard(address); });
  } else {
    menu->addAction(QStringLiteral("API —"))->setEnabled(false);
  }
  menu->addSeparator();
  addLoadEjectItems(menu, store);
  for (QAction* action : menu->actions())
    if (QMenu* sub = action->menu(); sub != nullptr) keepShortcutKeys(sub);
  menu->addSeparator();
  QAction* open = menu->addAction(kit::forMnemonic(kit::L("zuNOR を開く")));
  QObject::connect(open, &QAction::triggered, open, [&ports] { ports.openMainWindow(); });
  QAction* settings = menu->addAction(kit::forMnemonic(kit::L("設定…")));
  QObject::connect(settings, &QAction::triggered, settings, [&ports] { ports.openSettings(QString()); });
  menu->addSeparator();
  QAction* quitItem = menu->addAction(kit::forMnemonic(kit::L("終了（モデルは維持）")));
  quitItem->setObjectName(QStringLiteral("quit"));
  quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Ends the application only: no eject, no stop, nothing sent to the service.
  QObject::connect(quitItem, &QAction::triggered, quitItem, [quit = std::move(quit)] {
    if (quit) quit();
  });
  kit::elideMenuItems(menu);
}

}  // namespace shell
