#include "app/pimlax_app.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>

#include "app/settings_window.h"
#include "app/store_ui_adapter.h"
#include "kit/desktop_ports.h"
#include "kit/text.h"
#include "kit/wheel_guard.h"
#include "l10n/language_preferences.h"
#include "l10n/ui_language.h"
#include "runtime/small_file.h"
#include "shell/main_window.h"
#include "shell/tray_menu.h"
#include "status/digit_grouping.h"
#include "store/daily_model.h"
#include "store/setting_values.h"
#include "store/store_env.h"

namespace app {

namespace {

QString languageKey() { return kit::qs(l10n::UILanguage::key); }
QString appleLanguagesKey() { return QStringLiteral("AppleLanguages"); }

// Why the settings file `path` cannot be written, found by trying as the settings writer does: its
// folder made, a new file in it (the file is replaced by one written beside it), the file itself.
QString whyNotWritten(const QString& path) {
  namespace fs = std::filesystem;
  const fs::path file = kit::utf8(path);
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return kit::qs(error.message());
  std::string probe = (file.parent_path() / ".zuNOR-write-XXXXXX").string();
  const int fd = mkstemp(probe.data());
  if (fd < 0) return kit::qs(std::strerror(errno));
  close(fd);
  unlink(probe.c_str());
  // Without blocking: a named pipe with no reader in the file's place answers at once.
  const int existing = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (existing < 0 && errno != ENOENT) return kit::qs(std::strerror(errno));
  if (existing >= 0) close(existing);
  return QStringLiteral("QSettings::AccessError");
}

// Runs `then` once the windows have drawn what the store has just published. The store's change
// signal and the rebuilds it queues are posted events; the repaints they ask for are posted at a
// lower priority, after them. So a probe posted at that lower priority comes after the repaints
// asked for before it: one that finds a window repainted since the wait began ends it, and so do
// two in a row that find none (no window shown, or nothing in sight changed). A window shown but
// not yet on the screen is drawn when it gets there: waited for, but not for long.
class AfterWindowsDrawn : public QObject {
 public:
  explicit AfterWindowsDrawn(std::function<void()> then) : then_(std::move(then)) {
    QCoreApplication::instance()->installEventFilter(this);
    QTimer::singleShot(notOnScreenWait, this, [this] { finish(); });
    probe();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Either is handled by painting the window, before the next probe comes.
    const bool drawing = (event->type() == QEvent::UpdateRequest && watched->isWidgetType() &&
                          onScreen(static_cast<QWidget*>(watched))) ||
                         (event->type() == QEvent::Expose && watched->isWindowType() &&
                          static_cast<QWindow*>(watched)->isVisible());
    if (drawing) {
      drawn_ = true;
      probe();
    }
    return false;
  }

  void customEvent(QEvent* event) override {
    if (event->type() != probeType()) return;
    probing_ = false;
    if (drawn_ || quietProbes_ >= 2) {
      finish();
      return;
    }
    // Its Expose brings the next probe.
    if (windowComingOnScreen()) return;
    ++quietProbes_;
    probe();
  }

 private:
  static constexpr std::chrono::milliseconds notOnScreenWait{500};

  static QEvent::Type probeType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  static bool onScreen(const QWidget* widget) {
    return widget->isWindow() && widget->windowHandle() != nullptr && widget->windowHandle()->isExposed();
  }
  static bool windowComingOnScreen() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), [](const QWidget* window) {
      return window->isVisible() && !window->isMinimized() && !onScreen(window);
    });
  }
  void probe() {
    if (probing_ || !then_) return;
    probing_ = true;
    QCoreApplication::postEvent(this, new QEvent(probeType()), Qt::LowEventPriority);
  }
  void finish() {
    if (!then_) return;
    QCoreApplication::instance()->removeEventFilter(this);
    deleteLater();
    std::exchange(then_, nullptr)();
  }

  std::function<void()> then_;
  bool drawn_ = false;
  bool probing_ = false;
  int quietProbes_ = 0;
};

}  // namespace

PimlaxApp::PimlaxApp(Options options) : settingsStore_(*options.store.settings) {
  // Before any widget is shown: the guard adjusts each one as it is polished.
  kit::guardWheel();
  if (options.ports == nullptr) {
    desktop_ = std::make_unique<kit::DesktopPorts>();
    ports_ = desktop_.get();
  } else {
    ports_ = options.ports;
  }
  publishLanguage(settingsStore_);
  ui_ = std::make_unique<StoreUiAdapter>(*ports_, [this]() -> QWidget* { return window_.get(); });
  options.store.ui = ui_.get();
  if (!options.store.env) options.store.env = &store::StoreEnv::real();
  // The first status is drawn before the reads that follow it start.
  if (!options.store.afterFirstStatusDrawn && QCoreApplication::instance() != nullptr)
    options.store.afterFirstStatusDrawn = [](std::function<void()> then) {
      new AfterWindowsDrawn(std::move(then));
    };
  store_ = std::make_unique<store::DailyModel>(std::move(options.store), options.observing);
  window_ = std::make_unique<MainWindow>(*store_, *ports_);
  quit_ = options.quit ? std::move(options.quit) : [] { QCoreApplication::quit(); };
  tray_ = std::make_unique<TrayMenu>(*store_, *ports_, quit_);
  // Without a tray its content would be out of reach.
  if (!tray_->inTray()) window_->carryMenuContent(quit_);
  if (desktop_) {
    connect(desktop_.get(), &kit::DesktopPorts::mainWindowRequested, this, &PimlaxApp::showMainWindow);
    connect(desktop_.get(), &kit::DesktopPorts::settingsRequested, this, &PimlaxApp::showSettings);
  }
  // Without a tray the main window is the application: closing it ends it.
  connect(window_.get(), &MainWindow::closed, this, [this] {
    if (!tray_->inTray()) quit_();
  });
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
}

