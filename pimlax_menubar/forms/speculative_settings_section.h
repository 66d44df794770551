#pragma once

#include <optional>

#include "kit/form_kit.h"
#include "pages/speculative_section_model.h"
#include "placement/draft_capability.h"

class QComboBox;
class QLabel;

namespace placement {
class SettingsBinding;
}  // namespace placement

namespace forms {

class MemoryBar;

// The section that edits the speculative mode and the draft device of the
// settings behind the binding. The capability is absent while no plan has
// been read. It writes only on the user's choice; the caller calls `sync`
// whenever the settings or the capability change.
class SpeculativeSettingsSection : public kit::form::Section {
  Q_OBJECT
 public:
  explicit SpeculativeSettingsSection(placement::SettingsBinding& settings, QWidget* parent = nullptr);
  // `planFailed`: there is no capability because the plan could not be read, so nothing is being
  // checked.
  void sync(const std::optional<SpeculativeCapability>& capability, bool planFailed = false);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  placement::SettingsBinding& settings_;
  std::optional<SpeculativeCapability> capability_;
  bool planFailed_ = false;
  QComboBox* mode_;
  QComboBox* device_;
  QLabel* automatic_;
  QLabel* reason_;
  MemoryBar* extra_;
  QLabel* notes_[2];
};

// Fills a pop-up picker with options, disabling entries through their item
// flags; a current option that is disabled still shows as current.
void fillPicker(QComboBox* picker, const std::vector<pages::SpeculativeOption>& options, int current);

}  // namespace forms
