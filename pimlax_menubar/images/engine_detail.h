#pragma once

#include <QWidget>
#include <optional>

#include "images/sd_files_section.h"
#include "pages/engine_detail.h"

class QPushButton;

namespace store {
class ImageStore;
}  // namespace store

namespace kit::form {
class Section;
class KindBadge;
class LinkButton;
class ElidedRoleLabel;
class RoleLabel;
class WarningLabel;
}  // namespace kit::form

namespace kit {
class LeadingLabeledContent;
class Ports;
}  // namespace kit

namespace images {

class SDFilePickers;

// The detail of one switchable image engine ("sd", "qwen" or "torch") as sections of a grouped
// form: the engine with its GPUs and its load or unload button, the SD1.5 files for SD1.5, the GPU
// advice, verified formats and ComfyUI link for PyTorch. Empty for any other id and while the
// status source gives no status. It starts no reads: its host reads the image and ComfyUI states.
class EngineDetail : public QWidget {
  Q_OBJECT
 public:
  // `status` gives the image status to show at each update; without one, the store's own.
  EngineDetail(store::ImageStore& store, kit::Ports& ports, QString id, StatusSource status = {},
               QWidget* parent = nullptr);

  const QString& id() const { return id_; }
  // Redraws from the store and the status; the store's changes call it. A host whose status
  // changes otherwise calls it itself.
  void refresh();

 private:
  store::ImageStore& store_;
  kit::Ports& ports_;
  QString id_;
  StatusSource status_;
  std::optional<pages::EngineDetail> shown_;
  QString torchUrl_;

  kit::form::Section* engine_;
  kit::form::RoleLabel* title_;
  kit::form::KindBadge* kind_;
  kit::form::RoleLabel* purpose_;
  kit::LeadingLabeledContent* gpus_;
  kit::form::ElidedRoleLabel* loaded_;  // the loaded file's name: cut, so the button stays in reach
  QPushButton* button_;
  kit::form::WarningLabel* refusal_;
  kit::form::RoleLabel* action_;
  kit::form::Section* pickersSection_;
  SDFilePickers* pickers_ = nullptr;
  SDFilesSection* files_ = nullptr;
  kit::form::Section* advice_;
  kit::form::Section* formats_;
  kit::form::Section* comfy_;
  kit::form::LinkButton* torchLink_;
};

}  // namespace images
