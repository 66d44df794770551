#include "shell/menu_content.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QTimer>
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
#include "shell/commands.h"
#include "status/menu_lines.h"
#include "store/configs_state.h"
#include "store/configs_store.h"
#include "store/image_store.h"
#include "store/settings_state.h"
#include "store/shell_store.h"
#include "store/status_state.h"
#include "store/status_store.h"
#include "unicode/shown_names.h"

namespace shell {

namespace {

// A line that only tells: shown, never acted on.
void addTextLine(MenuFill& fill, const QString& key, const QString& text) {
  fill.item(key, kit::forMnemonic(text))->setEnabled(false);
}

constexpr std::array<const char*, 4> loadableEngines{"sd", "qwen", "torch", "i2p"};

// The status lines are disabled items: drawn in the secondary colour rather than the faint
// disabled one, so that they stay readable in both themes.
void readableLines(QMenu* menu) {
  // From the application's palette, so that a change of theme reaches the next rebuild.
  const QPalette palette = QApplication::palette(menu);
  menu->setPalette(palette);
  kit::setDisabledTextColour(menu, kit::colour(kit::ColourRole::secondary, palette),
                             kit::TextParts::windowFieldAndButtonText);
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

const char* const keyKey = "zunorItemKey";
const char* const askedKey = "zunorAskedText";
const char* const runKey = "zunorItemRun";

// What an item runs when chosen, replaced at each fill: a kept item acts on what the last fill read.
class ItemRun : public QObject {
 public:
  using QObject::QObject;
  std::function<void()> run;
};

ItemRun* runnerOf(const QAction* action) {
  return dynamic_cast<ItemRun*>(action->property(runKey).value<QObject*>());
}

void dropItem(QMenu* live, QAction* action) {
  live->removeAction(action);
  if (QMenu* sub = action->menu(); sub != nullptr && sub->parent() == live) sub->deleteLater();
  if (action->parent() == live) action->deleteLater();
}

}  // namespace

QAction* MenuFill::item(const QString& key, const QString& text, std::function<void()> run) {
  QAction* action = kept(key);
  if (action == nullptr) {
    action = new QAction(text, menu_);
    action->setProperty(keyKey, key);
    action->setProperty(askedKey, text);
    auto* runner = new ItemRun(action);
    action->setProperty(runKey, QVariant::fromValue<QObject*>(runner));
    QObject::connect(action, &QAction::triggered, action, [runner] {
      if (runner->run) runner->run();
    });
    place(action);
  } else if (action->property(askedKey).toString() != text) {
    action->setText(text);
    // The tooltip of a text cut before: the new text is cut (and told whole) anew, or fits.
    action->setToolTip(QString());
    action->setProperty(askedKey, text);
  }
  if (ItemRun* runner = runnerOf(action)) runner->run = std::move(run);
  return action;
}

QAction* MenuFill::separator(const QString& key) {
  if (QAction* action = kept(key)) return action;
  auto* action = new QAction(menu_);
  action->setSeparator(true);
  action->setProperty(keyKey, key);
  place(action);
  return action;
}

QMenu* MenuFill::submenu(const QString& key, const QString& title) {
  if (QAction* action = kept(key); action != nullptr && action->menu() != nullptr) {
    if (action->text() != title) action->setText(title);
    return action->menu();
  }
  auto* sub = new QMenu(title, menu_);
  sub->menuAction()->setProperty(keyKey, key);
  place(sub->menuAction());
  return sub;
}

void MenuFill::fixed(QAction* action) {
  if (at(next_) != action) {
    if (menu_->actions().contains(action)) menu_->removeAction(action);
    menu_->insertAction(at(next_), action);
  }
  ++next_;
}

void MenuFill::finish() {
  const QList<QAction*> actions = menu_->actions();
  for (qsizetype i = next_; i < actions.size(); ++i) {
    if (madeHere(actions[i]))
      dropItem(menu_, actions[i]);
    else
      menu_->removeAction(actions[i]);
  }
}

QAction* MenuFill::at(qsizetype i) const {
  const QList<QAction*> actions = menu_->actions();
  return i < actions.size() ? actions[i] : nullptr;
}

bool MenuFill::madeHere(const QAction* action) const {
  const QMenu* sub = action->menu();
  return (sub != nullptr ? sub->parent() : action->parent()) == menu_;
}

QAction* MenuFill::kept(const QString& key) {
  QAction* here = at(next_);
  if (here != nullptr && madeHere(here) && here->property(keyKey).toString() == key) {
    ++next_;
    return here;
  }
  if (!indexed_) {
    // Something was added, moved or removed: the items after this place, by what they stand for.
    indexed_ = true;
    const QList<QAction*> actions = menu_->actions();
    for (qsizetype i = next_; i < actions.size(); ++i)
      if (madeHere(actions[i])) later_.insert(actions[i]->property(keyKey).toString(), actions[i]);
  }
  QAction* elsewhere = later_.take(key);
  if (elsewhere == nullptr || !menu_->actions().contains(elsewhere)) return nullptr;
  menu_->removeAction(elsewhere);
  place(elsewhere);
  return elsewhere;
}

void MenuFill::place(QAction* action) {
  menu_->insertAction(at(next_), action);
  ++next_;
}

void addLoadEjectItems(MenuFill& fill, const store::Parts& store, std::function<void()> showAll) {
  store::ConfigsStore& configs = store.configs;
  store::ShellStore& shellStore = store.shell;
  QMenu* load = fill.submenu(QStringLiteral("load"), QStringLiteral("Load"));
  load->setObjectName(QStringLiteral("Load"));
  // A submenu is a window of its own: it does not take its parent's palette by itself.
  load->setPalette(fill.menu()->palette());
  kit::scrollWhenTall(load);
  MenuFill loads(load);
  // A configurations file the runtime cannot read is said as such: the configurations last read
  // may still be offered, but "none can run" would be untrue.
  if (const auto& unreadable = configs.configsError())
    addTextLine(loads, QStringLiteral("unreadable"), kit::qs(*unreadable));
  bool anyName = false;
  int offered = 0;
  bool more = false;
  for (const std::string& name : configs.configOrder()) {
    if (!configs.configs().configurations.contains(name)) continue;
    anyName = true;
    // Thousands of names are no menu anyone reads, and each costs its measuring as the menu opens:
    // the first in the order (the recent ones lead it) stay, the rest are a page away.
    if (offered == mostLoadItems) {
      more = true;
      break;
    }
    ++offered;
    const std::string shown = unicode::shownAsHeld(name);
    const QString title = kit::qs(configs.configRunning(name) ? "✓ " + shown : shown);
    // Each item holds the store weakly, as the Eject items do.
    QAction* item =
        loads.item(QStringLiteral("config:") + kit::qs(name), kit::forMnemonic(title),
                   [owner = QPointer<QObject>(&store.object), &shellStore, &configs, name, shown] {
                     if (!owner) return;
                     shellStore.fromMenu(l10n::L("構成「%@」を Load", shown), [owner, &configs, name] {
                       if (owner) configs.loadConfig(name, false);
                     });
                   });
    // The rule the configuration's page decides its Load button by: no item offers a Load the page
    // refuses. A plan not read yet is no refusal: the Load reads it first.
    item->setEnabled(!configs.command() && !pages::configLoadBlock(pages::configLoadConditions(
                                               configurations::configLoadFacts(configs, name))));
  }
  if (more) {
    loads.separator(QStringLiteral("all-"));
    loads.item(QStringLiteral("all"), kit::forMnemonic(kit::L("すべての構成…")), showAll);
  }
  if (!anyName && !configs.configsError())
    addTextLine(loads, QStringLiteral("none"), kit::L("接続中の GPU で使える構成はありません"));
  if (shellStore.comfyEnabled()) {
    store::ImageStore& image = store.image;
    loads.separator(QStringLiteral("images-"));
    addTextLine(loads, QStringLiteral("images"), kit::L("画像生成"));
    for (const char* id : loadableEngines) {
      // As the configurations' items: a refusal or failure is told, since the menu shows nothing.
      QAction* item =
          loads.item(QStringLiteral("engine:") + QLatin1String(id),
                     kit::forMnemonic(kit::qs(store::ImageStore::engineTitle(id))),
                     [owner = QPointer<QObject>(&store.object), &shellStore, &image, id = std::string(id)] {
                       if (!owner) return;
                       shellStore.fromMenu(l10n::L("Load（%@）", store::ImageStore::engineTitle(id)),
                                           [owner, &image, id] {
                                             if (owner) image.loadEngine(id);
                                           });
                     });
      item->setEnabled(image.canLoadEngine(id));
    }
  }
  loads.finish();

  std::vector<store::Ejectable> entries = shellStore.ejectables();
  if (entries.empty()) {
    fill.item(QStringLiteral("eject"), QStringLiteral("Eject"))->setEnabled(false);
    return;
  }
  for (store::Ejectable& entry : entries) {
    const std::string title = l10n::L("Eject（%@）", entry.title);
    // The entry's own action, of the list read now: never a position in a later list. Like the
    // entry, the item holds the store weakly.
    QAction* item = fill.item(
        QStringLiteral("eject:") + kit::qs(entry.title), kit::forMnemonic(kit::qs(title)),
        [owner = QPointer<QObject>(&store.object), &shellStore, title, eject = std::move(entry.eject)] {
          if (owner && eject) shellStore.fromMenu(title, eject);
        });
    item->setEnabled(entry.enabled);
  }
}

namespace {

// An item made by a fill, owned by the menu it is in (the model menu's fixed commands are not); a
// submenu's item is owned by the submenu, which the menu owns.
bool madeByFill(const QAction* action, const QMenu* menu) {
  const QMenu* sub = action->menu();
  return (sub != nullptr ? sub->parent() : action->parent()) == menu;
}

bool sameItemKind(const QAction* shown, const QAction* made, const QMenu* live, const QMenu* fresh) {
  if (!madeByFill(shown, live) || !madeByFill(made, fresh)) return false;
  if (shown->isSeparator() || made->isSeparator()) return shown->isSeparator() && made->isSeparator();
  if (shown->menu() != nullptr || made->menu() != nullptr)
    return shown->menu() != nullptr && made->menu() != nullptr;
  return runnerOf(shown) != nullptr && runnerOf(made) != nullptr;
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
  // Each item keeps its own runner.
  for (const QByteArray& name : made->dynamicPropertyNames())
    if (name != runKey) shown->setProperty(name, made->property(name));
}

void adoptItems(QMenu* live, QMenu* fresh);

// The shown item takes the made one's look and what it runs (read at this fill, as a closed menu's
// would be); the made item goes with the fresh menu. Later fills of the closed menu set the shown item
// alone, so nothing else may decide what choosing it does: a made item kept to act for it kept its
// own state, and one made disabled ignored every later choice.
void takeOver(QAction* shown, QAction* made) {
  copyItemLook(shown, made);
  if (QMenu* sub = shown->menu()) {
    adoptItems(sub, made->menu());
    return;
  }
  if (shown->isSeparator()) return;
  runnerOf(shown)->run = std::move(runnerOf(made)->run);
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
      takeOver(was, now);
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
    fill(menu);
    return;
  }
  QMenu fresh;
  fresh.setFont(menu->font());
  fill(&fresh);
  adoptItems(menu, &fresh);
}

void fillAsShown(QMenu* menu, store::ShellStore& store, std::function<void(QMenu*)> fill) {
  QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, fill] { refillMenu(menu, fill); });
  store.onChanged(menu, [menu, fill] {
    if (menu->isVisible()) refillMenu(menu, fill);
  });
}

