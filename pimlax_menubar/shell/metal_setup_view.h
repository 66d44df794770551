#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace store {
class ShellStore;
}  // namespace store

namespace kit {
class ElidedLabel;
class Ports;
}  // namespace kit

namespace shell {

// The first-run screen while no runtime is found: a new daily home and the runtime bundle, then
// the store initialises that home for the Mac's GPU alone and switches to it.
class MetalSetupView : public QWidget {
  Q_OBJECT
 public:
  MetalSetupView(store::ShellStore& store, kit::Ports& ports, QWidget* parent = nullptr);

  QString home() const;
  const QString& bundle() const { return bundle_; }
  bool working() const { return working_; }
  const std::optional<QString>& message() const { return message_; }
  QPushButton* startButton() const { return start_; }

  // The folder chooser, for one directory; a cancelled choice changes nothing.
  void pickBundle();
  // Initialises the home and switches to it.
  void start();

  // A leading "~" or "~/" as the account's home folder.
  static std::string expandTilde(const std::string& path);

 signals:
  // The store switched to the new home: its runner is worth reading again.
  void started();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void redraw();
  void tint();

  store::ShellStore& store_;
  kit::Ports& ports_;
  QString bundle_;
  bool working_ = false;
  std::optional<QString> message_;
  std::vector<QLabel*> secondary_;
  QLabel* statusError_ = nullptr;
  QLineEdit* homeField_ = nullptr;
  kit::ElidedLabel* bundlePath_ = nullptr;
  QLabel* message_label_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* start_ = nullptr;
};

}  // namespace shell
