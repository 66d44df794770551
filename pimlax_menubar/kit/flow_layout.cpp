/*
 * Two layouts whose height follows their width: one breaks its items into lines, the other sets
 * two parts side by side or one above the other. In both, heightForWidth and setGeometry run the
 * same arrange, which either measures or also places, so the height a parent reserves matches the
 * placement. Items that report themselves empty, such as hidden widgets, take neither room nor
 * gap. Each layout owns its items and deletes them in its destructor.
 */
#include "kit/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace kit {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(spacing);
}

// Deletes the items, not the widgets they wrap; takeAt gives null once the list is empty, which
// ends the loop.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  QLayoutItem* item = items_.takeAt(index);
  invalidate();
  return item;
}

// A height of 0 will do, as arrange reads the origin and the width of the rectangle but not its
// height.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::sizeHint() const {
  // All on one line.
  const QMargins m = contentsMargins();
  int width = 0;
  int height = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    // Widths 50, 60 and 40 with a spacing of 6 ask for 50 + 6 + 60 + 6 + 40 = 162.
    width += (width > 0 ? spacing() : 0) + hint.width();
    height = std::max(height, hint.height());
  }
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

QSize FlowLayout::minimumSize() const {
  // One control a line: as wide as the widest.
  const QMargins m = contentsMargins();
  int width = 0;
  int height = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    width = std::max(width, item->sizeHint().width());
    // The tallest item alone: the height of the further lines a narrow width needs comes from
    // heightForWidth.
    height = std::max(height, item->sizeHint().height());
  }
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

// Gathers items until the next one does not fit, then places the whole line at once, because
// centring an item needs the height of the tallest in its line.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.marginsRemoved(m);
  const int gap = std::max(spacing(), 0);
  QList<QLayoutItem*> line;
  int lineWidth = 0;
  int y = area.y();
  bool any = false;
  auto flush = [&] {
    // The gap comes before a line, not after it, so none trails the last line.
    if (any) y += gap;
    int lineHeight = 0;
    for (const QLayoutItem* item : line) lineHeight = std::max(lineHeight, item->sizeHint().height());
    if (apply) {
      int x = area.x();
      for (QLayoutItem* item : line) {
        QSize size = item->sizeHint();
        // An item wider than the area ends up alone on its line and is narrowed to the area.
        size.setWidth(std::min(size.width(), area.width()));
        item->setGeometry(QRect(QPoint(x, y + (lineHeight - size.height()) / 2), size));
        x += size.width() + gap;
      }
    }
    y += lineHeight;
    any = true;
    line.clear();
    lineWidth = 0;
  };
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const int width = item->sizeHint().width();
    // With an area of 150, a gap of 6 and widths 60, 70 and 40, the first two take 136; the third
    // would make 182 and starts a new line. The test for an empty line keeps a too wide first item
    // from closing a line with nothing in it.
    if (!line.isEmpty() && lineWidth + gap + width > area.width()) flush();
    lineWidth += (line.isEmpty() ? 0 : gap) + width;
    line << item;
  }
  if (!line.isEmpty()) flush();
  return y - area.y() + m.top() + m.bottom();
}

ReflowRow::ReflowRow(QWidget* lead, QWidget* controls, int leadWidth, QWidget* parent, int spacing)
    : QLayout(parent), lead_(nullptr), controls_(nullptr), leadWidth_(leadWidth) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(spacing);
  addChildWidget(lead);
  addChildWidget(controls);
  // The items are made here because addItem deletes whatever it is given.
  lead_ = new QWidgetItem(lead);
  controls_ = new QWidgetItem(controls);
}

ReflowRow::~ReflowRow() {
  delete lead_;
  delete controls_;
}

void ReflowRow::addItem(QLayoutItem* item) {
  // The row holds exactly its two parts.
  delete item;
}

int ReflowRow::count() const { return (lead_ ? 1 : 0) + (controls_ ? 1 : 0); }

