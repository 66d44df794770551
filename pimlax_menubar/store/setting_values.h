#pragma once

#include <QVariant>
#include <string>
#include <vector>

namespace store {

// A string list as QSettings gives it back: a list of texts, or one text for
// a list of one ("" is the empty list).
// The store's recent configurations and the shell's "AppleLanguages" are read with it.
std::vector<std::string> listSetting(const QVariant& value);

}  // namespace store
