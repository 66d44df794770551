#pragma once

#include <QWidget>
#include <optional>

#include "pages/comfy_settings.h"

class QPushButton;

namespace store {
class SettingsStore;
}  // namespace store

namespace kit::form {
class Section;
class RoleLabel;
}  // namespace kit::form

namespace kit {
class Ports;
class TrailingSwitch;
}  // namespace kit

namespace settings {

class RemoteComfySection;

// The settings window's ComfyUI tab: image features on or off, the remote servers, the way to the
// main window's image screen and the image-to-prompt model's automatic start. It keeps no state of
// its own; switches show the store's value again after each click.
class ComfyPane : public QWidget {
  Q_OBJECT
 public:
  ComfyPane(store::SettingsStore& store, kit::Ports& ports, QWidget* parent = nullptr);
  void refresh();

 protected:
  // Each time the pane comes on screen (a tab switch included) it reads ComfyUI and the remote
  // servers again, while image features are on.
  void showEvent(QShowEvent* event) override;

 private:
  store::SettingsStore& store_;
  kit::Ports& ports_;
  std::optional<pages::ComfyPaneView> shown_;
  kit::TrailingSwitch* enabled_;
  RemoteComfySection* remote_;
  kit::form::Section* images_;
  kit::form::Section* imageToPrompt_;
  QPushButton* openSettings_;
  kit::TrailingSwitch* autostart_;
  kit::form::RoleLabel* imageToPromptText_;
};

}  // namespace settings
