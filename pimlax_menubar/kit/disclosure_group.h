#pragma once

#include <QPointer>
#include <QToolButton>
#include <QWidget>

class QVBoxLayout;

namespace kit {

// The header of a part that opens below it, where the owner lays out the header and the part itself
// (a form's rows, a panel's content made anew): a flat checkable button whose mark points down while
// open, the part shown only then.
class DisclosureButton : public QToolButton {
  Q_OBJECT
 public:
  // The mark: the style's arrow (a form's parts), or a small chevron in the secondary colour beside a
  // group's label (DisclosureGroup). Two looks kept as the screens drew them.
  enum class Look { arrow, chevron };
  explicit DisclosureButton(QWidget* parent = nullptr, Look look = Look::arrow);
  // The part shown while open, from now on (it may be replaced; none hides nothing).
  void setBody(QWidget* body);
  // Opens or closes without signalling.
  void setOpen(bool open);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void showState();
  QPointer<QWidget> body_;
  Look look_;
};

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

 private:
  DisclosureButton* header_;
  QWidget* content_;
  QVBoxLayout* rows_;
};

}  // namespace kit
