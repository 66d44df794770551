#pragma once

#include <QWidget>
#include <functional>

#include "store/store_parts.h"

namespace kit {
class Ports;
}

namespace settings {
class AppSettingsView;
}

namespace app {

// The settings window: its pane view over the store, made anew when the language changes.
class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  // `setLanguage` is the application's one language setter, which the language pane writes through.
  SettingsWindow(store::Parts store, kit::Ports& ports, std::function<void(const QString&)> setLanguage,
                 QWidget* parent = nullptr);
  settings::AppSettingsView* content() const { return content_; }
  void rebuild();
  // Why the last language chosen could not be saved, shown in the general pane; empty for none.
  void setLanguageNotSaved(const QString& text);
  // Shows the window on the stored tab (written just before by whoever asks, perhaps), raised.
  void present();

 private:
  store::Parts store_;
  kit::Ports& ports_;
  std::function<void(const QString&)> setLanguage_;
  settings::AppSettingsView* content_ = nullptr;
  QString languageNotSaved_;
};

}  // namespace app
