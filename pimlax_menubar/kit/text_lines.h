#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QString>

#include <compare>
#include <memory>
#include <optional>
#include <vector>

class QTextLayout;

namespace kit {

// A read-only block of plain text, one line per "\n", unwrapped, that lays out only the lines in
// sight: a text of ten thousand lines opens and changes within a frame, where a text document makes
// and lays out a block for each. Every line is as high as one measured line of the font. It offers
// what a read-only text area does: selection by mouse and keyboard (shift and the arrows, Home and
// End, select all), copy (Ctrl+C and the context menu), and a new text keeps the scroll, and the
// selection where its lines did not change.
class TextLines : public QAbstractScrollArea {
  Q_OBJECT
 public:
  // A place in the text: a line and a character offset in it (UTF-16, between graphemes).
  struct Spot {
    qsizetype line = 0;
    qsizetype column = 0;
    auto operator<=>(const Spot&) const = default;
  };

  explicit TextLines(QWidget* parent = nullptr);
  ~TextLines() override;

  void setText(const QString& text);
  // The text as given, every character as it came (a no-break space stays one).
  const QString& text() const { return text_; }
  qsizetype lineCount() const { return qsizetype(starts_.size()); }
  QString line(qsizetype index) const;

  QString selectedText() const;
  bool hasSelection() const { return anchor_ != cursor_; }
  void select(Spot anchor, Spot cursor);
  void selectAll();
  // The selection to the clipboard, as the text has it.
  void copy() const;
  Spot anchor() const { return anchor_; }
  Spot cursor() const { return cursor_; }

  // The height of every line, from one measured line of the font.
  int lineHeight() const { return lineHeight_; }
  // The spot under a point of the viewport.
  Spot spotAt(const QPoint& point) const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  qsizetype lineLength(qsizetype index) const;
  qsizetype offsetOf(Spot spot) const;
  void measure();
  void updateRanges();
  QTextLayout& layoutOf(qsizetype index) const;
  void forgetLayouts();
  Spot moved(Spot from, int key, bool word) const;
  void moveCursor(Spot to, bool extend);
  void ensureVisible(Spot spot);

  QString text_;
  // Where each line starts in the text; a line ends before the next one's "\n".
  std::vector<qsizetype> starts_{0};
  qsizetype longest_ = 0;  // the most characters a line holds
  int lineHeight_ = 1;
  double advance_ = 0;  // a character's advance in the font, for the width of the longest line
  double widest_ = 0;   // the widest line measured so far
  Spot anchor_;
  Spot cursor_;
  // The layouts of the lines drawn with a selection or hit by the mouse, made when asked.
  mutable QHash<qsizetype, std::shared_ptr<QTextLayout>> layouts_;
};

}  // namespace kit