namespace {

// Long enough for the start's own work (the main window's first frame) to come first.
constexpr int prepareAfterMs = 1000;

void prepareItemsFrom(const QPointer<QMenu>& menu, qsizetype next) {
  // An opening meanwhile did the work itself.
  if (menu == nullptr || menu->isVisible()) return;
  const QList<QAction*> actions = menu->actions();
  while (next < actions.size() && (actions[next]->isSeparator() || !actions[next]->isVisible())) ++next;
  if (next >= actions.size()) return;
  const QRect item = menu->actionGeometry(actions[next]);
  if (!item.isEmpty()) {
    // A whole-pixel offset: each glyph lands at the position within a pixel that the opening gives it.
    QImage scratch(item.size(), QImage::Format_RGB32);
    menu->render(&scratch, QPoint(), QRegion(item));
  }
  QTimer::singleShot(0, menu, [menu, next] { prepareItemsFrom(menu, next + 1); });
}

}  // namespace

void prepareFirstOpening(QMenu* menu) {
  QTimer::singleShot(prepareAfterMs, menu, [menu = QPointer<QMenu>(menu)] { prepareItemsFrom(menu, 0); });
}

void fillMenuContent(QMenu* menu, const store::Parts& store, kit::Ports& ports, std::function<void()> quit) {
  readableLines(menu);
  keepShortcutKeys(menu);
  MenuFill fill(menu);
  const MenuLines lines(store.status.status());
  addTextLine(fill, QStringLiteral("title"), kit::qs(store.shell.title()));
  addTextLine(fill, QStringLiteral("problem"), kit::qs(lines.problem));
  int summary = 0;
  for (const std::string& line : lines.summary)
    addTextLine(fill, QStringLiteral("summary:%1").arg(summary++), kit::qs(line));
  if (lines.api) {
    fill.item(QStringLiteral("api"), kit::forMnemonic(kit::L("API %@（コピー）", *lines.api)),
              [&ports, address = kit::qs(*lines.api)] { ports.copyToClipboard(address); })
        ->setEnabled(true);
  } else {
    fill.item(QStringLiteral("api"), QStringLiteral("API —"))->setEnabled(false);
  }
  fill.separator(QStringLiteral("load-"));
  addLoadEjectItems(fill, store, [&ports, &shell = store.shell] {
    commands::showConfigurations(shell);
    ports.openMainWindow();
  });
  for (QAction* action : menu->actions())
    if (QMenu* sub = action->menu(); sub != nullptr) keepShortcutKeys(sub);
  fill.separator(QStringLiteral("open-"));
  fill.item(QStringLiteral("open"), kit::forMnemonic(kit::L("zuNOR を開く")),
            [&ports] { ports.openMainWindow(); });
  fill.item(QStringLiteral("settings"), kit::forMnemonic(kit::L("設定…")),
            [&ports] { ports.openSettings(QString()); });
  fill.separator(QStringLiteral("quit-"));
  // Ends the application only: no eject, no stop, nothing sent to the service.
  QAction* quitItem = fill.item(QStringLiteral("quit"), kit::forMnemonic(kit::L("終了（モデルは維持）")),
                                [quit = std::move(quit)] {
                                  if (quit) quit();
                                });
  quitItem->setObjectName(QStringLiteral("quit"));
  if (const QKeySequence keys(Qt::CTRL | Qt::Key_Q); quitItem->shortcut() != keys)
    quitItem->setShortcut(keys);
  fill.finish();
  kit::elideMenuItems(menu);
}

}  // namespace shell
