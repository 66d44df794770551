#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <functional>
#include <optional>
#include <string>

#include "pages/dashboard_diagram.h"

namespace dashboard {

// The connection badge of a full card: its symbol and text, with its own help.
class ConnectionBadge : public QLabel {
  Q_OBJECT
 public:
  ConnectionBadge(const pages::GPUCard::Badge& badge, QWidget* parent);
  void setBadge(const pages::GPUCard::Badge& badge);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
};

// One GPU of the diagram's right column; a click selects the GPU.
class GPUCardButton : public QAbstractButton {
  Q_OBJECT
 public:
  GPUCardButton(pages::GPUCard card, QWidget* parent);
  const pages::GPUCard& card() const { return card_; }
  // The same GPU's new values, set on this card: a press on it still ends as its click.
  void setCard(pages::GPUCard card);
  // The width at which its name and state are drawn whole, at their full size.
  double wantedWidth() const;
  // The name as last drawn: cut in the middle, as GPUs of one model differ at their end.
  const QString& shownName() const { return shownName_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void apply();
  void placeBadge();
  void paintCompact(QPainter& painter);
  void paintFull(QPainter& painter);
  pages::GPUCard card_;
  ConnectionBadge* badge_ = nullptr;
  QString shownName_;
  // Where the left button went down and where the pointer is now, on the screen.
  std::optional<QPointF> pressedAt_;
  std::optional<QPointF> pointerAt_;
};

// The tab left of a card that expands or collapses it. A child of the
// diagram area, since it sits outside the card.
class SizeTab : public QAbstractButton {
  Q_OBJECT
 public:
  SizeTab(const pages::GPUCard& card, QWidget* parent);
  void setCard(const pages::GPUCard& card);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  pages::ColourRole colour_ = pages::ColourRole::cardDiscrete;
  QString symbol_;
};

}  // namespace dashboard
