/*
 * Draws which work flows to which GPU and updates the picture while keeping its widgets. New facts
 * enter DiagramView, become a pages::DashboardDiagram in diagramOf, and go first to the area, then
 * to the controls row, then to the running lines. The area goes first because the add-node control
 * takes its width from the GPU column. Clicks leave as signals of the one shared DiagramActions,
 * and the result comes back as new facts. An owner can ask keepsControlsFor beforehand whether an
 * update would take a control away.
 */
#include "dashboard/diagram_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "dashboard/diagram_paint.h"
#include "dashboard/gpu_card.h"
#include "dashboard/work_bar.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/symbol_button.h"
#include "kit/text.h"
#include "kit/text_drawing.h"

namespace dashboard {

namespace {

// Least width of a side column in pixels. With the doubling below, a column lies between 196 and
// 392.
constexpr int column = 196;
// Each column widens to show its names and states whole, up to twice its width, while the bands
// between them keep this much.
constexpr int leastBands = 280;

// The pixmap is made for the parent's pixel ratio, while the label's fixed size stays in logical
// pixels. The symbol and role names are also recorded on the label, since a pixmap cannot be read
// back as text.
QLabel* symbolLabel(const QString& symbol, kit::ColourRole role, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(kit::symbolPixmap(symbol, kit::colour(role, parent), size, parent->devicePixelRatioF()));
  label->setFixedSize(size, size);
  kit::setDumpProperties(label, symbol, kit::roleName(role));
  return label;
}

QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(parent);
  kit::setPlainText(label, text);
  label->setFont(font);
  return label;
}

// Outside text of the running line (a model's name, an address): cut with "…" so that the line never
// widens the dashboard and Eject stays in reach.
QLabel* elidedLabel(const QString& text, const QFont& font, Qt::TextElideMode mode, QWidget* parent) {
  // The object is a kit::ElidedLabel behind a QLabel pointer; RunningLineRow::setText casts back
  // on that ground.
  auto* label = new kit::ElidedLabel(text, parent);
  label->setFont(font);
  label->setElideMode(mode);
  return label;
}

void setRoleColour(QLabel* label, kit::ColourRole role) { kit::tint(label, role); }

// "Nothing is running", centred where the bands would be.
QWidget* emptyLabel(QWidget* parent) {
  // The two stretches, one at each end, keep symbol and text together in the middle at whatever
  // width place() gives the box.
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addStretch();
  const QFont body = kit::font(kit::FontRole::body);
  layout->addWidget(symbolLabel(QStringLiteral("moon.zzz"), kit::ColourRole::secondary,
                                int(QFontMetricsF(body).height()), box));
  auto* text = textLabel(kit::L("動いているものはありません"), body, box);
  setRoleColour(text, kit::ColourRole::secondary);
  layout->addWidget(text);
  layout->addStretch();
  return box;
}

}  // namespace

// One running line: the kind's symbol, the title, the state, the address, the note and Eject. Its
// widgets stay while the workload runs; new values are set on them.
class RunningLineRow : public QWidget {
 public:
  // Builds the row without values: the labels stay blank until set() is called, so a row needs one
  // set() before it means anything.
  RunningLineRow(DiagramActions* actions, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    const QFont callout = kit::font(kit::FontRole::callout, QFont::Bold);
    symbol_ = new QLabel(this);
    layout->addWidget(symbol_);
    title_ = elidedLabel(QString(), callout, Qt::ElideRight, this);
    layout->addWidget(title_);
    status_ = textLabel(QString(), kit::font(kit::FontRole::caption), this);
    layout->addWidget(status_);
    endpoint_ = elidedLabel(QString(), kit::font(kit::FontRole::monospaced), Qt::ElideMiddle, this);
    endpoint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setRoleColour(endpoint_, kit::ColourRole::secondary);
    layout->addWidget(endpoint_);
    note_ = elidedLabel(QString(), kit::font(kit::FontRole::caption), Qt::ElideRight, this);
    setRoleColour(note_, kit::ColourRole::secondary);
    layout->addWidget(note_);
    layout->addStretch();
    auto* eject = new QPushButton(QStringLiteral("Eject"), this);
    eject->setFont(kit::font(kit::FontRole::caption));
    // work_ is read at the click, not captured here: a row handed to another workload then ejects
    // the one it shows now.
    connect(eject, &QPushButton::clicked, actions, [this, actions] { emit actions->ejectRequested(work_); });
    kit::keepWidth(eject);
    ejectButton_ = eject;
    layout->addWidget(eject);
  }

