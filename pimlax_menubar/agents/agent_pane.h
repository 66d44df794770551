#pragma once

#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_client.h"
#include "agents/lane_owners.h"
#include "pages/agent_pages.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace store {
class AgentsStore;
}  // namespace store

namespace kit {
class LeadingLabeledContent;
class Ports;
class TrailingSwitch;
}  // namespace kit

namespace agents {

class ActivityRow;
class AgentState;
class MCPPairingSection;

// The client the pairing section talks through: the runner's socket when the
// store has a runner with one (an empty path included), else the standard
// socket of the store's environment. Formed anew for each run.
DaemonClient agentPairingClient(const store::AgentsStore& model);

// The settings window's agents tab: the agents and their registration, the
// pairing, the permissions applied to every registration, the lane owners
// and what agents did.
class AgentPane : public QWidget {
  Q_OBJECT

 public:
  AgentPane(store::AgentsStore& model, kit::Ports& ports, QWidget* parent = nullptr);
  // Tests give the agents' tools.
  AgentPane(store::AgentsStore& model, kit::Ports& ports, std::vector<AgentClient> clients,
            QWidget* parent = nullptr);

  AgentState& state() const { return *state_; }
  // owners.json beside the runner's socket; none without a runner socket.
  std::optional<std::string> ownersPath() const;
  void loadOwners();
  void editOwners(const std::string& lane, const std::string& writer, bool add);
  // The pending choice takes the template's flags and name.
  void sync();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void refresh();
  void refreshAgents();
  void refreshOwners();
  void refreshActivity();
  void confirm(const std::string& confirming);
  void removeWriter(const std::string& lane, const std::string& writer);
  void askOwnerEdit(const std::string& lane, const std::string& writer, bool add);
  void storeChanged();
  std::optional<std::string> runnerSocket() const;

  void buildOwners(QWidget* content);
  void openCustomName(const std::string& lane);
  void fillAddMenu(const std::string& lane);
  std::vector<std::string> writersOf(const std::string& lane) const;

  // The widgets of one agent, one lane and one operation, kept by their id while they are shown.
  struct AgentRow {
    QWidget* mark = nullptr;
    QPushButton* add = nullptr;
  };
  struct LaneRow {
    QWidget* row = nullptr;
    QHBoxLayout* line = nullptr;
    std::vector<std::pair<std::string, QToolButton*>> writers;
    QLabel* none = nullptr;
    QWidget* custom = nullptr;
    QLineEdit* field = nullptr;
    QPushButton* confirmAdd = nullptr;
    QLabel* customNote = nullptr;
  };

  store::AgentsStore& model_;
  kit::Ports& ports_;
  AgentState* state_;
  bool shownOnce_ = false;
  std::optional<std::optional<std::string>> lastSocket_;
  std::optional<MCPRegistration> lastTemplate_;

  pages::AgentChoice choice_;
  std::vector<kit::TrailingSwitch*> toggles_;
  QLineEdit* by_ = nullptr;
  QPushButton* apply_ = nullptr;
  QLabel* message_ = nullptr;
  QVBoxLayout* agentRows_ = nullptr;
  QVBoxLayout* ownerRows_ = nullptr;
  QVBoxLayout* activityRows_ = nullptr;
  std::map<std::string, AgentRow> agents_;
  kit::LeadingLabeledContent* server_ = nullptr;
  QLabel* noServer_ = nullptr;
  std::map<std::string, LaneRow> lanes_;
  QLabel* ownersErrorLabel_ = nullptr;
  QLabel* noOwnersPath_ = nullptr;
  QLabel* noActivity_ = nullptr;
  QVBoxLayout* activityList_ = nullptr;
  std::vector<ActivityRow*> activity_;

  LaneOwnersMap owners_;
  std::optional<std::string> ownersError_;
  std::optional<std::string> customLane_;
  QString customName_;
};

}  // namespace agents
