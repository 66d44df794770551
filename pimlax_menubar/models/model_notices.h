#pragma once

#include <QLabel>
#include <QWidget>

#include "catalog/model_folder.h"

class QPushButton;

namespace kit::form {
class WarningLabel;
}  // namespace kit::form

namespace models {

// The service cannot read a model folder: what to grant where, the folder's path, and a button for
// the system's privacy settings. Without a settings pane to open on this platform the button is
// shown disabled.
class DiskAccessNotice : public QWidget {
  Q_OBJECT
 public:
  explicit DiskAccessNotice(const ModelFolder& folder, QWidget* parent = nullptr);
  QPushButton* settingsButton() const { return settings_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void redrawIcon();
  QLabel* icon_;
  QLabel* title_;
  QPushButton* settings_;
};

// Why a load was stopped because another process had the GPU: one orange warning line.
class CompetingProcessNotice : public QWidget {
  Q_OBJECT
 public:
  explicit CompetingProcessNotice(const QString& hint, QWidget* parent = nullptr);
  // The hint shown now, trimmed.
  QString text() const;
  void setHint(const QString& hint);

 private:
  kit::form::WarningLabel* warning_;
};

}  // namespace models
