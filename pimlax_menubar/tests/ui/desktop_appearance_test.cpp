// Following the desktop's dark preference: a bus of the test's own with a stand-in for the desktop
// portal's settings, answering "Read" and sending "SettingChanged" as the portal does.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QProcess>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

#include "app/desktop_appearance.h"
#include "kit/colour_roles.h"
#include "qt_test_registry.h"

namespace {

// The portal's settings interface, holding one colour scheme.
class FakePortalSettings : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  explicit FakePortalSettings(unsigned scheme) : scheme_(scheme) {}
  void change(unsigned scheme) {
    scheme_ = scheme;
    emit SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                        QDBusVariant(QVariant::fromValue(scheme)));
  }

 public slots:
  // As the portal's first version answers: the value in a variant, in a variant.
  QDBusVariant Read(const QString& group, const QString& key) {
    if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
      return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme_))));
  }

 signals:
  void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  unsigned scheme_;
};

// A message bus of its own: no service is started on demand, so no real portal answers.
struct PrivateBus {
  QTemporaryDir dir;
  QProcess daemon;
  QString address;

  bool start() {
    const QString config = dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                   .arg(dir.path())
                   .toUtf8());
    file.close();
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    if (!daemon.waitForStarted()) return false;
    while (!daemon.canReadLine())
      if (!daemon.waitForReadyRead()) return false;
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    return !address.isEmpty();
  }
  QDBusConnection connect(const QString& name) { return QDBusConnection::connectToBus(address, name); }
  ~PrivateBus() {
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    QDBusConnection::disconnectFromBus(QStringLiteral("application"));
    daemon.kill();
    daemon.waitForFinished();
  }
};

}  // namespace

class DesktopAppearanceTest : public QObject {
  Q_OBJECT
  QPalette light_;

 private slots:
  void init() {
    light_ = QApplication::style()->standardPalette();
    QApplication::setPalette(light_);
  }
  void cleanup() { QApplication::setPalette(light_); }

  // Read at start, then followed on every change: a dark answer makes the application's palette
  // dark; the others leave or give back the first.
  void followsThePortal_data() {
    QTest::addColumn<unsigned>("start");
    QTest::addColumn<bool>("darkAtStart");
    QTest::newRow("dark") << 1u << true;
    QTest::newRow("light") << 2u << false;
    QTest::newRow("no preference") << 0u << false;
  }
  void followsThePortal() {
    QFETCH(unsigned, start);
    QFETCH(bool, darkAtStart);
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
      QSKIP("dbus-daemon is not installed");
    PrivateBus bus;
    QVERIFY(bus.start());
    QDBusConnection portalSide = bus.connect(QStringLiteral("portal"));
    FakePortalSettings portal(start);
    QVERIFY(portalSide.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(portalSide.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    app::DesktopAppearance appearance(bus.connect(QStringLiteral("application")));
    QTRY_VERIFY_WITH_TIMEOUT(appearance.answered(), kSlowWaitMs);
    QCOMPARE(appearance.scheme(), std::optional<unsigned>(start));
    QCOMPARE(kit::isDark(QApplication::palette()), darkAtStart);

    // Then followed on every change; a light answer gives the first palette back.
    portal.change(darkAtStart ? 2 : 1);
    QTRY_COMPARE_WITH_TIMEOUT(appearance.scheme(), std::optional<unsigned>(darkAtStart ? 2 : 1), kSlowWaitMs);
    QCOMPARE(kit::isDark(QApplication::palette()), !darkAtStart);
    portal.change(darkAtStart ? 1 : 0);
    QTRY_COMPARE_WITH_TIMEOUT(appearance.scheme(), std::optional<unsigned>(darkAtStart ? 1 : 0), kSlowWaitMs);
    QCOMPARE(kit::isDark(QApplication::palette()), darkAtStart);
    if (!darkAtStart) QCOMPARE(QApplication::palette(), light_);
  }

  // A session without a portal, or without a bus: the palette Qt chose stays.
  void withoutAPortalNothingChanges() {
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
      QSKIP("dbus-daemon is not installed");
    PrivateBus bus;
    QVERIFY(bus.start());
    app::DesktopAppearance appearance(bus.connect(QStringLiteral("application")));
    QTRY_VERIFY_WITH_TIMEOUT(appearance.answered(), kSlowWaitMs);
    QVERIFY(!appearance.scheme());
    QCOMPARE(QApplication::palette(), light_);

    app::DesktopAppearance unconnected(QDBusConnection(QStringLiteral("no such bus")));
    QVERIFY(unconnected.answered());
    QCOMPARE(QApplication::palette(), light_);
  }
};

ZUNOR_QT_TEST(DesktopAppearanceTest);
#include "desktop_appearance_test.moc"
