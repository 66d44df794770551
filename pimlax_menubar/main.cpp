#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTranslator>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app/desktop_appearance.h"
#include "app/gpu_connection_observer.h"
#include "app/pimlax_app.h"
#include "app/single_instance.h"
#include "embedded/embedded_runtime.h"
#include "kit/button_style.h"
#include "kit/dark_palette.h"
#include "runtime/child_runs.h"
#include "runtime/small_file.h"
#include "shell/main_window.h"
#include "shell/tray_menu.h"

namespace {

// The links the application opens: anything else given at start would be handed over and
// silently do nothing, so it is refused where the user typed it.
bool opensAScreen(const QString& argument) {
  const QUrl url(argument);
  const QString host = url.host().toLower();
  return url.scheme().toLower() == QLatin1String("zunor") &&
         (host == QLatin1String("llm") || host == QLatin1String("image"));
}

constexpr const char* kUsage =
    "usage: pimlax_menubar [zunor://llm | zunor://image]\n"
    "Starts zuNOR's desktop application, or hands the link to the one already running and ends.\n"
    "  zunor://llm    shows the dashboard (the language models)\n"
    "  zunor://image  shows the image screen\n"
    "  --help         prints this and ends\n"
    "Qt's own options (-platform, -style, -reverse, ...) are taken as well.\n";

bool setInEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// A display to show on, or a platform chosen to run without one.
bool canShowWindows(const QStringList& arguments) {
  return setInEnvironment("QT_QPA_PLATFORM") || arguments.contains(QStringLiteral("-platform")) ||
         setInEnvironment("DISPLAY") || setInEnvironment("WAYLAND_DISPLAY");
}

// The display Qt is to open, as the user named it. A platform named by -platform or
// QT_QPA_PLATFORM ("xcb", "wayland:options") only says which variable names the display.
QString displayName(const QStringList& arguments) {
  auto environment = [](const char* name) {
    return setInEnvironment(name) ? QString::fromLocal8Bit(std::getenv(name)) : QString();
  };
  auto argument = [&](const QString& option) {
    const int at = arguments.indexOf(option);
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
  };
  QString platform = argument(QStringLiteral("-platform"));
  if (platform.isEmpty()) platform = environment("QT_QPA_PLATFORM");
  platform = platform.section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0);
  const QString x11 = !argument(QStringLiteral("-display")).isEmpty() ? argument(QStringLiteral("-display"))
                                                                      : environment("DISPLAY");
  const QString wayland = environment("WAYLAND_DISPLAY");
  if (platform == QLatin1String("xcb")) return x11.isEmpty() ? QStringLiteral("(DISPLAY is unset)") : x11;
  if (platform.startsWith(QLatin1String("wayland")))
    return wayland.isEmpty() ? QStringLiteral("wayland-0") : wayland;
  if (!platform.isEmpty()) return QStringLiteral("of the platform ") + platform;
  return !wayland.isEmpty() ? wayland : x11;
}

// From the start until the display is open, Qt's messages are held back: with no display the
// program's one line says so (a missing XDG_RUNTIME_DIR, met while finding the instance socket,
// is not worth a second line then), and a display that cannot be opened is otherwise a fatal
// message and an abort with advice to reinstall. It ends with one line naming the display
// instead, and what Qt said before it gave up (why the display could not be opened, e.g. "could
// not connect to display :0"); other messages are passed on once it is open.
struct DisplayOpening {
  static inline QString display;
  static inline QtMessageHandler passOn = nullptr;
  static inline QList<std::pair<QtMsgType, QString>> held;

  // The last few held messages and a fatal one other than the advice to reinstall, each on no more
  // than its own part of the one line.
  static QString qtSaid(const QString& fatal) {
    QStringList said;
    for (qsizetype at = std::max<qsizetype>(0, held.size() - 3); at < held.size(); ++at)
      said << held[at].second.simplified();
    if (!fatal.contains(QLatin1String("no Qt platform plugin could be initialized")))
      said << fatal.simplified();
    said.removeAll(QString());
    return said.join(QStringLiteral("; "));
  }

