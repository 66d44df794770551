#pragma once

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "kit/ports.h"
#include "store/daily_model.h"

// Ports that write down what screens ask and answer dialogs from a queue (cancel when empty).
class RecordingPorts : public kit::Ports {
 public:
  QStringList calls;
  std::deque<int> answers;
  std::optional<QString> folder;
  QWidget* lastDialogParent = nullptr;
  std::vector<kit::DialogButton> lastButtons;

  void copyToClipboard(const QString& text) override { calls << "CLIPBOARD " + text; }
  void openUrl(const QUrl& url) override { calls << "OPEN " + url.toString(); }
  bool startFails = false;
  bool canStart(const QString&) const override { return false; }
  bool start(const QString& path) override {
    calls << "START " + path;
    return !startFails;
  }
  void reveal(const QString& path) override { calls << "REVEAL " + path; }
  void openSettings(const QString& tab) override { calls << "SETTINGS " + tab; }
  void openMainWindow() override { calls << QStringLiteral("WINDOW main"); }
  std::optional<QString> chooseFolder(QWidget*, const QString& startFolder,
                                      const QString& acceptLabel) override {
    calls << "CHOOSE " + (startFolder.isEmpty() ? QStringLiteral("-") : startFolder) + " | " + acceptLabel;
    return folder;
  }
  int ask(QWidget* parent, const QString& title, const QString& message,
          const std::vector<kit::DialogButton>& buttons) override {
    QStringList texts;
    int cancel = -1;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      texts << buttons[i].text;
      if (buttons[i].role == kit::DialogButton::Role::Cancel) cancel = static_cast<int>(i);
    }
    calls << "DIALOG " + title + " | " + message + " | " + texts.join(", ");
    lastDialogParent = parent;
    lastButtons = buttons;
    if (answers.empty()) return cancel;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // Text prompts are typed the next of `answerTexts` (nothing when none is left).
  std::deque<QString> answerTexts;
  int askText(QWidget* parent, const QString& title, const QString& message, const QString& fieldLabel,
              const QString&, QString& text, const std::vector<kit::DialogButton>& buttons) override {
    calls << "PROMPT " + title + " | " + fieldLabel;
    if (!answerTexts.empty()) {
      text = answerTexts.front();
      answerTexts.pop_front();
    }
    return ask(parent, title, message, buttons);
  }
};

// A store that observes nothing, with its user defaults in a temporary INI file.
class TestStore {
 public:
  TestStore() : TestStore([](store::DailyModel::Dependencies&) {}) {}
  // `adjust` changes the dependencies before the store is made (hooks, an environment).
  explicit TestStore(const std::function<void(store::DailyModel::Dependencies&)>& adjust,
                     bool observing = false)
      : settings_(dir_.filePath("defaults.ini"), QSettings::IniFormat) {
    store::DailyModel::Dependencies dependencies;
    dependencies.settings = &settings_;
    dependencies.tickIntervalMs = 0;
    dependencies.environment = Environment{};
    adjust(dependencies);
    store_ = std::make_unique<store::DailyModel>(std::move(dependencies), observing);
  }
  store::DailyModel& operator*() { return *store_; }
  store::DailyModel* operator->() { return store_.get(); }
  QSettings& settings() { return settings_; }

  // Lets every queued change (and what it queued in turn) reach the views.
  void settle() {
    for (int turn = 0; turn < 20; ++turn) {
      QCoreApplication::processEvents();
      if (!store_->changePending()) break;
    }
    QCoreApplication::processEvents();
  }

 private:
  QTemporaryDir dir_;
  QSettings settings_;
  std::unique_ptr<store::DailyModel> store_;
};
