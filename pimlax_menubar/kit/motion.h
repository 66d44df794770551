#pragma once

namespace kit {

// Whether views animate their transitions. The page harness turns motion off so that every
// render shows where things come to rest; the app leaves it on.
bool motionEnabled();
void setMotionEnabled(bool enabled);

// The one length of every transition.
inline constexpr int transitionMs = 300;

}  // namespace kit
