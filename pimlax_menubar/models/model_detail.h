#pragma once

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "catalog/model_folder.h"
#include "pages/model_detail.h"
#include "placement/placement_plan.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace forms {
class CalibrationSection;
class LoadProgressView;
class LoadSettingsSections;
}  // namespace forms

namespace placement {
class DraftSettingsBinding;
}  // namespace placement

namespace store {
class ModelsStore;
}  // namespace store

namespace kit::form {
class Section;
class RoleLabel;
class WarningLabel;
}  // namespace kit::form
namespace kit {
class Ports;
class SegmentedPicker;
}  // namespace kit

namespace agents {
class AgentSettingsSection;
}  // namespace agents

namespace models {

class CompetingProcessNotice;
class DiskAccessNotice;
class ModelActionRow;
class PlanFacts;

// The page of one catalogue model that is not registered or runs on the Mac GPU: its state and
// actions, plan facts, load settings, calibration, engine, agent connection, running status and
// log. It keeps nothing of its own: every change the store publishes is shown in place, and every
// button calls a store method.
class ModelDetail : public QWidget {
  Q_OBJECT
 public:
  ModelDetail(store::ModelsStore& store, kit::Ports& ports, std::string id, QWidget* parent = nullptr);
  const std::string& id() const { return id_; }
  QPlainTextEdit* outputPane() const { return output_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh(bool outputChanged);
  void showHeader(const std::optional<ModelRow>& row, const std::optional<PlacementPlan>& plan,
                  const std::optional<ModelSettings>& draft, bool running, bool loading);
  void showCalibration(const std::optional<ModelRow>& row, const std::optional<PlacementPlan>& plan,
                       const std::optional<ModelSettings>& draft);
  void showEngines();
  void showAgent(const std::optional<PlacementPlan>& plan);
  void showRunning(const std::optional<PlacementPlan>& plan, bool running);
  void showLog(bool outputChanged);
  std::optional<PlacementPlan> plan() const;

  store::ModelsStore& store_;
  kit::Ports& ports_;
  std::string id_;

  // Left column.
  QLabel* title_;
  QLabel* subtitle_;
  kit::form::RoleLabel* state_;
  ModelActionRow* actions_;
  kit::form::WarningLabel* calibrationWarning_;
  QWidget* progressBox_;
  QVBoxLayout* progressLayout_;
  forms::LoadProgressView* loadProgress_ = nullptr;
  QWidget* plainProgress_;
  QProgressBar* bar_;
  kit::form::RoleLabel* progressCaption_;
  kit::form::Section* facts_;
  kit::form::WarningLabel* blocker_;
  PlanFacts* planFacts_;
  placement::DraftSettingsBinding* binding_;
  std::vector<forms::LoadSettingsSections*> forms_;
  std::optional<std::string> planErrorShown_;
  bool formsFed_ = false;
  QVBoxLayout* calibrationSlot_;
  forms::CalibrationSection* calibration_ = nullptr;

  // Right column.
  kit::form::Section* engine_;
  QVBoxLayout* engineSlot_;
  kit::SegmentedPicker* picker_ = nullptr;
  std::optional<pages::EngineSection> engineShown_;
  kit::form::RoleLabel* vllmNote_;
  kit::form::Section* metalAgent_;
  kit::form::RoleLabel* metalAdvice_;
  kit::form::RoleLabel* metalHarness_;
  agents::AgentSettingsSection* agentSection_;
  QVBoxLayout* sectionsSlot_;
  QWidget* sectionsView_ = nullptr;
  std::vector<DailyStatus::Section> sectionsShown_;
  kit::form::RoleLabel* sectionsPlaceholder_;
  QLabel* metalState_;
  kit::form::RoleLabel* executionSummary_;
  QLabel* api_;
  QPushButton* copyAPI_;
  std::string apiCopied_;
  QVBoxLayout* noticeSlot_;
  DiskAccessNotice* diskNotice_ = nullptr;
  std::optional<ModelFolder> deniedShown_;
  CompetingProcessNotice* competing_;
  QPlainTextEdit* output_;
};

}  // namespace models
