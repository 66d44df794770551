#pragma once

#include <QWidget>
#include <vector>

#include "status/daily_status.h"

// The status's display sections: a bold title over a grid of labels and
// selectable values.
class StatusSectionsView : public QWidget {
  Q_OBJECT
 public:
  explicit StatusSectionsView(const std::vector<DailyStatus::Section>& sections, QWidget* parent = nullptr);
};
