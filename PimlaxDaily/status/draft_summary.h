#pragma once

#include <optional>
#include <string>

#include "placement/model_settings.h"

// "候補生成　次回: … · 実行中: …": the speculative mode the next load will use
// and what the running server does, in the language shown now. `next` is
// absent when the model has no settings; `runningMode` is the raw mode the
// running server reports and `ownerState` its state word.
std::string speculationSummary(const std::optional<ModelSettings>& next, bool running, bool metal,
                               const std::optional<std::string>& runningMode,
                               const std::optional<std::string>& ownerState);
