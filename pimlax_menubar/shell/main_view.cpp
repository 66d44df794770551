/*
 * Keeps one screen in the window's body and, on the dashboard screen, one page in a bottom panel,
 * both derived from the store. A store change runs storeChanged(), then updateScreen(), which
 * replaces the screen widget only when the kind of screen differs, and then updatePanel(), which
 * does the same for the page. User actions travel the other way: closing the panel or answering
 * the load alert writes to the store, and the view follows from there. The flags for closing and
 * for the alert keep delayed steps from being started twice.
 */
#include "shell/main_view.h"

#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include "app_identity.h"
#include "kit/bottom_panel.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "shell/dashboard_area.h"
#include "shell/main_toolbar.h"
#include "shell/metal_setup_view.h"
#include "shell/page_factory.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/shell_store.h"
#include "store/status_state.h"
#include "store/status_store.h"

namespace shell {

namespace {

const QString panelHeightKey = QStringLiteral("panelHeight");
// Added to the panel's height when it slides out, so it ends beyond its own height: a panel of 300
// is moved by 324.
constexpr double closeSlideMargin = 24;
constexpr int closeStepMs = 300;

}  // namespace

MainView::MainView(store::Parts store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports) {
  setObjectName(QStringLiteral("MainView"));
  setMinimumSize(app_identity::main_window_min_width, app_identity::main_window_min_height);
  // The view is the timer's context object, so a pending step is dropped when the view is
  // destroyed.
  scheduler_ = [this](int ms, std::function<void()> step) { QTimer::singleShot(ms, this, std::move(step)); };

  toolbar_ = new MainToolbar(store_.shell, ports_, this);
  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("body"));
  auto* bodyColumn = new QVBoxLayout(body_);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(toolbar_);
  column->addWidget(body_, 1);

  store_.shell.onChanged(this, [this](store::Changes changes) { storeChanged(changes); });
  updateScreen();
  // A request made before the subscription above raises no change here, so it is looked for once.
  if (store_.shell.loadRequest()) presentLoadRequest();
}

bool MainView::onDashboard() const { return pages::onDashboard(store_.shell.selection()); }

double MainView::storedPanelHeight() const {
  bool ok = false;
  const double stored = store_.shell.settings().value(panelHeightKey).toDouble(&ok);
  // A missing or non-numeric setting gives the default height. The value is not yet fitted to the
  // window; panelHeightFor does that with the available height.
  return ok ? stored : pages::panelDefaultHeight;
}

kit::BottomPanel* MainView::panel() const { return area_ != nullptr ? area_->panel() : nullptr; }

QWidget* MainView::page() const {
  kit::BottomPanel* shown = panel();
  return shown != nullptr ? shown->content() : nullptr;
}

void MainView::storeChanged(store::Changes changes) {
  using P = store::Property;
  if (changes.contains(P::comfyEnabled) || changes.contains(P::showImages)) toolbar_->redraw();
  // The runtime runner is not published: read it at every change.
  updateScreen();
  if (changes.contains(P::loadRequest)) presentLoadRequest();
}

void MainView::updateScreen() {
  // An unreadable home's settings file is said on the dashboard, never offered a new set-up.
  screen_ = pages::mainScreen(store_.status.cli().has_value() || store_.shell.homeUnreadable(),
                              store_.shell.showImages(), store_.shell.comfyEnabled());
  // shownScreen_ starts empty, so the first call builds a screen whatever screen_ holds.
  if (shownScreen_ != screen_) {
    shownScreen_ = screen_;
    shownPage_.reset();
    if (screenWidget_ != nullptr) {
      body_->layout()->removeWidget(screenWidget_);
      screenWidget_->hide();
      // Deleted from the event loop rather than at once, since a store change raised by the old
      // screen's own handler can lead here while that handler is still running.
      screenWidget_->deleteLater();
    }
    // The area goes with the old screen. Only the dashboard case sets it again, so elsewhere
    // panel() gives nullptr and updatePanel() does nothing.
    area_ = nullptr;
    switch (screen_) {
      case pages::MainScreen::setup:
        screenWidget_ = makeSetupView(store_, ports_);
        // The runner is not published: read it again as soon as the set-up reports success.
        if (auto* setup = qobject_cast<MetalSetupView*>(screenWidget_))
          connect(setup, &MetalSetupView::started, this, &MainView::updateScreen, Qt::QueuedConnection);
        break;
      case pages::MainScreen::images:
        screenWidget_ = makeImageScreen(store_, ports_);
        break;
      case pages::MainScreen::dashboard:
        area_ = new DashboardArea(makeDashboardView(store_, ports_));
        area_->panelHeightFor = [this](double available) {
          return pages::panelHeight(storedPanelHeight(), available);
        };
        connect(area_, &DashboardArea::dashboardClicked, this, [this] { closePanel(); });
        screenWidget_ = area_;
        break;
    }
    body_->layout()->addWidget(screenWidget_);
  }
  // Runs even when the screen stayed, because the selection may have changed within the dashboard.
  updatePanel();
}

