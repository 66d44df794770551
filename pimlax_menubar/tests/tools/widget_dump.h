#pragma once

#include <string>
#include <vector>

class QWidget;

// One line per visible widget under `top` (itself first), indented by two
// blanks a level: class, then the object name, text, tooltip, state,
// opacity below 1 and the kit's "symbol" and "role" properties where set. A
// menu lists its actions beneath it. A long list (the kit's item view) lists
// every row, in sight or not, as "Row name=KEY" with its texts beneath, the
// buttons among them, as the widgets they stand for.
std::vector<std::string> dumpWidgets(const QWidget* top);
