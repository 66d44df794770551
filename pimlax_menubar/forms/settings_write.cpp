/*
 * Compares a settings value with the bound one before passing it on.
 */
#include "forms/settings_write.h"

#include "placement/settings_binding.h"

namespace forms {

void writeSettings(placement::SettingsBinding& binding, const ModelSettings& settings) {
  if (binding.get() == settings) return;
  binding.set(settings);
}

}  // namespace forms
