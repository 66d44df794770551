/*
 * Maps a colour role to a fixed text name through one switch, with a case for each enumerator and
 * no state.
 */
#include "look/colour_role.h"

namespace pages {

// The returned view points at a string literal, so it stays valid for the whole program and nobody
// has to free it. The switch has no default case, which lets a compiler that warns about unhandled
// enumerators point at a role added without a name.
std::string_view colourRoleName(ColourRole role) {
  switch (role) {
    case ColourRole::primary:
      return "primary";
    case ColourRole::secondary:
      return "secondary";
    case ColourRole::tertiary:
      return "tertiary";
    case ColourRole::separator:
      return "separator";
    case ColourRole::accent:
      return "accent";
    case ColourRole::link:
      return "link";
    case ColourRole::panelBackground:
      return "panelBackground";
    case ColourRole::shadow:
      return "shadow";
    case ColourRole::ready:
      return "ready";
    case ColourRole::busy:
      return "busy";
    case ColourRole::warning:
      return "warning";
    case ColourRole::error:
      return "error";
    case ColourRole::destructive:
      return "destructive";
    case ColourRole::unverified:
      return "unverified";
    case ColourRole::defaultMark:
      return "defaultMark";
    case ColourRole::llm:
      return "llm";
    case ColourRole::image:
      return "image";
    case ColourRole::i2p:
      return "i2p";
    case ColourRole::inkOnWork:
      return "inkOnWork";
    case ColourRole::inkOnImageWork:
      return "inkOnImageWork";
    case ColourRole::runningItem:
      return "runningItem";
    case ColourRole::cardMetal:
      return "cardMetal";
    case ColourRole::cardIntel:
      return "cardIntel";
    case ColourRole::cardDiscrete:
      return "cardDiscrete";
    case ColourRole::gpuMetal:
      return "gpuMetal";
    case ColourRole::gpuMacNode:
      return "gpuMacNode";
    case ColourRole::gpuRadeon:
      return "gpuRadeon";
    case ColourRole::gpuRadeonSecond:
      return "gpuRadeonSecond";
    case ColourRole::gpuIntel:
      return "gpuIntel";
    case ColourRole::gpuOther:
      return "gpuOther";
    case ColourRole::gpuAbsent:
      return "gpuAbsent";
  }
  // Reached only when `role` holds a value outside the enumerators, such as one cast from an
  // integer. Without this return the function would then run off its end, which is undefined
  // behaviour.
  return "primary";
}

}  // namespace pages
