#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/mcp_pairing.h"
#include "client/daemon_client.h"

class DailyModel;
class QVBoxLayout;

namespace kit {
class Ports;
}

namespace agents {

class AgentJobs;

// Pairing coding agents with the service's MCP endpoint: the one-time code,
// the instructions to copy, renewing the code, and the paired agents.
class MCPPairingSection : public QWidget {
  Q_OBJECT

 public:
  // `daemon` forms the client at the start of each run, on the main thread.
  MCPPairingSection(DailyModel& model, kit::Ports& ports, std::function<DaemonClient()> daemon,
                    QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void run(const std::optional<std::string>& op, const nlohmann::json& params);
  void rebuild();
  void fill();
  void renew();
  void revoke(const MCPPairedAgent& agent);

  kit::Ports& ports_;
  std::function<DaemonClient()> daemon_;
  AgentJobs* jobs_;
  QVBoxLayout* codeBody_;
  QWidget* agentsSection_;
  QVBoxLayout* agentsBody_;

  std::optional<MCPPairing> pairing_;
  std::vector<MCPPairedAgent> agents_;
  std::optional<std::string> problem_;
  bool shown_ = false;
  MCPPairing::Agent agent_ = MCPPairing::Agent::claudeCode;
  bool busy_ = false;
};

}  // namespace agents
