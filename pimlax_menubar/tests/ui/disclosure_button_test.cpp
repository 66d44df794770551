// The header a form's part opens under: the arrow and the part follow the button, also for a part
// made anew on each redraw, which the button takes over while the old one is let go.
#include <QVBoxLayout>
#include <QtTest>

#include "kit/disclosure_group.h"
#include "qt_test_registry.h"

class DisclosureButtonTest : public QObject {
  Q_OBJECT
 private slots:
  void partFollowsTheButton() {
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    auto* header = new kit::DisclosureButton(&host);
    auto* first = new QWidget(&host);
    column->addWidget(header);
    column->addWidget(first);
    header->setBody(first);
    host.show();
    QVERIFY(!first->isVisible());
    QCOMPARE(header->arrowType(), Qt::RightArrow);

    header->click();
    QVERIFY(first->isVisible());
    QCOMPARE(header->arrowType(), Qt::DownArrow);

    // A redraw replaces the part: the new one is shown as the button stands, the old one is left.
    auto* second = new QWidget(&host);
    column->addWidget(second);
    header->setBody(second);
    QVERIFY(second->isVisible());
    header->click();
    QVERIFY(!second->isVisible());
    QVERIFY(first->isVisible());
    QCOMPARE(header->arrowType(), Qt::RightArrow);

    // A part deleted under the button does not trip it.
    delete second;
    header->click();
    QCOMPARE(header->arrowType(), Qt::DownArrow);
  }
};

ZUNOR_QT_TEST(DisclosureButtonTest);
#include "disclosure_button_test.moc"
