/*
 * Builds and paints one workload's box in the dashboard diagram: a full bar, a stub of it with or
 * without item rows, or the slot for adding a language model. The workload picks a form, the form
 * decides which child buttons exist, and the box paints its own background and text while the
 * children paint themselves above it. New data arrives through setWork, which either refreshes the
 * existing children or makes them again, then lays them out and repaints. Painting, layout and the
 * width estimate repeat the same distances, so a margin changed in one has to change in the
 * others. Clicks leave as signals of the shared DiagramActions; a link's click goes to the ports
 * instead.
 */
#include "dashboard/work_bar.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QUrl>

#include "dashboard/diagram_paint.h"
#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/launcher.h"
#include "kit/opacity.h"
#include "kit/ports.h"
#include "kit/shades.h"
#include "kit/text.h"
#include "kit/text_drawing.h"

namespace dashboard {

namespace {

using pages::ColourRole;
using pages::DashboardWorkload;

// The stub's tint of its kind's colour, and the opacity of a bar in its full colour.
constexpr double stubTint = 0.1;
// barFill compares with >=, so an opacity of exactly 0.85 counts as full and gets its colour
// adapted to the ink.
constexpr double fullBar = 0.85;
// Row height and gap are shared by itemsHeight, which reserves the room, and place, which steps
// through the rows; both have to use the same pair.
constexpr double itemHeight = 20;
constexpr double itemSpacing = 4;

// Gaps stand between rows and not after the last: 3 rows take 3 * 20 + 2 * 4 = 68. Zero is handled
// first because count - 1 would wrap around for an unsigned count.
double itemsHeight(std::size_t count) {
  if (count == 0) return 0;
  return double(count) * itemHeight + double(count - 1) * itemSpacing;
}

// The link of a bar: open a running ComfyUI, or start its launcher when the
// desktop may start that file directly.
class LinkButton : public QToolButton {
 public:
  // The workload must have a link, since it is dereferenced unchecked; makeControls tests that
  // before it calls makeLink. The link is copied into the click handler, so a changed link needs a
  // new button, which keepsControlsFor asks for. The ports are held by reference and have to
  // outlive the button.
  LinkButton(const DashboardWorkload& work, ColourRole colour, kit::Ports& ports, QWidget* parent)
      : QToolButton(parent), colour_(colour) {
    starts_ = work.linkStarts;
    const QString link = kit::qs(*work.link);
    symbol_ = starts_ ? QStringLiteral("play.circle") : QStringLiteral("arrow.up.right.square");
    kit::setPlainTooltip(this, starts_ ? kit::L("ComfyUI を起動") : kit::L("ComfyUI を開く"));
    setAccessibleName(toolTip());
    kit::setDumpProperties(this, symbol_, kit::roleName(colour));
    setAutoRaise(true);
    setFixedSize(22, 22);
    setIconSize(QSize(17, 17));
    if (starts_) {
      // Asked once, when the button is made; the answer stays until the controls are made again.
      setEnabled(ports.canStart(link));
      connect(this, &QToolButton::clicked, this,
              [this, &ports, link] { kit::startLauncher(ports, this, link); });
    } else {
      connect(this, &QToolButton::clicked, this, [&ports, link] { ports.openUrl(QUrl(link)); });
    }
    redraw();
  }

 protected:
  void changeEvent(QEvent* event) override {
    QToolButton::changeEvent(event);
    // The icon is a picture drawn in a colour taken from the palette, so a switch between light
    // and dark needs it drawn anew.
    if (event->type() == QEvent::PaletteChange) redraw();
  }

