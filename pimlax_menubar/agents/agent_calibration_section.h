#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/mcp_registration.h"
#include "pages/agent_pages.h"

class QPlainTextEdit;
class QPushButton;

namespace agents {

// Handing a configuration's calibration to a coding agent: the agents'
// marks, the prompt in a chosen language, and the copy buttons. Knows
// nothing of the store.
class AgentCalibrationSection : public QWidget {
  Q_OBJECT

 public:
  struct Agent {
    std::string title;
    bool installed = false;
    std::optional<MCPRegistration> registration;
  };

  struct Inputs {
    std::vector<Agent> agents;
    std::function<std::string(bool japanese)> prompt;
    std::optional<std::string> command;
    std::function<void(const QString&)> copy;
    std::function<void()> openSettings;
  };

  explicit AgentCalibrationSection(Inputs inputs, QWidget* parent = nullptr);

  void setAgents(std::vector<Agent> agents);
  // Another configuration's conditions: the prompt shown is written again, the rest stays.
  void setPrompt(std::function<std::string(bool japanese)> prompt);
  bool japanese() const { return japanese_; }
  // The copy label's time, shortened by tests.
  static void setCopiedInterval(int milliseconds);

 private:
  void refreshAgents();
  void refreshCopyLabels();
  QPushButton* copyButton(const QString& title, std::function<std::string()> text, const QString& help);

  Inputs inputs_;
  bool japanese_;
  pages::CopyLabel copied_;
  QWidget* agentRows_;
  std::vector<std::pair<std::string, QWidget*>> agentMarks_;  // by agent title, in order
  QPlainTextEdit* prompt_;
  std::vector<std::pair<QPushButton*, QString>> copyButtons_;
};

}  // namespace agents
