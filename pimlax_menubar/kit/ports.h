#pragma once

#include <QString>
#include <QUrl>
#include <optional>
#include <vector>

class QWidget;

namespace kit {

struct DialogButton {
  QString text;  // already localised
  enum class Role { Default, Cancel, Destructive, Normal } role = Role::Normal;
};

// What screens ask of the desktop. The app implements it over Qt; the page harness prints each call.
class Ports {
 public:
  virtual ~Ports() = default;
  virtual void copyToClipboard(const QString& text) = 0;  // harness: CLIPBOARD "..."
  virtual void openUrl(const QUrl& url) = 0;              // OPEN <url>  (http/https with host only)
  virtual bool canStart(const QString& path) const = 0;   // absolute path to regular executable
  // START <path>; false when it did not start (the launcher says so: kit::startLauncher).
  virtual bool start(const QString& path) = 0;
  virtual void reveal(const QString& path) = 0;       // REVEAL <path>
  virtual void openSettings(const QString& tab) = 0;  // SETTINGS <tab>
  virtual void openMainWindow() = 0;                  // WINDOW main
  // CHOOSE <start folder or -> | <accept label>; the folder or nothing.
  virtual std::optional<QString> chooseFolder(QWidget* parent, const QString& startFolder,
                                              const QString& acceptLabel) = 0;
  // DIALOG <title> | <message> | <buttons joined by ", ">; the index of the chosen button,
  // or the index of the Cancel-role button (or -1 when none) when cancelled.
  virtual int ask(QWidget* parent, const QString& title, const QString& message,
                  const std::vector<DialogButton>& buttons) = 0;
  // The same with one text field labelled `fieldLabel` above the buttons; `text` holds what was
  // typed. The desktop shows a small dialog; the harness prints
  // PROMPT <title> | <message> | <field label> | <buttons> and types its --answer-text.
  virtual int askText(QWidget* parent, const QString& title, const QString& message,
                      const QString& fieldLabel, const QString& fieldName, QString& text,
                      const std::vector<DialogButton>& buttons);
};

}  // namespace kit
