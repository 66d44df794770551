#pragma once

#include "records/shown_text.h"

namespace store {

// A message fills a few lines of its pane at most; a run's output inside it
// comes already cut to its end where that matters.
inline constexpr records::TextBound messageBound{240, 3};

}  // namespace store
