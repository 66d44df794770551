#include "dashboard/dashboard_view.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QVBoxLayout>

#include "client/daemon_client.h"
#include "dashboard/dashboard_inputs.h"
#include "dashboard/diagram_view.h"
#include "dashboard/queued_rebuild.h"
#include "forms/calibration_progress_panel.h"
#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/symbol_button.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "kit/user_hold.h"
#include "records/texts.h"
#include "settings/node_pane.h"
#include "store/image_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "store/status_store.h"

namespace dashboard {

namespace {

const QString collapseKey = QStringLiteral("collapseUnusedGPUs");
constexpr int bannerIconSize = 14;
constexpr int dashboardStackTop = 20;
// The least height the diagram is laid out at: its tallest bar and its cards fit it.
constexpr int leastDiagramHeight = 176;

// One problem line: the warning triangle and the text, cut at the end to one line.
class ProblemLine : public QWidget {
 public:
  ProblemLine(const QString& text, QWidget* parent) : QWidget(parent), full_(text) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    icon_ = new QLabel(this);
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText);
    text_->setFont(kit::font(kit::FontRole::callout, QFont::Medium));
    text_->setMinimumWidth(1);
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text_->setAccessibleName(full_);
    kit::setDumpProperties(icon_, QStringLiteral("exclamationmark.triangle.fill"),
                           kit::roleName(kit::ColourRole::warning));
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 1);
    tint();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    elide();
  }
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) tint();
  }

 private:
  void tint() {
    const QColor orange = kit::colour(kit::ColourRole::warning, this);
    icon_->setPixmap(kit::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), orange,
                                       bannerIconSize, devicePixelRatioF()));
    kit::tint(text_, kit::ColourRole::warning);
    elide();
  }
  void elide() {
    const int room = std::max(1, text_->width());
    text_->setText(kit::elidedText(text_->font(), full_, Qt::ElideRight, room));
  }
  QString full_;
  QLabel* icon_;
  QLabel* text_;
};

}  // namespace

AttentionBanner::AttentionBanner(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("attention"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(24, 6, 24, 6);
  row->setSpacing(8);
  auto* column = new QWidget(this);
  lines_ = new QVBoxLayout(column);
  lines_->setContentsMargins(0, 0, 0, 0);
  lines_->setSpacing(4);
  row->addWidget(column, 1, Qt::AlignTop);
  auto* close = new kit::SymbolButton(QStringLiteral("xmark"), kit::ColourRole::warning, 12, this);
  close->setObjectName(QStringLiteral("closeAttention"));
  close->setAutoRaise(true);
  kit::setPlainTooltip(close, kit::L("閉じる"));
  close->setAccessibleName(kit::L("閉じる"));
  row->addWidget(close, 0, Qt::AlignTop);
  connect(close, &QAbstractButton::clicked, this, &AttentionBanner::closeRequested);
  setAutoFillBackground(false);
  hide();
}

void AttentionBanner::showTexts(const std::vector<std::string>& texts) {
  if (texts == shown_ && isVisible() == !texts.empty()) return;
  shown_ = texts;
  while (auto* item = lines_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& text : texts) lines_->addWidget(new ProblemLine(kit::qs(text), this));
  setVisible(!texts.empty());
}

void AttentionBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kit::colour(kit::ColourRole::panelBackground, this));
}

void AttentionBanner::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) update();
}

