#pragma once

#include "ops/op.h"
// The ops that change settings, components and the Metal server, and the
// two calibration ops. Two settings targets are written by the daemon itself
// (the image lane's choices and a model's engine) and journalled as "write"
// records; every other write becomes one run of the runtime tool, started
// as an operation like a model load. A calibration is such a run too, on a
// stopped GPU; it is cancelled through a file beside its log.

namespace write_ops {

using op::Call;
using op::Outcome;

// "settings.set", "components.register", "metal.start" and "metal.stop".
Outcome write(Call& call);

Outcome calibration_run(Call& call);
Outcome calibration_cancel(Call& call);

}  // namespace write_ops