  const pages::DashboardWorkload& work() const { return work_; }

  // Puts a workload's values on the row. Each value the row shows must be set or hidden here,
  // because showRunningLines may pass in a row that last showed another workload, and whatever is
  // skipped would remain from that one.
  void set(const pages::DashboardWorkload& work, const pages::DiagramFacts& facts) {
    // A copy, since the row outlives the diagram whose facts the argument belongs to.
    work_ = work;
    const pages::RunningLine line = pages::runningRow(work, facts.notes);
    // The pixmap is drawn again just when the symbol or its colour role differs from the last one
    // drawn.
    if (line.symbol != symbolName_ || line.symbolColour != symbolColour_) {
      symbolName_ = line.symbol;
      symbolColour_ = line.symbolColour;
      const int side = int(QFontMetricsF(kit::font(kit::FontRole::callout, QFont::Bold)).height());
      symbol_->setPixmap(kit::symbolPixmap(kit::qs(line.symbol), kit::colour(line.symbolColour, this), side,
                                           devicePixelRatioF()));
      kit::setDumpProperties(symbol_, kit::qs(line.symbol), kit::roleName(line.symbolColour));
    }
    setText(title_, kit::qs(line.title));
    // An absent value hides its label; the old text stays in it unseen and is replaced before the
    // label is shown with a new value.
    status_->setVisible(line.status.has_value());
    if (line.status) {
      if (status_->text() != kit::qs(*line.status)) kit::setPlainText(status_, kit::qs(*line.status));
      setRoleColour(status_, line.statusWarns ? kit::ColourRole::warning : kit::ColourRole::secondary);
    }
    endpoint_->setVisible(line.endpoint.has_value());
    if (line.endpoint) setText(endpoint_, kit::qs(*line.endpoint));
    note_->setVisible(line.note.has_value());
    if (line.note) setText(note_, kit::qs(*line.note));
    ejectButton_->setEnabled(facts.ejectEnabled(work));
  }

 private:
  // The cast holds for title_, endpoint_ and note_, which elidedLabel made. status_ is a plain
  // QLabel and must not be passed here. The comparison uses the full text, not the possibly
  // shortened one on screen.
  static void setText(QLabel* label, const QString& text) {
    auto* elided = static_cast<kit::ElidedLabel*>(label);
    if (elided->fullText() != text) elided->setFullText(text);
  }

  pages::DashboardWorkload work_;
  std::string symbolName_;
  pages::ColourRole symbolColour_ = pages::ColourRole::llm;
  QLabel* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* endpoint_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* ejectButton_ = nullptr;
};

// ---- area ----

DiagramArea::DiagramArea(const pages::DashboardDiagram& diagram, DiagramActions* actions, kit::Ports& ports,
                         QWidget* parent)
    : QWidget(parent), diagram_(diagram), actions_(actions), ports_(ports) {
  // Room for both columns at their least width and 40 pixels of bands: 2 * 196 + 40 = 432.
  setMinimumWidth(2 * column + 40);
  setDiagram(diagram);
}

// Compares by id what setDiagram would do, without touching a widget. Additions are fine, as they
// take nothing away: the answer is false when a bar or card would go, when a bar says its own
// controls would change, or when a card would lose its tab.
bool DiagramArea::keepsControlsFor(const pages::DashboardDiagram& diagram) const {
  std::map<pages::WorkloadId, const pages::DashboardWorkload*> work;
  for (const auto& each : diagram.facts().work) work.emplace(each.id, &each);
  for (const WorkBar* bar : bars_) {
    const auto found = work.find(bar->work().id);
    if (found == work.end() || !bar->keepsControlsFor(*found->second)) return false;
  }
  std::map<std::string, bool> tabs;
  for (const pages::GPUCard& card : diagram.cards()) tabs[card.device.device_id] = card.toggleSize;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const auto found = tabs.find(cards_[i]->card().device.device_id);
    // tabs_[i] is null for a card without a tab, so a card that gains one still counts as kept.
    if (found == tabs.end() || (tabs_[i] && !found->second)) return false;
  }
  return true;
}

