#pragma once

#include <string_view>

// The colour the split editor draws a GPU in (chips, layer blocks, rows): a
// role the screens resolve for the light or dark appearance.
enum class GPUColour { gray, blue, macNode, orange, purple, cyan, teal };

// The role's name as the screens' colour roles call it ("macNode").
std::string_view colourName(GPUColour colour);