DashboardView::DashboardView(store::StatusStore& store, store::SettingsStore& settings, kit::Ports& ports,
                             QWidget* parent)
    : QWidget(parent), store_(store), settings_(settings), ports_(ports) {
  setObjectName(QStringLiteral("DashboardView"));
  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(16);
  stack->setContentsMargins(24, dashboardStackTop, 24, 16);
  calibration_ = new ::forms::CalibrationProgressView(store_.calibrationObservation(), store_.gpus(), this);
  stack->addWidget(calibration_);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("diagramScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Many GPUs need more than the window's height: the column scrolls rather than cut cards off.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setWidgetResizable(true);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->viewport()->installEventFilter(this);
  stack->addWidget(scroll_, 1);

  banner_ = new AttentionBanner(this);
  connect(banner_, &AttentionBanner::closeRequested, this, [this] {
    for (const auto& text : banner_->shown()) dismissed_.insert(text);
    showBanner();
  });

  radeonLLM_ = pages::radeonLLM(readInputs(store_));
  hold_ = new kit::UserHold(this);
  store_.onChanged(this, [this](store::Changes changes) { storeChanged(changes); });
  rebuild();
}

bool DashboardView::collapseUnusedGPUs() const { return store_.settings().value(collapseKey, true).toBool(); }

void DashboardView::storeChanged(store::Changes changes) {
  using P = store::Property;
  // What the diagram, the banner and the calibration panel never read.
  if (changes.only({P::apiError,           P::clients,          P::portError,
                    P::savingPort,         P::comfyMessage,     P::imageMessage,
                    P::remoteComfyServers, P::remoteComfyError, P::remoteComfyBusy,
                    P::unregistered,       P::planErrors,       P::calibrations,
                    P::configCalibrations, P::newConfigs,       P::installingPackages,
                    P::packageResult,      P::packageError,     P::renaming,
                    P::recentConfigs,      P::externalAPIs,     P::engines,
                    P::folderAddError,     P::loadFailures}))
    return;
  // Out of sight (the main window closed to the menu bar) it does nothing: it reads the store once
  // it is shown again.
  if (!isVisible()) {
    missed_ = true;
    return;
  }
  // Only a change to another model asks for its plan: none on becoming absent. The store asks the
  // runtime only for a model its catalogue lists, so a model the status names before the catalogue is
  // read is asked for again once the rows come (without them the GPU card has no figures).
  const auto now = pages::radeonLLM(readInputs(store_));
  if (now != radeonLLM_) {
    radeonLLM_ = now;
    if (now) refresh(false);
  } else if (now && changes.contains(P::rows) && !store_.plans().contains(*now) &&
             !store_.planErrors().contains(*now)) {
    refresh(false);
  }
  rebuildLater();
}

void DashboardView::refresh(bool shown) {
  if (const auto model = pages::radeonLLM(readInputs(store_)))
    store_.loadPlan(*model, false, false, DaemonClient::now() + 60);
  // At start-up the store reads ComfyUI after the first status: a read now would share the
  // processor with the status the dashboard waits for.
  if (shown && !store_.comfy() && store_.comfyEnabled() && !store_.firstStatusPending())
    store_.loadComfy({}, 30);
}

void DashboardView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (missed_) {
    // Drawn from the store as it is now before its first paint.
    missed_ = false;
    radeonLLM_ = pages::radeonLLM(readInputs(store_));
    rebuild();
  }
  refresh(true);
}

void DashboardView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeBanner();
}

void DashboardView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The diagram's own words are drawn in the language it was made in.
  if (event->type() == QEvent::LanguageChange) {
    shownFacts_.reset();
    rebuildLater();
  }
}

bool DashboardView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize &&
      scroll_->viewport()->height() != builtHeight_)
    rebuildLater();
  return QWidget::eventFilter(watched, event);
}

void DashboardView::rebuildLater() {
  runOnceLater(this, rebuildQueued_, [this] { rebuild(); });
}

void DashboardView::choose(const pages::WorkloadId& work) {
  using Kind = pages::WorkloadId::Kind;
  if (work.kind() == Kind::llmSlot) return store_.setSelection(pages::Selection::models());
  // A preview and the ComfyUI slot select nothing.
  if (work.kind() == Kind::selection) select(work.token());
}

void DashboardView::select(const std::string& id) {
  const std::optional<pages::Selection> selection = pages::Selection::parse(id);
  if (!selection) return;
  using Kind = pages::Selection::Kind;
  if (selection->kind() == Kind::image && selection->id() != "i2p") return store_.setShowImages(true);
  if (selection->kind() != Kind::model) return store_.setSelection(*selection);
  // A bare id is a model's when the list holds it, else a GPU's device id.
  bool model = false;
  for (const auto& row : store_.rows()) model = model || row.id == id;
  store_.setSelection(model ? *selection : pages::Selection::gpu(id));
}

