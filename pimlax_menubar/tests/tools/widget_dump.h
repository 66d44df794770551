#pragma once

#include <string>
#include <vector>

class QWidget;

// One line per visible widget under `top` (itself first), indented by two
// blanks a level: class, then the object name, text, tooltip, state,
// opacity below 1 and the kit's "symbol" and "role" properties where set. A
// menu lists its actions beneath it.
std::vector<std::string> dumpWidgets(const QWidget* top);
