#pragma once

#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "placement/split_editor_model.h"

class QAction;
class QHBoxLayout;
class QToolButton;
class QVBoxLayout;

namespace placement {

class GPULabel;
class LayerGauge;

// What a row's controls ask of the split editor.
struct SplitRowActions {
  std::function<void(std::int64_t count)> setLayers;
  std::function<bool(const std::vector<std::string>& texts)> drop;  // taken?
  std::function<void(std::int64_t step)> move;                      // -1 up, +1 down
  std::function<void(const GPUDevice& to)> reattach;
};

// The row's body: takes dropped rows and carries the two move actions.
class SplitRowBody : public QWidget {
  Q_OBJECT
 public:
  explicit SplitRowBody(QWidget* parent = nullptr);
  std::function<bool(const std::vector<std::string>&)> onDrop;
  QAction* moveUp = nullptr;
  QAction* moveDown = nullptr;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// The handle a row is dragged by: its device id as plain text.
class DragHandle : public QLabel {
  Q_OBJECT
 public:
  explicit DragHandle(QWidget* parent = nullptr);
  QString deviceId;
  QString name;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QPoint pressed_;
};

// One GPU of the split editor: the body (name, share, gauge, memory, notes)
// and beside it, for a saved GPU no longer connected, the "付け替え先" menu,
// which the body's disabling does not reach.
class SplitRow : public QWidget {
  Q_OBJECT
 public:
  SplitRow(SplitRowActions actions, QWidget* parent = nullptr);
  // Shows the row; `reference` gives the palette the colour roles resolve in.
  void setModel(const SplitRowModel& row, const QWidget* reference);
  SplitRowBody* body() const { return body_; }
  LayerGauge* gauge() const { return gauge_; }

 private:
  void fillMenu(const SplitRowModel& row);
  SplitRowActions actions_;
  SplitRowBody* body_;
  DragHandle* handle_;
  GPULabel* label_;
  QLabel* connection_;
  QLabel* layers_;
  LayerGauge* gauge_;
  QLabel* memoryKind_;
  QLabel* figure_;
  QVBoxLayout* notes_;
  QToolButton* reattach_;
  std::vector<GPUDevice> targets_;
};

}  // namespace placement
