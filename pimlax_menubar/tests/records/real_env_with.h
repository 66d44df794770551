#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "store/store_env.h"

namespace support {

// The real StoreEnv with a test's own answer in the places where the real one cannot be steered:
// the ComfyUI queues it probes, the moment between the check of a program and its start, and the
// pauses between reads. What a hook leaves unset is the real one's.
class RealEnvWith final : public store::StoreEnv {
 public:
  // Ports in, the first busy one out.
  std::function<std::optional<int>(const std::vector<int>& ports)> queues;
  // Runs just before the real start, after the program was checked.
  std::function<void()> beforeStart;
  // Pauses are written down and passed at once instead of waited out.
  bool passPauses = false;

  std::vector<double> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

  double now() const override { return real_.now(); }
  double wallClock() const override { return real_.wallClock(); }
  void pause(double seconds, const std::stop_token& stop) const override {
    if (!passPauses) return real_.pause(seconds, stop);
    std::lock_guard lock(mutex_);
    pauses_.push_back(seconds);
  }

  CommandResult runTool(const DailyCLI& cli, const std::vector<std::string>& arguments,
                        const Environment& environment, std::optional<double> timeout,
                        const CancelHook& cancelled, std::function<void()> ended) const override {
    return real_.runTool(cli, arguments, environment, timeout, cancelled, std::move(ended));
  }
  DaemonClient::Result<nlohmann::json> call(const DaemonClient& service, const std::string& op,
                                            const nlohmann::json& params, std::optional<double> deadline,
                                            const std::function<bool()>& stopped) const override {
    return real_.call(service, op, params, deadline, stopped);
  }
  DaemonClient::Result<CommandResult> run(const DaemonClient& service, const std::string& op,
                                          nlohmann::json params, double poll, double timeout,
                                          const std::function<bool()>& stopped) const override {
    return real_.run(service, op, std::move(params), poll, timeout, stopped);
  }
  DaemonClient::Result<std::optional<CommandResult>> readCommand(
      const DaemonClient& service, const std::vector<std::string>& arguments, std::optional<double> deadline,
      const std::function<bool()>& stopped) const override {
    return real_.readCommand(service, arguments, deadline, stopped);
  }

  std::optional<int> busyComfyQueue(const std::vector<int>& ports,
                                    const std::stop_token& stop) const override {
    return queues ? queues(ports) : real_.busyComfyQueue(ports, stop);
  }
  int startDetached(pid_t& pid, int program, const std::vector<std::string>& arguments,
                    const Environment& environment) const override {
    if (beforeStart) beforeStart();
    return real_.startDetached(pid, program, arguments, environment);
  }

 private:
  const store::StoreEnv& real_ = store::StoreEnv::real();
  mutable std::mutex mutex_;
  mutable std::vector<double> pauses_;
};

}  // namespace support
