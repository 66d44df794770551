#pragma once

#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "pages/my_models.h"

class DailyModel;
class FormSection;
class QScrollArea;
class QVBoxLayout;

namespace kit {
class Ports;
}

namespace models {

// The registered models with their state and buttons, then the models the
// registered external endpoints offer, each with its identifier to copy.
// Rows are kept by model id: a change makes, replaces or drops only the rows
// whose lines came, changed or went.
class MyModels : public QWidget {
  Q_OBJECT
 public:
  MyModels(DailyModel& store, kit::Ports& ports, QWidget* parent = nullptr);

  // The scrolling column (tests read its position).
  QScrollArea* scroll() const { return scroll_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void update(bool fresh = false);
  QWidget* registeredRow(const pages::RegisteredModelLine& line);
  QWidget* externalRow(const pages::ExternalModelLine& line);

  DailyModel& store_;
  kit::Ports& ports_;
  QScrollArea* scroll_ = nullptr;
  FormSection* mine_ = nullptr;
  FormSection* external_ = nullptr;
  QWidget* library_ = nullptr;
  std::vector<pages::RegisteredModelLine> lines_;
  std::vector<pages::ExternalModelLine> externalLines_;
  std::map<std::string, QWidget*> rows_;
  std::map<std::string, QWidget*> externalRows_;
};

}  // namespace models