// Brings bars, cards and tabs in line with the new diagram. The three vectors are rebuilt in the
// diagram's order, because place() pairs them by index with left_ and right_.
void DiagramArea::setDiagram(const pages::DashboardDiagram& diagram) {
  diagram_ = diagram;
  left_ = diagram_.workColumn();
  right_ = diagram_.gpuColumn();
  auto bands = diagram_.bands(left_, right_);
  // Compared before bands_ is overwritten; the answer decides at the end whether the middle is
  // painted again.
  const bool repaint = bands != bands_;
  bands_ = std::move(bands);
  setFixedHeight(int(std::ceil(diagram_.areaHeight())));

  // Bars by workload id: kept ones take their new values, new ones are made, gone ones go.
  std::multimap<pages::WorkloadId, WorkBar*> hadBars;
  // A multimap, so that two entries with an equal id would each keep a bar of their own. A bar
  // that is reused leaves the map, and what remains at the end has no workload any more.
  for (WorkBar* bar : bars_) hadBars.emplace(bar->work().id, bar);
  std::vector<WorkBar*> bars;
  for (const auto& work : diagram_.facts().work) {
    if (auto found = hadBars.find(work.id); found != hadBars.end()) {
      found->second->setWork(diagram_, work);
      bars.push_back(found->second);
      hadBars.erase(found);
      continue;
    }
    auto* bar = new WorkBar(diagram_, work, actions_, ports_, this);
    // Qt does not show a child by itself when it is added to a parent that is already visible.
    bar->show();
    bars.push_back(bar);
  }
  for (auto& [id, bar] : hadBars) delete bar;
  bars_ = std::move(bars);

  // Cards and their tabs by device id.
  std::multimap<std::string, std::pair<GPUCardButton*, SizeTab*>> hadCards;
  for (std::size_t i = 0; i < cards_.size(); ++i)
    hadCards.emplace(cards_[i]->card().device.device_id, std::pair(cards_[i], tabs_[i]));
  std::vector<GPUCardButton*> cards;
  std::vector<SizeTab*> tabs;
  for (pages::GPUCard card : diagram_.cards()) {
    // Copied out first: card is moved from further down, while the id is still needed by the click
    // handler made after that.
    const std::string id = card.device.device_id;
    GPUCardButton* button = nullptr;
    SizeTab* tab = nullptr;
    if (auto found = hadCards.find(id); found != hadCards.end()) {
      std::tie(button, tab) = found->second;
      hadCards.erase(found);
    }
    // Three cases: a tab that stays takes the new card, a missing one is made, and an unwanted one
    // is deleted. In the last case tab may already be null, and deleting null does nothing.
    if (card.toggleSize && tab) {
      tab->setCard(card);
    } else if (card.toggleSize) {
      tab = new SizeTab(card, this);
      connect(tab, &QAbstractButton::clicked, actions_,
              [actions = actions_, id] { emit actions->gpuToggleRequested(id); });
      tab->show();
    } else {
      delete tab;
      tab = nullptr;
    }
    if (button) {
      button->setCard(std::move(card));
    } else {
      button = new GPUCardButton(std::move(card), this);
      // The card stands for one GPU for its whole life: the id it selects never changes.
      connect(button, &QAbstractButton::clicked, actions_,
              [actions = actions_, id] { emit actions->selectRequested(id); });
      button->show();
    }
    cards.push_back(button);
    tabs.push_back(tab);
  }
  // Devices that are gone lose their card and their tab; the second pointer is null where there
  // was no tab.
  for (auto& [id, pair] : hadCards) {
    delete pair.first;
    delete pair.second;
  }
  cards_ = std::move(cards);
  tabs_ = std::move(tabs);

  // The notice is made when the work list becomes empty, kept while it stays empty, and deleted as
  // soon as there is work.
  if (diagram_.facts().work.empty() && !empty_) {
    empty_ = emptyLabel(this);
    empty_->show();
  } else if (!diagram_.facts().work.empty()) {
    delete empty_;
    empty_ = nullptr;
  }
  // Needs the new spans, bars and cards all in place, since column widths come from what the bars
  // and cards ask for.
  place();
  describe();
  // The bands lie between the columns: bars and cards that did not change are not painted again.
  if (repaint) {
    const auto [work, gpus] = columnWidths();
    update(QRect(work, 0, std::max(0, width() - work - gpus), height()));
  }
}

