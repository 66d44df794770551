#include "app/desktop_appearance.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <utility>

#include "kit/colour_roles.h"
#include "kit/dark_palette.h"

namespace app {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString schemeKey = QStringLiteral("color-scheme");

// The value inside the variants the portal wraps it in: "Read" answers a variant of a variant.
std::optional<unsigned> schemeValue(QVariant value) {
  while (value.userType() == qMetaTypeId<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  bool ok = false;
  const unsigned scheme = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return scheme;
}

}  // namespace

DesktopAppearance::DesktopAppearance(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), platform_(QApplication::palette()) {
  if (!bus_.isConnected()) {
    answered_ = true;
    return;
  }
  // The slot's argument type is looked up by name: known only once registered.
  qRegisterMetaType<QDBusVariant>();
  // Matched by path and interface, from any sender: no wait for the portal's name to resolve, and a
  // portal that restarts is still heard.
  bus_.connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
               SLOT(settingChanged(QString, QString, QDBusVariant)));
  // "Read" rather than the newer "ReadOne": every version of the portal has it. Asked without
  // waiting: a portal that starts slowly never holds up the first window.
  QDBusMessage read =
      QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
  read << appearanceGroup << schemeKey;
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(read), this);
  connect(call, &QDBusPendingCallWatcher::finished, this, &DesktopAppearance::readAnswered);
}

void DesktopAppearance::readAnswered(QDBusPendingCallWatcher* call) {
  call->deleteLater();
  answered_ = true;
  const QDBusMessage reply = call->reply();
  // No portal, or one without the setting: the platform's palette stays.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
  if (const auto scheme = schemeValue(reply.arguments().constFirst())) follow(*scheme);
}

void DesktopAppearance::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  if (group != appearanceGroup || key != schemeKey) return;
  if (const auto scheme = schemeValue(value.variant())) follow(*scheme);
}

void DesktopAppearance::follow(unsigned scheme) {
  scheme_ = scheme;
  // A platform that gives a dark palette already follows the desktop; only the light one is
  // replaced, and given back when the desktop no longer asks for dark.
  const QPalette wanted =
      scheme == preferDark && !kit::isDark(platform_) ? kit::darkPalette(platform_) : platform_;
  if (QApplication::palette() != wanted) QApplication::setPalette(wanted);
  emit schemeChanged();
}

}  // namespace app
