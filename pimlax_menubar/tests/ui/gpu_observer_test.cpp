// The GPU attach and detach observer over a fake event source: one call per burst, half a second
// after its last event; what waits at construction is never reported; a failing registration
// releases what it made; and the store's reaction to a failing observer.
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <sstream>

#include "app/gpu_connection_observer.h"
#include "qt_test_registry.h"
#include "store/status_state.h"
#include "ui_fixtures.h"

namespace {

// What the fake did, kept after the observer took the fake away.
struct SourceRecord {
  // True from a successful openMonitor until the next close, so it shows whether a monitor was
  // left open.
  bool monitorOpen = false;
  // Counts each close, also a repeated one or one without an open monitor.
  int closes = 0;
  std::string sourceName;
  std::string subsystem;
};

// Events are pushed by the test; a pipe makes the descriptor readable while one waits. One step may
// be made to fail with a given errno.
class FakeSource : public app::DeviceEventSource {
 public:
  enum class Step { none, openMonitor, matchSubsystem, enableReceiving, descriptor };

  // The error is a positive errno, which the failing step returns negated: EACCES, 13 on Linux,
  // comes back as -13. The record is kept by reference and must outlive the fake.
  FakeSource(SourceRecord& record, Step failing = Step::none, int error = 0)
      : record_(record), failing_(failing), error_(error) {
    // Non-blocking ends keep a read or write from hanging the test.
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
  }
  // The leading :: picks the system call; a plain close would find the member function, which
  // leaves the pipe alone.
  ~FakeSource() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  // An event with this action now waits.
  void push(const std::string& action) {
    // Each event puts one byte in the pipe and receive takes one out again, so the descriptor
    // stays readable while events wait.
    events_.push_back(action);
    const char byte = 1;
    (void)!write(pipe_[1], &byte, 1);
  }
  std::size_t waiting() const { return events_.size(); }

  int openMonitor(const std::string& source) override {
    if (failing_ == Step::openMonitor) return -error_;
    record_.sourceName = source;
    record_.monitorOpen = true;
    return 0;
  }
  int matchSubsystem(const std::string& subsystem) override {
    if (failing_ == Step::matchSubsystem) return -error_;
    record_.subsystem = subsystem;
    return 0;
  }
  int enableReceiving() override { return failing_ == Step::enableReceiving ? -error_ : 0; }
  int descriptor() override { return failing_ == Step::descriptor ? -error_ : pipe_[0]; }
  std::optional<std::string> receive() override {
    // An empty queue returns nothing before the pipe is touched, which tells a caller that drains
    // in a loop to stop.
    if (events_.empty()) return std::nullopt;
    char byte = 0;
    (void)!read(pipe_[0], &byte, 1);
    std::string action = events_.front();
    events_.pop_front();
    return action;
  }
  // Leaves the pipe to the destructor, so a test can still push events after the observer has
  // closed its source.
  void close() override {
    record_.monitorOpen = false;
    ++record_.closes;
  }

 private:
  SourceRecord& record_;
  Step failing_;
  int error_;
  int pipe_[2];
  std::deque<std::string> events_;
};

// Joins an observer to its fake and notes when each call comes. The record stands first so that it
// is destroyed last, as the fake refers to it; source is a bare pointer to a fake the observer has
// taken over.
struct Observed {
  SourceRecord record;
  FakeSource* source = nullptr;
  std::unique_ptr<app::GPUConnectionObserver> observer;
  std::vector<qint64> calls;  // ms on the clock
  QElapsedTimer clock;