// Gives the widths of the work and GPU columns. Example: at width 900 the spare is 900 - 392 - 280
// = 228. If the columns want 392 and 296, they ask for 196 + 100 = 296 extra, which is too much.
// The work column gets round(228 * 196 / 296) = 151 of it and the GPU column the other 77, giving
// 347 and 273 and leaving 280 for the bands.
std::pair<int, int> DiagramArea::columnWidths() const {
  double work = column;
  for (const WorkBar* bar : bars_) work = std::max(work, bar->wantedWidth());
  double gpus = column;
  for (const GPUCardButton* card : cards_) gpus = std::max(gpus, card->wantedWidth());
  const int wantedWork = std::clamp(int(std::ceil(work)), column, 2 * column);
  const int wantedGPUs = std::clamp(int(std::ceil(gpus)), column, 2 * column);
  // What the bands can spare, shared in proportion to what each column asks beyond its least.
  const int spare = std::max(0, width() - 2 * column - leastBands);
  const int asked = (wantedWork - column) + (wantedGPUs - column);
  // Also covers asked == 0, as spare is at least 0, so the division below has a positive divisor.
  if (asked <= spare) return {wantedWork, wantedGPUs};
  const int workShare = int(std::lround(double(spare) * (wantedWork - column) / asked));
  // The remainder, not a second rounding, so that both shares add up to exactly spare.
  return {column + workShare, column + spare - workShare};
}

int DiagramArea::workColumnWidth() const { return columnWidths().first; }
int DiagramArea::gpuColumnWidth() const { return columnWidths().second; }

// Writes the painted geometry as text into the "paint" property, because bands are no widgets and
// could not be inspected otherwise. It must follow each change of diagram_ or bands_.
void DiagramArea::describe() {
  QStringList order;
  for (const auto& device : diagram_.devices()) order << kit::qs(device.device_id);
  QStringList parts;
  parts << QStringLiteral("order=[") + order.join(QLatin1Char(',')) + QLatin1Char(']');
  // The factor is 2^30, which turns a scale per byte into one per GiB.
  parts << QStringLiteral("scale=") + figure2(diagram_.scale() * 1073741824.0) + QStringLiteral("/GiB");
  parts << QStringLiteral("area=") + figure2(diagram_.areaHeight());
  for (const auto& band : bands_) {
    // One call with nine strings replaces the placeholders in a single pass, so a percent sign in
    // a key or label is not taken for a placeholder.
    parts << QStringLiteral("band(%1 %2-%3 %4-%5 %6 %7%8 %9)")
                 .arg(kit::qs(band.key), figure2(band.a.first), figure2(band.a.second), figure2(band.b.first),
                      figure2(band.b.second), band.label ? kit::qs(*band.label) : QStringLiteral("-"),
                      figure2(band.opacity), band.preview ? QStringLiteral(" preview") : QString(),
                      kit::roleName(band.colour));
  }
  setProperty("paint", parts.join(QLatin1Char(' ')));
}

// The height is the one setDiagram fixed from the diagram, so both hints follow it; the width
// prefers 360 pixels of bands.
QSize DiagramArea::sizeHint() const { return {2 * column + 360, height()}; }
QSize DiagramArea::minimumSizeHint() const { return {2 * column + 40, height()}; }

void DiagramArea::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

// Places bars at the left edge and cards against the right edge, using the diagram's vertical
// spans. It runs after a new diagram and after each resize, as both can change the column widths.
void DiagramArea::place() {
  const int w = width();
  const auto [work, gpus] = columnWidths();
  for (std::size_t i = 0; i < bars_.size() && i < left_.size(); ++i)
    bars_[i]->setGeometry(QRectF(0, left_[i].first, work, left_[i].second - left_[i].first).toRect());
  for (std::size_t i = 0; i < cards_.size() && i < right_.size(); ++i) {
    const QRect box = QRectF(w - gpus, right_[i].first, gpus, right_[i].second - right_[i].first).toRect();
    cards_[i]->setGeometry(box);
    if (tabs_[i]) {
      // The tab sits outside the card, on the 16 pixels to its left, and is raised above its
      // sibling widgets.
      tabs_[i]->setGeometry(box.left() - 16, box.top(), 16, 26);
      tabs_[i]->raise();
    }
  }
  if (empty_) empty_->setGeometry(0, 0, std::max(0, w - work - gpus), height());
  // Emitted on a change alone. placedGPUs_ starts at 0 and a column is at least 196, so the first
  // placement emits too; that happens inside the constructor, before DiagramView has connected.
  if (gpus != placedGPUs_) {
    placedGPUs_ = gpus;
    emit gpuColumnChanged(gpus);
  }
}

