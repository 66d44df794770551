#pragma once

#include "ops/op.h"
// The ops that read state and change nothing. Five are answered at once
// under the daemon mutex; the five read adapters run one short command of
// the runtime tool and give the mutex back before their child starts, so a
// slow reader never holds up other requests. None of them journals.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace query_ops {

using op::Call;
using op::Outcome;

// The status record without "daily_health" and "problems".
Outcome status(Call& call);
// Daily files changed outside the daemon, the operation in flight and the
// journal's last 20 records, newest first.
Outcome doctor(Call& call);
// The model catalogue of the daily home.
Outcome models_list(Call& call);
// Every journal record of one operation and the tail of its log.
Outcome operations_get(Call& call);
// The calibration reservations and the pending diagnostic return.
Outcome calibration_status(Call& call);

// Body of the five read adapters: builds the tool's command for the op,
// gives the daemon mutex back and runs it.
Outcome read_adapter(Call& call);

// What a read adapter runs: the tool's argv (its script first) and the
// lane it belongs to.
struct ReaderCommand {
  std::vector<std::string> argv;
  std::string lane;
};

// Steps after the translation: interpreter, registry flag and environment
// taken from the daemon, the mutex given back, the child run under a
// 20-second deadline and its output turned into the op's result.
Outcome run_reader(Call& call, const ReaderCommand& command);

}  // namespace query_ops
