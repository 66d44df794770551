#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Text that comes from outside (a tool's or the service's message) made fit
// to show: a progress bar redrawn with carriage returns or a run's whole
// output must not reach a label, where laying out megabytes of text stalls
// the interface for seconds and shows a wall of text.
namespace records {

// How much of an outside text its place shows.
struct TextBound {
  std::size_t characters = 160;  // user-perceived characters, the ellipsis and line feeds included
  std::size_t lines = 3;
  // Which end survives a cut: the start of a message, or the end of a run's
  // output, where its last words say what went wrong.
  enum class Keep { start, end } keep = Keep::start;
};

struct ShownText {
  std::string text;
  // Something was left out: a cut, a dropped line or an overwritten progress state.
  bool shortened = false;
};

// The text as shown: invalid UTF-8 becomes U+FFFD; each line keeps only the
// last state that carriage returns drew; ANSI escape sequences and control
// characters go (a tab becomes a space); blank lines and trailing white space
// go; then at most `bound.lines` lines and `bound.characters` characters
// stay, the cut marked with "…". Linear in the size of the text.
ShownText boundedText(std::string_view raw, const TextBound& bound = {});

// boundedText's text; when something was left out, the whole text goes to
// the application's log first, headed by `where` (once while a place keeps
// showing the same text).
std::string shownText(std::string_view raw, std::string_view where, const TextBound& bound = {});

// Where the whole texts go: standard error (the application's log) unless a
// test replaces it; an empty function restores that.
using TextLog = std::function<void(std::string_view where, std::string_view whole)>;
void setTextLog(TextLog log);

}  // namespace records
