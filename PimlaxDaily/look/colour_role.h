#pragma once

#include <string_view>

// What a drawn colour means. The page models decide the meaning; the screens look up each
// meaning's colour in one table per appearance, so a hue is never chosen twice.
namespace pages {

enum class ColourRole {
  // Texts and surfaces, derived from the window's palette.
  primary,          // body text
  secondary,        // captions, secondary labels, quiet symbols
  tertiary,         // placeholders, disabled marks
  separator,        // dividers, outlines
  accent,           // the palette's highlight
  link,             // a word that acts as a link, as the application's link buttons draw it
  panelBackground,  // the bottom panel's material
  shadow,
  // States.
  ready,        // running, loaded, installed, verified, done
  busy,         // a job or a load under way
  warning,      // needs the user's attention
  error,        // failed, refused, over a limit
  destructive,  // a control that removes something
  unverified,   // fits, not yet verified
  defaultMark,  // the default configuration's star
  // Kinds of work.
  llm,             // LLM workloads and configurations
  image,           // image-engine workloads
  i2p,             // image-to-prompt workloads
  inkOnWork,       // text and symbols on a filled LLM or i2p bar
  inkOnImageWork,  // the same on a filled image bar
  runningItem,     // the dot of an item that runs
  // GPUs on the dashboard's cards, by backend.
  cardMetal,
  cardIntel,
  cardDiscrete,  // any other backend
  // GPUs in the split editors, each kind apart.
  gpuMetal,
  gpuMacNode,  // a GPU of a Mac network node (both views)
  gpuRadeon,
  gpuRadeonSecond,  // a second Radeon model drawn beside the first
  gpuIntel,
  gpuOther,
  gpuAbsent,  // known but not connected
};

// The meaning's name, as the page harness's dump shows it ("warning").
std::string_view colourRoleName(ColourRole role);

}  // namespace pages