// Paints each band between the columns, from its span a on the work side to its span b on the GPU
// side. Later bands are painted over earlier ones.
void DiagramArea::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto [work, gpus] = columnWidths();
  const double x0 = work;
  const double x1 = width() - gpus;
  const double mid = (x0 + x1) / 2;
  const QColor primary = kit::colour(kit::ColourRole::primary, this);
  const QFont label = kit::font(kit::FontRole::caption, QFont::Bold);
  for (const auto& band : bands_) {
    QPainterPath path;
    path.moveTo(x0, band.a.first);
    // Both control points lie at the middle x, so the edge leaves and arrives horizontally. The
    // lower edge runs back the same way.
    path.cubicTo(mid, band.a.first, mid, band.b.first, x1, band.b.first);
    path.lineTo(x1, band.b.second);
    path.cubicTo(mid, band.b.second, mid, band.a.second, x0, band.a.second);
    path.closeSubpath();
    p.fillPath(path, withOpacity(kit::colour(band.colour, this), band.opacity));
    if (band.preview) {
      QPen dashed(withOpacity(primary, 0.6), 1);
      dashed.setDashPattern({5, 4});
      p.strokePath(path, dashed);
    }
    if (band.label) {
      // The mean of the four corners is the band's centre at mid. Example: spans 0-40 and 60-100
      // give 200 / 4 = 50, and there the band reaches from 30 to 70.
      const double y = (band.a.first + band.a.second + band.b.first + band.b.second) / 4;
      p.setPen(kit::textColourOn(kit::ColourRole::primary, palette(),
                                 withOpacity(kit::colour(band.colour, this), band.opacity)));
      p.setFont(label);
      kit::drawKeptText(&p, QRectF(mid - 100, y - 20, 200, 40), Qt::AlignCenter, kit::qs(*band.label));
    }
  }
}

// ---- the whole diagram ----

