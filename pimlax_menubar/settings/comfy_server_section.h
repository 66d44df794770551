#pragma once

#include <QWidget>
#include <cstdint>
#include <optional>

#include "comfy/comfy_status.h"
#include "pages/comfy_settings.h"
#include "store/image_state.h"

class QPushButton;

namespace store {
class ImageStore;
}  // namespace store

namespace kit::form {
class RoleLabel;
class Section;
}  // namespace kit::form

namespace kit {
class LeadingLabeledContent;
class PortField;
class Ports;
}  // namespace kit

namespace settings {

// The system's own ComfyUI server: its address and state, the port it will listen on, and the
// buttons that open, start, restart and re-read it. The typed port lives as long as the section.
class ComfyServerSection : public QWidget {
  Q_OBJECT
 public:
  ComfyServerSection(store::ImageStore& store, kit::Ports& ports, ComfyStatus comfy,
                     QWidget* parent = nullptr);
  ~ComfyServerSection() override;
  // Redraws with the embedder's current status, keeping the typed port.
  void refresh(const ComfyStatus& comfy);
  const std::optional<std::int64_t>& port() const { return port_; }

 private:
  void redraw();

  store::ImageStore& store_;
  kit::Ports& ports_;
  ComfyStatus comfy_;
  std::optional<std::int64_t> port_;
  // The port last saved from here: its outcome shows under the field.
  std::optional<std::int64_t> sent_;
  std::optional<pages::ComfyServerView> shown_;
  kit::LeadingLabeledContent* state_;
  kit::PortField* portField_;
  kit::form::RoleLabel* saveResult_;
  QPushButton* save_;
  QPushButton* browser_;
  QPushButton* start_;
  QPushButton* restart_;
};

}  // namespace settings
