#pragma once

#include <QComboBox>

namespace kit {

// A picker whose entries are outside text (a file's or a GPU's name): the entry shown in the closed
// picker is cut with "…" to the picker's width rather than clipped mid-letter, its whole text in the
// tooltip while cut.
class ElidingComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit ElidingComboBox(QWidget* parent = nullptr);
  void setElideMode(Qt::TextElideMode mode) { mode_ = mode; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::TextElideMode mode_ = Qt::ElideRight;
  QString toolTipOwn_;  // the tooltip this picker set, so that one given by its owner stays
};

}  // namespace kit
