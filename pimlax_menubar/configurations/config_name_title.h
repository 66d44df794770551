#pragma once

#include <QFrame>
#include <QLabel>
#include <QPointer>

class QLineEdit;
class QPushButton;

namespace configurations {

// The rename popover under the title: the field, "キャンセル" and "変更". Return in the field and
// "変更" are one action; Escape cancels; a click outside only closes it.
class ConfigNamePopover : public QFrame {
  Q_OBJECT
 public:
  ConfigNamePopover(const QString& text, QWidget* parent);
  QLineEdit* field() const { return field_; }

 signals:
  void edited(const QString& text);
  void committed();
  void cancelled();
  void dismissed();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void finish(bool commit);
  QLineEdit* field_;
  QPushButton* change_;
  bool finished_ = false;
};

// The editor's title: the edited name (or the stored one), bold, elided in the middle; a double
// click asks for the rename popover.
class ConfigNameTitle : public QLabel {
  Q_OBJECT
 public:
  explicit ConfigNameTitle(const QString& name, QWidget* parent = nullptr);
  void setEditedText(const QString& text);
  // Opens the popover on `text` unless it is open; closes it.
  void openPopover(const QString& text);
  void closePopover();
  ConfigNamePopover* popover() const { return popover_; }

 signals:
  void doubleClicked();
  void edited(const QString& text);
  void committed();
  void cancelled();
  void dismissed();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QString name_;
  QPointer<ConfigNamePopover> popover_;
};

}  // namespace configurations
