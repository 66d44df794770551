/*
 * Passes the agent screens' blocking work to the store's executor, keeping one process-wide count
 * of unapplied results.
 */
#include "store/agent_jobs.h"

#include <atomic>

#include "store/agents_store.h"
#include "store/blocking_executor.h"

namespace agents {

namespace {
std::atomic<int> agentJobCount{0};
}

AgentJobs::AgentJobs(store::AgentsStore& model, QObject* parent)
    : QObject(parent), model_(model), guard_(std::make_shared<Guard>()) {
  guard_->target = this;
}

AgentJobs::~AgentJobs() {
  std::lock_guard lock(guard_->mutex);
  // Taken under the mutex, so a job queuing its result finishes first and later ones find null.
  guard_->target = nullptr;
}

int AgentJobs::inFlight() { return agentJobCount.load(); }

std::shared_ptr<void> AgentJobs::inFlightToken() {
  ++agentJobCount;
  // The deleter runs even for a null pointer, once the last copy goes.
  return std::shared_ptr<void>(nullptr, [](void*) { --agentJobCount; });
}

void AgentJobs::postJob(std::function<void(std::stop_token)> job) { model_.executor().post(std::move(job)); }

}  // namespace agents
