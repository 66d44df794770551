#pragma once

#include <QButtonGroup>
#include <QStringList>
#include <QWidget>

class QToolButton;

namespace kit {

// A segmented picker: one checkable button per segment on a rounded track, the chosen one raised.
// Its texts are shown as given ("&" doubled), never as mnemonics.
class SegmentedPicker : public QWidget {
  Q_OBJECT
 public:
  explicit SegmentedPicker(const QStringList& segments, QWidget* parent = nullptr);
  int current() const { return group_.checkedId(); }
  // Chooses a segment without signalling.
  void setCurrent(int index);
  QToolButton* segment(int index) const;
  int count() const { return static_cast<int>(group_.buttons().size()); }

 signals:
  // Only when the user picks a segment.
  void picked(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QButtonGroup group_;
};

}  // namespace kit
