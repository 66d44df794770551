// One instance per user: a second start of the real program hands its URL to the running
// instance and ends with 0; what the running instance does with each message; and a start without
// a display.
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <cstring>
#include <future>
#include <vector>

#include "app/pimlax_app.h"
#include "app/single_instance.h"
#include "qt_test_registry.h"
#include "ui_fixtures.h"

namespace {

namespace instance = app::single_instance;

// The program, as a second start sees it: its own runtime folder, offscreen.
QProcessEnvironment startEnvironment(const QString& runtimeFolder) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  return environment;
}

// Runs the program to its end while this process's events (the server's) go on.
int runProgram(QProcess& program, const QStringList& arguments) {
  program.start(QStringLiteral(PIMLAX_MENUBAR), arguments);
  if (!QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 20000)) {
    program.kill();
    program.waitForFinished();
    return -1;
  }
  return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
}

// A start's hand-off from another thread, while this one's events (the server's) go on: the start
// waits for the server's answer.
instance::HandOff handOffAside(const QString& path, const QByteArray& message) {
  auto pending = std::async(std::launch::async, [&] { return instance::handOff(path, message); });
  const bool ended = QTest::qWaitFor(
      [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
  if (!ended) return instance::HandOff::failed;
  return pending.get();
}

// A connection to `path` that sends nothing.
int silentConnection(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end closed `fd`.
bool closedByServer(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A start of the program beside a running instance's server, in a runtime folder of their own,
// and what that server received.
struct StartBeside {
  QTemporaryDir runtime;
  instance::Server server;
  QStringList received;
  QProcess start;

  StartBeside() {
    QObject::connect(&server, &instance::Server::received, &server,
                     [this](const QString& text) { received << text; });
    start.setProcessEnvironment(startEnvironment(runtime.path()));
  }
  bool listens() {
    return server.listen(QDir(runtime.path()).filePath(QStringLiteral("pimlax_menubar.socket")));
  }
};

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT
 private slots:
  void startArgument_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("argument");
    QTest::newRow("none") << QStringList{"pimlax_menubar"} << "";
    QTest::newRow("a URL") << QStringList{"pimlax_menubar", "zunor://llm"} << "zunor://llm";
    QTest::newRow("after a toolkit option")
        << QStringList{"pimlax_menubar", "-platform", "offscreen", "zunor://image"} << "zunor://image";
    QTest::newRow("options only") << QStringList{"pimlax_menubar", "-reverse", "--style", "Fusion"} << "";
  }
  void startArgument() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, argument);
    QCOMPARE(instance::startArgument(arguments), argument);
  }

  // A runtime folder of any length gives one instance: one whose socket path is longer than a
  // socket address holds is reached through the folder.
  void secondStartReachesTheRunningInstance_data() {
    QTest::addColumn<QString>("below");  // the runtime folder, under a temporary one
    QTest::newRow("short") << QString();
    QTest::newRow("past a socket address")
        << QString(100, QLatin1Char('r')) + "/" + QString(100, QLatin1Char('u'));
  }
  void secondStartReachesTheRunningInstance() {
    QFETCH(QString, below);
    QTemporaryDir top;
    const QString runtime = QDir(top.path()).filePath(below);
    QVERIFY(QDir().mkpath(runtime));
    // The user's own alone, as the toolkit wants a runtime folder.
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString socket = QDir(runtime).filePath(QStringLiteral("pimlax_menubar.socket"));
    QVERIFY(QFile::encodeName(socket).size() > 108 || below.isEmpty());
    TestStore store;
    store->setShowImages(true);
    store->setSelection(pages::Selection::configs());
    store.settle();
    instance::Server server;
    QVERIFY(server.listen(socket));
    connect(&server, &instance::Server::received, &*store,
            [&](const QString& message) { store->open(QUrl(message)); });

    QProcess second;
    second.setProcessEnvironment(startEnvironment(runtime));
    QCOMPARE(runProgram(second, {QStringLiteral("zunor://llm")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(store->selection(), std::optional(pages::Selection::dashboard()), kSlowWaitMs);
    QVERIFY(!store->showImages());
  }

  // Two starts at once: the later one waits for the earlier one's lock, at most its limit, and
  // takes it once it is let go. The file is the user's own whatever the umask.
  void startLockHeldAgainstASecondStart() {
    QTemporaryDir runtime;
    const QString path = QDir(runtime.path()).filePath(QStringLiteral("pimlax_menubar.socket.lock"));
    const mode_t umaskBefore = ::umask(002);
    instance::StartLock first(path, std::chrono::milliseconds(0));
    ::umask(umaskBefore);
    QVERIFY(first.locked());
    struct stat made {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &made), 0);
    QCOMPARE(made.st_mode & 0777, mode_t(0600));
    QVERIFY(!instance::StartLock(path, std::chrono::milliseconds(50)).locked());
    first.unlock();
    QVERIFY(instance::StartLock(path, std::chrono::milliseconds(0)).locked());
  }

  // Another process holds the lock: stopped, it holds a start for the limit only (the start goes
  // on without the lock); killed, it holds none, nor does the file it leaves behind.
  void startLockOfAStoppedOrKilledHolder() {
    QTemporaryDir runtime;
    const QString path = QDir(runtime.path()).filePath(QStringLiteral("pimlax_menubar.socket.lock"));
    QProcess holder;
    holder.start(QStringLiteral(PIMLAX_PYTHON),
                 {QStringLiteral("-c"),
                  QStringLiteral("import fcntl, sys, time\n"
                                 "f = open(sys.argv[1], 'a'); fcntl.flock(f, fcntl.LOCK_EX)\n"
                                 "print('held', flush=True); time.sleep(60)"),
                  path});
    QVERIFY(holder.waitForStarted());
    QByteArray said;
    // An interpreter's start takes seconds on a loaded machine; only a failure waits the minute.
    QTRY_VERIFY_WITH_TIMEOUT((said += holder.readAllStandardOutput()).contains("held"), kSlowWaitMs);
    ::kill(static_cast<pid_t>(holder.processId()), SIGSTOP);
    QVERIFY(!instance::StartLock(path, std::chrono::milliseconds(100)).locked());
    holder.kill();
    QVERIFY(holder.waitForFinished());
    QVERIFY(QFile::exists(path));
    QVERIFY(instance::StartLock(path, std::chrono::milliseconds(0)).locked());
  }

  // A link that would change nothing in the running instance is refused where it was typed,
  // before any instance is looked for.
  void startWithALinkItDoesNotOpen_data() {
    QTest::addColumn<QString>("argument");
    QTest::newRow("another host") << "zunor://bogus";
    QTest::newRow("no host") << "zunor:";
    QTest::newRow("another scheme") << "https://llm";
    QTest::newRow("a path") << "/tmp/model.gguf";
  }
  void startWithALinkItDoesNotOpen() {
    QFETCH(QString, argument);
    StartBeside beside;
    QVERIFY(beside.listens());
    QCOMPARE(runProgram(beside.start, {argument}), 2);
    const QString said = QString::fromUtf8(beside.start.readAllStandardError());
    QVERIFY2(said.contains(argument + QStringLiteral(" is not a link zuNOR opens")), qPrintable(said));
    QVERIFY(said.contains(QStringLiteral("zunor://llm")));
    QCoreApplication::processEvents();
    QVERIFY(beside.received.isEmpty());
  }

  // An option that neither the program nor the toolkit takes is refused in one line, with 2, and
  // the usage asked for is printed with 0; neither hands anything to the running instance.
  void startWithOptions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    const QString unknown = QStringLiteral(
        "pimlax_menubar: unknown option %1 (zunor://llm shows the dashboard, zunor://image the "
        "image screen; --help prints the usage)\n");
    QTest::newRow("--no-such-flag") << QStringList{"--no-such-flag"} << 2 << unknown.arg("--no-such-flag");
    QTest::newRow("a lone dash") << QStringList{"-"} << 2 << unknown.arg("-");
    QTest::newRow("before a link") << QStringList{"-x", "zunor://llm"} << 2 << unknown.arg("-x");
    QTest::newRow("after a link") << QStringList{"zunor://llm", "--bogus=1"} << 2 << unknown.arg("--bogus=1");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << QString();
    QTest::newRow("-h with a link") << QStringList{"zunor://llm", "-h"} << 0 << QString();
  }
  void startWithOptions() {
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, said);
    StartBeside beside;
    QVERIFY(beside.listens());
    QCOMPARE(runProgram(beside.start, arguments), code);
    QCOMPARE(QString::fromUtf8(beside.start.readAllStandardError()), said);
    const QString usage = QString::fromUtf8(beside.start.readAllStandardOutput());
    QCOMPARE(usage.startsWith(QStringLiteral("usage: pimlax_menubar")), code == 0);
    QCoreApplication::processEvents();
    QVERIFY(beside.received.isEmpty());
  }

  // The toolkit's own options pass, in each of their forms, and are never taken for the link.
  void toolkitOptionsPass() {
    const QStringList arguments{"pimlax_menubar", "-reverse",  "--style",   "Fusion",       "-style=Fusion",
                                "-nograb",        "-platform", "offscreen", "zunor://image"};
    const instance::StartOptions options = instance::startOptions(arguments);
    QVERIFY(!options.usage);
    QCOMPARE(options.unknown, QString());
    QCOMPARE(instance::startArgument(arguments), QStringLiteral("zunor://image"));
  }

  void messagesThatChangeNothing_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("another host") << QByteArray("zunor://x");
    QTest::newRow("no host") << QByteArray("zunor:");
    QTest::newRow("another scheme") << QByteArray("https://llm");
  }
  void messagesThatChangeNothing() {
    QFETCH(QByteArray, message);
    QTemporaryDir runtime;
    const QString path = QDir(runtime.path()).filePath(QStringLiteral("s"));
    TestStore store;
    store->setShowImages(true);
    store->setSelection(pages::Selection::configs());
    store.settle();
    instance::Server server;
    QVERIFY(server.listen(path));
    QStringList received;
    connect(&server, &instance::Server::received, &*store, [&](const QString& text) {
      received << text;
      store->open(QUrl(text));
    });
    QCOMPARE(handOffAside(path, message), instance::HandOff::delivered);
    QTRY_COMPARE_WITH_TIMEOUT(received, QStringList{QString::fromUtf8(message)}, kSlowWaitMs);
    store.settle();
    QCOMPARE(store->selection(), std::optional(pages::Selection::configs()));
    QVERIFY(store->showImages());
  }

  // Whole messages of up to 4 KiB arrive; a longer one is dropped, never cut.
  void messageLimit() {
    QTemporaryDir runtime;
    const QString path = QDir(runtime.path()).filePath(QStringLiteral("s"));
    instance::Server server;
    QVERIFY(server.listen(path));
    QStringList received;
    connect(&server, &instance::Server::received, this, [&](const QString& text) { received << text; });
    const QByteArray longest(instance::maximumMessage, 'a');
    QCOMPARE(handOffAside(path, longest), instance::HandOff::delivered);
    QCOMPARE(handOffAside(path, QByteArray()), instance::HandOff::delivered);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, kSlowWaitMs);
    QCOMPARE(received, (QStringList{QString::fromLatin1(longest), QString()}));

    QCOMPARE(instance::handOff(path, longest + 'a'), instance::HandOff::failed);
    QLocalSocket raw;
    raw.connectToServer(path);
    QVERIFY(raw.waitForConnected(2000));
    raw.write(QByteArray(2 * instance::maximumMessage, 'b'));
    raw.waitForBytesWritten(2000);
    raw.disconnectFromServer();
    QTest::qWait(200);
    QCOMPARE(received.size(), 2);
  }

  // Connections that send nothing are closed after the idle limit and never held more than the
  // bound, the oldest going first; a start still gets through.
  void silentConnectionsAreNotKept() {
    QTemporaryDir runtime;
    const QString path = QDir(runtime.path()).filePath(QStringLiteral("s"));
    instance::Server server({std::chrono::milliseconds(300), 4});
    QVERIFY(server.listen(path));
    QStringList received;
    connect(&server, &instance::Server::received, this, [&](const QString& text) { received << text; });
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
      silent.push_back(silentConnection(path));
      QVERIFY(silent.back() >= 0);
      QTest::qWait(5);
    }
    // The six oldest made room for the newer ones; the four newest are held.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(silent.begin(), silent.begin() + 6, closedByServer), kSlowWaitMs);
    QVERIFY(std::none_of(silent.begin() + 6, silent.end(), closedByServer));
    QCOMPARE(handOffAside(path, "zunor://llm"), instance::HandOff::delivered);
    QCOMPARE(received, QStringList{QStringLiteral("zunor://llm")});
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(silent.begin(), silent.end(), closedByServer), kSlowWaitMs);
    for (const int fd : silent) ::close(fd);
  }

  // With every descriptor of the running instance in use, a second start fails with its line and 1
  // (the connection is refused, not left waiting, which would wake the instance again and again);
  // once descriptors are free again, a start gets through.
  void secondStartAtTheDescriptorLimit() {
    QTemporaryDir runtime;
    const QString path = QDir(runtime.path()).filePath(QStringLiteral("pimlax_menubar.socket"));
    instance::Server server;
    QVERIFY(server.listen(path));
    QStringList received;
    connect(&server, &instance::Server::received, this, [&](const QString& text) { received << text; });

    // The start waits for a line, so that it begins only once this process has no descriptor left.
    QProcess second;
    second.setProcessEnvironment(startEnvironment(runtime.path()));
    second.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"), QStringLiteral("read go && exec \"$0\" zunor://llm"),
                  QStringLiteral(PIMLAX_MENUBAR)});
    QVERIFY(second.waitForStarted());
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<int> filler;
    {
      rlimit lowered = before;
      lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 4096);
      QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    }
    second.write("go\n");
    const bool ended = QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 20000);
    for (const int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    if (!ended) {
      second.kill();
      second.waitForFinished();
    }
    QVERIFY(ended);
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(QString::fromUtf8(second.readAllStandardError()).contains("did not take the request"));
    QVERIFY(received.isEmpty());

    QProcess third;
    third.setProcessEnvironment(startEnvironment(runtime.path()));
    QCOMPARE(runProgram(third, {QStringLiteral("zunor://image")}), 0);
    QCOMPARE(received, QStringList{QStringLiteral("zunor://image")});
  }

  void nothingListening() {
    QTemporaryDir runtime;
    QCOMPARE(instance::handOff(QDir(runtime.path()).filePath(QStringLiteral("s")), "zunor://llm"),
             instance::HandOff::noInstance);
  }

  // The socket file an ended instance left is taken over; the new one is the user's alone, and goes
  // with the server that made it.
  void socketFileTakenOverAndRemoved() {
    QTemporaryDir runtime;
    const QString path = QDir(runtime.path()).filePath(QStringLiteral("s"));
    {
      const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
      QCOMPARE(::bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ::close(left);
    }
    QCOMPARE(instance::handOff(path, "zunor://llm"), instance::HandOff::noInstance);
    QStringList received;
    {
      instance::Server server;
      QVERIFY(server.listen(path));
      QCOMPARE(server.path(), path);
      struct stat file {};
      QCOMPARE(::stat(QFile::encodeName(path).constData(), &file), 0);
      QVERIFY(S_ISSOCK(file.st_mode));
      QCOMPARE(file.st_mode & (S_IRWXG | S_IRWXO), 0u);
      connect(&server, &instance::Server::received, this, [&](const QString& text) { received << text; });
      QCOMPARE(handOffAside(path, "zunor://llm"), instance::HandOff::delivered);
      QTRY_COMPARE_WITH_TIMEOUT(received, QStringList{QStringLiteral("zunor://llm")}, kSlowWaitMs);
    }
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(instance::handOff(path, "zunor://llm"), instance::HandOff::noInstance);
  }

  // No display, or one that cannot be opened: one line that says which, with Qt's own reason for
  // the latter, and 1.
  void noDisplayEndsWithOneLine_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("qtSaid");
    QTest::addColumn<bool>("runtimeFolder");
    QTest::newRow("unset") << ""
                           << ""
                           << "QT_QPA_PLATFORM=offscreen"
                           << "" << true;
    // As on a server reached by su or cron: Qt would warn first that it picks a folder itself.
    QTest::newRow("unset, no XDG_RUNTIME_DIR") << ""
                                               << ""
                                               << "QT_QPA_PLATFORM=offscreen"
                                               << "" << false;
    QTest::newRow("nothing serves it") << ""
                                       << ":64999"
                                       << "cannot open the display :64999"
                                       << "could not connect to display :64999" << true;
    QTest::newRow("platform named") << "xcb"
                                    << ":64999"
                                    << "cannot open the display :64999"
                                    << "could not connect to display :64999" << true;
  }
  void noDisplayEndsWithOneLine() {
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(QString, said);
    QFETCH(QString, qtSaid);
    QFETCH(bool, runtimeFolder);
    QTemporaryDir runtime;
    QProcessEnvironment environment = startEnvironment(runtime.path());
    if (!runtimeFolder) environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
      environment.remove(QLatin1String(name));
    if (!platform.isEmpty()) environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isEmpty()) environment.insert(QStringLiteral("DISPLAY"), display);
    QProcess start;
    start.setProcessEnvironment(environment);
    QCOMPARE(runProgram(start, {}), 1);
    const QStringList lines =
        QString::fromUtf8(start.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains(said), qPrintable(lines[0]));
    QVERIFY2(lines[0].contains(qtSaid), qPrintable(lines[0]));
  }
};

ZUNOR_QT_TEST(SingleInstanceTest);
#include "single_instance_test.moc"