 private:
  void redraw() { setIcon(kit::symbolIcon(symbol_, kit::colour(colour_, this), 17)); }
  ColourRole colour_;
  QString symbol_;
  bool starts_ = false;
};

}  // namespace

// ---- item rows ----

ItemRow::ItemRow(const DashboardWorkload::Item& item, ColourRole colour, QWidget* parent)
    : QAbstractButton(parent), item_(item), colour_(colour) {
  setCursor(Qt::PointingHandCursor);
  // item_ already equals item here, so setItem finds no change and skips the repaint, but it still
  // fills in the text and the dump property.
  setItem(item);
}

void ItemRow::setItem(const DashboardWorkload::Item& item) {
  // Compared before item_ is overwritten; the text and property are set either way, and just the
  // repaint depends on a difference.
  const bool changed = !(item == item_);
  item_ = item;
  setText(kit::qs(item.title));
  setProperty("paint",
              QStringLiteral("dot=%1").arg(item.running ? QStringLiteral("running")
                                                        : kit::roleName(colour_) + QStringLiteral("@0.35")));
  if (changed) update();
}

namespace {

// The fill a bar is drawn with: a full bar's made dark (or light) enough for its ink; a paler one
// (loading, being edited) keeps its paleness, and its ink turns dark (or light) enough for it.
QColor barFill(const DashboardWorkload& work, const QWidget* bar) {
  // Called by both the bar and its rows, so a row picks its text colour against the very fill that
  // paintBar lays under it.
  const QColor kind = kit::colour(pages::kindColour(work.kind), bar);
  const double opacity = pages::bar::fillOpacity(work);
  return opacity >= fullBar ? kit::surfaceUnder(withOpacity(kind, opacity), bar->palette(),
                                                kit::colour(pages::ink(work.kind), bar))
                            : withOpacity(kind, opacity);
}

}  // namespace

void ItemRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor colour = kit::colour(colour_, this);
  const double mid = height() / 2.0;
  p.setPen(Qt::NoPen);
  p.setBrush(item_.running ? kit::colour(ColourRole::runningItem, this) : withOpacity(colour, 0.35));
  p.drawEllipse(QRectF(0, mid - 3.5, 7, 7));
  // A bar's ink stands on the bar, made for it; a kind's colour on the stub's tint of it.
  const bool barInk = colour_ == ColourRole::inkOnWork || colour_ == ColourRole::inkOnImageWork;
  // The fill depends on the bar's present workload, so it is read from the parent at each paint
  // instead of being stored in the row. With a parent that is no WorkBar the ground is unknown,
  // and the ink is then used as it is.
  const auto* bar = qobject_cast<const WorkBar*>(parentWidget());
  const QColor ground = barInk && bar != nullptr ? barFill(bar->work(), bar) : withOpacity(colour, stubTint);
  p.setPen(barInk && bar == nullptr ? colour : kit::textColourOn(colour_, palette(), ground));
  // The text starts at 13: the dot is 7 wide, and 6 are left as a gap.
  drawFittedText(p, QRectF(13, 0, width() - 13, height()), Qt::AlignLeft | Qt::AlignVCenter,
                 kit::font(kit::FontRole::caption), text(), 0.8);
}

// ---- Eject capsule ----

EjectCapsule::EjectCapsule(ColourRole ink, QWidget* parent) : QAbstractButton(parent), ink_(ink) {
  setText(QStringLiteral("Eject"));
  kit::setPlainTooltip(this, QStringLiteral("Eject"));
  kit::setDumpProperties(this, QStringLiteral("eject.fill"), kit::roleName(ink));
  setFont(kit::font(kit::FontRole::caption, QFont::Bold));
  setCursor(Qt::PointingHandCursor);
}

// Padding 7, icon, gap 3, text, padding 7. With a font 15 high the icon is 12, and a text 30 wide
// gives 7 + 12 + 3 + 30 + 7 = 59 by 21. paintEvent repeats the 0.8 and the offsets.
QSize EjectCapsule::sizeHint() const {
  QFontMetricsF metrics(font());
  const double icon = metrics.height() * 0.8;
  return QSize(int(std::ceil(7 + icon + 3 + kit::keptWidth(font(), text()) + 7)),
               int(std::ceil(3 + metrics.height() + 3)));
}

