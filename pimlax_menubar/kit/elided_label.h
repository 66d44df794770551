#pragma once

#include <QBoxLayout>
#include <QLabel>

#include <utility>
#include <vector>

namespace kit {

// Outside text (a name, an ID, a path) on one line. It never asks for more width than an ellipsis: the
// row around it gives what it can and the rest is cut with "…" at the end, or in the middle where the
// two ends tell entries apart. The whole text stays the accessible name, and the tooltip while cut.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  // How high it asks to be. `wholeText`: as high as its whole text drawn, in every font the text
  // falls back to, so that no cut changes its height. `shownText`: as high as QLabel makes the text
  // it shows, so that a cut leaving out a taller script (kana, hanzi) makes it lower.
  enum class Height { wholeText, shownText };

  explicit ElidedLabel(QWidget* parent = nullptr);
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

  void setFullText(const QString& text);
  // The whole text; a text given through QLabel::setText counts as whole.
  QString fullText() const { return QLabel::text() != shown_ ? QLabel::text() : full_; }
  void setElideMode(Qt::TextElideMode mode);
  // The last `characters` of the text are never cut (a count after a name): what is cut is cut from
  // the rest, at its end.
  void setKeptEnd(int characters);
  // Whether the shown text is cut.
  bool isElided() const { return elided_; }
  // The width it asks for at least (a column of labels that line up); it still yields to a narrow row.
  void setHintWidth(int width);
  void setHeight(Height rule);
  // The size its whole text asks for, whatever the hint width.
  QSize textSizeHint() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Shows what fits of the whole text again (after a change of margins).
  void refit();

 private:
  QString full_;
  QString shown_;       // the text this label last showed
  QString toolTipOwn_;  // the tooltip this label set, so that one given by its owner stays
  Qt::TextElideMode mode_ = Qt::ElideRight;
  int keptEnd_ = 0;
  int hintWidth_ = 0;
  Height height_ = Height::wholeText;
  bool elided_ = false;
};

// Outside text on at most `lines` lines, wrapped at words (or anywhere, for text without spaces) and
// the last line cut with "…"; the whole text as for ElidedLabel. Its height follows its width.
class LinesLabel : public QLabel {
  Q_OBJECT
 public:
  explicit LinesLabel(int lines, QWidget* parent = nullptr);
  LinesLabel(const QString& text, int lines, QWidget* parent = nullptr);

  void setFullText(const QString& text);
  QString fullText() const { return QLabel::text() != shown_ ? QLabel::text() : full_; }
  bool isElided() const { return elided_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The lines shown at `width`, the last cut when the text needs more.
  QStringList fit(int width, bool* elided) const;
  void refit();

  QString full_;
  QString shown_;
  QString toolTipOwn_;
  int lines_;
  bool elided_ = false;
};

// A label whose text may wrap, as QLabel draws it, with its heights kept per width: a layout asks
// each wrapped label for its height at a width several times in one pass, and again at the widths it
// already asked while a window is dragged back, and QLabel lays the text out anew for each. The
// heights are kept for the text, font, format and margins they were measured with.
// Without a class name of its own: it shows, in dumps and checks, as the QLabel it draws as.
class WrappingLabel : public QLabel {
 public:
  explicit WrappingLabel(QWidget* parent = nullptr) : QLabel(parent) {}
  explicit WrappingLabel(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) {}

  int heightForWidth(int width) const override;

 protected:
  // Its plain text drawn from lines laid out once per text, font and width (paintPlainLabel).
  void paintEvent(QPaintEvent* event) override;

 private:
  // What the kept heights were measured with.
  struct Measured {
    QString text;
    QFont font;
    QMargins contents;
    int margin = 0;
    int indent = 0;
    int frame = 0;
    Qt::Alignment alignment;
    Qt::TextFormat format = Qt::AutoText;
    bool wrap = false;
    bool operator==(const Measured&) const = default;
  };
  mutable Measured measured_;
  mutable std::vector<std::pair<int, int>> heights_;  // width, height; newest last
};

// Paints `label` as QLabel paints plain text (the style's item text in its foreground role, within
// its contents less margin and indent), with the text drawn by drawKeptText: a name with emoji is
// not shaped again, its emoji's pictures not decoded again, and a wrapped text not broken into
// lines again, at each repaint. False, with nothing painted, for any label QLabel paints otherwise
// (a frame, a picture, rich or selectable text, a buddy's mnemonic, more than one line unless
// wrapped, a style sheet) or that is disabled.
bool paintPlainLabel(QLabel* label);

// A row of text and controls: the text yields (down to an ellipsis) while buttons, switches and
// fields keep the width they ask for. Text widgets share what is left by their stretch.
class ControlRow : public QHBoxLayout {
  Q_OBJECT
 public:
  explicit ControlRow(QWidget* parent = nullptr);

  void addText(QWidget* text, int stretch = 1);
  void addControl(QWidget* control, Qt::Alignment alignment = {});
};

// The policy ControlRow gives a control: a field or a picker may grow, never shrink below what it
// asks for; anything else keeps exactly that width.
void keepWidth(QWidget* control);

}  // namespace kit