  static void handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) {
      const QString said = qtSaid(message);
      std::fprintf(stderr, "pimlax_menubar: cannot open the display %s%s%s%s\n", qPrintable(display),
                   said.isEmpty() ? "" : " (Qt: ", qPrintable(said), said.isEmpty() ? "" : ")");
      std::_Exit(1);
    }
    held.append({type, message});
  }

  DisplayOpening() { passOn = qInstallMessageHandler(&DisplayOpening::handle); }
  void opens(QString name) { display = std::move(name); }
  void discard() { held.clear(); }
  ~DisplayOpening() {
    qInstallMessageHandler(passOn);
    const QMessageLogContext none;
    for (const auto& [type, message] : held) {
      if (passOn)
        passOn(type, none, message);
      else
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
    held.clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  namespace instance = app::single_instance;
  std::optional<DisplayOpening> opening(std::in_place);

  // Options are read before any instance is looked for: a start that only asks for the usage
  // or names an option nobody takes hands nothing over.
  const instance::StartOptions asked = instance::startOptions(arguments);
  if (!asked.unknown.isEmpty()) {
    opening->discard();
    std::fprintf(stderr,
                 "pimlax_menubar: unknown option %s (zunor://llm shows the dashboard, zunor://image the "
                 "image screen; --help prints the usage)\n",
                 qPrintable(asked.unknown));
    return 2;
  }
  if (asked.usage) {
    opening->discard();
    std::fputs(kUsage, stdout);
    return 0;
  }

  const QString startArgument = instance::startArgument(arguments);
  if (!startArgument.isEmpty() && !opensAScreen(startArgument)) {
    std::fprintf(stderr,
                 "pimlax_menubar: %s is not a link zuNOR opens (zunor://llm shows the dashboard, "
                 "zunor://image the image screen)\n",
                 qPrintable(startArgument));
    return 2;
  }

  // One instance per user: a second start hands its argument over and ends.
  const QString socket = instance::socketPath();
  instance::StartLock starting(socket + QStringLiteral(".lock"), std::chrono::seconds(5));
  switch (instance::handOff(socket, startArgument.toUtf8())) {
    case instance::HandOff::delivered:
      return 0;
    case instance::HandOff::failed:
      std::fprintf(stderr, "pimlax_menubar: the running instance did not take the request\n");
      return 1;
    case instance::HandOff::noInstance:
      break;
  }

  if (!canShowWindows(arguments)) {
    opening->discard();
    std::fprintf(stderr,
                 "pimlax_menubar: no display (DISPLAY and WAYLAND_DISPLAY are unset); "
                 "QT_QPA_PLATFORM=offscreen runs it without one\n");
    return 1;
  }

  // The settings are read as the window starts; a named pipe or a device in the file's place would
  // hang that read or feed it without end, so it is said, naming the file, and nothing starts.
  const QString settingsFile = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                               QStringLiteral("/zuNOR/zuNOR.ini");
  if (const auto refused = homeFileRefusal(QFile::encodeName(settingsFile).toStdString())) {
    opening->discard();
    std::fprintf(stderr, "pimlax_menubar: %s\n", refused->c_str());
    return 1;
  }

  opening->opens(displayName(arguments));
  QApplication application(argc, argv);
  opening.reset();
  QApplication::setStyle(new kit::ButtonStyle);
  // The platform's disabled grey is too faint to read on its own window (1.6:1 on light).
  QApplication::setPalette(kit::withReadableDisabledText(QApplication::palette()));
  // The installed desktop entry: the desktop takes the windows' icon and name from it.
  QGuiApplication::setDesktopFileName(QStringLiteral("pimlax_menubar"));
  // Before any window: the first one is drawn in the desktop's appearance where the answer is quick.
  const app::DesktopAppearance appearance;
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("zuNOR"),
                     QStringLiteral("zuNOR"));
  instance::Server server;
  if (!server.listen(socket))
    std::fprintf(stderr, "pimlax_menubar: cannot listen at %s; later starts open a second instance\n",
                 qPrintable(socket));
  starting.unlock();
  const auto qtTranslation = app::PimlaxApp::loadQtTranslation(settings);

  app::PimlaxApp::Options options;
  options.store.settings = &settings;
  options.store.resources =
      EmbeddedRuntime::resourcesFolder(QCoreApplication::applicationFilePath().toStdString());
  options.store.gpuObserverFactory = app::gpuObserverFactory();
  // No Metal device here: the store's "unknown" budget.
  app::PimlaxApp pimlax(std::move(options));
  QObject::connect(&server, &instance::Server::received, &pimlax, &app::PimlaxApp::open);

  // With a tray, closing the main window keeps the application there.
  application.setQuitOnLastWindowClosed(!pimlax.tray().inTray());
  pimlax.mainWindow().show();
  const QString argument = instance::startArgument(QApplication::arguments());
  if (!argument.isEmpty()) pimlax.open(argument);
  const int code = application.exec();
  // No tool run outlives the application: each still going is asked to stop (its whole group), and
  // what ignores that for a short grace is ended and logged.
  const StoppedAtQuit stopped = stopRunningChildren(std::chrono::seconds(2));
  for (const std::string& ended : stopped.ended)
    std::fprintf(stderr, "pimlax_menubar: ended at quit after ignoring the request to stop: %s\n",
                 ended.c_str());
  for (const std::string& left : stopped.left)
    std::fprintf(stderr, "pimlax_menubar: still running at quit: %s\n", left.c_str());
  return code;
}