void EjectCapsule::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = kit::colour(ink_, this);
  // Moved in by half a pixel so that the outline, 1 wide, lies inside the widget and is not cut at
  // its edges.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setBrush(kit::shade::barCapsule());
  p.setPen(QPen(withOpacity(ink, 0.6), 1));
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  QFontMetricsF metrics(font());
  const double icon = metrics.height() * 0.8;
  drawSymbol(p, QStringLiteral("eject.fill"), ink, QRectF(7, (height() - icon) / 2, icon, icon));
  p.setPen(ink);
  p.setFont(font());
  // The box runs to the widget's right edge, so the right padding of 7 serves as slack for the
  // text.
  kit::drawKeptText(&p, QRectF(7 + icon + 3, 0, width() - icon - 10, height()),
                    Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- stub title ----

TitleButton::TitleButton(const QString& text, const QFont& font, ColourRole colour, QWidget* parent)
    : QAbstractButton(parent), colour_(colour) {
  setText(text);
  setFont(font);
  setCursor(Qt::PointingHandCursor);
}

// The width wanted for the whole title; place may give less when the box is narrow, and paintEvent
// then fits the text into what it got.
QSize TitleButton::sizeHint() const {
  QFontMetricsF metrics(font());
  return QSize(int(std::ceil(kit::keptWidth(font(), text()))) + 2, int(std::ceil(metrics.height())));
}

void TitleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(kit::textColourOn(colour_, palette(), withOpacity(kit::colour(colour_, this), stubTint)));
  drawFittedText(p, rect(), Qt::AlignLeft | Qt::AlignVCenter, font(), text(), 1.0);
}

// ---- the bar ----

WorkBar::WorkBar(const pages::DashboardDiagram& diagram, const DashboardWorkload& work,
                 DiagramActions* actions, kit::Ports& ports, QWidget* parent)
    : QAbstractButton(parent), actions_(actions), ports_(ports), work_(work) {
  // The form comes first because makeControls chooses the children by it, and memory_ and
  // ejectDisabled_ must be set before the controls are filled in.
  form_ = formOf(work);
  if (const auto* m = diagram.memoryOf(work)) memory_ = *m;
  ejectDisabled_ = !diagram.facts().ejectEnabled(work);
  // The bar keeps its workload's id for its whole life; what it selects is read at the click.
  connect(this, &QAbstractButton::clicked, this, [this] {
    // hitButton keeps mouse presses off a stub with items, but a key press on a focused button
    // does not go through it, so the form is tested here as well.
    if (form_ != Form::stubWithItems) emit actions_->workloadChosen(work_.id);
  });
  // The children get no geometry here; the resize event that comes before the box is first shown
  // runs place.
  makeControls();
  describe();
}

// The order matters: a language model slot stays a slot even with items or the stub flag set.
// After that, a stub with two items becomes stubWithItems, and the same stub with none a plain
// stub.
WorkBar::Form WorkBar::formOf(const DashboardWorkload& work) {
  if (work.id.kind() == pages::WorkloadId::Kind::llmSlot) return Form::llmSlot;
  if (!work.stub) return Form::bar;
  return work.items.empty() ? Form::stub : Form::stubWithItems;
}

// True when the present children can show the new workload. It compares what makeControls builds
// from: ids, item count, link, editing and kind. Titles and running states are left out because
// updateControls writes them in place. It compares against work_ and form_, so setWork has to call
// it before replacing them.
bool WorkBar::keepsControlsFor(const DashboardWorkload& work) const {
  if (work.id != work_.id || formOf(work) != form_ || work.items.size() != work_.items.size() ||
      work.link != work_.link || work.linkStarts != work_.linkStarts || work.editing != work_.editing ||
      work.kind != work_.kind)
    return false;
  // Each row's click handler holds its item's id, so the ids must match by position: a, b turning
  // into b, a makes the rows again. The sizes were compared above, which keeps the index in range.
  for (std::size_t i = 0; i < work.items.size(); ++i)
    if (work.items[i].id != work_.items[i].id) return false;
  return true;
}