void DashboardView::rebuild() {
  if (view_ && !isVisible()) {
    missed_ = true;
    return;
  }
  calibration_->setObservation(store_.calibrationObservation(), store_.gpus());
  const pages::DashboardInputs in = readInputs(store_);
  pages::DiagramFacts facts;
  facts.devices = store_.gpuCollection();
  for (const auto& gpu : store_.gpus()) facts.connected.insert(gpu.device_id);
  facts.work = pages::workloads(in);
  facts.lanes = pages::lanes(in);
  if (const auto& status = store_.status(); status && status->model && status->decodeTPS)
    facts.notes[pages::WorkloadId::of(pages::Selection::model(*status->model))] =
        l10n::L("直近 decode %@ tok/s", records::fixed(*status->decodeTPS, 1));
  facts.memory = pages::memory(in);
  if (auto preview = pages::editing(in); preview && preview->memory)
    facts.memory[preview->work.id] = *preview->memory;
  facts.ejectDisabled = store_.command() && !store_.canDeferEject() ? true : store_.imageAction().has_value();
  // Every Eject but the Mac GPU's own is sent through the service: while it does not answer they are
  // off, as its Loads are, and come back when it answers.
  static const pages::WorkloadId imageToPrompt = pages::WorkloadId::of(pages::Selection::image("i2p"));
  if (store_.serviceSilent())
    for (const auto& work : facts.work)
      if (work.id != imageToPrompt && !(store_.row(work.id.token()) && store_.row(work.id.token())->metal))
        facts.ejectOff.insert(work.id);
  builtHeight_ = scroll_->viewport()->height();
  // A column cut short by the bottom panel (whose height the dashboard's owner keeps out of its
  // content) still lays its bars and cards out at a height they fit, and scrolls.
  facts.height = std::max(leastDiagramHeight, builtHeight_ - 48);
  facts.collapseUnused = collapseUnusedGPUs();
  facts.flipped = flipped_;
  // As the diagram marks them from the controls it is given, all of which are taken below.
  facts.addNode = facts.toggleCollapse = facts.toggleGPU = true;
  if (shownFacts_ == facts) {
    showBanner();
    return;
  }
  // New values go onto the cards and bars there are, so a press on one still ends as its click. A
  // change that would take away a control under a press, or a popup opened from one, waits until
  // the user is done.
  if (hold_->held() && !(view_ && shownFacts_ && view_->keepsControlsFor(facts))) {
    hold_->whenFree([this] { rebuild(); });
    showBanner();
    return;
  }
  const bool anew = !view_ || !shownFacts_;
  shownFacts_ = facts;
  if (!anew) {
    view_->setFacts(std::move(facts));
    // The diagram's height may have changed: the column learns it now, not a turn later.
    view_->layout()->activate();
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(scroll_, &request);
    showBanner();
    return;
  }

  const int scrolled = scroll_->verticalScrollBar()->value();
  auto* view = new DiagramView(std::move(facts), DiagramControls{true, true, true}, ports_);
  DiagramActions* actions = view->actions();
  connect(actions, &DiagramActions::workloadChosen, this,
          [this](const pages::WorkloadId& work) { choose(work); });
  connect(actions, &DiagramActions::selectRequested, this, [this](const std::string& id) { select(id); });
  connect(actions, &DiagramActions::ejectRequested, this, [this](const pages::DashboardWorkload& work) {
    const std::optional<pages::Selection> selection = work.id.selection();
    if (selection && selection->kind() == pages::Selection::Kind::image)
      return store_.ejectEngine(selection->id());
    store_.eject(work.id.token());
  });
  connect(actions, &DiagramActions::addNodeRequested, this, [this] { openNodeSheet(); });
  connect(actions, &DiagramActions::collapseToggleRequested, this, [this] {
    store_.settings().setValue(collapseKey, !collapseUnusedGPUs());
    flipped_.clear();
    rebuildLater();
  });
  connect(actions, &DiagramActions::gpuToggleRequested, this, [this](const std::string& id) {
    if (!flipped_.erase(id)) flipped_.insert(id);
    rebuildLater();
  });
  view->setObjectName(QStringLiteral("diagram"));
  delete scroll_->takeWidget();
  scroll_->setWidget(view);
  view_ = view;
  scroll_->verticalScrollBar()->setValue(scrolled);
  showBanner();
}

void DashboardView::showBanner() {
  std::vector<std::string> open;
  for (auto& text : pages::problems(readInputs(store_)))
    if (!dismissed_.count(text)) open.push_back(std::move(text));
  banner_->showTexts(open);
  placeBanner();
}

void DashboardView::placeBanner() {
  // The banner lies over the top edge; the stack below starts under it, so that it covers no row.
  int covered = 0;
  if (!banner_->isHidden()) {
    covered = banner_->layout()->heightForWidth(width()) > 0 ? banner_->layout()->heightForWidth(width())
                                                             : banner_->sizeHint().height();
    banner_->setGeometry(0, 0, width(), covered);
    banner_->raise();
  }
  const int top = std::max(dashboardStackTop, covered + 12);
  if (layout()->contentsMargins().top() != top) layout()->setContentsMargins(24, top, 24, 16);
}

void DashboardView::openNodeSheet() {
  if (sheet_) return;
  addingNode_ = true;
  sheet_ = new QDialog(this);
  sheet_->setObjectName(QStringLiteral("nodeSheet"));
  sheet_->setModal(true);
  sheet_->setFixedSize(560, 480);
  auto* column = new QVBoxLayout(sheet_);
  column->setSpacing(0);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new settings::NodesPane(settings_, ports_, sheet_), 1);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(12, 12, 12, 12);
  buttons->addStretch(1);
  auto* close = new QPushButton(sheet_);
  close->setObjectName(QStringLiteral("closeSheet"));
  kit::setButtonText(close, kit::L("閉じる"));
  close->setDefault(true);
  close->setAutoDefault(true);
  connect(close, &QPushButton::clicked, sheet_, &QDialog::accept);
  buttons->addWidget(close);
  column->addLayout(buttons);
  // Closed by the button, Escape or the window's own close: the flag follows.
  connect(sheet_, &QDialog::finished, this, [this] {
    addingNode_ = false;
    sheet_->deleteLater();
    sheet_ = nullptr;
  });
  sheet_->open();
}

}  // namespace dashboard
