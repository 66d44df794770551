// The kit's text field against QLineEdit: the same keys, input method events and clicks give the
// same text, cursor and selection (but where the field deletes a whole grapheme, or steps over a
// flag that Qt splits), and the field is drawn with the same pixels, its text where QLineEdit puts
// it.
#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <optional>

#include "emoji_sequences.h"
#include "kit/text_field.h"
#include "qt_test_registry.h"

namespace {

// Cutting the first two units drops the x and the joiner after it, which leaves three surrogate
// pairs held together by two joiners: 8 UTF-16 units in one grapheme. Cursor positions in these
// tests count such units, so a caret that steps over the family moves by 8.
const QString family =
    QStringLiteral("x\u200d\U0001F468\u200d\U0001F469\u200d\U0001F467").mid(2);  // 👨‍👩‍👧
// Two regional indicators of two units each, so one flag is 4 units; half a flag is still a valid
// character, which is how a delete by character can leave one behind.
const QString flag = QStringLiteral("\U0001F1EF\U0001F1F5");                     // 🇯🇵
// A base emoji and its skin tone modifier, 2 units each: one grapheme of 4 units.
const QString thumb = QStringLiteral("\U0001F44D\U0001F3FD");                    // 👍🏽
const QString arabic = QStringLiteral("مرحبا بالعالم");
const QString japanese = QStringLiteral("日本語の名前");

// A step a person takes: a key with its modifiers, or text typed.
struct Step {
  Qt::Key key = Qt::Key_unknown;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  QString typed;
};
Step key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { return {k, m, {}}; }
Step type(const QString& text) { return {Qt::Key_unknown, Qt::NoModifier, text}; }

// Plays the steps on one widget. Both sendEvent and the QTest calls deliver at once, so the
// widget's state can be read as soon as this returns.
void take(QWidget* widget, const QList<Step>& steps) {
  for (const Step& step : steps) {
    if (step.typed.isEmpty())
      QTest::keyClick(widget, step.key, step.modifiers);
    else
      for (const QChar c : step.typed) {
        // ASCII goes out as real key clicks, other characters as bare key events that carry only
        // their text. The loop sends one UTF-16 unit at a time, so a character past the BMP would
        // arrive as two halves; the steps below type none.
        if (c.unicode() < 0x80) {
          QTest::keyClicks(widget, QString(c));
          continue;
        }
        // As an input method without composition sends it: no key of its own.
        QKeyEvent down(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(widget, &down);
        QCoreApplication::sendEvent(widget, &up);
      }
  }
}

// What is compared after the steps. The cursor is kept beside the selected text because it tells
// which end of the selection moves: the same selection made leftward and rightward differs here.
// The defaulted equality also gives the inequality used by the key test.
struct Outcome {
  QString text;
  int cursor = 0;
  QString selected;
  bool operator==(const Outcome&) const = default;
};
// QCOMPARE finds this by argument-dependent lookup and prints both outcomes when they differ; the
// array it returns is allocated by QTest::toString.
char* toString(const Outcome& o) {
  return QTest::toString(
      QStringLiteral("\"%1\" cursor %2 selected \"%3\"").arg(o.text).arg(o.cursor).arg(o.selected));
}

// The two overloads bring both classes to one type, so a comparison reads the same properties from
// each.
Outcome of(const QLineEdit& e) { return {e.text(), e.cursorPosition(), e.selectedText()}; }
Outcome of(const kit::TextField& f) { return {f.text(), f.cursorPosition(), f.selectedText()}; }

// The two fields side by side, of one size and font.
struct Pair {
  QLineEdit line;
  kit::TextField field;
  // The text goes in before the cursor, as setting a text moves the cursor of a QLineEdit to the
  // end and would undo an earlier position.
  Pair(const QString& text, int cursor) {
    line.setText(text);
    field.setText(text);
    line.setCursorPosition(cursor);
    field.setCursorPosition(cursor);
    for (QWidget* w : {static_cast<QWidget*>(&line), static_cast<QWidget*>(&field)}) {
      // Both take the height that the QLineEdit asks for, not each its own. The tests click both
      // at the same point and compare whole images, which works only when the sizes are equal.
      w->setFixedSize(280, line.sizeHint().height());
      // The widgets are not shown by these tests, so their style and font are settled here instead
      // of at a first show.
      w->ensurePolished();
    }
  }
};

}  // namespace

class TextFieldTest : public QObject {
  Q_OBJECT

