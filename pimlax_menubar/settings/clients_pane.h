#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/status_state.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace store {
class AgentsStore;
}  // namespace store

namespace kit {
class Ports;
class TextLines;
class PortField;
}  // namespace kit

namespace agents {
class AgentSettingsSection;
}

namespace settings {

// How clients reach the local OpenAI-compatible API: its port (the one thing it changes), base
// URL, model ID, the recommended agent settings and blocks of configuration text to copy.
class ClientsPane : public QWidget {
  Q_OBJECT
 public:
  ClientsPane(store::AgentsStore& model, kit::Ports& ports, QWidget* parent = nullptr);
  ~ClientsPane() override;
  // The port committed in the field, saved or not.
  std::optional<std::int64_t> port() const { return port_; }

 private:
  void storeChanged();
  void refresh();
  void refreshBlocks();
  QWidget* snippet(const QString& text);
  store::AgentsStore& model_;
  kit::Ports& ports_;
  std::optional<std::int64_t> port_;
  std::optional<NativeRuntimeTarget> lastNative_;
  std::optional<DailyCLI> lastCLI_;

  QWidget* api_ = nullptr;
  kit::PortField* field_ = nullptr;
  QPushButton* save_ = nullptr;
  QLabel* baseURL_ = nullptr;
  QLabel* portNote_ = nullptr;
  QLabel* runningAPI_ = nullptr;
  QLabel* modelID_ = nullptr;
  QLabel* modelCaption_ = nullptr;
  QLabel* note_ = nullptr;
  agents::AgentSettingsSection* agentSection_ = nullptr;
  QWidget* blocksHolder_ = nullptr;
  QVBoxLayout* blocks_ = nullptr;
  // What the blocks show now, so that a refresh that changes none of it keeps them (and their scroll).
  std::optional<std::vector<std::string>> shownBlocks_;
  // Their text areas in the order of the sections.
  std::vector<kit::TextLines*> areas_;
  QLabel* loading_ = nullptr;
  QLabel* portError_ = nullptr;
};

}  // namespace settings
