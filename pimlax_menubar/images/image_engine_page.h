#pragma once

#include <QWidget>
#include <optional>

#include "pages/image_engine_page.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace store {
class ImageStore;
}  // namespace store

namespace kit::form {
class Section;
class LinkButton;
class RoleLabel;
class WarningLabel;
}  // namespace kit::form

namespace kit {
class LeadingLabeledContent;
class Ports;
}  // namespace kit

namespace images {

class SDFilePickers;

// The main window's page of one image engine ("sd", "qwen", "torch" or "i2p"): its title, purpose
// and state with its stop and load buttons, ComfyUI's start and open actions, and on the right
// the SD1.5 files, the Mac model's file and auto-start, or the other engines.
class ImageEnginePage : public QWidget {
  Q_OBJECT
 public:
  ImageEnginePage(store::ImageStore& store, kit::Ports& ports, QString id, QWidget* parent = nullptr);

  const QString& id() const { return id_; }
  // Redraws from the store; the store's changes call it.
  void refresh();

 protected:
  // Every time the page comes into view it asks for fresh image and ComfyUI states.
  void showEvent(QShowEvent* event) override;

 private:
  void showOthers(const std::vector<pages::ImageEnginePage::OtherEngine>& others);

  store::ImageStore& store_;
  kit::Ports& ports_;
  QString id_;
  std::optional<pages::ImageEnginePage> shown_;
  QString launcherPath_;
  QString comfyUrl_;
  QString torchUrl_;

  kit::form::RoleLabel* title_;
  kit::form::RoleLabel* purpose_;
  kit::form::RoleLabel* state_;
  QPushButton* eject_;
  QPushButton* load_;
  kit::form::RoleLabel* detail_;
  kit::form::WarningLabel* refusal_;
  kit::form::RoleLabel* waiting_;
  kit::form::Section* comfy_;
  QPushButton* launcher_;
  kit::form::LinkButton* comfyLink_;
  kit::form::LinkButton* torchLink_;
  kit::form::Section* sdSection_;
  SDFilePickers* pickers_ = nullptr;
  kit::form::Section* macSection_;
  kit::LeadingLabeledContent* macFile_;
  kit::LeadingLabeledContent* macAutostart_;
  kit::form::RoleLabel* macNote_;
  kit::form::Section* othersSection_;
  std::vector<pages::ImageEnginePage::OtherEngine> others_;
  std::vector<QPushButton*> otherRows_;
};

}  // namespace images
