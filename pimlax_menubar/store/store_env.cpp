#include "store/store_env.h"

#include <chrono>
#include <utility>

#include "runtime/run_cli.h"

namespace store {

namespace {

class RealEnv final : public StoreEnv {
 public:
  double now() const override { return DaemonClient::now(); }

  double wallClock() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  CommandResult runTool(const DailyCLI& cli, const std::vector<std::string>& arguments,
                        const Environment& environment, std::optional<double> timeout,
                        const CancelHook& cancelled, std::function<void()> ended) const override {
    return runCLI(cli, arguments, environment, timeout, cancelled, std::move(ended));
  }

  DaemonClient::Result<nlohmann::json> call(const DaemonClient& service, const std::string& op,
                                            const nlohmann::json& params, std::optional<double> deadline,
                                            const std::function<bool()>& stopped) const override {
    return service.call(op, params, std::nullopt, std::nullopt, deadline, stopped);
  }

  DaemonClient::Result<CommandResult> run(const DaemonClient& service, const std::string& op,
                                          nlohmann::json params, double poll, double timeout,
                                          const std::function<bool()>& stopped) const override {
    return service.run(op, std::move(params), poll, timeout, stopped);
  }

  DaemonClient::Result<std::optional<CommandResult>> readCommand(
      const DaemonClient& service, const std::vector<std::string>& arguments, std::optional<double> deadline,
      const std::function<bool()>& stopped) const override {
    return service.readCommand(arguments, deadline, stopped);
  }
};

}  // namespace

const StoreEnv& StoreEnv::real() {
  static const RealEnv env;
  return env;
}

}  // namespace store
