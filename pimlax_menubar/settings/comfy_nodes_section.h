#pragma once

#include <QWidget>
#include <optional>

#include "comfy/comfy_status.h"
#include "pages/comfy_settings.h"

class DailyModel;
class QVBoxLayout;

namespace kit::form {
class GroupedSection;
class RoleLabel;
}  // namespace kit::form

namespace kit {
class Ports;
}

namespace settings {

// Every ComfyUI install the runtime tool reports, with the state of the system's custom node in
// it and the buttons that install, re-point or remove that node.
class ComfyNodesSection : public QWidget {
  Q_OBJECT
 public:
  ComfyNodesSection(DailyModel& store, kit::Ports& ports, ComfyStatus comfy, QWidget* parent = nullptr);
  // Redraws with the embedder's current status.
  void refresh(const ComfyStatus& comfy);

  // The confirmations waiting for an answer (absent except while their dialog is open).
  const std::optional<ComfyStatus::Install>& installing() const { return installing_; }
  const std::optional<ComfyStatus::Install>& removing() const { return removing_; }

 private:
  void redraw();
  void rebuildRows(const pages::ComfyNodesView& view);
  void install(const ComfyStatus::Install& target, bool asks);
  void remove(const ComfyStatus::Install& target);

  DailyModel& store_;
  kit::Ports& ports_;
  ComfyStatus comfy_;
  std::optional<ComfyStatus::Install> installing_;
  std::optional<ComfyStatus::Install> removing_;
  std::optional<pages::ComfyNodesView> shown_;
  kit::form::GroupedSection* section_;
  QWidget* rows_;
  QVBoxLayout* rowLines_;
  kit::form::RoleLabel* message_;
};

}  // namespace settings