 private slots:
  // Keys typed into both fields end alike; deleting backward takes a whole emoji (QLineEdit takes
  // one character: half a flag, the last person of a family).
  void keysEditAsQLineEdit() {
    struct Case {
      const char* name;
      QString text;
      int cursor;
      QList<Step> steps;
      // Left empty, the expected outcome is whatever QLineEdit gives in the same run, so it isn't
      // written down in the table. When set, it is the field's outcome, and QLineEdit must not
      // reach it.
      std::optional<Outcome> own;  // where the field is meant to differ from QLineEdit
    };
    // Stands for the end of the case's text, whose length in UTF-16 units is easy to miscount with
    // emoji; it is turned into a real position before use.
    const int end = -1;
    const QList<Case> cases = {
        {"typed at the end", QStringLiteral("abc"), end, {type(QStringLiteral("de"))}, {}},
        {"typed in the middle", QStringLiteral("abc"), 1, {type(QStringLiteral("X"))}, {}},
        {"typed after emoji", QStringLiteral("a") + family, end, {type(QStringLiteral("b"))}, {}},
        {"Left over a joined emoji",
         QStringLiteral("a") + family,
         end,
         {key(Qt::Key_Left), type(QStringLiteral("b"))},
         {}},
        {"Left and Right over a flag",
         flag + flag,
         end,
         {key(Qt::Key_Left), key(Qt::Key_Left), key(Qt::Key_Right), type(QStringLiteral("|"))},
         {}},
        {"Delete takes a flag",
         QStringLiteral("a") + flag + QStringLiteral("b"),
         1,
         {key(Qt::Key_Delete)},
         {}},
        {"Delete takes a skin tone emoji", thumb + QStringLiteral("z"), 0, {key(Qt::Key_Delete)}, {}},
        {"Backspace takes a flag",
         QStringLiteral("a") + flag + QStringLiteral("b"),
         5,
         {key(Qt::Key_Backspace)},
         Outcome{QStringLiteral("ab"), 1, {}}},
        {"Backspace takes a joined emoji",
         QStringLiteral("x") + family,
         end,
         {key(Qt::Key_Backspace)},
         Outcome{QStringLiteral("x"), 1, {}}},
        {"Backspace takes a skin tone emoji", thumb, end, {key(Qt::Key_Backspace)}, Outcome{{}, 0, {}}},
        {"Backspace in Latin", QStringLiteral("abc"), end, {key(Qt::Key_Backspace)}, {}},
        // Outside emoji one character goes, as in QLineEdit: the mark, not the letter under it.
        {"Backspace takes a combining accent alone",
         QStringLiteral("cafe\u0301"),
         end,
         {key(Qt::Key_Backspace)},
         {}},
        {"Backspace takes a vowel sign alone",
         QStringLiteral("\u0915\u093F"),
         end,
         {key(Qt::Key_Backspace)},
         {}},
        {"Backspace takes a letter past the BMP whole",
         QStringLiteral("a\U0001D400"),
         end,
         {key(Qt::Key_Backspace)},
         {}},
        {"Shift+Left selects, typing replaces",
         QStringLiteral("hello"),
         end,
         {key(Qt::Key_Left, Qt::ShiftModifier), key(Qt::Key_Left, Qt::ShiftModifier),
          type(QStringLiteral("X"))},
         {}},
        // QLineEdit steps into the flag after the family, by its two letters.
        {"Shift+Left over emoji selects them",
         QStringLiteral("ab") + family + flag,
         end,
         {key(Qt::Key_Left, Qt::ShiftModifier), key(Qt::Key_Left, Qt::ShiftModifier)},
         Outcome{QStringLiteral("ab") + family + flag, 2, family + flag}},
        {"Left collapses a selection",
         QStringLiteral("hello"),
         end,
         {key(Qt::Key_Left, Qt::ShiftModifier), key(Qt::Key_Left, Qt::ShiftModifier), key(Qt::Key_Left)},
         {}},
        {"Home and End",
         QStringLiteral("abc"),
         1,
         {key(Qt::Key_Home), type(QStringLiteral("<")), key(Qt::Key_End), type(QStringLiteral(">"))},
         {}},
        {"Shift+Home", QStringLiteral("abc def"), 5, {key(Qt::Key_Home, Qt::ShiftModifier)}, {}},
        {"word back",
         QStringLiteral("foo bar-baz  qux"),
         end,
         {key(Qt::Key_Left, Qt::ControlModifier), key(Qt::Key_Left, Qt::ControlModifier),
          key(Qt::Key_Left, Qt::ControlModifier), type(QStringLiteral("|"))},
         {}},
        {"word forward",
         QStringLiteral("foo bar-baz  qux"),
         0,
         {key(Qt::Key_Right, Qt::ControlModifier), key(Qt::Key_Right, Qt::ControlModifier),
          key(Qt::Key_Right, Qt::ControlModifier), type(QStringLiteral("|"))},
         {}},
        {"word selected back over emoji",
         QStringLiteral("name ") + family + flag,
         end,
         {key(Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier)},
         {}},
        {"Ctrl+Backspace", QStringLiteral("foo bar"), end, {key(Qt::Key_Backspace, Qt::ControlModifier)}, {}},
        {"Ctrl+Delete", QStringLiteral("foo bar"), 0, {key(Qt::Key_Delete, Qt::ControlModifier)}, {}},
        {"select all and type",
         japanese,
         2,
         {key(Qt::Key_A, Qt::ControlModifier), type(QStringLiteral("z"))},
         {}},
        {"undo typing",
         QStringLiteral("abc"),
         end,
         {type(QStringLiteral("de")), key(Qt::Key_Z, Qt::ControlModifier)},
         {}},
        {"undo after a move",
         QStringLiteral("abc"),
         end,
         {type(QStringLiteral("d")), key(Qt::Key_Home), type(QStringLiteral("e")),
          key(Qt::Key_Z, Qt::ControlModifier)},
         {}},
        {"undo twice",
         QStringLiteral("abc"),
         end,
         {type(QStringLiteral("d")), key(Qt::Key_Home), type(QStringLiteral("e")),
          key(Qt::Key_Z, Qt::ControlModifier), key(Qt::Key_Z, Qt::ControlModifier)},
         {}},
        {"redo",
         QStringLiteral("abc"),
         end,
         {type(QStringLiteral("de")), key(Qt::Key_Z, Qt::ControlModifier),
          key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier)},
         {}},
        {"undo a replaced selection",
         QStringLiteral("hello"),
         end,
         {key(Qt::Key_Left, Qt::ShiftModifier), type(QStringLiteral("X")),
          key(Qt::Key_Z, Qt::ControlModifier)},
         {}},
        {"right to left: Right moves back", arabic, 3, {key(Qt::Key_Right), type(QStringLiteral("x"))}, {}},
        {"right to left: Left moves on", arabic, 3, {key(Qt::Key_Left), type(QStringLiteral("x"))}, {}},
        {"right to left: Shift+Right selects back", arabic, 5, {key(Qt::Key_Right, Qt::ShiftModifier)}, {}},
        {"right to left: typed", arabic, end, {type(QStringLiteral("ي"))}, {}},
        {"right to left: Backspace", arabic, end, {key(Qt::Key_Backspace)}, {}},
        {"Japanese typed in the middle", japanese, 3, {type(QStringLiteral("漢字"))}, {}},
        {"copy and paste",
         QStringLiteral("ab") + flag,
         end,
         {key(Qt::Key_A, Qt::ControlModifier), key(Qt::Key_C, Qt::ControlModifier), key(Qt::Key_End),
          key(Qt::Key_V, Qt::ControlModifier)},
         {}},
        {"cut",
         QStringLiteral("abcd"),
         end,
         {key(Qt::Key_Left, Qt::ShiftModifier), key(Qt::Key_Left, Qt::ShiftModifier),
          key(Qt::Key_X, Qt::ControlModifier), key(Qt::Key_Home), key(Qt::Key_V, Qt::ControlModifier)},
         {}},
    };
    for (const Case& c : cases) {
      // For an "a" followed by the family, the end becomes 1 + 8 = 9.
      const int at = c.cursor == end ? int(c.text.size()) : c.cursor;
      Pair pair(c.text, at);
      // The whole run on QLineEdit ends before the field's begins, since the copy and cut cases go
      // through the one clipboard that both share.
      take(&pair.line, c.steps);
      take(&pair.field, c.steps);
      const Outcome expected = c.own.value_or(of(pair.line));
      // Keeps the listed differences true: if QLineEdit came to the same outcome, the entry would
      // no longer describe a difference and the case fails. For the flag between "a" and "b" with
      // the cursor at 5, the field must give "ab" with the cursor at 1, and QLineEdit something
      // else.
      if (c.own) QVERIFY2(of(pair.line) != *c.own, c.name);  // the case shows where the two part
      if (of(pair.field) != expected)
        QFAIL(qPrintable(QStringLiteral("%1: field %2, expected %3")
                             .arg(QString::fromUtf8(c.name), QString::fromUtf8(toString(of(pair.field))),
                                  QString::fromUtf8(toString(expected)))));
    }
  }

