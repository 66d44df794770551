/*
 * Holds one process-wide flag, on from the start, without any locking.
 */
#include "kit/motion.h"

namespace kit {

namespace {
bool motion = true;
}

bool motionEnabled() { return motion; }

void setMotionEnabled(bool enabled) { motion = enabled; }

}  // namespace kit
