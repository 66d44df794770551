// A label's first baseline told from its font, text, alignment and margins is where it draws it,
// without drawing it; a widget that cannot tell is drawn.
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <memory>

#include "kit/elided_label.h"
#include "kit/text_baseline.h"
#include "qt_test_registry.h"

namespace {

// Counts the paints a widget is given.
class BaselinePaints : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

enum class LabelKind { label, elided, lines, selectable };

std::unique_ptr<QLabel> madeLabel(LabelKind kind, const QString& text) {
  switch (kind) {
    case LabelKind::label: {
      auto label = std::make_unique<QLabel>();
      label->setTextFormat(Qt::PlainText);
      label->setText(text);
      return label;
    }
    case LabelKind::elided:
      return std::make_unique<kit::ElidedLabel>(text);
    case LabelKind::lines:
      return std::make_unique<kit::LinesLabel>(text, 2);
    case LabelKind::selectable: {
      auto label = std::make_unique<kit::LinesLabel>(text, 2);
      label->setTextInteractionFlags(Qt::TextSelectableByMouse);
      return label;
    }
  }
  return nullptr;
}

}  // namespace

Q_DECLARE_METATYPE(LabelKind)

class TextBaselineTest : public QObject {
  Q_OBJECT
 private slots:
  void labelToldWhereItDraws_data() {
    QTest::addColumn<LabelKind>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("align");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<QMargins>("margins");
    const QStringList texts{QStringLiteral("qwen3-coder_30b Q4_K_M"),
                            QStringLiteral("設定 サーバー"),
                            QStringLiteral("نموذج العربية"),
                            QStringLiteral("Demo 🦙 7B ✨"),
                            QStringLiteral("Latin then 日本語 and עברית"),
                            QStringLiteral("first\nsecond")};
    const int left = Qt::AlignLeft;
    int n = 0;
    for (const QString& text : texts)
      for (const int v : {int(Qt::AlignTop), int(Qt::AlignVCenter), int(Qt::AlignBottom)})
        for (const int height : {23, 30}) {
          const QMargins margins = n % 3 == 0 ? QMargins(0, 3, 0, 0) : QMargins(2, 0, 1, 5);
          const int size = n % 2 == 0 ? 13 : 11;
          ++n;
          for (const LabelKind kind :
               {LabelKind::label, LabelKind::elided, LabelKind::lines, LabelKind::selectable})
            QTest::addRow("%d %d/%d/%d", n, int(kind), v, height)
                << kind << text << (left | v) << height << size << margins;
        }
  }
  void labelToldWhereItDraws() {
    QFETCH(LabelKind, kind);
    QFETCH(QString, text);
    QFETCH(int, align);
    QFETCH(int, height);
    QFETCH(int, pointSize);
    QFETCH(QMargins, margins);
    const std::unique_ptr<QLabel> label = madeLabel(kind, text);
    QFont font = label->font();
    font.setPointSize(pointSize);
    label->setFont(font);
    label->setAlignment(Qt::Alignment(align));
    label->setContentsMargins(margins);
    label->resize(320, height);
    label->show();
    QApplication::processEvents();
    const std::optional<double> drawn = kit::recordedBaseline(label.get());
    QVERIFY(drawn.has_value());
    BaselinePaints count;
    label->installEventFilter(&count);
    QCOMPARE(kit::firstBaseline(label.get()), drawn);
    // Told where the label can tell: plain text on top, or one line drawn by drawText.
    // An elided label shows its lines joined on one.
    const bool oneLine = !text.contains(QLatin1Char('\n')) || kind == LabelKind::elided;
    const bool tells = (align & Qt::AlignTop) || (oneLine && kind != LabelKind::selectable);
    QCOMPARE(count.paints == 0, tells);
  }

  // A plain row holds a label and a field: the field, which cannot tell, is drawn alone, the label
  // is not; the highest of the two is the row's.
  void rowToldFromWhatItHolds() {
    QWidget row;
    auto* line = new QHBoxLayout(&row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* label = new kit::ElidedLabel(QStringLiteral("ポート"));
    auto* field = new QLineEdit(QStringLiteral("8080"));
    auto* hidden = new QLabel(QStringLiteral("hidden"));
    line->addWidget(label);
    line->addWidget(field);
    line->addWidget(hidden);
    line->addStretch();
    auto* frame = new QFrame;  // drawn around nothing: holds nothing either
    line->addWidget(frame);
    hidden->hide();
    row.resize(300, 40);
    row.show();
    QApplication::processEvents();
    BaselinePaints labelPaints;
    label->installEventFilter(&labelPaints);
    const std::optional<double> told = kit::firstBaseline(&row);
    QCOMPARE(labelPaints.paints, 0);
    label->removeEventFilter(&labelPaints);
    QCOMPARE(told, kit::recordedBaseline(&row));
    // No text at all: none, told without drawing.
    QWidget empty;
    auto* blank = new QLabel(QStringLiteral("  "), &empty);
    blank->resize(50, 20);
    empty.resize(60, 30);
    empty.show();
    QApplication::processEvents();
    QCOMPARE(kit::firstBaseline(&empty), std::optional<double>());
  }
};

ZUNOR_QT_TEST(TextBaselineTest);

#include "text_baseline_test.moc"
