#pragma once

#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "pages/model_page.h"

class QLabel;
class QPushButton;

namespace forms {
class ModelHTTPProfileSection;
}  // namespace forms

namespace store {
class ModelsStore;
}  // namespace store

namespace kit {
class Ports;
class RowListView;
}  // namespace kit

namespace agents {
class AgentSettingsSection;
}  // namespace agents

namespace models {

// The page of one registered model that runs on the external GPUs: its name,
// state and speculation summary, its configurations, its HTTP profile with
// the save button, and the agent settings. It follows the store in place, so
// the profile editor keeps its text, cursor and focus.
class ModelPage : public QWidget {
  Q_OBJECT
 public:
  ModelPage(store::ModelsStore& store, kit::Ports& ports, std::string id, QWidget* parent = nullptr);

  const std::string& modelID() const { return id_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void refreshConfigurations();
  void retranslate();
  void editProfile(const std::string& text);

  store::ModelsStore& store_;
  kit::Ports& ports_;
  std::string id_;
  QWidget* content_;
  QLabel* title_;
  QLabel* subtitle_;
  QLabel* state_;
  QLabel* summary_;
  kit::RowListView* configurations_ = nullptr;
  QPushButton* newConfig_;
  forms::ModelHTTPProfileSection* profile_;
  QWidget* saveRow_;
  QPushButton* save_;
  agents::AgentSettingsSection* agent_;
  // The configurations listed, the revision of the configurations they were read at, and whether
  // something else they show (the GPUs) changed since: an edit of another model's configuration
  // leaves the list alone.
  std::vector<pages::ModelConfigurationLine> lines_;
  std::int64_t configsSeen_ = 0;
  bool configurationsStale_ = true;
};

}  // namespace models
