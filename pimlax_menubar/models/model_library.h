#pragma once

#include <QWidget>

class DailyModel;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace kit {
class Ports;
}

namespace models {

// The unregistered GGUF files of the model folders, one column per folder,
// with a search over the titles and a link to the settings window. Picking a
// file selects it, which opens its detail page.
class ModelLibrary : public QWidget {
  Q_OBJECT
 public:
  ModelLibrary(DailyModel& store, kit::Ports& ports, QWidget* parent = nullptr);

  QString search() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void retranslate();

  DailyModel& store_;
  kit::Ports& ports_;
  QLineEdit* search_;
  QWidget* settingsLink_;
  QWidget* body_ = nullptr;
  QVBoxLayout* column_;
};

}  // namespace models
