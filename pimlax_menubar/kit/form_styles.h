#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include "kit/elided_label.h"

namespace kit {

// A switch-style toggle: a checkable button drawn as a track with a knob.
class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A toggle row: its label on the leading side, at least 12 points of space, the switch at the
// trailing edge, however long the label.
class TrailingSwitch : public QWidget {
  Q_OBJECT
 public:
  explicit TrailingSwitch(const QString& label, QWidget* parent = nullptr);
  QLabel* label() const { return label_; }
  Switch* toggle() const { return switch_; }
  bool isChecked() const;
  void setChecked(bool on);

 signals:
  void toggled(bool on);

 private:
  QLabel* label_;
  Switch* switch_;
};

// A labelled row: the label, 12 points, then the content on the rest of the width. Text content is
// drawn in the secondary colour, at most `lines` lines (a name on one, cut with "…"), selectable.
// The label stands on the baseline of the content's first text, and the labelled rows that share a
// parent share one label column (at most half the row): the contents of a form start at one left
// edge.
class LeadingLabeledContent : public QWidget {
  Q_OBJECT
 public:
  LeadingLabeledContent(const QString& label, const QString& text, QWidget* parent = nullptr, int lines = 2);
  LeadingLabeledContent(const QString& label, QWidget* content, QWidget* parent = nullptr);
  QLabel* label() const { return label_; }
  // The text content, or nullptr when the row holds another widget.
  LinesLabel* text() const { return text_; }
  void setText(const QString& text);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build(const QString& label, QWidget* content);
  void tintText();
  // The label column shared with the sibling rows, and the label on the content's baseline.
  void align();
  void alignBaseline();
  void placeBaseline();
  ElidedLabel* label_ = nullptr;
  QWidget* content_ = nullptr;
  LinesLabel* text_ = nullptr;
  bool aligning_ = false;
  bool baselinePending_ = false;
};

}  // namespace kit
