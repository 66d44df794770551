#pragma once

#include <QObject>

#include "kit/ports.h"

namespace kit {

// The desktop as the app meets it: the clipboard, the browser, the file manager, a few dialogs.
// Opening windows is the shell's business, so those two requests leave as signals.
class DesktopPorts : public QObject, public Ports {
  Q_OBJECT
 public:
  explicit DesktopPorts(QObject* parent = nullptr);

  void copyToClipboard(const QString& text) override;
  void openUrl(const QUrl& url) override;
  bool canStart(const QString& path) const override;
  bool start(const QString& path) override;
  void reveal(const QString& path) override;
  void openSettings(const QString& tab) override;
  void openMainWindow() override;
  std::optional<QString> chooseFolder(QWidget* parent, const QString& startFolder,
                                      const QString& acceptLabel) override;
  int ask(QWidget* parent, const QString& title, const QString& message,
          const std::vector<DialogButton>& buttons) override;

  // Only web pages leave the app: http and https with a host.
  static bool isOpenableUrl(const QUrl& url);
  // The file a launcher path names when it may be started directly, or an empty string: an
  // absolute path that, after following links, is a regular executable file.
  static QString startableFile(const QString& path);

 signals:
  void settingsRequested(const QString& tab);
  void mainWindowRequested();
};

}  // namespace kit
