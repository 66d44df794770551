#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "store/store_dependencies.h"

class MainWindow;
class QSettings;
class QTranslator;
class TrayMenu;

namespace store {
class DailyModel;
}  // namespace store

namespace kit {
class DesktopPorts;
class Ports;
}  // namespace kit

namespace app {

class StoreUiAdapter;

class SettingsWindow;

// The application: the one store, the UI-language setting, and the three windows over them (the main
// window with its menus, the settings window, the tray menu). Wiring only.
class PimlaxApp : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // The store's dependencies; its `ui` is the application's own.
    store::StoreDependencies store;
    bool observing = true;
    // None: the desktop's.
    kit::Ports* ports = nullptr;
    // Ends the application (the tray's quit, closing the main window without a tray); none: the
    // application's event loop ends.
    std::function<void()> quit;
  };

  explicit PimlaxApp(Options options);
  ~PimlaxApp() override;

  store::DailyModel& store() { return *store_; }
  MainWindow& mainWindow() { return *window_; }
  // Made when first asked for: nobody sees it at start, and its panes cost as much to make as the
  // main window, whose first frame would wait for them.
  SettingsWindow& settingsWindow();
  TrayMenu& tray() { return *tray_; }
  kit::Ports& ports() { return *ports_; }

  // The stored choice: "system", "en", "ja" or "zh".
  QString language() const;
  // The one language setter. A new value is stored and published, the plans are cleared, the status
  // refreshed and the models reloaded once, and all three windows are made anew.
  void setLanguage(const QString& language);
  // Stores a new choice under "uiLanguage" with its "AppleLanguages" and publishes it; false (and
  // nothing written) for the stored choice or a value that names none.
  static bool storeLanguage(QSettings& settings, const QString& language);
  // Publishes the stored language choice with the system's languages, and the locale's digit-group
  // separator, for the core's texts.
  static void publishLanguage(const QSettings& settings);
  // The language of Qt's own texts: the first of "AppleLanguages", else the system's first.
  static QString qtTranslationLanguage(const QSettings& settings);
  // Installs Qt's own translation for that language; none when Qt has no file for it.
  static std::unique_ptr<QTranslator> loadQtTranslation(const QSettings& settings);

  // A message of a second start: a URL for the store, or nothing to raise the main window.
  void open(const QString& message);
  void showMainWindow();
  void showSettings();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QSettings& settingsStore_;
  std::unique_ptr<kit::DesktopPorts> desktop_;
  kit::Ports* ports_ = nullptr;
  std::unique_ptr<StoreUiAdapter> ui_;
  std::unique_ptr<store::DailyModel> store_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<SettingsWindow> settings_;
  std::unique_ptr<TrayMenu> tray_;
  std::function<void()> quit_;
};

}  // namespace app
