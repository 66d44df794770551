/*
 * Small helpers for store actions: a refusal's text, a JSON number for seconds, and a check of the
 * calling thread.
 */
#include "store/action_values.h"

#include <QThread>

#include <cmath>
#include <cstdint>

#include "image/image_runs.h"
#include "l10n/localized.h"

namespace store {

std::string refusalText(const CommandResult& result) {
  std::string last = lastNonEmptyLine(result.output);
  return last.empty() ? l10n::L("保存できません") : last;
}

// 5.0 is written as 5 and not 5.0, while 2.5 stays 2.5.
nlohmann::json seconds(double value) {
  return value == std::floor(value) ? nlohmann::json(std::int64_t(value)) : nlohmann::json(value);
}

// The constructing thread becomes the owner.
OwningThread::OwningThread() : thread_(QThread::currentThread()) {}

// Does nothing unless ZUNOR_THREAD_CHECKS is defined; then a call from another thread ends the
// program.
void OwningThread::check([[maybe_unused]] const char* owner) const {
#ifdef ZUNOR_THREAD_CHECKS
  if (QThread::currentThread() != thread_) qFatal("%s: used off the thread that owns it", owner);
#endif
}

}  // namespace store
