#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/mcp_pairing.h"
#include "client/daemon_client.h"

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace store {
class AgentsStore;
}  // namespace store

namespace kit {
class Ports;
}

namespace agents {

class AgentJobs;
class PairedAgentRow;

// Pairing coding agents with the service's MCP endpoint: the one-time code,
// the instructions to copy, renewing the code, and the paired agents.
class MCPPairingSection : public QWidget {
  Q_OBJECT

 public:
  // `daemon` forms the client at the start of each run, on the main thread.
  MCPPairingSection(store::AgentsStore& model, kit::Ports& ports, std::function<DaemonClient()> daemon,
                    QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void run(const std::optional<std::string>& op, const nlohmann::json& params);
  void buildControls();
  void rebuild();
  void showAgents();
  void renew();
  void revoke(const std::string& agentID);

  kit::Ports& ports_;
  std::function<DaemonClient()> daemon_;
  AgentJobs* jobs_;
  QVBoxLayout* codeBody_;
  QWidget* agentsSection_;
  QVBoxLayout* agentsBody_;
  // The controls stay while the code can be shown: a run sets new values on them, so the picker's
  // open list and the focus live through it. A text shown instead of them is made when needed.
  QLabel* problemLabel_ = nullptr;
  QWidget* progress_ = nullptr;
  QLabel* disabled_ = nullptr;
  QWidget* controls_ = nullptr;
  QLabel* code_ = nullptr;
  QPushButton* codeToggle_ = nullptr;
  QComboBox* picker_ = nullptr;
  QLabel* codexNote_ = nullptr;
  QPushButton* renew_ = nullptr;
  QLabel* noAgents_ = nullptr;
  std::vector<std::pair<std::string, PairedAgentRow*>> rows_;  // by agent id, in list order

  std::optional<MCPPairing> pairing_;
  std::vector<MCPPairedAgent> agents_;
  std::optional<std::string> problem_;
  bool shown_ = false;
  MCPPairing::Agent agent_ = MCPPairing::Agent::claudeCode;
  bool busy_ = false;
};

}  // namespace agents
