#pragma once

#include <QString>

#include <deque>
#include <optional>
#include <string>

#include "kit/ports.h"

// The harness's output: one line each on standard output, none while quiet
// (while the fixture is applied).
class HarnessOutput {
 public:
  void line(const std::string& text) const;
  void setQuiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }

 private:
  bool quiet_ = false;
};

// The desktop as pimlax_pages gives it to pages: each request prints a line
// and is answered as the options say.
class RecordingPorts : public kit::Ports {
 public:
  RecordingPorts(const HarnessOutput& out, std::optional<QString> folder, std::deque<QString> answers)
      : out_(out), folder_(std::move(folder)), answers_(std::move(answers)) {}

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
          const std::vector<kit::DialogButton>& buttons) override;
  int askText(QWidget* parent, const QString& title, const QString& message, const QString& fieldLabel,
              const QString& fieldName, QString& text,
              const std::vector<kit::DialogButton>& buttons) override;
  // What the text prompts are typed, in order (--answer-text).
  void setAnswerTexts(std::deque<QString> texts) { answerTexts_ = std::move(texts); }

  // An answer that named no button of its dialog, for the harness to report.
  const std::optional<std::string>& answerError() const { return answerError_; }

 private:
  // The next --answer among the dialog's buttons; the Cancel-role button when none is left.
  int answer(const QStringList& texts, const std::vector<kit::DialogButton>& buttons);

  const HarnessOutput& out_;
  std::optional<QString> folder_;
  std::deque<QString> answers_;
  std::optional<std::string> answerError_;
  std::deque<QString> answerTexts_;
};

// A dialog's text on one line: a line break as "\n", a backslash as "\\".
QString oneLine(const QString& text);
