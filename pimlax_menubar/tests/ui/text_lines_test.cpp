// A read-only block of lines that lays out only the lines in sight: what a user selects with the
// mouse and the keyboard is what a copy takes (whole characters, the text as given), a new text
// keeps the scroll and the selection where its lines stay, and plain lines are drawn as a text
// area draws them.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include "kit/text_lines.h"
#include "qt_test_registry.h"

namespace text_lines_test {

using Spot = kit::TextLines::Spot;
using Act = std::function<void(kit::TextLines&)>;

// Handling an event can post further ones, such as a layout or a repaint after a resize, so the
// queue is run several times before anything is measured.
void settle() {
  for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
}

QFont mono() {
  QFont font(QStringLiteral("DejaVu Sans Mono"), 10);
  // Keeps a fixed-width font where DejaVu Sans Mono isn't installed.
  font.setStyleHint(QFont::Monospace);
  return font;
}

// The view is shown and given the focus before it is returned, since the tests send it mouse and
// key events straight away.
std::unique_ptr<kit::TextLines> shown(const QString& text, QSize size = {360, 120}) {
  auto view = std::make_unique<kit::TextLines>();
  view->setFont(mono());
  view->setText(text);
  view->resize(size);
  view->show();
  view->activateWindow();
  view->setFocus();
  settle();
  return view;
}

// The middle of a character's cell of a line, in the viewport, for the mouse.
QPoint at(kit::TextLines& view, Spot spot) {
  const QString line = view.line(spot.line);
  const QFontMetrics metrics(view.font());
  const int x = 4 + metrics.horizontalAdvance(line.left(spot.column));
  const int y =
      4 + int(spot.line) * view.lineHeight() + view.lineHeight() / 2 - view.verticalScrollBar()->value();
  return {x, y};
}

void press(kit::TextLines& view, Spot spot, Qt::KeyboardModifiers modifiers = {}) {
  QTest::mouseClick(view.viewport(), Qt::LeftButton, modifiers, at(view, spot));
}

// Shift is the default, so the keys extend the selection from where the cursor was placed.
void keys(kit::TextLines& view, int key, int times, Qt::KeyboardModifiers modifiers = Qt::ShiftModifier) {
  for (int i = 0; i < times; ++i) QTest::keyClick(&view, Qt::Key(key), modifiers);
}

// The clipboard after Ctrl+C.
QString copied(kit::TextLines& view) {
  // A marker in the clipboard makes a copy that did nothing visible, instead of passing on what an
  // earlier case left there.
  QApplication::clipboard()->setText(QStringLiteral("(nothing)"));
  QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
  return QApplication::clipboard()->text();
}

class TextLinesTest : public QObject {
  Q_OBJECT
 private slots:
  // Each way of selecting, and what Ctrl+C then hands the clipboard.
  void selectsAndCopies_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<Act>("act");
    QTest::addColumn<QString>("expected");
    // Columns count from 0. In "beta=22" a click at 1 and a shift-click at 5 take "eta="; from 6,
    // four steps right take the last "2", the line's end, "g" and "a", so a line end costs one
    // step.
    const QString lines = QStringLiteral("alpha=1\nbeta=22\ngamma=333\n");
    QTest::newRow("one line, mouse then shift-click") << lines << Act([](kit::TextLines& v) {
      press(v, {1, 1});
      press(v, {1, 5}, Qt::ShiftModifier);
    }) << QStringLiteral("eta=");
    QTest::newRow("one line, shift and arrows") << lines << Act([](kit::TextLines& v) {
      press(v, {0, 2});
      keys(v, Qt::Key_Right, 3);
      keys(v, Qt::Key_Left, 1);
    }) << QStringLiteral("ph");
    QTest::newRow("across lines, shift down and end") << lines << Act([](kit::TextLines& v) {
      press(v, {0, 6});
      keys(v, Qt::Key_Down, 1);
      keys(v, Qt::Key_End, 1);
    }) << QStringLiteral("1\nbeta=22");
    QTest::newRow("across a line's end with the arrows") << lines << Act([](kit::TextLines& v) {
      press(v, {1, 6});
      keys(v, Qt::Key_Right, 4);
    }) << QStringLiteral("2\nga");
    QTest::newRow("backwards across lines, shift up") << lines << Act([](kit::TextLines& v) {
      press(v, {2, 3});
      keys(v, Qt::Key_Up, 2);
    }) << QStringLiteral("ha=1\nbeta=22\ngam");
    QTest::newRow("select all, a no-break space as given")
        << QStringLiteral("a\u00a0b\nc")
        << Act([](kit::TextLines& v) { QTest::keyClick(&v, Qt::Key_A, Qt::ControlModifier); })
        << QStringLiteral("a\u00a0b\nc");
    QTest::newRow("right to left, a whole line")
        << QStringLiteral("KEY=1\nשלום עולם\nEND") << Act([](kit::TextLines& v) {
             v.select({1, 0}, {1, 0});
             keys(v, Qt::Key_End, 1);
           })
        << QStringLiteral("שלום עולם");
    // Here Right moves on in the order of the text and not by sight: three steps from column 0
    // take the first three letters.
    QTest::newRow("right to left, characters in their order")
        << QStringLiteral("نموذج محلي") << Act([](kit::TextLines& v) {
             v.select({0, 0}, {0, 0});
             keys(v, Qt::Key_Right, 3);
           })
        << QStringLiteral("نمو");
    // Two steps must pass 4 units of thumb and 8 of family, from column 1 to 13, and leave out the
    // "b".
    QTest::newRow("emoji, whole characters")
        << QStringLiteral("a👍🏽👨‍👩‍👧b") << Act([](kit::TextLines& v) {
             v.select({0, 1}, {0, 1});
             keys(v, Qt::Key_Right, 2);
           })
        << QStringLiteral("👍🏽👨‍👩‍👧");
    QTest::newRow("a double click takes the word") << lines << Act([](kit::TextLines& v) {
      QTest::mouseDClick(v.viewport(), Qt::LeftButton, {}, at(v, {2, 2}));
    }) << QStringLiteral("gamma");
  }
  void selectsAndCopies() {
    QFETCH(QString, text);
    QFETCH(Act, act);
    QFETCH(QString, expected);
    auto view = shown(text);
    act(*view);
    // Checked both on the view and through the clipboard, as a copy could still alter the
    // characters that the selection holds.
    QCOMPARE(view->selectedText(), expected);
    QCOMPARE(copied(*view), expected);
  }

