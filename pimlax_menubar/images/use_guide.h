#pragma once

#include <QLabel>
#include <QWidget>
#include <optional>
#include <vector>

#include "pages/image_screen.h"

namespace store {
class ImageStore;
}  // namespace store

namespace kit::form {
class Section;
class RoleLabel;
}  // namespace kit::form

namespace kit {
class SegmentedPicker;
}

namespace images {

// A step's number on a small tinted circle.
class StepBadge : public QLabel {
  Q_OBJECT
 public:
  explicit StepBadge(int number, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// One numbered step: the badge, 8 points, the step's text, both on the text's first baseline.
class StepRow : public QWidget {
  Q_OBJECT
 public:
  StepRow(int number, const QString& text, QWidget* parent = nullptr);
  void setText(const QString& text);

 private:
  QLabel* text_;
};

// The image screen's "use" tab: where the image server is used from, and that place's steps.
// The mode lives in the user defaults ("imageUse") and changes only through its picker.
class UseGuide : public QWidget {
  Q_OBJECT
 public:
  explicit UseGuide(store::ImageStore& store, QWidget* parent = nullptr);
  // Redraws from the store (the server's address) in place; a new mode replaces its section.
  void refresh();

 private:
  void buildMode(const pages::UseGuide& guide);

  store::ImageStore& store_;
  std::string use_;
  std::optional<pages::UseGuide> shown_;
  kit::SegmentedPicker* picker_;
  kit::form::Section* modeSection_ = nullptr;
  kit::form::RoleLabel* introduction_ = nullptr;
  std::vector<StepRow*> steps_;
  kit::form::RoleLabel* note_ = nullptr;
};

}  // namespace images
