#pragma once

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

}  // namespace kit
