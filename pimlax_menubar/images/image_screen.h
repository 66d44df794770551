#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "pages/image_screen.h"

class QVBoxLayout;

namespace store {
class ImageStore;
}  // namespace store

namespace kit::form {
class Section;
class RoleLabel;
}  // namespace kit::form

namespace kit {
class LeadingLabeledContent;
class Ports;
class SegmentedPicker;
}  // namespace kit

namespace settings {
class ComfyServerSection;
}

namespace images {

class EngineList;

// The image generation screen: on the left the ComfyUI server, the state of image generation and
// the engines per GPU; on the right the tab picker and the chosen tab: one engine's detail, the use
// guide, or the nodes and packages. It keeps only view state: the engine and the GPU the user
// picked live while it lives; the tab and the guide's mode live in the user defaults.
class ImageScreen : public QWidget {
  Q_OBJECT
 public:
  ImageScreen(store::ImageStore& store, kit::Ports& ports, QWidget* parent = nullptr);

  const std::optional<std::string>& picked() const { return picked_; }
  const std::optional<std::string>& gpuID() const { return gpuID_; }
  // The right column's content now: it is made anew only when the tab, the engine it shows or the
  // presence of an image status changes.
  QWidget* tabContent() const { return content_; }
  // The engine list's pick: shows the engine on the engine tab.
  void pick(const std::string& id);
  // Redraws from the store; the store's changes call it.
  void refresh();

 protected:
  // Every time the screen comes into view it asks for fresh ComfyUI, image and file states.
  void showEvent(QShowEvent* event) override;

 private:
  struct ContentKey {
    pages::ImageTab tab = pages::ImageTab::engine;
    std::string shown;  // the engine tab's engine
    bool status = false;
    friend bool operator==(const ContentKey&, const ContentKey&) = default;
  };
  void pickTab(int index);
  void updateComfy();
  void updateNow(const pages::NowSection& now);
  void updateContent(const pages::ImageScreenResolution& resolved);

  store::ImageStore& store_;
  kit::Ports& ports_;
  std::string page_;
  std::optional<std::string> picked_;
  std::optional<std::string> gpuID_;

  QVBoxLayout* comfySlot_;
  settings::ComfyServerSection* comfyServer_ = nullptr;
  kit::form::Section* comfyWaiting_;
  kit::form::RoleLabel* comfyWaitingText_;
  kit::form::Section* now_;
  kit::form::RoleLabel* waiting_;
  kit::LeadingLabeledContent* state_;
  kit::form::RoleLabel* caption_;
  kit::form::RoleLabel* message_;
  EngineList* list_;

  kit::SegmentedPicker* tabs_;
  QVBoxLayout* contentSlot_;
  QWidget* content_ = nullptr;
  std::optional<ContentKey> built_;
};

}  // namespace images
