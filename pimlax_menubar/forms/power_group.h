#pragma once

#include <QWidget>

#include "pages/power_group_model.h"

namespace kit::form {
class Section;
}
class QLabel;
class QSlider;

namespace placement {
class SettingsBinding;
}  // namespace placement

namespace forms {

class ModelHTTPProfileSection;

// The power group of the load-settings form: the GPU power section and, when
// asked for, the per-model HTTP-profile section.
class PowerGroup : public QWidget {
  Q_OBJECT
 public:
  explicit PowerGroup(placement::SettingsBinding& settings, QWidget* parent = nullptr);
  void sync(const pages::LoadSettingsInput& input);

 private:
  placement::SettingsBinding& settings_;
  kit::form::Section* power_;
  QLabel* rowLabel_;
  QLabel* rowValue_;
  QSlider* slider_;
  QLabel* caption_;
  ModelHTTPProfileSection* profile_;
};

}  // namespace forms
