#include "forms/settings_write.h"

#include "placement/settings_binding.h"

void writeSettings(SettingsBinding& binding, const ModelSettings& settings) {
  if (binding.get() == settings) return;
  binding.set(settings);
}