DiagramView::DiagramView(pages::DiagramFacts facts, DiagramControls controls, kit::Ports& ports,
                         QWidget* parent)
    : QWidget(parent), actions_(new DiagramActions(controls, this)) {
  // actions_ must exist by now, since diagramOf reads the taken controls from it.
  const pages::DashboardDiagram diagram = diagramOf(std::move(facts));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  area_ = new DiagramArea(diagram, actions_, ports, this);
  layout->addWidget(area_);
  // When a resize or new names change the GPU column, the add-node control follows. The area's
  // first signal came before this connection; showControls below sets the first width itself.
  connect(area_, &DiagramArea::gpuColumnChanged, this, [this] { fitAddNode(); });

  controls_ = new QWidget(this);
  auto* row = new QHBoxLayout(controls_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addStretch();
  layout->addWidget(controls_);

  lines_ = new QVBoxLayout;
  lines_->setContentsMargins(0, 0, 0, 0);
  lines_->setSpacing(16);
  layout->addLayout(lines_);
  layout->addStretch();
  showControls(diagram);
  showRunningLines(diagram);
}

// Overwrites the three flags with what the owner took at construction, so callers need not fill
// them in, and a question and a later update are judged on the same diagram.
pages::DashboardDiagram DiagramView::diagramOf(pages::DiagramFacts facts) const {
  facts.addNode = actions_->controls().addNode;
  facts.toggleCollapse = actions_->controls().toggleCollapse;
  facts.toggleGPU = actions_->controls().toggleGPU;
  return pages::DashboardDiagram(std::move(facts));
}

// Answers for the whole view what the area answers for its part. A running line whose workload
// goes counts as lost, even if showRunningLines would reuse its row, because its Eject would then
// mean another workload.
bool DiagramView::keepsControlsFor(pages::DiagramFacts facts) const {
  const pages::DashboardDiagram diagram = diagramOf(std::move(facts));
  if (!area_->keepsControlsFor(diagram)) return false;
  // isHidden() tells whether the control itself was hidden; isVisible() would also be false while
  // the window is not shown.
  if (collapse_ && !collapse_->isHidden() && !diagram.collapseControl()) return false;
  if (addNode_ && !addNode_->isHidden() && !diagram.addNodeWidth()) return false;
  std::set<pages::WorkloadId> lines;
  for (const auto* work : diagram.runningLines()) lines.insert(work->id);
  return std::all_of(rows_.begin(), rows_.end(),
                     [&](const RunningLineRow* row) { return lines.contains(row->work().id); });
}

void DiagramView::setFacts(pages::DiagramFacts facts) {
  const pages::DashboardDiagram diagram = diagramOf(std::move(facts));
  area_->setDiagram(diagram);
  showControls(diagram);
  showRunningLines(diagram);
}

void DiagramView::showControls(const pages::DashboardDiagram& diagram) {
  controls_->setVisible(diagram.controlsRow());
  // Each control is made when it is first shown and kept from then on.
  const int side = int(QFontMetricsF(kit::font(kit::FontRole::title3)).height());
  const auto control = diagram.collapseControl();
  if (control && !collapse_) {
    collapse_ = new kit::SymbolButton(kit::qs(control->symbol), kit::ColourRole::secondary, side, controls_);
    collapse_->setAutoRaise(true);
    collapse_->setFixedSize(44, 28);
    connect(collapse_, &QToolButton::clicked, actions_, &DiagramActions::collapseToggleRequested);
    // Index 1 is right after the stretch, so this control stands before the add-node one whichever
    // of them is made first.
    static_cast<QHBoxLayout*>(controls_->layout())->insertWidget(1, collapse_);
  }
  if (collapse_) collapse_->setVisible(control.has_value());
  // The help text is the sign of a change for the symbol as well: a new symbol is set when it
  // comes with a new help text.
  if (control && collapse_->toolTip() != kit::qs(control->help)) {
    collapse_->setSymbol(kit::qs(control->symbol));
    kit::setPlainTooltip(collapse_, kit::qs(control->help));
    collapse_->setAccessibleName(collapse_->toolTip());
  }
  const auto width = diagram.addNodeWidth();
  if (width && !addNode_) {
    addNode_ = new kit::SymbolButton(QStringLiteral("plus"), kit::ColourRole::secondary, side, controls_);
    addNode_->setAutoRaise(true);
    kit::setPlainTooltip(addNode_, kit::L("GPU ノードを追加"));
    addNode_->setAccessibleName(addNode_->toolTip());
    connect(addNode_, &QToolButton::clicked, actions_, &DiagramActions::addNodeRequested);
    controls_->layout()->addWidget(addNode_);
  }
  if (addNode_) addNode_->setVisible(width.has_value());
  // 0 stands for no add-node control, and fitAddNode then does nothing.
  addNodeWidth_ = width ? int(*width) : 0;
  fitAddNode();
}

// Example: a base width of 150 under a GPU column of 273 becomes 150 + 273 - 196 = 227. Both the
// area's signal and showControls lead here, possibly before the control exists.
void DiagramView::fitAddNode() {
  // Under the GPU column, as wide as the cards above it.
  const int wanted = addNodeWidth_ + area_->gpuColumnWidth() - column;
  if (addNode_ && addNodeWidth_ && addNode_->minimumWidth() != wanted) addNode_->setFixedSize(wanted, 28);
}

// Works in two passes. Example: with rows for A and B and new lines A and C, the first pass keeps
// A's row and leaves a gap for C, and the second fills that gap with B's row. Matching ids go
// first, so that no row is given away while its own workload is still running.
void DiagramView::showRunningLines(const pages::DashboardDiagram& diagram) {
  std::multimap<pages::WorkloadId, RunningLineRow*> had;
  for (RunningLineRow* row : rows_) had.emplace(row->work().id, row);
  std::vector<RunningLineRow*> rows;
  std::vector<const pages::DashboardWorkload*> fresh;
  for (const auto* work : diagram.runningLines()) {
    RunningLineRow* row = nullptr;
    if (auto found = had.find(work->id); found != had.end()) {
      row = found->second;
      had.erase(found);
      row->set(*work, diagram.facts());
    } else {
      fresh.push_back(work);
    }
    rows.push_back(row);
  }
  // A line for another workload takes a row that went: a load that starts as another one ends
  // (every status read while a model loads and another serves) makes no widget. A row shows
  // nothing but what `set` gives it.
  auto left = had.begin();
  std::size_t next = 0;
  for (auto& row : rows) {
    if (row) continue;
    if (left != had.end()) {
      row = left->second;
      left = had.erase(left);
    } else {
      row = new RunningLineRow(actions_, this);
    }
    // fresh holds one entry per gap, in the same order, so next stays in step with the gaps.
    row->set(*fresh[next++], diagram.facts());
  }
  for (auto& [id, row] : had) delete row;
  // Compares widgets, not workloads: a row reused in its old position leaves the layout alone.
  if (rows != rows_) {
    // The order of the workloads: taken out and put back, no widget made.
    for (RunningLineRow* row : rows) lines_->removeWidget(row);
    for (RunningLineRow* row : rows) {
      lines_->addWidget(row);
      row->show();
    }
  }
  rows_ = std::move(rows);
}

}  // namespace dashboard
