#pragma once

class ModelSettings;

namespace placement {
class SettingsBinding;
}  // namespace placement

namespace forms {

// Writes a whole new value through the binding, and nothing when it equals
// the current one: choosing what is already chosen writes nothing.
void writeSettings(placement::SettingsBinding& binding, const ModelSettings& settings);

}  // namespace forms