  // The context menu copies the selection and selects all, as a text area's does; without a
  // selection its copy is off.
  void contextMenuCopiesAndSelectsAll() {
    auto view = shown(QStringLiteral("one\ntwo"));
    auto choose = [&](const QString& name, bool* enabled) {
      // Queued before the event is sent: a menu that runs its own event loop returns only once it
      // is closed, so the choice has to be waiting already and is made from inside that loop.
      QTimer::singleShot(0, [name, enabled] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        QAction* action = menu->findChild<QAction*>(name);
        QVERIFY(action);
        *enabled = action->isEnabled();
        if (*enabled) action->trigger();
        // Closes the menu also when the action was off and nothing was triggered, so that sending
        // the event can return.
        menu->close();
      });
      QContextMenuEvent event(QContextMenuEvent::Mouse, at(*view, {0, 1}),
                              view->viewport()->mapToGlobal(at(*view, {0, 1})));
      QApplication::sendEvent(view->viewport(), &event);
    };
    // Starts as true, so the check for an off entry passes only if the queued choice really ran
    // and wrote false.
    bool enabled = true;
    choose(QStringLiteral("edit-copy"), &enabled);
    QVERIFY(!enabled);
    choose(QStringLiteral("select-all"), &enabled);
    QVERIFY(enabled);
    QCOMPARE(view->selectedText(), QStringLiteral("one\ntwo"));
    // Emptied so that the text found below can only come from the menu's copy.
    QApplication::clipboard()->setText(QString());
    choose(QStringLiteral("edit-copy"), &enabled);
    QVERIFY(enabled);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("one\ntwo"));
  }

  // A new text keeps the scroll, and the selection where its lines did not change, moved with
  // lines added above it; a selection over a changed line is dropped.
  void changeKeepsScrollAndSelection_data() {
    QTest::addColumn<int>("changedLine");
    QTest::addColumn<int>("added");
    QTest::addColumn<bool>("kept");
    QTest::newRow("a line below changed") << 150 << 0 << true;
    QTest::newRow("a line above changed") << 20 << 0 << true;
    QTest::newRow("lines added above") << 20 << 3 << true;
    QTest::newRow("a selected line changed") << 101 << 0 << false;
  }
  void changeKeepsScrollAndSelection() {
    QFETCH(int, changedLine);
    QFETCH(int, added);
    QFETCH(bool, kept);
    // Builds 200 lines, with the extra ones put in just before the changed line. A changed line of
    // -1 matches none and gives the starting text.
    auto text = [](int changed, int extra) {
      QStringList lines;
      for (int i = 0; i < 200; ++i) {
        if (i == changed)
          for (int e = 0; e < extra; ++e) lines << QStringLiteral("NEW_%1=added").arg(e);
        lines << QStringLiteral("VARIABLE_%1=%2")
                     .arg(i)
                     .arg(i == changed ? QStringLiteral("changed") : QStringLiteral("x"));
      }
      return lines.join(QLatin1Char('\n'));
    };
    auto view = shown(text(-1, 0));
    view->verticalScrollBar()->setValue(100 * view->lineHeight());
    settle();
    const int scrolled = view->verticalScrollBar()->value();
    QCOMPARE(scrolled, 100 * view->lineHeight());
    press(*view, {100, 3});
    press(*view, {102, 4}, Qt::ShiftModifier);
    const QString selected = view->selectedText();
    QCOMPARE(selected, QStringLiteral("IABLE_100=x\nVARIABLE_101=x\nVARI"));
    view->setText(text(changedLine, added));
    settle();
    // The scroll is kept in pixels, not by line: with three lines added above, the value is the
    // same and the line at the top is the one that used to be 97.
    QCOMPARE(view->verticalScrollBar()->value(), scrolled);
    QCOMPARE(view->text(), text(changedLine, added));
    if (kept) {
      QCOMPARE(view->selectedText(), selected);
      QCOMPARE(view->anchor(), (Spot{100 + (changedLine < 100 ? added : 0), 3}));
    } else {
      QVERIFY(!view->hasSelection());
    }
  }

  // Plain lines at the top are the pixels a read-only, unwrapped text area in the same font shows.
  void drawsAsATextArea() {
    // Takes in an empty line, leading spaces, a right-to-left line and one of mixed direction,
    // where a line's placing could differ from the text area's.
    const QString text = QStringLiteral(
        "export OPENAI_BASE_URL=http://127.0.0.1:8080/v1\n\n  \"provider\": {}\nEND\n"
        "שלום עולם 12!\nexport A='שלום עולם'");
    auto view = shown(text, {360, 200});
    QPlainTextEdit area;
    area.setFont(mono());
    area.setReadOnly(true);
    area.setLineWrapMode(QPlainTextEdit::NoWrap);
    area.setPlainText(text);
    area.resize(view->size());
    area.show();
    settle();
    // Showing the view gave it the focus. Both are left without it, so that a caret or focus
    // drawing in one doesn't break the comparison.
    view->clearFocus();
    area.clearFocus();
    settle();
    const QImage ours = view->viewport()->grab().toImage();
    const QImage theirs = area.viewport()->grab().toImage();
    // Compared first, so a different frame or scroll bar shows up as a size and not just as
    // unequal pixels.
    QCOMPARE(ours.size(), theirs.size());
    QVERIFY(ours == theirs);
  }
};

ZUNOR_QT_TEST(TextLinesTest);

}  // namespace text_lines_test

#include "text_lines_test.moc"
