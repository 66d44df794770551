#pragma once

#include <QVariant>
#include <optional>
#include <string>
#include <vector>

namespace store {

// A string list as QSettings gives it back: a list of texts, or one text for
// a list of one ("" is the empty list).
// The store's recent configurations and the shell's "AppleLanguages" are read with it.
std::vector<std::string> listSetting(const QVariant& value);

// A flag as QSettings gives it back: a bool, or the INI text of one; none for anything else.
// The settings' ComfyUI switch is read with it.
std::optional<bool> flagSetting(const QVariant& value);

}  // namespace store
