#pragma once

#include <QList>
#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <memory>
#include <vector>

class QMenu;
class QStyleOptionFrame;

namespace kit {

struct LinePieces;

// A one-line text field, edited as QLineEdit edits (keys, input methods, mouse, clipboard, undo) and
// drawn where QLineEdit draws, whose text with emoji is measured and drawn from the kit's kept
// pieces. QLineEdit lays its whole text out again after each key and measures it again at each
// paint, decoding every emoji's picture each time: a name with many emoji took several frames a key.
// A text without emoji, right to left, or being composed by an input method is laid out by Qt as
// QLineEdit lays it out (cheap there).
class TextField : public QWidget {
  Q_OBJECT
 public:
  explicit TextField(const QString& text = QString(), QWidget* parent = nullptr);
  ~TextField() override;

  QString text() const { return text_; }
  // Replaces the text, the cursor at its end; undo history is cleared, as QLineEdit's setText does.
  void setText(const QString& text);
  QString placeholderText() const { return placeholder_; }
  void setPlaceholderText(const QString& text);

  int cursorPosition() const { return cursor_; }
  void setCursorPosition(int position);
  bool hasSelectedText() const { return cursor_ != anchor_; }
  QString selectedText() const;
  int selectionStart() const;  // -1 without a selection
  void setSelection(int start, int length);
  // Replaces the selection (or inserts at the cursor), one step of undo.
  void insert(const QString& text);

  bool isUndoAvailable() const { return !undo_.empty(); }
  bool isRedoAvailable() const { return !redo_.empty(); }

  // QLineEdit's edit menu: undo, redo, cut, copy, paste, delete, select all, in Qt's own words.
  QMenu* createStandardContextMenu();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 public slots:
  void selectAll();
  void undo();
  void redo();
  void cut();
  void copy() const;
  void paste();
  void clear();

 signals:
  // By the user (typing, deleting, pasting, undo, input methods); textChanged also on setText.
  void textEdited(const QString& text);
  void textChanged(const QString& text);
  void returnPressed();
  // Return pressed, or the focus lost after a change.
  void editingFinished();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct State {
    QString text;
    int cursor = 0;
    int anchor = 0;
  };
  enum class Edit { typing, other };

  void initStyleOption(QStyleOptionFrame* option) const;
  QRect lineRect() const;
  Qt::LayoutDirection textDirection() const;
  // The laid-out line for what is shown: the pieces of a text with emoji, or a QTextLayout.
  void relayout();
  double xOf(int position) const;
  int positionAt(double x) const;
  double naturalWidth() const;
  void scrollToCursor();
  int nextGrapheme(int position) const;
  int previousGrapheme(int position) const;
  int nextWord(int position) const;
  int previousWord(int position) const;
  void moveTo(int position, bool select);
  // One change of the text by the user: `text` with the cursor and anchor given.
  void edit(const State& after, Edit kind);
  void replaceSelection(const QString& with, Edit kind);
  void removeSelection();
  void changed(bool byUser);
  void cursorMoved();
  void restartBlink();
  void selectWordAt(int position);
  QRect cursorRect() const;

  QString text_;
  QString placeholder_;
  int cursor_ = 0;
  int anchor_ = 0;
  std::vector<State> undo_;
  std::vector<State> redo_;
  bool typingOpen_ = false;  // the last undo step is typing that the next key extends
  bool modifiedSinceFocus_ = false;

  QString preedit_;
  int preeditCursor_ = 0;
  QList<QTextLayout::FormatRange> preeditFormats_;

  std::shared_ptr<const LinePieces> pieces_;  // set for a text with emoji drawn from kept pieces
  std::unique_ptr<QTextLayout> layout_;       // otherwise
  double ascent_ = 0;                         // the shown line's
  double descent_ = 0;
  int hscroll_ = 0;
  bool cursorShown_ = false;
  int blinkTimer_ = 0;
  bool selecting_ = false;
};

}  // namespace kit
