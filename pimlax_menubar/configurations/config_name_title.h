#pragma once

#include <QFrame>
#include <QLabel>
#include <QPointer>

#include <functional>

#include "kit/elided_label.h"

class QPushButton;

namespace kit {
class TextField;
}

namespace configurations {

// The rename popover under the title: the field, "キャンセル" and "変更". Return in the field and
// "変更" are one action; Escape cancels; a click outside only closes it. A name that cannot be
// given shows why under the field and is not committed.
class ConfigNamePopover : public QFrame {
  Q_OBJECT
 public:
  // Why a typed name cannot be given; empty when it can.
  using Refusal = std::function<QString(const QString&)>;
  ConfigNamePopover(const QString& text, Refusal refusal, QWidget* parent);
  kit::TextField* field() const { return field_; }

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
  kit::TextField* field_;
  QPushButton* change_;
  QLabel* refusal_;
  Refusal refuses_;
  bool finished_ = false;
};

// The editor's title: the edited name (or the stored one), bold, cut in the middle to the width
// its header gives it; a double click asks for the rename popover.
class ConfigNameTitle : public kit::ElidedLabel {
  Q_OBJECT
 public:
  explicit ConfigNameTitle(const QString& name, QWidget* parent = nullptr);
  void setEditedText(const QString& text);
  void setRefusal(ConfigNamePopover::Refusal refusal) { refusal_ = std::move(refusal); }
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
  ConfigNamePopover::Refusal refusal_;
  QPointer<ConfigNamePopover> popover_;
};

}  // namespace configurations
