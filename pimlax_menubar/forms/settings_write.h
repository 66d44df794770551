#pragma once

class ModelSettings;
class SettingsBinding;

// Writes a whole new value through the binding, and nothing when it equals
// the current one: choosing what is already chosen writes nothing.
void writeSettings(SettingsBinding& binding, const ModelSettings& settings);
