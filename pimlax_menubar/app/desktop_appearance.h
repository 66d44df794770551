#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <optional>

class QDBusPendingCallWatcher;

namespace app {

// Follows the desktop's light or dark preference, read from the desktop portal's "color-scheme"
// setting at start and on every change, where the session has a portal. Qt 6.4 reads no colour
// scheme by itself, and without a platform theme a desktop set to dark gets the light palette; the
// screens take their dark colours from a dark palette.
class DesktopAppearance : public QObject {
  Q_OBJECT
 public:
  // The portal's values.
  enum Scheme : unsigned { noPreference = 0, preferDark = 1, preferLight = 2 };

  explicit DesktopAppearance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  // The last value the portal gave; none before its answer, or where no portal answers.
  std::optional<unsigned> scheme() const { return scheme_; }
  // Whether the first read has come back, with a value or without.
  bool answered() const { return answered_; }

 signals:
  void schemeChanged();

 private slots:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void readAnswered(QDBusPendingCallWatcher* call);
  void follow(unsigned scheme);

  QDBusConnection bus_;
  // The palette Qt chose at start: the light appearance, or the platform's own.
  QPalette platform_;
  std::optional<unsigned> scheme_;
  bool answered_ = false;
};

}  // namespace app