PimlaxApp::~PimlaxApp() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeEventFilter(this);
  // The windows read the store to the end.
  tray_.reset();
  settings_.reset();
  window_.reset();
  store_.reset();
}

QString PimlaxApp::language() const {
  return settingsStore_.value(languageKey(), QStringLiteral("system")).toString();
}

bool PimlaxApp::storeLanguage(QSettings& settings, const QString& language) {
  const auto choice = l10n::UILanguage::fromId(kit::utf8(language));
  if (!choice || settings.value(languageKey(), QStringLiteral("system")).toString() == language) return false;
  settings.setValue(languageKey(), language);
  // The platform's own texts (Qt's standard dialogs and buttons) follow this list from the next start.
  if (const auto apple = choice->appleLanguages()) {
    QStringList list;
    for (const auto& entry : *apple) list << kit::qs(entry);
    settings.setValue(appleLanguagesKey(), list);
  } else {
    settings.remove(appleLanguagesKey());
  }
  publishLanguage(settings);
  return true;
}

void PimlaxApp::setLanguage(const QString& language) {
  if (!storeLanguage(settingsStore_, language)) return;
  // Written now, not at some later moment: a file that cannot be written is said where the
  // language was chosen. The choice still holds until the application ends.
  settingsStore_.sync();
  // Read back from the file itself: the settings object keeps its first error after later writes
  // succeed, and another settings object of the same file shares its unsaved values.
  // Through the bounded reader: a named pipe in the file's place must not hang the window.
  const auto written =
      readSmallRegularFile(QFile::encodeName(settingsStore_.fileName()).toStdString(), largestHomeFile);
  const bool saved = written && QString::fromUtf8(*written)
                                    .split(QLatin1Char('\n'))
                                    .contains(languageKey() + QLatin1Char('=') + language);
  const bool settingsMade = settings_ != nullptr;
  settingsWindow().setLanguageNotSaved(
      saved ? QString()
            : kit::L("表示言語を保存できませんでした（%@：%@）。次回の起動では元の言語に戻ります。",
                     kit::utf8(settingsStore_.fileName()),
                     kit::utf8(whyNotWritten(settingsStore_.fileName()))));
  // The plans hold texts of the language they were read in: asked for again at once, so that the
  // cards that show their figures are without them only for the time of a read.
  store_->readPlansAgain();
  store_->refresh(30);
  store_->reloadModels(true, 60);
  window_->rebuild();
  if (settingsMade) settings_->rebuild();
  tray_->rebuild();
}

void PimlaxApp::publishLanguage(const QSettings& settings) {
  const QVariant stored = settings.value(languageKey());
  std::optional<std::string> choice;
  if (stored.isValid()) choice = kit::utf8(stored.toString());
  std::vector<std::string> preferred;
  const QLocale system = QLocale::system();
  for (const QString& language : system.uiLanguages()) preferred.push_back(kit::utf8(language));
  l10n::publishLanguagePreferences({std::move(choice), std::move(preferred)});
  digit_grouping::publish(kit::utf8(system.groupSeparator()));
}

void PimlaxApp::open(const QString& message) {
  if (message.isEmpty()) {
    showMainWindow();
    return;
  }
  store_->open(QUrl(message));
}

void PimlaxApp::showMainWindow() {
  window_->show();
  // An open modal dialog blocks the main window: it is the one to bring up. Without a window
  // manager nothing keeps a dialog above its parent, and a raised main window would hide it.
  QWidget* modal = QApplication::activeModalWidget();
  QWidget* front = modal != nullptr ? modal : window_.get();
  front->raise();
  front->activateWindow();
}

SettingsWindow& PimlaxApp::settingsWindow() {
  if (!settings_)
    settings_ = std::make_unique<SettingsWindow>(*store_, *ports_,
                                                 [this](const QString& language) { setLanguage(language); });
  return *settings_;
}

void PimlaxApp::showSettings() { settingsWindow().present(); }

QString PimlaxApp::qtTranslationLanguage(const QSettings& settings) {
  const auto stored = store::listSetting(settings.value(appleLanguagesKey()));
  if (!stored.empty()) return kit::qs(stored.front());
  const QStringList system = QLocale::system().uiLanguages();
  return system.isEmpty() ? QStringLiteral("en") : system.front();
}

std::unique_ptr<QTranslator> PimlaxApp::loadQtTranslation(const QSettings& settings) {
  auto translator = std::make_unique<QTranslator>();
  const QLocale locale(qtTranslationLanguage(settings));
  // Qt's texts are English already; no file for English is no failure.
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return nullptr;
  QCoreApplication::installTranslator(translator.get());
  return translator;
}

bool PimlaxApp::eventFilter(QObject* watched, QEvent* event) {
  // The system's languages or digit grouping changed.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange)
    publishLanguage(settingsStore_);
  return QObject::eventFilter(watched, event);
}

}  // namespace app
