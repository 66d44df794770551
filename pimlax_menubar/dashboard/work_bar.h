#pragma once

#include <QAbstractButton>
#include <optional>
#include <vector>

#include "dashboard/diagram_actions.h"
#include "pages/dashboard_diagram.h"

namespace kit {
class Ports;
}

namespace dashboard {

// One selectable entry inside a bar: a dot and the title, on one row 20 high.
class ItemRow : public QAbstractButton {
  Q_OBJECT
 public:
  ItemRow(const pages::DashboardWorkload::Item& item, pages::ColourRole colour, QWidget* parent);
  // The same entry's new title or state.
  void setItem(const pages::DashboardWorkload::Item& item);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  pages::DashboardWorkload::Item item_;
  pages::ColourRole colour_;
};

// The Eject capsule at a bar's top trailing corner.
class EjectCapsule : public QAbstractButton {
  Q_OBJECT
 public:
  EjectCapsule(pages::ColourRole ink, QWidget* parent);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  pages::ColourRole ink_;
};

// A button that is only its text (a stub's title).
class TitleButton : public QAbstractButton {
  Q_OBJECT
 public:
  TitleButton(const QString& text, const QFont& font, pages::ColourRole colour, QWidget* parent);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  pages::ColourRole colour_;
};

// The place of one workload in the diagram's left column, in one of four
// forms: the LLM slot, a filled bar, an empty slot, an empty slot with items.
class WorkBar : public QAbstractButton {
  Q_OBJECT
 public:
  WorkBar(const pages::DashboardDiagram& diagram, const pages::DashboardWorkload& work,
          DiagramActions* actions, kit::Ports& ports, QWidget* parent);
  // The same workload's new values, set on the widgets it has; its inner controls are made again
  // only when their set changes (other items, a link that comes or goes). Says whether anything changed.
  bool setWork(const pages::DashboardDiagram& diagram, const pages::DashboardWorkload& work);
  // Whether showing `work` keeps every inner control of this bar.
  bool keepsControlsFor(const pages::DashboardWorkload& work) const;
  const pages::DashboardWorkload& work() const { return work_; }
  // The width at which a bar's title line is drawn whole: its name and state beside the Eject capsule.
  double wantedWidth() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  enum class Form { llmSlot, bar, stub, stubWithItems };
  static Form formOf(const pages::DashboardWorkload& work);
  void makeControls();
  void updateControls();
  void place();
  void paintBar(QPainter& painter);
  void paintStubWithItems(QPainter& painter);
  void makeLink(pages::ColourRole colour);
  void describe();
  double stubContentHeight() const;

  DiagramActions* actions_;
  kit::Ports& ports_;
  pages::DashboardWorkload work_;
  std::optional<pages::DashboardMemory> memory_;
  bool ejectDisabled_ = false;
  Form form_ = Form::bar;
  std::vector<ItemRow*> items_;
  QAbstractButton* link_ = nullptr;
  EjectCapsule* eject_ = nullptr;
  TitleButton* title_ = nullptr;
};

}  // namespace dashboard