// Returns whether anything visible changed, and leaves the widgets alone if not. Reusing the
// children when possible keeps their focus, hover and pressed state through frequent updates.
bool WorkBar::setWork(const pages::DashboardDiagram& diagram, const DashboardWorkload& work) {
  // A copy, so that the bar can paint later without holding a pointer into the diagram.
  std::optional<pages::DashboardMemory> memory;
  if (const auto* m = diagram.memoryOf(work)) memory = *m;
  const bool ejectDisabled = !diagram.facts().ejectEnabled(work);
  // Only a bar with an Eject capsule shows whether Eject is allowed.
  const bool ejectChanged = eject_ && ejectDisabled != ejectDisabled_;
  // Stored before the early return, so the value is up to date even when no capsule shows it.
  ejectDisabled_ = ejectDisabled;
  if (work == work_ && memory == memory_ && !ejectChanged) return false;
  const bool keeps = keepsControlsFor(work);
  work_ = work;
  memory_ = std::move(memory);
  form_ = formOf(work);
  if (keeps) {
    updateControls();
  } else {
    makeControls();
  }
  // Needed in both branches: new children have no geometry yet, and kept ones may need another
  // width, as a title button does after its text changed.
  place();
  describe();
  update();
  return true;
}

// Throws away the children and makes those the form calls for. The pointers are set to null
// because layout, painting and wantedWidth test them to learn which children exist. Anything newly
// read here that can change also belongs in keepsControlsFor.
void WorkBar::makeControls() {
  for (ItemRow* row : items_) delete row;
  items_.clear();
  delete link_;
  link_ = nullptr;
  delete eject_;
  eject_ = nullptr;
  delete title_;
  title_ = nullptr;

  const ColourRole kind = pages::kindColour(work_.kind);
  const ColourRole inkColour = pages::ink(work_.kind);
  setCursor(form_ != Form::stubWithItems ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // On a bar the rows stand on the kind's strong colour and need its ink; on a slot or stub they
  // stand on a pale tint and take the kind's colour itself.
  const ColourRole itemColour = form_ == Form::bar ? inkColour : kind;
  for (const auto& item : work_.items) {
    auto* row = new ItemRow(item, itemColour, this);
    // A copy for the handler, as item refers into work_, which setWork overwrites while the row
    // may live on.
    const std::string itemId = item.id;
    connect(row, &QAbstractButton::clicked, this, [this, itemId] { emit actions_->selectRequested(itemId); });
    // A child added to a parent that is already visible stays hidden until it is shown.
    row->show();
    items_.push_back(row);
  }
  switch (form_) {
    case Form::llmSlot:
      kit::setPlainTooltip(this, kit::L("LLM の構成を追加"));
      setAccessibleName(kit::L("LLM の構成を追加"));
      kit::setDumpProperties(this, QStringLiteral("plus"), kit::roleName(kind));
      break;
    case Form::bar:
      if (work_.link) makeLink(inkColour);
      // A bar being edited has no capsule; wantedWidth and paintBar drop the 58 kept for it by the
      // same test.
      if (!work_.editing) {
        eject_ = new EjectCapsule(inkColour, this);
        connect(eject_, &QAbstractButton::clicked, this, [this] { emit actions_->ejectRequested(work_); });
        eject_->show();
      }
      break;
    case Form::stub:
      break;
    case Form::stubWithItems:
      // A ComfyUI slot's title cannot be clicked, so no button is made and paintStubWithItems
      // draws the text itself.
      if (work_.id.kind() != pages::WorkloadId::Kind::comfySlot) {
        title_ = new TitleButton(kit::qs(work_.title), kit::font(kit::FontRole::headline), kind, this);
        connect(title_, &QAbstractButton::clicked, this, [this] { emit actions_->workloadChosen(work_.id); });
        title_->show();
      }
      if (work_.link) makeLink(kind);
      break;
  }
  // Fills in what both paths share, so a new capsule starts with the right enabled state and
  // opacity.
  updateControls();
}

// Writes the changing values into the children that exist. It makes, removes and moves nothing;
// setWork calls place afterwards.
void WorkBar::updateControls() {
  for (std::size_t i = 0; i < items_.size() && i < work_.items.size(); ++i)
    items_[i]->setItem(work_.items[i]);
  if (form_ == Form::bar) {
    setText(kit::qs(work_.title));
    kit::setPlainTooltip(this, kit::qs(pages::bar::help(work_, memory_ ? &*memory_ : nullptr)));
  } else if (form_ == Form::stub) {
    setText(kit::qs(work_.title));
  }
  if (eject_) {
    eject_->setEnabled(!ejectDisabled_);
    // Dimmed, its word still read: at 0.4 it fell to 2:1 on the lighter bars.
    kit::setOpacity(eject_, ejectDisabled_ ? 0.7 : 1);
  }
  if (title_ && title_->text() != kit::qs(work_.title)) {
    title_->setText(kit::qs(work_.title));
    title_->update();
  }
}

void WorkBar::makeLink(ColourRole colour) {
  link_ = new LinkButton(work_, colour, ports_, this);
  link_->show();
}

// What the harness's dump shows of the painting.
void WorkBar::describe() {
  // Other forms are described by their tint alone. A bar's text depends on its size as well as on
  // its data, which is why resizeEvent calls this too.
  if (form_ != Form::bar) {
    setProperty("paint",
                QStringLiteral("background=%1@0.1").arg(kit::roleName(pages::kindColour(work_.kind))));
    return;
  }
  QStringList parts;
  parts << QStringLiteral("fill=") + figure2(pages::bar::fillOpacity(work_));
  parts << QStringLiteral("dashed=") + (work_.editing ? QStringLiteral("true") : QStringLiteral("false"));
  parts << QStringLiteral("dot=") + kit::roleName(pages::bar::dot(work_));
  if (auto status = pages::bar::titleStatus(work_))
    parts << QStringLiteral("status=") + kit::qs(*status) + QStringLiteral("@") +
                 kit::roleName(work_.faulted ? ColourRole::warning : ColourRole::inkOnWork);
  const double w = width();
  const double h = height();
  // Follows the same choices as paintBar: the figure if there is room, weights and KV if kvBytes
  // is set, and the middle text just when there is no memory. A change to one needs the same
  // change in the other.
  if (memory_) {
    const double k = pages::bar::kvHeight(&*memory_, h);
    const double room = pages::bar::room(h, k);
    if (pages::bar::showsFigure(room)) {
      const std::string text = pages::bar::figureText(*memory_);
      parts << QStringLiteral("figure=") + kit::qs(text);
      parts << QStringLiteral("size=") + figure2(pages::figure(w, room, text));
    }
    if (memory_->kvBytes) {
      parts << QStringLiteral("weights=") + kit::qs(pages::bar::weightsText(*memory_));
      parts << QStringLiteral("kv=") + figure2(k);
    }
  } else if (auto middle = pages::bar::middleText(work_)) {
    parts << QStringLiteral("middle=") + kit::qs(*middle);
  }
  setProperty("paint", parts.join(QLatin1Char(' ')));
}

// Height of the title, the extra line of an image stub and the rows, with gaps of 8. With a
// headline of 16, a caption of 12 and two rows: 16 + 8 + 12 + 8 + 44 = 88. place and
// paintStubWithItems both centre by it, so the painted lines meet the widgets.
double WorkBar::stubContentHeight() const {
  double h = QFontMetricsF(kit::font(kit::FontRole::headline)).height();
  if (work_.kind == DashboardWorkload::Kind::image)
    h += 8 + QFontMetricsF(kit::font(kit::FontRole::caption2)).height();
  return h + 8 + itemsHeight(items_.size());
}

void WorkBar::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  place();
  describe();
}

