/*
 * Builds the tabbed settings content, remembers the chosen tab in QSettings and keeps the
 * surrounding window resizable. The tabs are added in the order of pages::settingsTabs(), and
 * later code relies on it: one index serves both the tab widget and that list. selecting_
 * separates a selection made by the code from one made by the user, which alone is stored.
 * ResizableWindow works beside this through event filters on the view and its current window.
 */
#include "settings/app_settings_view.h"

#include <QEvent>
#include <QScrollArea>
#include <QSettings>
#include <QTabWidget>
#include <QVBoxLayout>

#include "agents/agent_pane.h"
#include "kit/colour_roles.h"
#include "kit/icons.h"
#include "kit/screen_fit.h"
#include "kit/text.h"
#include "pages/settings_panes.h"
#include "settings/clients_pane.h"
#include "settings/comfy_pane.h"
#include "settings/external_apis_pane.h"
#include "settings/folders_pane.h"
#include "settings/general_pane.h"
#include "store/settings_store.h"

namespace settings {

namespace {

const QString settingsTabKey = QStringLiteral("settingsTab");

}  // namespace

// The view is the parent, so this object is deleted with it. follow() runs at once because the
// view may already sit in a window, or be one itself.
ResizableWindow::ResizableWindow(QWidget* view, QSize minSize)
    : QObject(view), view_(view), minSize_(minSize) {
  view_->installEventFilter(this);
  follow();
}

// boundedTo takes the smaller value per dimension: a minimum of 680 by 560 with room for 1000 by
// 500 becomes 680 by 500.
void ResizableWindow::apply(QWidget* window, QSize minSize) {
  // On a small screen, or at a large scale factor, the screen sets the limit.
  minSize = minSize.boundedTo(kit::screenRoom(window));
  // Changing a limit can itself cause a resize event, which leads back here through eventFilter.
  // Writing only on a difference lets that second pass end without another change.
  if (window->minimumSize() != minSize) window->setMinimumSize(minSize);
  if (window->maximumSize() != QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX))
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // A fixed-size layout would undo both limits.
  if (QLayout* layout = window->layout();
      layout != nullptr && layout->sizeConstraint() != QLayout::SetDefaultConstraint)
    layout->setSizeConstraint(QLayout::SetDefaultConstraint);
}

// When the view is its own window, the filter from the constructor already covers it. It is
// neither added again nor removed on leaving, since it is what reports the next change of parent.
void ResizableWindow::follow() {
  QWidget* now = view_->window();
  if (now == window_) return;
  // The old window's watch ends before the new one's begins.
  if (window_ != nullptr && window_ != view_) window_->removeEventFilter(this);
  window_ = now;
  if (window_ == nullptr) return;
  if (window_ != view_) window_->installEventFilter(this);
  apply(window_, minSize_);
}

bool ResizableWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::ParentChange) follow();
  if (watched == window_ && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
    apply(window_, minSize_);
  return QObject::eventFilter(watched, event);
}

// The pane needs its object name before this call: "ClientsPane" gives "ClientsPaneScroll". The
// scroll area takes ownership of the pane, and the caller has to give the area a parent.
QWidget* settingsPane(QWidget* pane) {
  auto* area = new QScrollArea;
  area->setObjectName(pane->objectName() + QStringLiteral("Scroll"));
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(pane);
  return area;
}

AppSettingsView::AppSettingsView(store::Parts model, kit::Ports& ports,
                                 std::function<void(const QString&)> setLanguage, QWidget* parent)
    : QWidget(parent), model_(model.settings), tabs_(new QTabWidget(this)) {
  setObjectName(QStringLiteral("AppSettingsView"));
  tabs_->setObjectName(QStringLiteral("settingsTabs"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(tabs_);
  for (const auto& tab : pages::settingsTabs()) {
    QWidget* pane = nullptr;
    if (tab.tag == "folders")
      pane = new FoldersPane(model.settings, ports);
    else if (tab.tag == "clients")
      pane = new ClientsPane(model.agents, ports);
    else if (tab.tag == "apis")
      pane = new ExternalAPIsPane(model.settings, ports);
    else if (tab.tag == "agents")
      pane = new agents::AgentPane(model.agents, ports);
    else if (tab.tag == "comfyui")
      pane = new ComfyPane(model.settings, ports);
    else
      pane = new GeneralPane(model.settings, ports, setLanguage);
    const QIcon icon = kit::symbolIcon(kit::qs(tab.symbol), kit::colour(kit::ColourRole::primary, this), 16);
    tabs_->addTab(settingsPane(pane), icon, kit::forMnemonic(kit::qs(tab.title())));
  }
  new ResizableWindow(this, QSize(680, 560));
  selectStoredTab();
  // Connected only after the tabs are filled, because adding the first tab already emits
  // currentChanged and would overwrite the stored choice with that tab.
  connect(tabs_, &QTabWidget::currentChanged, this, &AppSettingsView::chosen);
}

void AppSettingsView::selectStoredTab() {
  QSettings& defaults = model_.settings();
  const QVariant stored = defaults.value(settingsTabKey);
  const auto choice =
      pages::settingsTabChoice(stored.isValid() ? std::optional(kit::utf8(stored.toString())) : std::nullopt);
  if (choice.write) defaults.setValue(settingsTabKey, kit::qs(*choice.write));
  // Selecting the stored tab is no choice of the user's: a value naming no tab stays stored.
  selecting_ = true;
  tabs_->setCurrentIndex(static_cast<int>(choice.index));
  selecting_ = false;
  // setCurrentIndex emits nothing when the index stays the same, so the title is announced here in
  // any case.
  showTitle();
}

// Without a current tab the index is -1, which becomes a huge unsigned value, fails the bound and
// gives an empty title.
QString AppSettingsView::tabTitle() const {
  const auto index = static_cast<std::size_t>(tabs_->currentIndex());
  const auto& tabs = pages::settingsTabs();
  return index < tabs.size() ? kit::qs(tabs[index].title()) : QString();
}

void AppSettingsView::showTitle() {
  // Shown alone (as a window of its own) the view carries the title itself.
  if (isWindow()) setWindowTitle(tabTitle());
  emit titleChanged(tabTitle());
}

// The tag is stored rather than the index or title, so the choice does not depend on tab order or
// on the displayed text.
void AppSettingsView::chosen(int index) {
  const auto& tabs = pages::settingsTabs();
  if (!selecting_ && index >= 0 && static_cast<std::size_t>(index) < tabs.size())
    model_.settings().setValue(settingsTabKey, kit::qs(tabs[static_cast<std::size_t>(index)].tag));
  showTitle();
}

}  // namespace settings
