/*
 * Drives the widgets and text helpers of the kit through Qt Test and checks them by what a user
 * would meet: geometry, signals, visible text and grabbed pixels. A slot whose name ends in _data
 * fills a table, and the slot of the same name without the ending runs once per row, reading its
 * columns with QFETCH. The panel tests build a fresh host window that records the heights and
 * close requests the panel signals, so no state passes from one row to the next. The drawing tests
 * grab a widget into an image and compare or scan pixels, with the scanning helpers shared at the
 * top. Focus and popup tests have to wait for the window to be active or exposed before they send
 * keys.
 */
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

#include "kit/bottom_panel.h"
#include "kit/colour_roles.h"
#include "kit/dark_palette.h"
#include "kit/elided_label.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/segmented_picker.h"
#include "kit/symbol_button.h"
#include "kit/text.h"
#include "qt_test_registry.h"

namespace {

// A window holding one panel, 1000 high, its handle bar reachable by the pointer.
struct PanelHost {
  // Declared before the panel because members are built in declaration order, and the panel's
  // initializer takes this window's address.
  QWidget window;
  kit::BottomPanel* panel;
  // Heights in the order they were signalled, during a drag and at its release, so a test can
  // compare the whole sequence and not just the end value.
  std::vector<double> reported;
  int closes = 0;

  explicit PanelHost(double height) : panel(new kit::BottomPanel(&window)) {
    window.resize(900, 1000);
    panel->setGeometry(0, 500, 900, 500);
    // The starting height goes in before the signals are connected, so the recorded list holds
    // nothing from the setup itself.
    panel->setHeightValue(height);
    QObject::connect(panel, &kit::BottomPanel::heightChanged, [this](double h) { reported.push_back(h); });
    QObject::connect(panel, &kit::BottomPanel::closeRequested, [this] { ++closes; });
    window.show();
  }
};

// Crops nothing, whatever the name suggests: it fixes the pixel format to one with an alpha
// channel, which the ink scan reads. A null pixmap stays a null image.
QImage opaquePart(const QPixmap& pixmap) { return pixmap.toImage().convertToFormat(QImage::Format_ARGB32); }

// The first and last columns where a widget's picture differs from its background, or -1, -1.
std::pair<int, int> inkColumns(QWidget& widget) {
  // Grabbing renders the widget into a pixmap, so the widget need not be on screen.
  const QImage image = widget.grab().toImage();
  // The bottom right pixel stands for the background, so the widget must leave that corner free of
  // text; otherwise the two columns would mean nothing.
  const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
  int first = -1;
  int last = -1;
  for (int x = 0; x < image.width(); ++x)
    for (int y = 0; y < image.height(); ++y)
      if (image.pixel(x, y) != background) {
        // The first inked column is kept once, while the last is overwritten by each later one.
        // With ink in columns 5 to 40 the result is 5 and 40. One differing pixel settles a
        // column, hence the break.
        if (first < 0) first = x;
        last = x;
        break;
      }
  return {first, last};
}

// A pixel with the slightest opacity counts as ink. An image with no pixels at all gives false,
// the same as a fully transparent one.
bool hasInk(const QImage& image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 0) return true;
  return false;
}

}  // namespace

// Qt Test finds the private slots through the meta-object, so a test's table must keep the test's
// exact name plus _data, or its rows are never fetched.
class KitWidgetsTest : public QObject {
  Q_OBJECT
 private slots:
  // Emptying a layout from a click on one of its own buttons: the widgets leave the window at once
  // (a walk over it finds none of the old rows), the sender lives until the click is over, and
  // inner layouts are emptied too.
  void clearLayoutFromItsOwnButton() {
    QWidget top;
    auto* column = new QVBoxLayout(&top);
    // A QPointer turns null when its object is destroyed, which lets the test tell a widget that
    // has merely left the window from one already deleted.
    QPointer<QPushButton> button = new QPushButton(QStringLiteral("Remove"), &top);
    column->addWidget(button);
    auto* inner = new QHBoxLayout;
    QPointer<QLabel> nested = new QLabel(QStringLiteral("nested"), &top);
    inner->addWidget(nested);
    column->addLayout(inner);
    // The stretch is a layout item without a widget. It has to go as well, or the count checked
    // below would not reach zero.
    column->addStretch(1);
    // The click runs this synchronously, from inside the button's own signal. Deleting the button
    // here and then would pull the sender away while its click code is still on the stack.
    QObject::connect(button, &QPushButton::clicked, &top, [column] { kit::form::clearLayout(column); });
    button->click();
    QCOMPARE(column->count(), 0);
    // With both widgets still alive on the next line, an empty search means they were taken out of
    // the window and not destroyed.
    QVERIFY(top.findChildren<QWidget*>().isEmpty());
    QVERIFY(button && nested && button->isHidden());
    // Deferred deletions wait for an event loop, and none runs in this test, so they are delivered
    // by hand before checking that both widgets are really gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!button);
    QVERIFY(!nested);
  }

