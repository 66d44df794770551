/*
 * Stands in for the desktop in a test harness: requests become tagged lines on standard output
 * instead of being carried out. Where a reply is needed it comes from values supplied beforehand.
 * The folder is one fixed value, while dialog answers and typed texts are queues read from the
 * front, so they must be given in the order the dialogs appear. Both dialog calls end in answer(),
 * which turns a button's text into its index.
 */
#include "recording_ports.h"

#include <QStringList>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "kit/desktop_ports.h"

void HarnessOutput::line(const std::string& text) const {
  if (quiet_) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QString oneLine(const QString& text) {
  QString out = text;
  // Backslashes go first: done second, this would double the backslash of each "\n" just written.
  out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
  out.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  return out;
}

void RecordingPorts::copyToClipboard(const QString& text) {
  out_.line("CLIPBOARD " + nlohmann::json(text.toStdString()).dump());
}

void RecordingPorts::openUrl(const QUrl& url) { out_.line("OPEN " + url.toString().toStdString()); }

bool RecordingPorts::canStart(const QString& path) const {
  return !kit::DesktopPorts::startableFile(path).isEmpty();
}

bool RecordingPorts::start(const QString& path) {
  out_.line("START " + path.toStdString());
  return true;
}

void RecordingPorts::reveal(const QString& path) { out_.line("REVEAL " + path.toStdString()); }

void RecordingPorts::openSettings(const QString& tab) {
  out_.line("SETTINGS " + (tab.isEmpty() ? std::string("-") : tab.toStdString()));
}

void RecordingPorts::openMainWindow() { out_.line("WINDOW main"); }

std::optional<QString> RecordingPorts::chooseFolder(QWidget*, const QString& startFolder,
                                                    const QString& acceptLabel) {
  QString start = startFolder.isEmpty() ? QStringLiteral("-") : startFolder;
  out_.line("CHOOSE " + start.toStdString() + " | " + acceptLabel.toStdString());
  return folder_;
}

int RecordingPorts::askText(QWidget*, const QString& title, const QString& message, const QString& fieldLabel,
                            const QString&, QString& text, const std::vector<kit::DialogButton>& buttons) {
  QStringList texts;
  for (const auto& button : buttons) texts << button.text;
  out_.line("PROMPT " + oneLine(title).toStdString() + " | " + oneLine(message).toStdString() + " | " +
            oneLine(fieldLabel).toStdString() + " | " + texts.join(QStringLiteral(", ")).toStdString());
  // With no text left, `text` keeps what the caller put in it. A text is used up even when the
  // answer turns out to be Cancel.
  if (!answerTexts_.empty()) {
    text = answerTexts_.front();
    answerTexts_.pop_front();
  }
  return answer(texts, buttons);
}

int RecordingPorts::ask(QWidget*, const QString& title, const QString& message,
                        const std::vector<kit::DialogButton>& buttons) {
  QStringList texts;
  for (const auto& button : buttons) texts << button.text;
  out_.line("DIALOG " + oneLine(title).toStdString() + " | " + oneLine(message).toStdString() + " | " +
            texts.join(QStringLiteral(", ")).toStdString());
  return answer(texts, buttons);
}

int RecordingPorts::answer(const QStringList& texts, const std::vector<kit::DialogButton>& buttons) {
  int cancel = -1;
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (cancel < 0 && buttons[i].role == kit::DialogButton::Role::Cancel) cancel = int(i);
  if (answers_.empty()) return cancel;
  QString answer = answers_.front();
  answers_.pop_front();
  // The match is exact. With buttons "Delete" and "Cancel", "Delete" gives 0; "Remove" records an
  // error and gives the Cancel button, 1.
  int chosen = int(texts.indexOf(answer));
  if (chosen >= 0) return chosen;
  // The word "cancel" picks the Cancel-role button whatever its text, or -1 without one. Only the
  // first error is kept.
  if (answer != QLatin1String("cancel") && !answerError_) {
    answerError_ = "--answer " + answer.toStdString() + ": the dialog has no such button (" +
                   texts.join(QStringLiteral(", ")).toStdString() + ")";
  }
  return cancel;
}
