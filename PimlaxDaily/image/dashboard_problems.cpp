// The image problems the dashboard shows.
#include "image/image_status.h"
#include "status/daily_status.h"

namespace {

// The image tool's own text for a GPU held outside its home; compared only.
constexpr std::string_view heldElsewhereText = "このhome以外のセッションがGPUを使用しています（marker保持）";

// This system's language model, healthy and idle, holding the GPU.
bool servesIdle(const DailyStatus& llm) {
  const std::string owner = llm.ownerState.value_or("");
  return llm.health == "healthy" && llm.model && !llm.operation && (owner == "ready" || owner == "busy") &&
         llm.problems.empty() && llm.ownerPID && *llm.ownerPID >= 1;
}

}  // namespace

std::vector<std::string> ImageStatus::dashboardProblems(const DailyStatus* knownLLM,
                                                        bool deviceSelected) const {
  std::vector<std::string> all = problems.value_or(std::vector<std::string>{});
  if (phase != "error" || knownLLM == nullptr || !servesIdle(*knownLLM) || all.size() != 1) return all;
  if (problemCodes) {
    if (problemCodes->size() != 1 || (*problemCodes)[0].code != "gpu_held_elsewhere") return all;
  } else if (all[0] != heldElsewhereText) {
    return all;
  }
  if (blockedOwnerPid) {
    if (*blockedOwnerPid != *knownLLM->ownerPID) return all;
  } else if (!(blockedByDeviceGuard.value_or(false) && deviceSelected)) {
    return all;
  }
  return {};
}
