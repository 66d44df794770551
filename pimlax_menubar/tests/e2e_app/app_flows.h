#pragma once

// The real application object on a real X display against the real service on the fake machine,
// driven as a person would: widgets found by their names and texts in the real windows, clicked
// with real mouse events, the real dialogs answered where they appear.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/pimlax_app.h"
#include "real_env_with.h"
#include "store/daily_model.h"
#include "support/serving_machine.h"

namespace e2e_app {

// A widget's shown text without its mnemonic marks.
QString shownText(const QString& text);

// The visible widgets of type W under `root` whose text (a label's or a button's) reads `text`.
template <class W>
W* reading(const QWidget* root, const QString& text) {
  for (W* widget : root->findChildren<W*>()) {
    if (!widget->isVisible()) continue;
    if (shownText(widget->text()) == text) return widget;
  }
  return nullptr;
}

// Whether a visible label under `root` reads `text`.
bool showsLabel(const QWidget* root, const QString& text);

// A left click in the middle of `widget`, on the display.
void click(QWidget* widget);
// Chooses the tab of `tabs` titled `title` with a click on its tab.
bool clickTab(QTabWidget* tabs, const QString& title);

// Answers the application's message boxes as they appear (they run their own event loop, so the
// answer comes from a timer): each box seen is written down as "title | message | buttons", and
// the button reading the next answer is clicked.
class DialogAnswerer : public QObject {
 public:
  DialogAnswerer();
  void answer(const QString& button) { answers_ << button; }
  QStringList seen;

 private:
  void look();
  QTimer timer_;
  QStringList answers_;
};

// The fake machine serving its stand-in home, the application over it.
class Session {
 public:
  explicit Session(const nlohmann::ordered_json& knobs = nlohmann::ordered_json::object());
  ~Session();

  support::ServingMachine machine{{}, support::ServingMachine::Socket::home};
  std::filesystem::path logs;
  // The application's resources folder, when it ships one.
  std::optional<std::string> resources;
  std::unique_ptr<QSettings> settings;
  // The real env with the flow's own ComfyUI queues, for a flow that hands it to the store: it
  // outlives the application.
  support::RealEnvWith env;
  std::unique_ptr<app::PimlaxApp> app;
  // How many times the application asked to end (the test keeps it running).
  int quits = 0;
  store::DailyModel& store() { return app->store(); }

  // Starts the application and waits until its first reads are done. `shape` changes what the store
  // is given, after the session's own choices.
  bool start(const Environment& extra = {}, const std::function<void(store::StoreDependencies&)>& shape = {});
  // No read, action or command of the store in flight.
  bool settled();
  // The stand-in's knobs, loads recording the driver as the service expects.
  void knobs(nlohmann::ordered_json extra);

 private:
  nlohmann::ordered_json serve_;
};

}  // namespace e2e_app
