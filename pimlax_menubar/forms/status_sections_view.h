#pragma once

#include <QWidget>
#include <vector>

#include "status/daily_status.h"

class QLabel;
class QVBoxLayout;

namespace forms {

// The status's display sections: a bold title over a grid of labels and
// selectable values.
class StatusSectionsView : public QWidget {
  Q_OBJECT
 public:
  explicit StatusSectionsView(const std::vector<DailyStatus::Section>& sections, QWidget* parent = nullptr);

  // Whether `sections` has the titles and keys on screen, in order: then only values change.
  bool sameShape(const std::vector<DailyStatus::Section>& sections) const;
  // Shows `sections`: new values go into the labels on screen (a selection in a value survives a
  // refresh); another set of titles or keys lays the sections out again.
  void setSections(const std::vector<DailyStatus::Section>& sections);

 private:
  struct Shown {
    QLabel* title;
    std::vector<std::pair<QLabel*, QLabel*>> rows;  // key, value
  };
  void build(const std::vector<DailyStatus::Section>& sections);

  QVBoxLayout* column_;
  std::vector<DailyStatus::Section> sections_;
  std::vector<Shown> shown_;
};

}  // namespace forms