void WorkBar::place() {
  const double w = width();
  const double h = height();
  switch (form_) {
    case Form::llmSlot: {
      // The rows stand at the bottom with a margin of 12: at height 200 two rows take 44 and start
      // at 200 - 12 - 44 = 144.
      double y = h - 12 - itemsHeight(items_.size());
      for (ItemRow* row : items_) {
        row->setGeometry(QRectF(18, y, w - 36, itemHeight).toRect());
        y += itemHeight + itemSpacing;
      }
      break;
    }
    case Form::bar: {
      // Rows begin below the title line and the capsule.
      double y = 28;
      for (ItemRow* row : items_) {
        row->setGeometry(QRectF(8, y, w - 16, itemHeight).toRect());
        y += itemHeight + itemSpacing;
      }
      // The capsule is placed before the link, whose position is worked out from it.
      if (eject_) {
        const QSize size = eject_->sizeHint();
        eject_->setGeometry(int(w - 4 - size.width()), 4, size.width(), size.height());
      }
      // The link stands before the Eject capsule rather than under it.
      if (link_)
        link_->move(eject_ ? eject_->x() - 4 - link_->width() : int(w - 30 - link_->width()),
                    eject_ ? eject_->y() + (eject_->height() - link_->height()) / 2 : 6);
      break;
    }
    case Form::stub:
      break;
    case Form::stubWithItems: {
      // At height 200 and a content of 88 this starts at 56. With the headline and caption of 16
      // and 12 the rows then lie at 100 and 124 and end at 144, leaving 56 below as well.
      double y = (h - stubContentHeight()) / 2;
      const double headline = QFontMetricsF(kit::font(kit::FontRole::headline)).height();
      if (title_) {
        const QSize size = title_->sizeHint();
        // Leaves 18 on both sides, plus the link and a gap of 4 if there is one: a box 200 wide
        // with a link of 22 gives the title at most 138.
        const double room = w - 36 - (link_ ? link_->width() + 4 : 0);
        title_->setGeometry(QRectF(18, y, std::min<double>(size.width(), room), headline).toRect());
      }
      if (link_) link_->move(int(w - 18 - link_->width()), int(y + (headline - link_->height()) / 2));
      y += headline + 8;
      if (work_.kind == DashboardWorkload::Kind::image)
        y += QFontMetricsF(kit::font(kit::FontRole::caption2)).height() + 8;
      for (ItemRow* row : items_) {
        row->setGeometry(QRectF(18, y, w - 36, itemHeight).toRect());
        y += itemHeight + itemSpacing;
      }
      break;
    }
  }
}

