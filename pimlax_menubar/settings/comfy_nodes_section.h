#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "comfy/comfy_status.h"
#include "pages/comfy_settings.h"
#include "store/image_state.h"

class QPushButton;
class QVBoxLayout;

namespace store {
class ImageStore;
}  // namespace store

namespace kit::form {
class ElidedRoleLabel;
class Section;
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
  ComfyNodesSection(store::ImageStore& store, kit::Ports& ports, ComfyStatus comfy,
                    QWidget* parent = nullptr);
  // Redraws with the embedder's current status.
  void refresh(const ComfyStatus& comfy);

  // The confirmations waiting for an answer (absent except while their dialog is open).
  const std::optional<ComfyStatus::Install>& installing() const { return installing_; }
  const std::optional<ComfyStatus::Install>& removing() const { return removing_; }

 private:
  // One install's row, kept while the install is listed.
  struct Row {
    std::string key;
    QWidget* block;
    kit::form::ElidedRoleLabel* name;
    kit::form::ElidedRoleLabel* detail;
    kit::form::RoleLabel* state;
    kit::form::RoleLabel* warning;
    QPushButton* remove;
    QPushButton* install;
  };
  void redraw();
  void updateRows(const pages::ComfyNodesView& view);
  Row makeRow(const std::string& key);
  // The install a row shows now, with its view; none once it is no longer listed.
  std::optional<std::size_t> shownAt(const std::string& key) const;
  void install(const ComfyStatus::Install& target, bool asks);
  void remove(const ComfyStatus::Install& target);

  store::ImageStore& store_;
  kit::Ports& ports_;
  ComfyStatus comfy_;
  std::optional<ComfyStatus::Install> installing_;
  std::optional<ComfyStatus::Install> removing_;
  std::optional<pages::ComfyNodesView> shown_;
  kit::form::Section* section_;
  QWidget* rows_;
  QVBoxLayout* rowLines_;
  std::vector<Row> shownRows_;
  kit::form::RoleLabel* none_;
  kit::form::RoleLabel* message_;
};

}  // namespace settings
