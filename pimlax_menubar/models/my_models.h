#pragma once

#include <QWidget>

class DailyModel;
class QVBoxLayout;

namespace kit {
class Ports;
}

namespace models {

// The registered models with their state and buttons, then the models the
// registered external endpoints offer, each with its identifier to copy.
class MyModels : public QWidget {
  Q_OBJECT
 public:
  MyModels(DailyModel& store, kit::Ports& ports, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();

  DailyModel& store_;
  kit::Ports& ports_;
  QWidget* body_ = nullptr;
  QVBoxLayout* column_;
};

}  // namespace models
