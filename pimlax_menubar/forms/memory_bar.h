#pragma once

#include <QWidget>

#include "pages/memory_bar_model.h"

class QLabel;
class QProgressBar;

namespace forms {

// A titled bar of used bytes against a budget, in GiB.
class MemoryBar : public QWidget {
  Q_OBJECT
 public:
  explicit MemoryBar(QWidget* parent = nullptr);
  void setModel(const pages::MemoryBarModel& model);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintBar();
  pages::MemoryBarModel model_;
  QLabel* title_;
  QLabel* figures_;
  QProgressBar* bar_;
};

}  // namespace forms