  // A wrapped label's kept heights follow whatever QLabel's height depends on: after each change
  // it gives at every width what a new QLabel with the same settings gives, including at widths it
  // was asked before the change.
  void wrappedHeightsFollowTheLabel() {
    // Emoji, Arabic and Japanese may come from other fonts with other line heights, so a height
    // reckoned from the main font alone would show up as a difference.
    const QString words =
        QStringLiteral("A caption that wraps over several lines in a narrow column 😀🎉 تجربة 日本語の説明");
    const struct {
      const char* change;
      // Run on both labels, so it may build on the label's current text or font but must not
      // depend on anything outside the label.
      std::function<void(QLabel&)> apply;
    } changes[] = {
        {"nothing", [](QLabel&) {}},
        {"text", [](QLabel& l) { l.setText(l.text() + QStringLiteral(" and a few words more to wrap")); }},
        {"shorter text", [](QLabel& l) { l.setText(QStringLiteral("Short")); }},
        {"font",
         [](QLabel& l) {
           QFont f = l.font();
           f.setPointSizeF(f.pointSizeF() * 1.6);
           l.setFont(f);
         }},
        {"margin", [](QLabel& l) { l.setMargin(9); }},
        {"indent", [](QLabel& l) { l.setIndent(30); }},
        {"contents margins", [](QLabel& l) { l.setContentsMargins(20, 7, 25, 3); }},
        {"frame",
         [](QLabel& l) {
           l.setFrameStyle(QFrame::Box | QFrame::Plain);
           l.setLineWidth(4);
         }},
        {"wrap off", [](QLabel& l) { l.setWordWrap(false); }},
        {"rich text",
         [](QLabel& l) {
           l.setTextFormat(Qt::RichText);
           l.setText(QStringLiteral("<h1>Big</h1> ") + l.text());
         }},
    };
    const QList<int> widths{30, 90, 161, 400, 1200};
    for (const auto& [change, apply] : changes) {
      kit::WrappingLabel kept(words);
      kept.setWordWrap(true);
      // The results are dropped on purpose. These calls let the label store heights for the same
      // widths that are asked again after the change; without them a stale height could not be
      // caught.
      for (const int width : widths) kept.heightForWidth(width);
      apply(kept);
      // The reference label is built in the same order, text, wrapping, then change, but is not
      // asked for a height beforehand, so it has nothing old to give back.
      QLabel fresh(words);
      fresh.setWordWrap(true);
      apply(fresh);
      for (const int width : widths)
        QVERIFY2(kept.heightForWidth(width) == fresh.heightForWidth(width),
                 qPrintable(QStringLiteral("%1 at %2: %3, not %4")
                                .arg(QLatin1String(change))
                                .arg(width)
                                .arg(kept.heightForWidth(width))
                                .arg(fresh.heightForWidth(width))));
      QCOMPARE(kept.hasHeightForWidth(), fresh.hasHeightForWidth());
    }
  }