  explicit Observed(const std::vector<std::string>& present = {}) {
    auto fake = std::make_unique<FakeSource>(record);
    source = fake.get();
    // Pushed before the observer is made, so these events play the devices already there at
    // construction.
    for (const auto& action : present) source->push(action);
    clock.start();
    auto made = app::GPUConnectionObserver::make([this] { calls.push_back(clock.elapsed()); },
                                                 std::move(fake), "kernel");
    // If make gave an error instead, std::get throws, so no test goes on with a null observer.
    observer = std::move(std::get<std::unique_ptr<app::GPUConnectionObserver>>(made));
  }
};

// Runs the event loop for at least this long, so that timers and descriptor notifications are
// delivered; a plain sleep would hold them back.
void spin(int ms) {
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

// Lets the enum be used as a test data column. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(FakeSource::Step)

class GPUObserverTest : public QObject {
  Q_OBJECT
 private slots:
  void burstCallsOnceHalfASecondAfterItsLastEvent() {
    Observed o;
    QCOMPARE(o.record.sourceName, std::string("kernel"));
    QCOMPARE(o.record.subsystem, std::string("pci"));
    qint64 last = 0;
    const std::vector<std::string> burst{"add", "bind", "remove"};
    for (std::size_t i = 0; i < burst.size(); ++i) {
      // The pushes fall at about 0, 100 and 200 ms, each well within half a second of the one
      // before. The action is copied because i has moved on when the timer fires.
      QTimer::singleShot(int(i) * 100, [&, action = burst[i]] {
        o.source->push(action);
        last = o.clock.elapsed();
      });
    }
    QTRY_COMPARE_WITH_TIMEOUT(o.calls.size(), std::size_t(1), 3000);
    // Counted from the last event, the call comes at about 700 ms. Counted from the first it would
    // come at about 500, only 300 after the last, and fail here.
    QVERIFY2(o.calls[0] - last >= 500, qPrintable(QString::number(o.calls[0] - last)));
    // Longer than the half-second wait, so a second call would show.
    spin(600);
    QCOMPARE(o.calls.size(), std::size_t(1));
    QCOMPARE(o.source->waiting(), std::size_t(0));
  }

  // The devices present at construction: taken, nothing scheduled. Events that neither attach nor
  // detach are taken too, and call nothing.
  void presentDevicesAndOtherEventsCallNothing() {
    Observed o({"add", "add", "bind"});
    // Checked before the event loop has run, so construction itself must have drained all three.
    QCOMPARE(o.source->waiting(), std::size_t(0));
    QVERIFY(!o.observer->hasPending());
    o.source->push("change");
    spin(100);
    QCOMPARE(o.source->waiting(), std::size_t(0));
    QVERIFY(!o.observer->hasPending());
    QVERIFY(o.calls.empty());
  }

  void closeDropsTheWaitingCall() {
    Observed o;
    o.source->push("unbind");
    // Waits until a call is really scheduled; otherwise close would have nothing to drop.
    QTRY_VERIFY_WITH_TIMEOUT(o.observer->hasPending(), 1000);
    o.observer->close();
    o.observer->close();
    QVERIFY(!o.record.monitorOpen);
    o.source->push("add");
    // Outlasts the half second for both the dropped call and the event pushed after close.
    spin(700);
    QVERIFY(o.calls.empty());
    // Destruction after close is harmless too.
    o.observer.reset();
  }

  void failingRegistrationReleasesWhatItMade_data() {
    QTest::addColumn<FakeSource::Step>("step");
    QTest::newRow("monitor") << FakeSource::Step::openMonitor;
    QTest::newRow("subsystem filter") << FakeSource::Step::matchSubsystem;
    QTest::newRow("receiving") << FakeSource::Step::enableReceiving;
    QTest::newRow("descriptor") << FakeSource::Step::descriptor;
  }
  void failingRegistrationReleasesWhatItMade() {
    QFETCH(FakeSource::Step, step);
    // Kept outside the fake, which make takes over, so it can still be read after the failure.
    SourceRecord record;
    auto made =
        app::GPUConnectionObserver::make([] {}, std::make_unique<FakeSource>(record, step, EACCES), "udev");
    auto* error = std::get_if<app::ObserverError>(&made);
    QVERIFY(error != nullptr);
    QCOMPARE(error->domain, std::string("GPUConnectionObserver"));
    QCOMPARE(error->code, -EACCES);
    QCOMPARE(error->description(), std::string("GPUConnectionObserver error -13"));
    QVERIFY(!record.monitorOpen);
    // In the monitor row nothing was ever open, so only this count shows the release. More than
    // one close is allowed.
    QVERIFY(record.closes >= 1);
  }

  // A store whose observer cannot be made says why in its output and loads the GPUs once all the
  // same.
  void storeRunsWithoutAFailingObserver() {
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("h"));
    const QString log = dir.filePath(QStringLiteral("tool.log"));
    QProcess make;
    make.setStandardOutputFile(QProcess::nullDevice());
    make.start(QStringLiteral(PIMLAX_PYTHON), {QStringLiteral(PIMLAX_STANDIN_RUNTIME "/make-home"), home});
    QVERIFY(make.waitForFinished(20000));
    QCOMPARE(make.exitCode(), 0);
    SourceRecord record;
    TestStore store(
        [&](store::DailyModel::Dependencies& dependencies) {
          dependencies.environment = Environment{{"PIMLAX_DAILY_HOME", home.toStdString()},
                                                 {"PIMLAX_STANDIN_LOG", log.toStdString()},
                                                 {"PATH", "/usr/bin:/bin"}};
          dependencies.gpuObserverFactory = app::gpuObserverFactory(
              [&record] {
                return std::make_unique<FakeSource>(record, FakeSource::Step::enableReceiving, EACCES);
              },
              [] { return std::string("udev"); });
        },
        true);
    // Waits for all work to settle, so that the log read below is complete.
    QTRY_VERIFY_WITH_TIMEOUT(store->cli() && store->jobsInFlight() == 0 && !store->refreshing(), 30000);
    QCOMPARE(store->output(),
             std::string("GPU connection notifications unavailable: GPUConnectionObserver error -13"));
    QVERIFY(!store->hasGPUConnections());
    QVERIFY(!record.monitorOpen);
    std::ifstream file(log.toStdString());
    std::stringstream text;
    text << file.rdbuf();
    // Counts the logged calls that ask for the GPUs, with or without a space after the comma. One
    // means the first load ran and the failed observer caused no further one.
    int gpuReads = 0;
    for (std::string line; std::getline(text, line);)
      if (line.find("\"gpus\", \"--json\"") != std::string::npos ||
          line.find("\"gpus\",\"--json\"") != std::string::npos)
        ++gpuReads;
    QCOMPARE(gpuReads, 1);
  }
};

ZUNOR_QT_TEST(GPUObserverTest);
#include "gpu_observer_test.moc"