// Counts the parts still held: once the lead is taken, the controls are at index 0.
QLayoutItem* ReflowRow::itemAt(int index) const {
  QLayoutItem* items[] = {lead_, controls_};
  int seen = 0;
  for (QLayoutItem* item : items) {
    if (!item) continue;
    if (seen++ == index) return item;
  }
  return nullptr;
}

// The caller owns the part returned; its pointer becomes null, which the other methods treat as
// absent.
QLayoutItem* ReflowRow::takeAt(int index) {
  QLayoutItem* item = itemAt(index);
  if (item == lead_) lead_ = nullptr;
  if (item == controls_) controls_ = nullptr;
  if (item) invalidate();
  return item;
}

namespace {

bool absent(const QLayoutItem* item) { return item == nullptr || item->isEmpty(); }

int heightAt(const QLayoutItem* item, int width) {
  if (absent(item)) return 0;
  return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

}  // namespace

// With a leadWidth of 200, a spacing of 12, controls 120 wide and no margins, the parts stack
// below 332 and stand side by side from 332 on. A part that is absent leaves nothing to stack.
bool ReflowRow::stacksAt(int width) const {
  if (absent(controls_) || absent(lead_)) return false;
  const QMargins m = contentsMargins();
  return width - m.left() - m.right() < leadWidth_ + spacing() + controls_->sizeHint().width();
}

int ReflowRow::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize ReflowRow::sizeHint() const {
  const QMargins m = contentsMargins();
  const QSize lead = absent(lead_) ? QSize() : lead_->sizeHint();
  const QSize controls = absent(controls_) ? QSize() : controls_->sizeHint();
  const int gap = absent(lead_) || absent(controls_) ? 0 : spacing();
  return {lead.width() + gap + controls.width() + m.left() + m.right(),
          std::max(lead.height(), controls.height()) + m.top() + m.bottom()};
}

QSize ReflowRow::minimumSize() const {
  const QMargins m = contentsMargins();
  const QSize lead = absent(lead_) ? QSize() : lead_->minimumSize();
  const QSize controls = absent(controls_) ? QSize() : controls_->sizeHint();
  // As wide as the stacked form needs. The controls count with their size hint rather than their
  // minimum, since they are not meant to shrink.
  return {std::max(lead.width(), controls.width()) + m.left() + m.right(),
          std::max(lead.height(), controls.height()) + m.top() + m.bottom()};
}

void ReflowRow::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int ReflowRow::arrange(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.marginsRemoved(m);
  const QSize controls = absent(controls_) ? QSize(0, 0) : controls_->sizeHint();
  int height = 0;
  // Given the full width, as stacksAt takes the margins off itself.
  if (stacksAt(rect.width())) {
    const int leadHeight = heightAt(lead_, area.width());
    const int width = std::min(controls.width(), area.width());
    if (apply) {
      lead_->setGeometry(QRect(area.x(), area.y(), area.width(), leadHeight));
      controls_->setGeometry(QRect(area.x(), area.y() + leadHeight + spacing(), width, controls.height()));
    }
    height = leadHeight + spacing() + controls.height();
  } else {
    const int gap = absent(controls_) || absent(lead_) ? 0 : spacing();
    // The controls take their width first: of 400, controls of 120 and a gap of 12 leave the lead
    // 268.
    const int leadWidth = std::max(area.width() - controls.width() - gap, 0);
    const int leadHeight = heightAt(lead_, leadWidth);
    if (apply) {
      if (!absent(lead_)) lead_->setGeometry(QRect(area.x(), area.y(), leadWidth, leadHeight));
      if (!absent(controls_))
        controls_->setGeometry(
            QRect(area.x() + area.width() - controls.width(), area.y(), controls.width(), controls.height()));
    }
    height = std::max(leadHeight, controls.height());
  }
  return height + m.top() + m.bottom();
}

}  // namespace kit
