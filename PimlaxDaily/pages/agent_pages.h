#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/agent_activity.h"
#include "agents/agent_client.h"
#include "agents/mcp_pairing.h"
#include "agents/mcp_registration.h"
#include "client/daemon_client.h"
#include "look/colour_role.h"
#include "runtime/daily_cli.h"
#include "runtime/environment.h"

// What the agent screens decide, without a display: the agents' marks, the
// launch line applying would register, the Apply rule and the confirmation's
// words, the lane-owner rows, the activity outcomes, the pairing section's
// contents and the calibration section's copy-label rule.
namespace pages {

// ---- Registrations ----

using Registrations = std::map<std::string, MCPRegistration>;

// The line applying would register: the first registered agent's flags on the
// shipped line; the registration alone without a shipped server; the shipped
// line alone without a registration.
std::optional<MCPRegistration> agentTemplate(const std::optional<MCPRegistration>& bundled,
                                             const Registrations& registrations,
                                             const std::vector<AgentClient>& clients);

// Some registration runs another command or script than the template.
bool agentsOutdated(const std::optional<MCPRegistration>& templateLine, const Registrations& registrations);

// The socket the agent screens talk to: the runner's when it has one, else
// the standard one of the environment (which honours the root overrides).
std::string agentSocket(const std::optional<DailyCLI>& cli, const Environment& environment);
// The service's journal beside that socket.
std::string agentJournalPath(const std::optional<DailyCLI>& cli, const Environment& environment);

// ---- Agents section ----

enum class AgentMark { notInstalled, registered, registeredReadOnly, unregistered };

// The pane's mark: not installed, registered, else unregistered.
AgentMark paneMark(bool installed, bool registered);
// The calibration entry's mark also tells whether measuring is allowed.
AgentMark calibrationMark(bool installed, const std::optional<MCPRegistration>& registration);

struct MarkText {
  std::string text;    // looked up
  std::string symbol;  // empty for none
  ColourRole colour = ColourRole::secondary;
};
MarkText markText(AgentMark mark);

// The pane's pending choice of permissions and operator name.
struct AgentChoice {
  bool allowCalibration = false;
  bool allowSettings = false;
  bool allowRegistration = false;
  bool allowCommunity = false;
  bool allowLoad = false;
  std::string by;

  static AgentChoice of(const MCPRegistration& line);
  friend bool operator==(const AgentChoice&, const AgentChoice&) = default;
};

// "適用" is enabled when there is a template, nothing applies, and the
// registrations are outdated or the choice differs from the template
// (the name compared exactly, untrimmed).
bool applyEnabled(const std::optional<MCPRegistration>& templateLine, bool busy, bool outdated,
                  const AgentChoice& choice);

struct ConfirmationText {
  std::string title;
  std::string button;
  std::string message;
};
// `confirming` is "apply" or the id of the agent to register.
ConfirmationText confirmation(std::string_view confirming, const AgentChoice& choice);

// ---- Lane owners ----

// The known writers the lane's "追加" menu offers, in their order.
std::vector<std::string> addableWriters(const std::vector<std::string>& writers);
// The trimmed name when the name field may add it to the lane.
std::optional<std::string> acceptedCustomName(std::string_view typed,
                                              const std::vector<std::string>& writers);

struct OwnerEditText {
  std::string title;
  std::string button;
  bool destructive = false;
  std::string message;
};
OwnerEditText ownerEditText(const std::string& lane, const std::string& writer, bool add);

struct LockoutText {
  std::string title;
  std::string message;
};
LockoutText lockoutText(const std::string& lane, const std::string& writer);
// The typed lane, trimmed of blanks and tabs, is exactly the lane.
bool lockoutConfirmed(std::string_view typed, const std::string& lane);

// ---- Activity ----

struct Outcome {
  std::string text;  // looked up
  ColourRole colour = ColourRole::secondary;
};
Outcome activityOutcome(const AgentActivity& activity);
// "計測 · m" or "プロファイル採用 · —".
std::string activityKind(const AgentActivity& activity);
// The requester, or "—".
std::string activityRequester(const AgentActivity& activity);

// ---- Pairing ----

// Sixteen bullets, or the code when shown.
std::string pairingCodeText(const std::string& code, bool shown);
// The label, else the id.
std::string pairedAgentTitle(const MCPPairedAgent& agent);
// Who a question names: the label, else (also when empty) the id.
std::string pairedAgentName(const MCPPairedAgent& agent);
// The id, and " · " with the date text when one is given.
std::string pairedAgentDetail(const MCPPairedAgent& agent, const std::optional<std::string>& date);

struct PairingContents {
  std::optional<MCPPairing> pairing;
  std::vector<MCPPairedAgent> agents;
  std::optional<std::string> problem;
  friend bool operator==(const PairingContents&, const PairingContents&) = default;
};

// One control op: its result or failure, as the service client gives it.
using PairingCall =
    std::function<DaemonClient::Result<nlohmann::json>(const std::string& op, const nlohmann::json& params)>;

// The section's run: the optional op (result ignored), the code, and the
// list while the endpoint is on. A failure stops the run and becomes the
// problem; the pairing read before it stays.
PairingContents runPairing(const PairingCall& call, const std::optional<std::string>& op,
                           const nlohmann::json& params);

// ---- Calibration section ----

// The language the prompt starts in: the first preferred language is Japanese.
bool promptStartsJapanese(const std::vector<std::string>& preferredLanguages);

// Which copy button shows "コピーしました": the title clicked last, until its
// own timer runs out; an older timer leaves a newer title alone.
struct CopyLabel {
  std::optional<std::string> copied;
  void clicked(const std::string& title) { copied = title; }
  void expired(const std::string& title) {
    if (copied == title) copied.reset();
  }
};

}  // namespace pages
