#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalog/model_folder.h"
#include "placement/model_settings.h"
#include "placement/placement_plan.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/store_types.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace store {
class AgentsStore;
class ConfigsStore;
class ModelsStore;
}  // namespace store

namespace forms {
class CalibrationSection;
class LoadSettingsSections;
}  // namespace forms

namespace placement {
class DraftSettingsBinding;
}  // namespace placement

namespace kit {
class Ports;
}

namespace models {
class CompetingProcessNotice;
class DiskAccessNotice;
}  // namespace models

namespace configurations {

class ConfigNameTitle;
class ConfigLogText;
class ConfigNoticeRows;

// The editor of one named configuration: its header with the rename title, "保存", Load and the
// menu, the notices that explain what cannot be done, the three load-settings parts on one draft,
// the calibration block, the agent entry and the log. Everything shown is read from the store's
// configurations part; the draft's binding gets the models part, the agent entry the agents part.
class ConfigDetail : public QWidget {
  Q_OBJECT
 public:
  ConfigDetail(store::ConfigsStore& store, store::ModelsStore& models, store::AgentsStore& agents,
               kit::Ports& ports, std::string name, QWidget* parent = nullptr);
  ~ConfigDetail() override;

  // Applies the edited name through the store; `then` gets the resulting name, only after a
  // successful rename (at once when nothing is renamed). It holds the store, never the page.
  void commitName(std::function<void(const std::string&)> then = {});
  bool renamed() const;
  // Why the typed name cannot be given; none when it can or is not sent.
  std::optional<std::string> nameRefusal(const std::string& text) const;
  void focusIfAsked();

  const std::string& nameText() const { return nameText_; }
  bool editingName() const { return editingName_; }
  int columns() const { return columns_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void arrange(int columns);
  void setEditingName(bool on);
  void setNameText(const std::string& text);
  void askDelete();
  void readCalibrationIfNew();
  void showLogNotices(const std::optional<ModelFolder>& denied, const std::optional<std::string>& hint);

  store::ConfigsStore& store_;
  store::AgentsStore& agents_;
  kit::Ports& ports_;
  std::string name_;
  std::string nameText_;
  bool editingName_ = false;
  // A rename sent and not yet answered: refused, the title goes back to the stored name.
  bool renameSent_ = false;
  bool shown_ = false;
  int columns_ = 0;
  std::optional<std::optional<store::CalibrationSource>> seenSource_;
  std::optional<std::string> seenRenaming_;

  placement::DraftSettingsBinding* binding_ = nullptr;
  QScrollArea* columnAreas_[3] = {};
  QVBoxLayout* columnRows_[3] = {};
  QWidget* header_ = nullptr;
  ConfigNameTitle* title_ = nullptr;
  QLabel* model_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* summary_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* load_ = nullptr;
  QToolButton* menu_ = nullptr;
  QAction* makeDefault_ = nullptr;
  QWidget* notices_ = nullptr;
  std::unique_ptr<ConfigNoticeRows> noticeRows_;
  forms::LoadSettingsSections* placement_ = nullptr;
  forms::LoadSettingsSections* launch_ = nullptr;
  forms::LoadSettingsSections* power_ = nullptr;
  QWidget* calibration_ = nullptr;
  forms::CalibrationSection* calibrationSection_ = nullptr;
  QWidget* calibrationPlaceholder_ = nullptr;
  QLabel* measureRefusal_ = nullptr;
  QWidget* agentHolder_ = nullptr;
  QWidget* agent_ = nullptr;
  std::optional<std::pair<std::optional<PlacementPlan>, ModelSettings>> agentInputs_;
  std::string agentModel_;
  QWidget* log_ = nullptr;
  QWidget* logNotices_ = nullptr;
  models::DiskAccessNotice* diskNotice_ = nullptr;
  std::optional<ModelFolder> diskShown_;
  models::CompetingProcessNotice* competingNotice_ = nullptr;
  ConfigLogText* logText_ = nullptr;
};

// The store's output in caption monospace, selectable, cut after 12 lines as laid out at its
// width; the twelfth ends in "…" when text was cut.
class ConfigLogText : public QWidget {
  Q_OBJECT
 public:
  explicit ConfigLogText(QWidget* parent = nullptr);
  void setOutput(const QString& text);
  QLabel* label() const { return label_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();
  QString output_;
  QLabel* label_;
};

// The first `maxLines` lines of `text` wrapped at `width` in `font`; the last ends in "…" when
// anything was left out.
QString cutToLines(const QString& text, const QFont& font, int width, int maxLines);

}  // namespace configurations