  void panelDrag_data() {
    QTest::addColumn<double>("start");
    QTest::addColumn<QList<QPoint>>("moves");  // pointer offsets from the press, in order
    // Heights reported while the button is still down, before any limit applies.
    QTest::addColumn<QList<double>>("during");
    // The height kept after the release, with the limits applied.
    QTest::addColumn<double>("stored");
    // Moving up is negative y and raises the panel: 480 + 50 = 530, then 480 + 100 = 580. Each
    // height is reckoned from the height at the press, not added to the previous one.
    QTest::newRow("up by 100") << 480.0 << QList<QPoint>{{0, -50}, {0, -100}} << QList<double>{530, 580}
                               << 580.0;
    // The limits do not act during the drag: 480 - 400 = 80 is reported as it is, and the release
    // brings it up to 220.
    QTest::newRow("down by 400, limited at the end")
        << 480.0 << QList<QPoint>{{0, 400}} << QList<double>{80} << 220.0;
    // The upper end works the same way: 480 + 1520 = 2000 while moving, then 1400 at the release.
    QTest::newRow("up to 2000, limited at the end")
        << 480.0 << QList<QPoint>{{0, -1520}} << QList<double>{2000} << 1400.0;
    // The offsets are about 5.8 and 9.2 points long, both short of 10, so the press stays a click
    // and no height is reported.
    QTest::newRow("under 10 points changes nothing")
        << 480.0 << QList<QPoint>{{3, -5}, {6, -7}} << QList<double>{} << 480.0;
    // The move by 4 is silent. At 12 the drag begins and the full 12 counts, giving 492, not just
    // the 2 points beyond the threshold.
    QTest::newRow("starts once past 10 points, measured from the press")
        << 480.0 << QList<QPoint>{{0, -4}, {0, -12}} << QList<double>{492} << 492.0;
    // An offset of exactly 10 already starts the drag. It is sideways, so the first report is the
    // unchanged 480; the next move, 20 up, gives 500.
    QTest::newRow("sideways counts toward the start")
        << 480.0 << QList<QPoint>{{10, 0}, {10, -20}} << QList<double>{480, 500} << 500.0;
  }
  void panelDrag() {
    QFETCH(double, start);
    QFETCH(QList<QPoint>, moves);
    QFETCH(QList<double>, during);
    QFETCH(double, stored);
    PanelHost host(start);
    QWidget* bar = host.panel->handleBar();
    const QPoint press(bar->width() / 2, bar->height() / 2);
    QTest::mousePress(bar, Qt::LeftButton, {}, press);
    for (const QPoint& move : moves) {
      // Built by hand so that the event carries the left button as held down. A move has no button
      // of its own, so that field is NoButton.
      QMouseEvent event(QEvent::MouseMove, QPointF(press + move), QPointF(bar->mapToGlobal(press + move)),
                        Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(bar, &event);
    }
    // Compared before the release, since the release may add a report of its own.
    QCOMPARE(QList<double>(host.reported.begin(), host.reported.end()), during);
    // The drag start is set exactly when the threshold was passed; a press with small moves must
    // leave it empty.
    QCOMPARE(host.panel->dragStart().has_value(), !during.isEmpty());
    // Released where the last move ended, so the release itself adds no further travel.
    QTest::mouseRelease(bar, Qt::LeftButton, {}, press + (moves.isEmpty() ? QPoint() : moves.back()));
    QCOMPARE(host.panel->heightValue(), stored);
    QVERIFY(!host.panel->dragStart());
    // After a real drag the last report has to be the limited height. For the row that goes down
    // by 400 the list ends with 220 after the 80, so a listener that follows the signal ends up at
    // the stored value.
    if (during.isEmpty())
      QVERIFY(host.reported.empty());
    else
      QCOMPARE(host.reported.back(), stored);
  }

  void panelCloses_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("close button") << false;
    QTest::newRow("Escape") << true;
  }
  void panelCloses() {
    QFETCH(bool, escape);
    PanelHost host(480);
    // Keys are delivered by focus, so the window has to be active before Escape can reach the
    // panel.
    QApplication::setActiveWindow(&host.window);
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    if (escape)
      QTest::keyClick(&host.window, Qt::Key_Escape);
    else
      QTest::mouseClick(host.panel->closeButton(), Qt::LeftButton);
    QCOMPARE(host.closes, 1);
    // Closing is a request to the owner; the panel leaves its own height as it was.
    QCOMPARE(host.panel->heightValue(), 480.0);
  }

