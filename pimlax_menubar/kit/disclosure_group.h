#pragma once

#include <QPointer>
#include <QToolButton>
#include <QWidget>

class QVBoxLayout;

namespace kit {

// A collapsible group: a header button with a chevron and its label, and the content below it,
// shown only while expanded. The header is checkable: checked means expanded.
class DisclosureGroup : public QWidget {
  Q_OBJECT
 public:
  explicit DisclosureGroup(const QString& label, QWidget* parent = nullptr);

  QToolButton* header() const { return header_; }
  QWidget* content() const { return content_; }
  // The content's layout: the group's rows go here.
  QVBoxLayout* rows() const { return rows_; }
  bool isExpanded() const { return header_->isChecked(); }
  // Expands or collapses without signalling.
  void setExpanded(bool expanded);
  void setLabel(const QString& label);

 signals:
  // Only when the user opens or closes the group.
  void expandedChanged(bool expanded);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void redraw();
  QToolButton* header_;
  QWidget* content_;
  QVBoxLayout* rows_;
};

// The header of a form's part that opens below it, where the owner lays out the header and the part
// itself (a form's rows, a panel's content made anew): a flat checkable button whose arrow points
// down while open, the part shown only then.
class DisclosureButton : public QToolButton {
  Q_OBJECT
 public:
  explicit DisclosureButton(QWidget* parent = nullptr);
  // The part shown while open, from now on (it may be replaced; none hides nothing).
  void setBody(QWidget* body);

 private:
  QPointer<QWidget> body_;
};

}  // namespace kit
