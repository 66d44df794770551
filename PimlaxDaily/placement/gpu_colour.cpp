/*
 * Gives each colour role its fixed name; a value outside the enum falls back to "gray", so the
 * name is not empty.
 */
#include "placement/gpu_colour.h"

std::string_view colourName(GPUColour colour) {
  switch (colour) {
    case GPUColour::gray:
      return "gray";
    case GPUColour::blue:
      return "blue";
    case GPUColour::macNode:
      return "macNode";
    case GPUColour::orange:
      return "orange";
    case GPUColour::purple:
      return "purple";
    case GPUColour::cyan:
      return "cyan";
    case GPUColour::teal:
      return "teal";
  }
  return "gray";
}
