#pragma once

#include <QPushButton>
#include <string>

#include "pages/config_panel.h"

class DailyModel;

namespace configurations {

// The store's answers the Load button of one configuration is decided from.
pages::ConfigLoadFacts configLoadFacts(const DailyModel& store, const std::string& name);

// A configuration's Load button on the panel: label, enabled state and tooltip follow the store;
// a press asks the store to load the configuration, nothing more.
class ConfigLoadButton : public QPushButton {
  Q_OBJECT
 public:
  ConfigLoadButton(DailyModel& store, std::string name, QWidget* parent = nullptr);
  void refresh();

 private:
  DailyModel& store_;
  std::string name_;
};

}  // namespace configurations
