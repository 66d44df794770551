#pragma once

#include <QLabel>

namespace configurations {

// A bold caption in a capsule filled with the purple role at `fillAlpha`: the panel's "前回" badge and the
// editor's "LLM" badge.
class PurpleCapsule : public QLabel {
 public:
  PurpleCapsule(const QString& text, double fillAlpha, int horizontal, int vertical, const QString& name);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double fillAlpha_;
};

}  // namespace configurations
