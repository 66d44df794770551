#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "pages/gpu_page.h"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace forms {
class StatusSectionsView;
}  // namespace forms

namespace store {
class SettingsStore;
class StatusStore;
}  // namespace store

namespace kit {
class ElidedLabel;
class Ports;
class UserHold;
}  // namespace kit
namespace kit::form {
class ElidedRoleLabel;
class Section;
class RoleLabel;
}  // namespace kit::form
namespace settings {
class NodeSection;
}  // namespace settings

namespace dashboard {

// One GPU's page: its state, what runs on it, the configurations that use it,
// the status's details for the external GPU, and a new configuration on it. A network GPU's node
// section gets the store's settings part.
class GPUPage : public QWidget {
  Q_OBJECT
 public:
  GPUPage(store::StatusStore& store, store::SettingsStore& settings, kit::Ports& ports,
          const std::string& deviceId, QWidget* parent = nullptr);
  const std::optional<std::string>& target() const { return target_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuildLater();
  void rebuild();
  pages::GPUStateFacts stateFacts() const;
  pages::GPUCreateFacts createFacts() const;
  // The state column's sections, made once (again after a change of language) and then given
  // the new facts by updateState.
  void buildState();
  // Shows `facts` on the state column. Values change in place at any time; rows and sections that
  // come or go wait while the user holds something on the page (`free` false): then it returns false.
  bool updateState(const pages::GPUStateFacts& facts, bool free);
  bool updateNode(const pages::GPUStateFacts& facts, bool free);
  bool updateLoaded(const pages::GPUStateFacts& facts, bool free);
  bool updateConfigurations(const pages::GPUStateFacts& facts, bool free);
  bool updateDetails(const pages::GPUStateFacts& facts, bool free);
  QWidget* rightForm();
  void updateCreate(bool force = false);

  // A row of "Load した構成": its kind, label and font say which widget shows its value.
  struct LoadedLine {
    enum class Kind { selectable, labelled, note };
    Kind kind = Kind::labelled;
    QString label;
    int font = 0;  // kit::FontRole of a selectable value
    QString value;
  };
  // A saved configuration's row, kept by the configuration's name.
  struct ConfigRow {
    std::string name;
    QPushButton* button;
    kit::ElidedLabel* nameLabel;
    kit::form::ElidedRoleLabel* model;
  };

  store::StatusStore& store_;
  store::SettingsStore& settings_;
  kit::Ports& ports_;
  std::string deviceId_;
  std::optional<std::string> target_;
  QScrollArea* left_ = nullptr;
  QScrollArea* right_ = nullptr;
  bool rebuildQueued_ = false;
  // The facts the columns on screen show.
  std::optional<pages::GPUStateFacts> shownState_;
  // The state column waits to add or remove rows until the user lets go.
  bool structureWaits_ = false;
  // The language changed: the state column is made again.
  bool relabel_ = false;
  QWidget* stateColumn_ = nullptr;
  QLabel* icon_ = nullptr;
  QString iconSymbol_;
  kit::ElidedLabel* name_ = nullptr;
  kit::form::RoleLabel* connection_ = nullptr;
  kit::form::RoleLabel* caption_ = nullptr;
  settings::NodeSection* node_ = nullptr;
  kit::form::Section* loaded_ = nullptr;
  std::vector<LoadedLine> loadedLines_;
  std::vector<QWidget*> loadedValues_;  // per line: the LinesLabel, LeadingLabeledContent or RoleLabel
  kit::form::Section* using_ = nullptr;
  kit::form::RoleLabel* noConfiguration_ = nullptr;
  std::vector<ConfigRow> configRows_;
  kit::form::Section* details_ = nullptr;
  forms::StatusSectionsView* statusView_ = nullptr;
  QPushButton* doctor_ = nullptr;
  pages::GPUCreateFacts shownCreate_;
  kit::UserHold* hold_ = nullptr;
  QComboBox* picker_ = nullptr;
  QPushButton* make_ = nullptr;
  kit::form::RoleLabel* networkNote_ = nullptr;
};

}  // namespace dashboard
