#pragma once

#include <QPushButton>
#include <string>

#include "pages/config_panel.h"

namespace store {
class ConfigsStore;
}  // namespace store

namespace configurations {

// The store's answers the Load button of one configuration is decided from.
pages::ConfigLoadFacts configLoadFacts(const store::ConfigsStore& store, const std::string& name);

// A configuration's Load button on the panel: label, enabled state and tooltip follow the store;
// a press asks the store to load the configuration, nothing more.
class ConfigLoadButton : public QPushButton {
  Q_OBJECT
 public:
  ConfigLoadButton(store::ConfigsStore& store, std::string name, QWidget* parent = nullptr);
  void refresh();

 private:
  store::ConfigsStore& store_;
  std::string name_;
};

}  // namespace configurations
