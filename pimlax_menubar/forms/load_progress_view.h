#pragma once

#include <QWidget>

#include "loading/load_progress.h"

class QLabel;
class QProgressBar;

namespace forms {

// How far a model's load has come: a bar over the completed fraction (busy
// while the fraction is unknown) with the progress line 2 points below.
class LoadProgressView : public QWidget {
  Q_OBJECT
 public:
  explicit LoadProgressView(const LoadProgress& load, QWidget* parent = nullptr);
  // A new progress value from the status, shown in place.
  void setLoad(const LoadProgress& load);
  QProgressBar* bar() const { return bar_; }
  QLabel* caption() const { return caption_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  LoadProgress load_;
  QProgressBar* bar_;
  QLabel* caption_;
};

}  // namespace forms
