#pragma once

#include <QObject>

#include <optional>
#include <string>
#include <vector>

#include "agents/agent_client.h"
#include "agents/mcp_registration.h"
#include "pages/agent_pages.h"

namespace store {
class AgentsStore;
}  // namespace store

namespace agents {

class AgentJobs;

// What the agents have registered, what applying would register, and what
// agents did according to the service's journal. Each agent screen owns one.
class AgentState : public QObject {
  Q_OBJECT

 public:
  // The agents default to Codex then Claude Code under the user's home.
  explicit AgentState(store::AgentsStore& model, QObject* parent = nullptr);
  AgentState(store::AgentsStore& model, std::vector<AgentClient> clients, QObject* parent = nullptr);

  const pages::Registrations& registrations() const { return registrations_; }
  const std::vector<AgentActivity>& activity() const { return activity_; }
  const std::optional<std::string>& message() const { return message_; }
  bool busy() const { return busy_; }
  const std::vector<AgentClient>& clients() const { return clients_; }

  // The shipped server's launch line, read once per process.
  static const std::optional<MCPRegistration>& bundled(const store::AgentsStore& model);
  std::optional<MCPRegistration> templateLine() const;
  bool outdated() const;

  // Reads the registrations and the journal beside the socket the store's
  // runner uses now.
  void load();
  void apply(const pages::AgentChoice& choice, const std::optional<std::string>& alsoRegister);

 signals:
  // After any published field changed.
  void changed();

 private:
  store::AgentsStore& model_;
  std::vector<AgentClient> clients_;
  AgentJobs* jobs_;
  pages::Registrations registrations_;
  std::vector<AgentActivity> activity_;
  std::optional<std::string> message_;
  bool busy_ = false;
};

}  // namespace agents
