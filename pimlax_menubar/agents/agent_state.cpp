#include "agents/agent_state.h"

#include <cstddef>
#include <mutex>

#include "l10n/localized.h"
#include "records/shown_text.h"
#include "runtime/small_file.h"
#include "store/agent_jobs.h"
#include "store/agents_store.h"
#include "store/app_info.h"
#include "store/status_state.h"
#include "unicode/blanks.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace agents {

namespace {

struct LoadedAgents {
  pages::Registrations registrations;
  std::vector<AgentActivity> activity;
};

// Claude Code keeps its history in its user file and the journal grows with every operation:
// both are bounded more loosely than the home's small files, but bounded, and anything but a
// regular file (a named pipe would hang the read) reads as none.
constexpr std::size_t largestAgentFile = 64 * 1024 * 1024;

std::string agentFileText(const std::string& path) {
  return readSmallRegularFile(path, largestAgentFile).value_or(std::string());
}

}  // namespace

AgentState::AgentState(store::AgentsStore& model, QObject* parent)
    : AgentState(model, {AgentClient::codex(), AgentClient::claude()}, parent) {}

AgentState::AgentState(store::AgentsStore& model, std::vector<AgentClient> clients, QObject* parent)
    : QObject(parent), model_(model), clients_(std::move(clients)), jobs_(new AgentJobs(model, this)) {}

const std::optional<MCPRegistration>& AgentState::bundled(const store::AgentsStore& model) {
  static std::once_flag once;
  static std::optional<MCPRegistration> line;
  std::call_once(once, [&] {
    line = MCPRegistration::bundled(model.resources(), store::appInfoText(model.resources(), "PimlaxNode"));
  });
  return line;
}

std::optional<MCPRegistration> AgentState::templateLine() const {
  return pages::agentTemplate(bundled(model_), registrations_, clients_);
}

bool AgentState::outdated() const { return pages::agentsOutdated(templateLine(), registrations_); }

void AgentState::load() {
  const std::string journal = pages::agentJournalPath(model_.cli(), model_.environment());
  jobs_->post(
      [clients = clients_, journal](std::stop_token) {
        LoadedAgents loaded;
        for (const auto& client : clients) {
          std::optional<MCPRegistration> found;
          // Claude Code's registration is in its user file, found even
          // without the tool; Codex is asked, and its output alone decides.
          if (client.id == "claude")
            found = MCPRegistration::claude(agentFileText(AgentClient::home() + "/.claude.json"));
          else
            found = MCPRegistration::codex(
                client.run({"mcp", "get", std::string(mcpServerName), "--json"}).output);
          if (found) loaded.registrations.emplace(client.id, *found);
        }
        std::string text = agentFileText(journal);
        if (unicode::decodeUtf8Lossy(text) != text) text.clear();
        loaded.activity = AgentActivity::parse(text, 20);
        return loaded;
      },
      [this](LoadedAgents loaded) {
        registrations_ = std::move(loaded.registrations);
        activity_ = std::move(loaded.activity);
        emit changed();
      });
}

void AgentState::apply(const pages::AgentChoice& choice, const std::optional<std::string>& alsoRegister) {
  const auto templ = templateLine();
  std::optional<MCPRegistration> next;
  if (templ)
    next = templ->with(choice.allowCalibration, choice.allowSettings, choice.allowRegistration,
                       choice.allowCommunity, choice.allowLoad, choice.by);
  if (!next) {
    const std::string_view name = unicode::trimBlanks(choice.by);
    message_ = !name.empty() && !MCPRegistration::validOperatorName(name)
                   ? l10n::L("操作者名は「-」で始められません。")
                   : l10n::L("操作者名を入れてください（計測や採用を許す時に必要です）");
    emit changed();
    return;
  }
  std::vector<AgentClient> targets;
  for (const auto& client : clients_)
    if (registrations_.contains(client.id) || client.id == alsoRegister) targets.push_back(client);
  const auto previous = registrations_;
  busy_ = true;
  message_.reset();
  emit changed();
  jobs_->post(
      [targets, previous, line = *next](std::stop_token) {
        std::string failures;
        for (const auto& target : targets) {
          const auto found = previous.find(target.id);
          const auto old =
              found == previous.end() ? std::nullopt : std::optional<MCPRegistration>(found->second);
          const auto result = target.registerServer(line, old);
          if (result.code == 0) continue;
          if (!failures.empty()) failures += "\n";
          // The end of the tool's output says what failed: its last 200 characters over as many
          // lines as they take, after the "…" of a cut; the whole of it goes to the log.
          failures += target.title + ": " +
                      records::shownText(result.output, "agent registration: " + target.title,
                                         {201, 200, records::TextBound::Keep::end});
        }
        return failures;
      },
      [this](std::string failures) {
        busy_ = false;
        message_ = failures.empty()
                       ? l10n::L("登録を更新しました。エージェント側で MCP を再接続してください。")
                       : failures;
        emit changed();
        load();
      });
}

}  // namespace agents