  // Every kind of emoji sequence after every other, in plain text of each script: the caret steps
  // over each grapheme whole, Backspace takes a whole emoji (a character of text alone), and the
  // field is drawn with QLineEdit's pixels. Qt's own finder splits a flag after another emoji.
  void emojiSequencesWhole() {
    // True for a single regional indicator, one code point in two units. A whole flag has four
    // units, so it gives 0 and is not taken for a lone one.
    auto lone = [](const QString& g) {
      const char32_t c = g.size() == 2 ? g.toUcs4().value(0) : 0;
      return c >= 0x1F1E6 && c <= 0x1F1FF;
    };
    // Failures are gathered instead of ending the test, so one run names each combination and the
    // check that failed in it.
    QStringList failed;
    for (const auto& [script, context] : sequenceContexts()) {
      for (const EmojiSequence& first : emojiSequences()) {
        for (const EmojiSequence& second : emojiSequences()) {
          // A lone regional indicator pairs with the next one: its graphemes are another table's.
          if (lone(first.graphemes.last()) && lone(second.graphemes.first().left(2))) continue;
          // The context stands on both sides, so the sequences are tested against text before them
          // and after them.
          const QString text = context + first.text() + second.text() + context;
          const QString name = QStringLiteral("%1, %2 then %3").arg(script, first.name, second.name);
          // The places where the caret may stand, built from the table's graphemes and not from
          // Qt's own finder. Context characters add one unit each, so a context must hold only
          // graphemes of a single unit. For a context "ab", a flag and then the family, the stops
          // are 0, 1, 2, 6, 14, 15, 16.
          QList<int> stops{0};
          auto add = [&](const QString& piece) { stops.append(stops.last() + int(piece.size())); };
          for (const QChar c : context) add(c);
          for (const QString& g : first.graphemes) add(g);
          for (const QString& g : second.graphemes) add(g);
          for (const QChar c : context) add(c);
          // The edge right after the second sequence, where Backspace is tried and the drawing
          // compared; in the example above it is 2 + 4 + 8 = 14.
          const int afterSecond = int(context.size() + first.text().size() + second.text().size());
          Pair pair(text, afterSecond);
          // Right to left, the caret moves by sight: left to the order checked here.
          if (script != QLatin1String("arabic")) {
            pair.field.setCursorPosition(0);
            QList<int> stepped{0};
            // Bounded by the text's length as well as by the cursor, so a caret that gets stuck
            // ends the loop with a wrong list instead of hanging the test.
            for (int step = 0; step < text.size() && pair.field.cursorPosition() < text.size(); ++step) {
              take(&pair.field, {key(Qt::Key_Right)});
              stepped.append(pair.field.cursorPosition());
            }
            if (stepped != stops) failed.append(name + QStringLiteral(": Right"));
            // Goes on from where the Right loop left the caret, which is the text's end when that
            // loop went well. Positions are put in front, so the list ends up ascending and
            // compares directly with the stops.
            QList<int> back{int(text.size())};
            while (pair.field.cursorPosition() > 0 && back.size() <= text.size()) {
              take(&pair.field, {key(Qt::Key_Left)});
              back.prepend(pair.field.cursorPosition());
            }
            if (back != stops) failed.append(name + QStringLiteral(": Left"));
          }
          const QString last = second.graphemes.last();
          // An emoji goes whole, other text by one unit. After the family at 14, 8 units are taken
          // and the text is cut from 6; after a letter with a combining mark only the mark would
          // go.
          const int taken = second.emoji ? int(last.size()) : 1;
          pair.field.setCursorPosition(afterSecond);
          take(&pair.field, {key(Qt::Key_Backspace)});
          if (pair.field.text() != QString(text).remove(afterSecond - taken, taken))
            failed.append(name + QStringLiteral(": Backspace"));
          // Backspace has changed the text, so it is put back before the clicks and the drawing
          // are checked against the same stops.
          pair.field.setText(text);
          pair.field.setCursorPosition(afterSecond);
          pair.field.grab();
          // Clicks across the width, 3 pixels apart from 4 to 277 in a field of 280. A click must
          // land on one of the stops, whichever it is; that it is the right one is checked against
          // QLineEdit in clicksAsQLineEdit. The first bad click ends the loop, so a combination
          // reports one click at most.
          for (int x = 4; x < pair.field.width(); x += 3) {
            QTest::mouseClick(&pair.field, Qt::LeftButton, {}, QPoint(x, pair.field.height() / 2));
            if (!stops.contains(pair.field.cursorPosition())) {
              failed.append(name + QStringLiteral(": click at %1").arg(x));
              break;
            }
          }
          // The clicks left the field's cursor elsewhere, while the QLineEdit still has the text
          // and cursor that Pair gave it. In a text wider than the field the scroll follows the
          // cursor, so both must agree before the images are compared.
          pair.field.setCursorPosition(afterSecond);
          if (pair.line.grab().toImage() != pair.field.grab().toImage())
            failed.append(name + QStringLiteral(": drawn"));
        }
      }
    }
    QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QStringLiteral("; "))));
  }

  // What users of the field connect to: edits by the user, every change, Return.
  void signalsAsQLineEdit() {
    // The text given to the constructor comes before the spies are connected, so the counts below
    // start from zero with "ab" already in place.
    kit::TextField field(QStringLiteral("ab"));
    QSignalSpy edited(&field, &kit::TextField::textEdited);
    QSignalSpy changed(&field, &kit::TextField::textChanged);
    QSignalSpy returned(&field, &kit::TextField::returnPressed);
    QSignalSpy finished(&field, &kit::TextField::editingFinished);
    // A text set by the program is a change but not an edit, so users of textEdited hear only of
    // what is typed. The typed "e" then raises both counts, to one edit and two changes.
    field.setText(QStringLiteral("cd"));
    QCOMPARE(edited.count(), 0);
    QCOMPARE(changed.count(), 1);
    QTest::keyClicks(&field, QStringLiteral("e"));
    QCOMPARE(edited.count(), 1);
    QCOMPARE(edited.last().first().toString(), QStringLiteral("cde"));
    QCOMPARE(changed.count(), 2);
    // A cursor move alone must not report a change, so the count stays at 2.
    QTest::keyClick(&field, Qt::Key_Left);
    QCOMPARE(changed.count(), 2);
    // Return reports both itself and the end of editing, once each.
    QTest::keyClick(&field, Qt::Key_Return);
    QCOMPARE(returned.count(), 1);
    QCOMPARE(finished.count(), 1);
  }

  // Text composed by an input method: shown but not the field's text until committed, then
  // inserted where the cursor was, a selection replaced.
  void inputMethodAsQLineEdit() {
    struct Event {
      QString preedit;
      QString commit;
      // Where the replaced stretch starts, counted from the cursor: -1 with a length of 1 means
      // the character just before it.
      int replaceFrom = 0;
      int replaceLength = 0;
    };
    // The replacement case starts with the cursor at 2, after the two characters of the name.
    // Committing "ab" moves it to 4; the second event then replaces the "b" by "X", which leaves
    // "aX" between name and flag with the cursor at 4. The last case commits nothing, so it shows
    // whether composed text leaks into the field's own.
    const QList<std::pair<const char*, QList<Event>>> cases = {
        {"composed then committed",
         {{QStringLiteral("に"), {}}, {QStringLiteral("にほ"), {}}, {{}, QStringLiteral("日本")}}},
        {"committed with a replacement", {{{}, QStringLiteral("ab")}, {{}, QStringLiteral("X"), -1, 1}}},
        {"composing only", {{QStringLiteral("かな"), {}}}},
    };
    for (const auto& [name, events] : cases) {
      Pair pair(QStringLiteral("名前") + flag, 2);
      for (QWidget* w : {static_cast<QWidget*>(&pair.line), static_cast<QWidget*>(&pair.field)}) {
        for (const Event& e : events) {
          QList<QInputMethodEvent::Attribute> attributes;
          // Puts the input method's cursor at the end of the composed text; the length of 1 makes
          // it visible.
          attributes << QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, int(e.preedit.size()), 1);
          QInputMethodEvent event(e.preedit, attributes);
          // A commit string is set only when there is something to commit or to replace, so a
          // composing step stays a pure preedit event.
          if (!e.commit.isEmpty() || e.replaceLength)
            event.setCommitString(e.commit, e.replaceFrom, e.replaceLength);
          QCoreApplication::sendEvent(w, &event);
        }
      }
      QCOMPARE(of(pair.field), of(pair.line));
      // An input method reads the text around the cursor and the position in it through these
      // queries, so they have to agree with QLineEdit also while text is being composed.
      QCOMPARE(pair.field.inputMethodQuery(Qt::ImSurroundingText),
               pair.line.inputMethodQuery(Qt::ImSurroundingText));
      QCOMPARE(pair.field.inputMethodQuery(Qt::ImCursorPosition),
               pair.line.inputMethodQuery(Qt::ImCursorPosition));
    }
  }

  // A click puts the cursor at the nearest grapheme edge under the pointer, a double click selects
  // the word there: the same as in QLineEdit, emoji measured from the kit's kept widths.
  void clicksAsQLineEdit() {
    const QStringList texts = {QStringLiteral("foo bar baz"),
                               QStringLiteral("名前 ") + family + QStringLiteral(" ") + flag +
                                   QStringLiteral(" ") + thumb + QStringLiteral(" end"),
                               arabic, QStringLiteral("🎉🎉🎉 party 🎉🎉 time")};
    for (const QString& text : texts) {
      for (int x = 4; x < 200; x += 7) {
        // A new pair for each position, so no cursor, selection or click from the previous
        // position affects this one.
        Pair pair(text, 0);
        pair.line.grab();
        pair.field.grab();
        const QPoint at(x, pair.line.height() / 2);
        QTest::mouseClick(&pair.line, Qt::LeftButton, {}, at);
        QTest::mouseClick(&pair.field, Qt::LeftButton, {}, at);
        QVERIFY2(of(pair.field) == of(pair.line),
                 qPrintable(QStringLiteral("%1 click at %2").arg(text).arg(x)));
        // Sent to the same point as the single click before it, and it starts from the cursor
        // which that click set.
        QTest::mouseDClick(&pair.line, Qt::LeftButton, {}, at);
        QTest::mouseDClick(&pair.field, Qt::LeftButton, {}, at);
        QVERIFY2(of(pair.field) == of(pair.line),
                 qPrintable(QStringLiteral("%1 double click at %2").arg(text).arg(x)));
      }
      Pair pair(text, 0);
      pair.line.grab();
      pair.field.grab();
      const int y = pair.line.height() / 2;
      // The drag runs from 10 to 120 pixels. Press, move and release are finished on one widget
      // before the other gets its own, so the two drags don't mix.
      QTest::mousePress(&pair.line, Qt::LeftButton, {}, QPoint(10, y));
      QTest::mouseMove(&pair.line, QPoint(120, y));
      QTest::mouseRelease(&pair.line, Qt::LeftButton, {}, QPoint(120, y));
      QTest::mousePress(&pair.field, Qt::LeftButton, {}, QPoint(10, y));
      QTest::mouseMove(&pair.field, QPoint(120, y));
      QTest::mouseRelease(&pair.field, Qt::LeftButton, {}, QPoint(120, y));
      QVERIFY2(of(pair.field) == of(pair.line), qPrintable(text + QStringLiteral(" dragged")));
    }
  }

  // Unfocused, the field is QLineEdit's pixels: its frame, its text where QLineEdit puts it (a
  // text wider than the field scrolled to its end), a selection, the placeholder.
  void drawnAsQLineEdit() {
    struct Case {
      const char* name;
      QString text;
      // Below zero, nothing is selected. The start and length count UTF-16 units: 1 and 10 in the
      // emoji case take the "b", the space and the 8 units of the family, and so end exactly on a
      // grapheme edge.
      int selectFrom = -1;
      int selectLength = 0;
      QString placeholder;
    };
    const QString stress = QStringLiteral("🦙 Llama ") + family + QStringLiteral(" ") + flag +
                           QStringLiteral(" 名前 🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉🎉 tail");
    const QList<Case> cases = {
        {"Latin", QStringLiteral("qwen2.5-coder 32B"), -1, 0, {}},
        {"Japanese", japanese, -1, 0, {}},
        {"Arabic", arabic, -1, 0, {}},
        {"emoji",
         QStringLiteral("a ") + family + QStringLiteral(" ") + flag + QStringLiteral(" ") + thumb +
             QStringLiteral(" b"),
         -1,
         0,
         {}},
        {"emoji wider than the field", stress, -1, 0, {}},
        {"Latin selected", QStringLiteral("qwen2.5-coder 32B"), 2, 5, {}},
        {"emoji selected",
         QStringLiteral("ab ") + family + QStringLiteral(" ") + flag + QStringLiteral(" cd"),
         1,
         10,
         {}},
        {"placeholder", {}, -1, 0, QStringLiteral("名前")},
    };
    for (const Case& c : cases) {
      // The cursor goes to the end, so a text wider than the 280 pixels is compared scrolled to
      // its end and not at its start.
      Pair pair(c.text, int(c.text.size()));
      if (c.selectFrom >= 0) {
        pair.line.setSelection(c.selectFrom, c.selectLength);
        pair.field.setSelection(c.selectFrom, c.selectLength);
      }
      // Set in all cases, but empty except in the last, whose text is empty so that the
      // placeholder is drawn.
      pair.line.setPlaceholderText(c.placeholder);
      pair.field.setPlaceholderText(c.placeholder);
      const QImage line = pair.line.grab().toImage();
      const QImage field = pair.field.grab().toImage();
      if (line != field) {
        // Both images are saved to the temporary directory before QFAIL, because QFAIL leaves the
        // test function at once; the later cases then don't run.
        line.save(
            QDir::temp().filePath(QStringLiteral("text_field_%1_line.png").arg(QString::fromUtf8(c.name))));
        field.save(
            QDir::temp().filePath(QStringLiteral("text_field_%1_field.png").arg(QString::fromUtf8(c.name))));
        QFAIL(c.name);
      }
    }
  }

  // The edit menu of a right click: QLineEdit's entries, enabled as in QLineEdit.
  void editMenuAsQLineEdit() {
    // Gives the clipboard a text, so that whether Paste is enabled doesn't depend on what was
    // there before the test.
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    // The first pass has neither an edit nor a selection. The second types an "x" and selects it
    // with Shift+Left, which gives undo something to take back and cut and copy something to take.
    for (const bool edited : {false, true}) {
      Pair pair(QStringLiteral("ab ") + flag, 3);
      if (edited) {
        for (QWidget* w : {static_cast<QWidget*>(&pair.line), static_cast<QWidget*>(&pair.field)}) {
          QTest::keyClicks(w, QStringLiteral("x"));
          QTest::keyClick(w, Qt::Key_Left, Qt::ShiftModifier);
        }
      }
      // The caller owns both menus. Declared after the pair, they are destroyed before its
      // widgets, so a menu that has its field as parent is not deleted twice.
      std::unique_ptr<QMenu> line(pair.line.createStandardContextMenu());
      std::unique_ptr<QMenu> field(pair.field.createStandardContextMenu());
      // Flattens a menu to a list in which order, separators, texts and the enabled state all
      // count, so one comparison covers the lot.
      auto entries = [](const QMenu& menu) {
        QStringList out;
        for (const QAction* a : menu.actions())
          out << (a->isSeparator() ? QStringLiteral("-") : a->text() + (a->isEnabled() ? "" : " (off)"));
        return out;
      };
      QCOMPARE(entries(*field), entries(*line));
    }
  }

  void accessibleAsAnEditableText() {
    kit::TextField field(QStringLiteral("名前"));
    field.setAccessibleName(QStringLiteral("構成の名前"));
    // Owned by Qt's accessibility cache, so it is not deleted here. The field's name and text
    // differ, which would show a name given as the value or the other way round.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&field);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::EditableText);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("構成の名前"));
    QCOMPARE(face->text(QAccessible::Value), QStringLiteral("名前"));
  }
};

ZUNOR_QT_TEST(TextFieldTest);

#include "text_field_test.moc"