  // Escape over a popup opened from the panel's page closes the popup alone, whether the key comes
  // to the popup or, as a display that gives popups no focus sends it, to the window.
  void panelEscapeClosesOnlyThePopup_data() {
    QTest::addColumn<QString>("popup");
    QTest::addColumn<bool>("toTheWindow");
    // Crosses both popups with both targets of the key, giving four rows.
    for (const char* popup : {"combo", "menu"})
      for (bool window : {false, true})
        QTest::addRow("%s, key to the %s", popup, window ? "window" : "popup") << popup << window;
  }
  void panelEscapeClosesOnlyThePopup() {
    QFETCH(QString, popup);
    QFETCH(bool, toTheWindow);
    PanelHost host(480);
    auto* page = new QWidget;
    auto* rows = new QVBoxLayout(page);
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("one"), QStringLiteral("two")});
    auto* button = new QToolButton;
    // The menu is a child of the button, so it is destroyed along with the page.
    auto* menu = new QMenu(button);
    menu->addAction(QStringLiteral("item"));
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    rows->addWidget(combo);
    rows->addWidget(button);
    host.panel->setContent(page);
    QApplication::setActiveWindow(&host.window);
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    // Puts the focus inside the panel's page, as it would be for someone who has just opened a
    // popup from there.
    combo->setFocus();
    if (popup == QLatin1String("combo"))
      combo->showPopup();
    else
      menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    // For the combo box this is the container Qt wraps around its list, not the combo box itself,
    // so it is asked from the application instead of being taken from the widgets above.
    QWidget* open = QApplication::activePopupWidget();
    QVERIFY(open);
    QVERIFY(QTest::qWaitForWindowExposed(open));
    // Sent to a window handle and not to a widget, so the key passes through Qt's own choice of
    // receiver, including what it does while a popup is open.
    QTest::keyClick(toTheWindow ? host.window.windowHandle() : open->windowHandle(), Qt::Key_Escape);
    // The popup may close a little later through the event loop, so this polls instead of checking
    // once.
    QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);
    QCOMPARE(host.closes, 0);
    // With the popup gone, Escape closes the panel again.
    QTest::keyClick(host.window.windowHandle(), Qt::Key_Escape);
    // The count covers both key presses: one in total means the first Escape added none.
    QCOMPARE(host.closes, 1);
  }

  // Dates are numeric with a shortened time in every locale, the C locale too.
  void numericDateTime_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("shown");
    QTest::newRow("C") << "C"
                       << "2026-12-15 02:00";
    QTest::newRow("German") << "de_DE"
                            << "15.12.26 02:00";
  }
  void numericDateTime() {
    QFETCH(QString, locale);
    QFETCH(QString, shown);
    // The 56 seconds are there to be dropped. Rounding to the nearest minute would give 02:01 and
    // fail both rows.
    const QDateTime moment(QDate(2026, 12, 15), QTime(2, 0, 56));
    QCOMPARE(kit::numericDateTime(moment, QLocale(locale)), shown);
  }

  void panelDressing() {
    PanelHost host(480);
    QCOMPARE(host.panel->handleBar()->cursor().shape(), Qt::SizeVerCursor);
    kit::SymbolButton* close = host.panel->closeButton();
    // The symbol and the role are read back as dynamic properties, so the button must keep setting
    // them under these names.
    QCOMPARE(close->property("symbol").toString(), QStringLiteral("xmark.circle.fill"));
    QCOMPARE(close->property("role").toString(), QStringLiteral("secondary"));
    // Checked with contains, so the tooltip may hold more than this text.
    QVERIFY(close->toolTip().contains(QStringLiteral("閉じる（ダッシュボードに戻る）")));
    // The close button sits at the trailing end of the bar.
    QVERIFY(close->geometry().right() > host.panel->handleBar()->width() - 12 - 4);
    // Empty, the panel keeps its bar at the top.
    QApplication::processEvents();
    // The layout is applied while events are processed, so positions are read after that.
    QCOMPARE(host.panel->handleBar()->y(), 0);
    QVERIFY(host.panel->handleBar()->height() < 60);
    // A page set in fills what the bar and the divider leave.
    auto* page = new QLabel(QStringLiteral("page"));
    host.panel->setContent(page);
    QApplication::processEvents();
    QVERIFY(host.panel->isAncestorOf(page));
    // The page may sit inside further containers, so its corner is mapped to the panel's own
    // coordinates before comparing.
    const QRect placed(page->mapTo(host.panel, QPoint()), page->size());
    // QRect::bottom() is the last row inside the bar, so adding 1 gives the first row below it and
    // adding 2 leaves one row for the divider.
    QCOMPARE(placed.top(), host.panel->handleBar()->geometry().bottom() + 2);
    QCOMPARE(placed.bottom(), host.panel->height() - 1);
    QCOMPARE(placed.width(), host.panel->width());
    QCOMPARE(host.panel->handleBar()->y(), 0);
    // A click on the panel stays on it.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 300), QPointF(10, 300), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // A mouse event starts out accepted, so the flag is cleared first. The plain window beneath
    // ignores presses, so the flag can come back set only if the panel took the press.
    press.ignore();
    QApplication::sendEvent(host.panel, &press);
    QVERIFY(press.isAccepted());
  }

  // Nothing beneath the panel shows through its handle bar, in either appearance.
  void panelHidesWhatLiesBeneath_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void panelHidesWhatLiesBeneath() {
    QFETCH(bool, dark);
    const QPalette standard = QApplication::style()->standardPalette();
    const QPalette own = dark ? kit::darkPalette(standard) : standard;
    // The same panel is drawn over black and then over white. A bar that let anything through
    // would mix in a different colour each time.
    QImage shots[2];
    const QColor beneath[2] = {Qt::black, Qt::white};
    for (int i = 0; i < 2; ++i) {
      QWidget window;
      QPalette under = own;
      under.setColor(QPalette::Window, beneath[i]);
      window.setPalette(under);
      // A widget fills its background from its palette with this set, which makes sure the black
      // or white is really painted under the panel.
      window.setAutoFillBackground(true);
      window.resize(400, 300);
      auto* panel = new kit::BottomPanel(&window);
      // Set explicitly because a child otherwise inherits the window's palette, and the two panels
      // would then differ by their own colours.
      panel->setPalette(own);
      panel->setGeometry(0, 100, 400, 200);
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      shots[i] = window.grab().toImage();
    }
    // Left of the capsule, inside the bar.
    const QPoint inBar(100, 100 + 10);
    QCOMPARE(shots[0].pixelColor(inBar), shots[1].pixelColor(inBar));
  }

  // The chosen segment of a picker stands clearly off the track, in either appearance.
  void pickerShowsTheChosenSegment_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void pickerShowsTheChosenSegment() {
    QFETCH(bool, dark);
    const QPalette standard = QApplication::style()->standardPalette();
    kit::SegmentedPicker picker({QStringLiteral("ダッシュボード"), QStringLiteral("画像生成")});
    picker.setPalette(dark ? kit::darkPalette(standard) : standard);
    picker.resize(240, picker.height());
    // Segment 1 is chosen, which leaves segment 0 to show the bare track for comparison.
    picker.setCurrent(1);
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    const QImage shot = picker.grab().toImage();
    // Just inside each segment's leading edge, clear of its text.
    auto sample = [&](int index) {
      const QRect segment = picker.segment(index)->geometry();
      return shot.pixelColor(segment.left() + 4, segment.center().y()).lightness();
    };
    // Lightness runs from 0 to 255. The difference is taken without its sign, so the chosen
    // segment may be lighter or darker than the track.
    QVERIFY2(std::abs(sample(1) - sample(0)) >= 30,
             qPrintable(QStringLiteral("chosen %1, track %2").arg(sample(1)).arg(sample(0))));
  }

  // A disabled slider (a form that cannot be used while it computes) is drawn without the accent
  // that tells an enabled one, in either appearance.
  void disabledSliderLosesItsAccent_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void disabledSliderLosesItsAccent() {
    QFETCH(bool, dark);
    const QPalette standard = QApplication::style()->standardPalette();
    // The most saturated pixel of a slider at half its range.
    const auto mostSaturated = [&](bool enabled) {
      QSlider slider(Qt::Horizontal);
      slider.setPalette(dark ? kit::darkPalette(standard) : standard);
      slider.setRange(0, 100);
      // Half the range leaves a filled stretch of groove beside the handle, where an accent colour
      // has room to show.
      slider.setValue(50);
      slider.setEnabled(enabled);
      slider.resize(200, slider.sizeHint().height());
      const QImage shot = slider.grab().toImage();
      // Saturation runs from 0 for grey to 255, so the maximum over the picture finds an accent
      // wherever the style paints it.
      int most = 0;
      for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) most = std::max(most, shot.pixelColor(x, y).hsvSaturation());
      return most;
    };
    // The two limits leave a wide band between 60 and 120 where neither check passes, so the
    // states must differ clearly and not by a shade.
    QVERIFY2(mostSaturated(true) > 120, qPrintable(QString::number(mostSaturated(true))));
    QVERIFY2(mostSaturated(false) < 60, qPrintable(QString::number(mostSaturated(false))));
  }

  void trailingSwitchKeepsItsGap_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("width");
    QTest::newRow("short") << QStringLiteral("Metal") << 400;
    QTest::newRow("long, narrow")
        << QStringLiteral("起動時に ComfyUI を自動で開始し、画像生成を利用できるようにする設定です") << 180;
  }
  void trailingSwitchKeepsItsGap() {
    QFETCH(QString, label);
    QFETCH(int, width);
    kit::TrailingSwitch row(label);
    // The width is forced on the row whatever its hint says, so in the narrow case the label has
    // to give way and not the switch.
    row.resize(width, row.sizeHint().height());
    row.show();
    QApplication::processEvents();
    // right() is the last column inside the label, hence the extra 1: a label ending at 99 and a
    // switch starting at 112 leave 112 - 99 - 1 = 12.
    QVERIFY(row.toggle()->geometry().left() - row.label()->geometry().right() - 1 >= 12);
    QCOMPARE(row.toggle()->geometry().right(), row.width() - 1);
    QCOMPARE(row.label()->textFormat(), Qt::PlainText);
    QSignalSpy toggled(&row, &kit::TrailingSwitch::toggled);
    QTest::mouseClick(row.toggle(), Qt::LeftButton);
    QCOMPARE(toggled.size(), 1);
    // A single toggle ending in the checked state also shows that the row starts unchecked.
    QVERIFY(row.isChecked());
  }

  void labeledContentCutsAfterTwoLines_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("cut");
    QTest::newRow("one line") << QStringLiteral("/Users/me/daily") << 1 << false;
    QTest::newRow("two lines") << QStringLiteral("first\nsecond") << 2 << false;
    QTest::newRow("three lines") << QStringLiteral("first\nsecond\nthird") << 2 << true;
    // Four hundred characters with no line break of their own, far more than two lines at the
    // width used below.
    QTest::newRow("wrapped") << QString(QStringLiteral("word ")).repeated(80) << 2 << true;
    QTest::newRow("markup stays text") << QStringLiteral("<b>x</b>") << 1 << false;
  }
  void labeledContentCutsAfterTwoLines() {
    QFETCH(QString, text);
    QFETCH(int, lines);
    QFETCH(bool, cut);
    kit::LeadingLabeledContent row(QStringLiteral("場所"), text);
    row.resize(360, 80);
    row.show();
    QApplication::processEvents();
    const QString shown = row.text()->text();
    // Lines are counted by the breaks in the label's text. The wrapped row has none in its source,
    // so the widget must write its own break where it wraps for the count to reach 2.
    QCOMPARE(shown.count(QLatin1Char('\n')) + 1, lines);
    // U+2026 is the ellipsis, expected at the very end exactly when something was left out.
    QCOMPARE(shown.endsWith(QChar(0x2026)), cut);
    if (!cut) QCOMPARE(shown, text);
    QCOMPARE(row.text()->textFormat(), Qt::PlainText);
    QVERIFY(row.text()->textInteractionFlags() & Qt::TextSelectableByMouse);
    QCOMPARE(row.text()->geometry().left() - row.label()->geometry().right() - 1, 12);
    QCOMPARE(row.text()->property("role").toString(), QStringLiteral("secondary"));
    // If a line were wider than the label, it would be clipped or wrapped again and the two-line
    // limit would not hold on screen.
    for (const QString& line : shown.split(QLatin1Char('\n')))
      QVERIFY(row.text()->fontMetrics().horizontalAdvance(line) <= row.text()->width());
  }

  // A label held to its shown text stands as high as a plain label showing what it shows; by default
  // it keeps the height of its whole text, so a cut that leaves out a taller script (kana, hanzi)
  // lowers the one and not the other.
  void shownTextHeight_data() {
    QTest::addColumn<QString>("text");
    // True when the middle cut removes the taller characters, so that the shown text is lower than
    // the whole one.
    QTest::addColumn<bool>("tallerCutAway");
    QTest::newRow("latin") << QStringLiteral("/Volumes/External/models/quantized/llama/latest") << false;
    QTest::newRow("kana cut away")
        << QStringLiteral("/Volumes/External/外付けディスク/モデル置き場/quantized/llama/latest") << true;
    QTest::newRow("hanzi cut away") << QStringLiteral("/home/user/模型目录/量化模型/quantized/llama/latest")
                                    << true;
    QTest::newRow("kana kept at the end")
        << QStringLiteral("/Volumes/External/models/quantized/llama/量子化済み") << false;
  }
  void shownTextHeight() {
    QFETCH(QString, text);
    QFETCH(bool, tallerCutAway);
    // This family has no kana or hanzi, so those characters come from another font, and the rows
    // rely on that one being taller.
    const QFont font(QStringLiteral("DejaVu Sans Mono"), 10);
    const auto plainHeight = [&](const QString& shown) {
      QLabel plain(shown);
      plain.setFont(font);
      // Selectable text makes QLabel lay itself out through a text document, which can change its
      // size hints, so the reference label needs the same flag as the labels under test.
      plain.setTextInteractionFlags(Qt::TextSelectableByMouse);
      return std::pair{plain.sizeHint().height(), plain.minimumSizeHint().height()};
    };
    const auto makeLabel = [&](kit::ElidedLabel::Height rule) {
      auto label = std::make_unique<kit::ElidedLabel>(text);
      label->setFont(font);
      label->setTextInteractionFlags(Qt::TextSelectableByMouse);
      label->setElideMode(Qt::ElideMiddle);
      label->setHeight(rule);
      return label;
    };
    auto shown = makeLabel(kit::ElidedLabel::Height::shownText);
    auto whole = makeLabel(kit::ElidedLabel::Height::wholeText);
    // The first width fits the whole text with 20 to spare; the second, 180, forces a cut. The
    // same two labels are resized, so the heights must also follow a change of width.
    for (const int width : {QFontMetrics(font).horizontalAdvance(text) + 20, 180}) {
      for (auto* label : {shown.get(), whole.get()}) {
        label->resize(width, 30);
        label->show();
      }
      const QString what = QStringLiteral("at %1 px: \"%2\"").arg(width).arg(shown->text());
      // Both labels must show the same characters, so that a difference in height can come from
      // the rule alone.
      QVERIFY2(shown->text() == whole->text(), qPrintable(what));
      const auto [hint, least] = plainHeight(shown->text());
      QVERIFY2(shown->sizeHint().height() == hint, qPrintable(what));
      QVERIFY2(shown->minimumSizeHint().height() == least, qPrintable(what));
      // At the wide width nothing is cut, so the two heights have to agree even in the rows marked
      // as taller.
      const bool lower = tallerCutAway && shown->isElided();
      QVERIFY2((shown->sizeHint().height() < whole->sizeHint().height()) == lower, qPrintable(what));
      QVERIFY2((shown->minimumSizeHint().height() < whole->minimumSizeHint().height()) == lower,
               qPrintable(what));
    }
    // The loop ends at 180, so the label must be cut by now. If it were not, the checks for a
    // lower height would have passed without testing anything.
    QVERIFY(shown->isElided());
  }

  void outsideTextStaysPlain_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mnemonic");
    // A button takes a single ampersand as the mark of a shortcut letter, so R&D would lose its
    // sign; a doubled one is drawn as one.
    QTest::newRow("ampersand") << QStringLiteral("R&D") << QStringLiteral("R&&D");
    QTest::newRow("markup") << QStringLiteral("<b>x</b> & <i>y</i>")
                            << QStringLiteral("<b>x</b> && <i>y</i>");
    QTest::newRow("plain") << QStringLiteral("qwen3") << QStringLiteral("qwen3");
    // Qt looks for tags only before the first line break when it guesses whether a text is rich,
    // so this one may pass as plain although markup follows.
    QTest::newRow("markup after a line break")
        << QStringLiteral("a\n<b>b</b>") << QStringLiteral("a\n<b>b</b>");
    // Each ampersand is doubled even where it begins an entity; nothing is decoded on the way.
    QTest::newRow("an entity") << QStringLiteral("&lt;b&gt; &amp;") << QStringLiteral("&&lt;b&&gt; &&amp;");
  }
  void outsideTextStaysPlain() {
    QFETCH(QString, text);
    QFETCH(QString, mnemonic);
    QCOMPARE(kit::forMnemonic(text), mnemonic);
    QToolButton button;
    kit::setButtonText(&button, text);
    QCOMPARE(button.text(), mnemonic);
    // A tooltip shows the text itself, whatever markup it holds.
    const QString tip = kit::forTooltip(text);
    QTextDocument shown;
    shown.setHtml(tip);
    // Follows the choice a tooltip makes: text that looks rich is rendered and read back, other
    // text is taken as it stands. Either way the reader must see the original.
    QCOMPARE(Qt::mightBeRichText(tip) ? shown.toPlainText() : tip, text);
    QLabel label;
    // Starts out as rich text on purpose, so the helper has to reset the format and not merely
    // rely on the default.
    label.setTextFormat(Qt::RichText);
    kit::setPlainText(&label, text);
    QCOMPARE(label.textFormat(), Qt::PlainText);
    QCOMPARE(label.text(), text);
    // Empty text must stay empty and not gain markup, because Qt shows no tooltip for an empty
    // string.
    QCOMPARE(kit::forTooltip(QString()), QString());
  }

  // A row follows its list's direction: an Arabic name starts at the left of a left-to-right list,
  // as a Latin one does, in a plain label and in a cut one, and at the right of a right-to-left one.
  void namesFollowTheListsDirection_data() {
    QTest::addColumn<bool>("elided");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("rightToLeft");
    const QString arabic = QStringLiteral("نموذج_اللغة العربية");
    QTest::newRow("Arabic, plain label") << false << arabic << false;
    QTest::newRow("Arabic, cut label") << true << arabic << false;
    QTest::newRow("Latin, cut label") << true << QStringLiteral("pimlax_sd") << false;
    QTest::newRow("Arabic, cut label in a right-to-left list") << true << arabic << true;
  }
  void namesFollowTheListsDirection() {
    QFETCH(bool, elided);
    QFETCH(QString, name);
    QFETCH(bool, rightToLeft);
    QWidget row;
    // Child widgets inherit this direction, so setting it on the row is how the label learns the
    // direction of its list.
    row.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    QLabel* label = elided ? new kit::ElidedLabel(&row) : new QLabel(&row);
    kit::setPlainText(label, name);
    // Far wider than these names need, so the side the text starts from shows clearly in the inked
    // columns.
    label->setGeometry(0, 0, 400, 30);
    row.resize(400, 30);
    const auto [first, last] = inkColumns(*label);
    // A blank label gives -1, which would pass the check for being less than 20, so it is ruled
    // out first.
    QVERIFY(first >= 0);
    if (rightToLeft)
      QVERIFY2(last > 380, qPrintable(QString::number(last)));
    else
      QVERIFY2(first < 20, qPrintable(QString::number(first)));
  }

  // A wrapped text keeps each command, path and address on one line, at every width.
  void commandsStayWhole() {
    const QString text = QStringLiteral(
        "It is on when the service is started with --mcp-http-port PORT (the demo: ./run.sh --mcp-http-port "
        "8765), and an agent pairs by POSTing the code (pimlax-service call mcp.pairing.code) to /pair on "
        "127.0.0.1:PORT.");
    const QString kept = kit::withWholeCommands(text);
    // U+2060 is the word joiner, invisible and forbidding a line break. Taking it out must give
    // back the original exactly, so the helper may add joiners and nothing else.
    QString visible = kept;
    visible.remove(QChar(0x2060));
    QCOMPARE(visible, text);
    const QStringList commands{QStringLiteral("--mcp-http-port"), QStringLiteral("./run.sh"),
                               QStringLiteral("pimlax-service"), QStringLiteral("mcp.pairing.code"),
                               QStringLiteral("127.0.0.1:PORT.")};
    int broken = 0;
    // Tries 121 widths from 40 to 400. At the narrowest a command can be wider than the line, and
    // Qt's default word wrap then lets it overflow instead of splitting it.
    for (int width = 40; width <= 400; width += 3) {
      QTextLayout layout(kept, QApplication::font());
      layout.beginLayout();
      QStringList lines;
      // createLine returns an invalid line once the text is used up, which ends the loop.
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // The joiners are removed from each line so that the plain spelling of a command can be
        // found in it.
        lines << kept.mid(line.textStart(), line.textLength()).remove(QChar(0x2060)).trimmed();
      }
      layout.endLayout();
      for (const QString& command : commands) {
        const bool whole = std::any_of(lines.begin(), lines.end(),
                                       [&](const QString& line) { return line.contains(command); });
        if (!whole) {
          // Counted and logged instead of failing at once, so one run lists the widths and
          // commands that broke.
          ++broken;
          qWarning() << width << command << lines;
        }
      }
    }
    QCOMPARE(broken, 0);
  }

  // A value in words ("Up to the remaining context") stays on one line where its row has room, and
  // wraps only in a narrow one.
  void valueInWordsWrapsOnlyWhenNarrow_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("oneLine");
    QTest::newRow("wide row") << 700 << true;
    QTest::newRow("narrow row") << 220 << false;
  }
  void valueInWordsWrapsOnlyWhenNarrow() {
    QFETCH(int, width);
    QFETCH(bool, oneLine);
    QWidget host;
    QLabel* title = nullptr;
    QLabel* value = nullptr;
    // The two label pointers are filled in by this call and must not be used before it.
    auto* row = kit::form::makeValueRow(&host, title, value);
    auto* column = new QVBoxLayout(&host);
    column->addWidget(row);
    title->setText(QStringLiteral("Default output limit"));
    value->setText(QStringLiteral("Up to the remaining context"));
    host.resize(width, 200);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    const int line = QFontMetrics(value->font()).lineSpacing();
    // A height under two line spacings can hold one line only, which leaves room for margins
    // without depending on their size.
    QCOMPARE(value->height() < 2 * line, oneLine);
    QVERIFY(value->width() <= width);
  }

  void appearanceFollowsTheWindowColour_data() {
    QTest::addColumn<QColor>("window");
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << QColor(236, 236, 236) << false;
    // The border lies between these two greys: lightness 128 still counts as light, 127 as dark.
    QTest::newRow("just light") << QColor::fromHsl(0, 0, 128) << false;
    QTest::newRow("just dark") << QColor::fromHsl(0, 0, 127) << true;
    QTest::newRow("dark") << QColor(30, 30, 30) << true;
  }
  void appearanceFollowsTheWindowColour() {
    QFETCH(QColor, window);
    QFETCH(bool, dark);
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    QCOMPARE(kit::isDark(palette), dark);
    // The copy differs in its Window colour alone, so a different warning colour shows that the
    // choice rests on that one role.
    QPalette other = palette;
    other.setColor(QPalette::Window, dark ? QColor(240, 240, 240) : QColor(20, 20, 20));
    QVERIFY(kit::colour(kit::ColourRole::warning, palette) != kit::colour(kit::ColourRole::warning, other));
  }

  void symbolButtonRedrawsOnPaletteChange() {
    QPalette light;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    light.setColor(QPalette::WindowText, QColor(0, 0, 0));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(255, 255, 255));
    kit::SymbolButton button(QStringLiteral("gearshape"), kit::ColourRole::primary, 16);
    button.setPalette(light);
    // Taken as an image before the change, since the button may replace its icon afterwards.
    const QImage before = button.icon().pixmap(16).toImage();
    // setPalette delivers the change event before it returns, so the new icon can be read on the
    // next line without running the event loop.
    button.setPalette(dark);
    const QImage after = button.icon().pixmap(16).toImage();
    QVERIFY(before != after);
  }

  void everySymbolDraws_data() {
    QTest::addColumn<QString>("symbol");
    for (const char* name : {"xmark.circle.fill", "square.stack", "books.vertical", "arrow.clockwise",
                             "gearshape", "exclamationmark.triangle", "chevron.right", "chevron.down"})
      QTest::newRow(name) << QString::fromLatin1(name);
  }
  void everySymbolDraws() {
    QFETCH(QString, symbol);
    QVERIFY(kit::hasSymbol(symbol));
    QVERIFY(hasInk(opaquePart(kit::symbolPixmap(symbol, Qt::black, 24))));
    QVERIFY(hasInk(opaquePart(kit::symbolPixmap(symbol, Qt::black, 24, 2.0))));
  }

  void unknownSymbolDrawsNothing() {
    QVERIFY(!kit::hasSymbol(QStringLiteral("no.such.symbol")));
    // Either a null pixmap or a fully transparent one passes, since the scan finds no ink in both.
    QVERIFY(!hasInk(opaquePart(kit::symbolPixmap(QStringLiteral("no.such.symbol"), Qt::black, 24))));
  }
};

// The class has Q_OBJECT in a .cpp file, so its moc output is included at the end, after the full
// class definition it needs.
ZUNOR_QT_TEST(KitWidgetsTest);
#include "kit_widgets_test.moc"