void MainView::updatePanel() {
  if (area_ == nullptr) return;
  if (onDashboard()) {
    // Forgetting the page makes the next selection build it anew, even if it is the one shown
    // last.
    shownPage_.reset();
    area_->removePanel();
    return;
  }
  pages::RoutingFacts facts;
  facts.configModel = [this](const std::string& name) { return store_.status.configModel(name); };
  facts.isComfy = [this](const std::string& name) { return store_.status.isComfy(name); };
  // A named local, since facts holds only a pointer to it: it has to live until panelPage()
  // returns.
  const std::vector<GPUDevice> gpus = store_.status.gpuCollection();
  facts.gpuCollection = &gpus;
  facts.rows = &store_.shell.rows();
  // The dereference relies on the onDashboard() return above: past it, a selection must be
  // present.
  const pages::PanelChoice choice = pages::panelPage(*store_.shell.selection(), facts);
  // Same page, same identity: the page stays and follows the store by itself.
  if (shownPage_ == choice && area_->panel() != nullptr) return;
  shownPage_ = choice;
  kit::BottomPanel* panel = area_->panel();
  if (panel == nullptr) {
    panel = new kit::BottomPanel;
    // Set before heightChanged is connected, so restoring the height cannot write it back to the
    // settings.
    panel->setHeightValue(storedPanelHeight());
    connect(panel, &kit::BottomPanel::heightChanged, this, &MainView::storePanelHeight);
    connect(panel, &kit::BottomPanel::closeRequested, this, &MainView::closePanel);
    panel->setContent(makePanelPage(store_, ports_, choice));
    area_->showPanel(panel);
    // A page chosen while the panel closes stays out of sight until the dashboard returns.
    if (closing_) area_->setPanelOffset(area_->panelHeightShown() + closeSlideMargin);
    return;
  }
  // The panel itself is kept when only the page changes, and with it its height and connections.
  panel->setContent(makePanelPage(store_, ports_, choice));
}

void MainView::storePanelHeight(double height) {
  // Stored before the relayout, because panelHeightFor reads the height back from the settings.
  store_.shell.settings().setValue(panelHeightKey, height);
  if (area_ != nullptr) area_->relayout();
}

void MainView::closePanel() {
  // A second close request during the slide is ignored, so only one delayed step is pending at a
  // time.
  if (onDashboard() || closing_) return;
  closing_ = true;
  if (area_ != nullptr) area_->slidePanel(area_->panelHeightShown() + closeSlideMargin);
  scheduler_(closeStepMs, [view = QPointer<MainView>(this)] {
    // A scheduler set through setScheduler() need not be tied to the view's lifetime, so the step
    // checks that the view still exists.
    if (!view) return;
    if (view->closing_) view->store_.shell.setSelection(pages::Selection::dashboard());
    // Cleared after the selection is set, so that an update run from within setSelection() still
    // finds the panel closing.
    view->closing_ = false;
  });
}

void MainView::presentLoadRequest() {
  if (alertOpen_ || alertQueued_ || !store_.shell.loadRequest()) return;
  // Asked from the event loop, never from inside the store's signal or the constructor.
  alertQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        alertQueued_ = false;
        // Checked again because the request may have been withdrawn between queueing and this
        // call.
        if (alertOpen_ || !store_.shell.loadRequest()) return;
        alertOpen_ = true;
        // Copied, so the name to load is the one the alert showed even if the store's request
        // changes while the question is open.
        const LoadRequest request = *store_.shell.loadRequest();
        const pages::LoadRequestAlert alert = pages::loadRequestAlert(request);
        const std::vector<kit::DialogButton> buttons{
            {kit::qs(alert.loadButton), kit::DialogButton::Role::Default},
            {kit::qs(alert.cancelButton), kit::DialogButton::Role::Cancel}};
        QPointer<MainView> view(this);
        const int answer = ports_.ask(window(), kit::qs(alert.title), kit::qs(alert.message), buttons);
        // The view may be destroyed while the question is open; after that no member may be
        // touched.
        if (!view) return;
        // Answer 0 is the first button in the list, Load; any other answer loads nothing.
        if (answer == 0) store_.shell.loadConfig(request.name, false);
        // Cleared whatever the answer, and while alertOpen_ is still set, so the change this
        // causes cannot queue another alert.
        store_.shell.setLoadRequest(std::nullopt);
        alertOpen_ = false;
      },
      Qt::QueuedConnection);
}

}  // namespace shell
