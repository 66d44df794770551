#pragma once

#include <QLayout>
#include <QList>

namespace kit {

// Controls side by side, as many on a line as the width holds, the rest on the next lines; each
// keeps the width it asks for. A row of buttons that a narrow column cannot hold on one line.
class FlowLayout : public QLayout {
  Q_OBJECT
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int spacing = 6);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Places the items in `rect` (only measures when `apply` is false); the height used.
  int arrange(const QRect& rect, bool apply) const;
  QList<QLayoutItem*> items_;
};

// A leading part (a title and its lines) with controls at its trailing edge while the leading part
// keeps at least `leadWidth` beside them; in a narrower row the controls go below it, at the
// leading edge. The controls never shrink and the row never asks for more than the wider of the two.
class ReflowRow : public QLayout {
  Q_OBJECT
 public:
  ReflowRow(QWidget* lead, QWidget* controls, int leadWidth, QWidget* parent = nullptr, int spacing = 12);
  ~ReflowRow() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;
  // Whether the controls stand below the leading part at `width`.
  bool stacksAt(int width) const;

 private:
  int arrange(const QRect& rect, bool apply) const;
  QLayoutItem* lead_;
  QLayoutItem* controls_;
  int leadWidth_;
};

}  // namespace kit