// QAbstractButton asks this for mouse presses. A stub with items takes none on its background,
// where just the title, link and rows react.
bool WorkBar::hitButton(const QPoint& pos) const {
  return form_ != Form::stubWithItems && rect().contains(pos);
}

void WorkBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor kind = kit::colour(pages::kindColour(work_.kind), this);
  const QRectF box(rect());
  switch (form_) {
    case Form::llmSlot: {
      p.fillRect(box, withOpacity(kind, 0.1));
      // The plus is centred in the space above the rows, less a gap of 8. At height 200 with two
      // rows that space is 200 - 12 - 44 - 8 = 136, so its centre is at 68.
      const double itemsTop =
          items_.empty() ? box.height() : box.height() - 12 - itemsHeight(items_.size()) - 8;
      const double side = QFontMetricsF(kit::font(kit::FontRole::title2)).height();
      drawSymbol(p, QStringLiteral("plus"), kind,
                 QRectF(box.width() / 2 - side / 2, itemsTop / 2 - side / 2, side, side));
      break;
    }
    case Form::bar:
      paintBar(p);
      break;
    case Form::stub:
      p.fillRect(box, withOpacity(kind, stubTint));
      p.setPen(kit::textColourOn(pages::kindColour(work_.kind), palette(), withOpacity(kind, stubTint)));
      drawFittedText(p, box.adjusted(8, 0, -8, 0), Qt::AlignCenter,
                     kit::font(kit::FontRole::title3, QFont::Bold), text(), 0.8);
      break;
    case Form::stubWithItems:
      paintStubWithItems(p);
      break;
  }
}

