#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <optional>

class QVBoxLayout;

namespace kit {

class SymbolButton;

// The sheet-like panel the main window slides up over the dashboard to host a page: a handle bar
// that drags its height and holds the close button (also Escape), a divider, then the page.
// The height is the owner's value: the panel only reports the wanted height as it changes.
class BottomPanel : public QWidget {
  Q_OBJECT
 public:
  explicit BottomPanel(QWidget* parent = nullptr);
  ~BottomPanel() override;

  double heightValue() const { return height_; }
  void setHeightValue(double height) { height_ = height; }
  // The height when the current drag began; none outside a drag.
  std::optional<double> dragStart() const { return start_; }

  // Puts the page in (the panel owns it); a null page leaves the panel empty.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  QWidget* handleBar() const { return bar_; }
  // Where the panel covers what lies beneath it with its opaque fill: nothing beneath shows there.
  QRect opaqueArea() const;
  SymbolButton* closeButton() const { return close_; }

  // The handle bar's drag, in global coordinates: the bar's mouse events call these.
  void dragPressed(QPointF global);
  void dragMoved(QPointF global);
  void dragReleased();

 signals:
  // At every step of a drag (unlimited) and once at its end (limited to the stored range).
  void heightChanged(double height);
  void closeRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // Clicks on the panel stay on it: they never reach the dashboard below.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Notes whether each Escape began over an open popup.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placeShadow();
  void escapePressed();

  double height_ = 0;
  std::optional<double> start_;
  std::optional<QPointF> pressed_;
  bool dragging_ = false;
  bool escapeOverPopup_ = false;
  QWidget* backdrop_ = nullptr;
  QWidget* bar_ = nullptr;
  SymbolButton* close_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QVBoxLayout* holder_ = nullptr;
  QWidget* content_ = nullptr;
  QPointer<QWidget> shadow_;
};

// A one-point line in the separator colour.
class Divider : public QWidget {
  Q_OBJECT
 public:
  explicit Divider(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kit