void WorkBar::paintStubWithItems(QPainter& p) {
  const QColor kind = kit::colour(pages::kindColour(work_.kind), this);
  const QRectF box(rect());
  p.fillRect(box, withOpacity(kind, stubTint));
  double y = (box.height() - stubContentHeight()) / 2;
  const double headline = QFontMetricsF(kit::font(kit::FontRole::headline)).height();
  // With a title button the text is the button's to draw; painting it here too would show it
  // twice.
  if (!title_) {
    p.setPen(kit::textColourOn(pages::kindColour(work_.kind), palette(), withOpacity(kind, stubTint)));
    drawFittedText(p, QRectF(18, y, box.width() - 36 - (link_ ? link_->width() + 4 : 0), headline),
                   Qt::AlignLeft | Qt::AlignVCenter, kit::font(kit::FontRole::headline), kit::qs(work_.title),
                   1.0);
  }
  y += headline + 8;
  if (work_.kind == DashboardWorkload::Kind::image) {
    const QFont caption2 = kit::font(kit::FontRole::caption2);
    const QString engines = kit::L("Radeon のエンジン");
    // The Japanese line may need a fallback font taller than the caption's own height, which is
    // what the layout counts; the extra height is taken from the gap of 8 below.
    const double lineHeight =
        std::max(QFontMetricsF(caption2).height(), double(kit::lineHeight(caption2, engines)));
    p.setPen(kit::textColourOn(ColourRole::image, palette(), withOpacity(kind, stubTint)));
    drawFittedText(p, QRectF(18, y, box.width() - 36, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, caption2,
                   engines, 1.0);
  }
}

// The width at which paintBar shows title and status uncut; 0 for the other forms, which ask for
// none. A title of 80 and a status of 40, with a capsule and no link, give 6 + 9 + 5 + 80 + 1 + 5
// + 40 + 58 + 6 = 210. paintBar then has 126 after the dot, just what 81 + 5 + 40 need.
double WorkBar::wantedWidth() const {
  if (form_ != Form::bar) return 0;
  const QFont captionBold = kit::font(kit::FontRole::caption, QFont::Bold);
  const QFont caption2Bold = kit::font(kit::FontRole::caption2, QFont::Bold);
  double wanted = 6 + 9 + 5 + kit::keptWidth(captionBold, kit::qs(work_.title)) + 1;
  if (const auto status = pages::bar::titleStatus(work_))
    wanted += 5 + kit::keptWidth(caption2Bold, kit::qs(*status));
  return wanted + (work_.editing ? 0 : 58) + (link_ ? link_->width() + 5 : 0) + 6;
}

void WorkBar::paintBar(QPainter& p) {
  const QRectF box(rect());
  const double w = box.width();
  const double h = box.height();
  const QColor fill = barFill(work_, this);
  // Chosen against the fill as it is really drawn, since a pale bar may need another ink than a
  // full one.
  const QColor inkColour = kit::textColourOn(pages::ink(work_.kind), palette(), fill);
  p.fillRect(box, fill);
  if (work_.editing) {
    QPen dashed(withOpacity(kit::colour(kit::ColourRole::primary, this), 0.6), 1);
    dashed.setDashPattern({5, 4});
    p.setPen(dashed);
    p.setBrush(Qt::NoBrush);
    // Half a pixel inwards, so the dashed line falls on whole pixels inside the box.
    p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
  }

  // Title line: dot, title cut in the middle, the status of a language model.
  const QFont captionBold = kit::font(kit::FontRole::caption, QFont::Bold);
  const QFont caption2Bold = kit::font(kit::FontRole::caption2, QFont::Bold);
  const auto status = pages::bar::titleStatus(work_);
  // As high as its texts draw, their fallback fonts' lines included: a Japanese status or a Thai title
  // in a line sized for Latin letters was shrunk until its strokes merged.
  const double lineHeight = std::max(
      {QFontMetricsF(captionBold).height(), double(kit::lineHeight(captionBold, kit::qs(work_.title))),
       status ? double(kit::lineHeight(caption2Bold, kit::qs(*status))) : 0.0});
  const double left = 6;
  double right = w - 6 - (work_.editing ? 0 : 58);
  // Uses the link's position as place left it, so the layout must have run before the paint.
  if (link_) right = std::min(right, link_->x() - 5.0);
  double x = left;
  const double mid = 6 + lineHeight / 2;
  p.setPen(Qt::NoPen);
  const auto dot = pages::bar::dot(work_);
  p.setBrush(dot == ColourRole::inkOnWork ? withOpacity(kit::shade::inkOnFill(), 0.6)
                                          : kit::colour(dot, this));
  p.drawEllipse(QRectF(x, mid - 4.5, 9, 9));
  x += 9 + 5;
  // With 60 left after the dot, a title needing 81 and a status of 40, the status gets min(40, 60
  // - 5 - 36) = 19 and the title the remaining 36. A title needing less than 36 reserves just its
  // own width, and the max with 0 keeps a very narrow bar from giving negative widths.
  double statusWidth = 0;
  const double titleNeeds = kit::keptWidth(captionBold, kit::qs(work_.title)) + 1;
  // The status comes first, but the title keeps room for a few letters so the bar never loses its name.
  if (status)
    statusWidth = std::min(kit::keptWidth(caption2Bold, kit::qs(*status)),
                           std::max(0.0, right - x - 5 - std::min(titleNeeds, 36.0)));
  // Packed from the leading edge: the title takes what it needs of the room the status leaves.
  const double titleWidth = std::min(titleNeeds, std::max(0.0, right - x - (status ? statusWidth + 5 : 0)));
  p.setPen(inkColour);
  drawFittedText(p, QRectF(x, 6, titleWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, captionBold,
                 kit::qs(work_.title), 1.0, Qt::ElideMiddle);
  if (status) {
    p.setPen(work_.faulted ? kit::textColourOn(ColourRole::warning, palette(), fill) : inkColour);
    drawFittedText(p, QRectF(x + titleWidth + 5, 6, statusWidth, lineHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, caption2Bold, kit::qs(*status), 1.0);
  }

  // The figure is centred in the room from y 26 down, and is left out when showsFigure finds that
  // room too small.
  if (memory_) {
    const double k = pages::bar::kvHeight(&*memory_, h);
    const double room = pages::bar::room(h, k);
    if (pages::bar::showsFigure(room)) {
      const std::string text = pages::bar::figureText(*memory_);
      p.setPen(inkColour);
      drawFittedText(p, QRectF(0, 26, w, room), Qt::AlignCenter, figureFont(pages::figure(w, room, text)),
                     kit::qs(text), 0.5);
    }
    // The strip fills the lowest k pixels, and the weights text ends 2 above it. Without kvBytes
    // neither is drawn.
    if (memory_->kvBytes) {
      QFont captionDigits = kit::font(kit::FontRole::caption);
      // This pen also serves the two texts on the strip; just the font changes between them, to
      // bold for the label and back for the amount.
      p.setPen(inkColour);
      p.setFont(captionDigits);
      kit::drawKeptText(&p, QRectF(0, 0, w - 8, h - k - 2), Qt::AlignRight | Qt::AlignBottom,
                        kit::qs(pages::bar::weightsText(*memory_)));
      const QRectF strip(0, h - k, w, k);
      p.fillRect(strip, kit::shade::kvStrip());
      p.setFont(kit::font(kit::FontRole::caption, QFont::Bold));
      kit::drawKeptText(&p, strip.adjusted(6, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter,
                        QStringLiteral("KV"));
      p.setFont(captionDigits);
      kit::drawKeptText(&p, strip.adjusted(6, 0, -6, 0), Qt::AlignRight | Qt::AlignVCenter,
                        kit::qs(pages::bar::kvText(*memory_)));
    }
  } else if (auto middle = pages::bar::middleText(work_)) {
    p.setPen(inkColour);
    drawFittedText(p, box.adjusted(4, 0, -4, 0), Qt::AlignCenter, kit::font(kit::FontRole::caption2),
                   kit::qs(*middle), 1.0);
  }
}

}  // namespace dashboard
