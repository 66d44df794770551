// Text drawn from kept layouts and pieces: the same pixels (and so the same ink) as drawText,
// wherever it lands within a pixel, clipped and broken as drawText clips and breaks it.
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSet>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "emoji_sequences.h"
#include "kit/elided_label.h"
#include "kit/kept_text.h"
#include "kit/menu_text.h"
#include "kit/middle_cut.h"
#include "kit/text_drawing.h"
#include "kit/text_memo.h"
#include "qt_test_registry.h"

namespace {

QImage drawn(const QRectF& area, int flags, const QString& text, const QColor& ink, bool kept) {
  QImage image(240, 60, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setLayoutDirection(Qt::LeftToRight);  // as a window's painter is
  painter.setPen(ink);
  painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
  if (kept) {
    kit::drawKeptText(&painter, area, flags, text);
  } else {
    painter.drawText(area, flags, text);
  }
  return image;
}

// The largest difference of one channel between the two pictures.
int largestDifference(const QImage& a, const QImage& b) {
  int largest = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))});
    }
  return largest;
}

// A label painted by the kit's plain-label paint where it takes the label, by QLabel's otherwise.
class KeptLabel : public QLabel {
 public:
  using QLabel::QLabel;
  bool kept = false;

 protected:
  void paintEvent(QPaintEvent* event) override {
    kept = kit::paintPlainLabel(this);
    if (!kept) QLabel::paintEvent(event);
  }
};

// The label's settings in a case: each set on both labels compared.
struct LabelLook {
  Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter;
  int margin = 0;
  int indent = -1;
  QMargins contents;
  bool selectable = false;
  bool wordWrap = false;
  bool enabled = true;
  QSize size{260, 40};
  Qt::TextFormat format = Qt::PlainText;
};

template <typename Label>
QImage labelPicture(Label& label, const QString& text, const LabelLook& look) {
  label.setTextFormat(look.format);
  label.setText(text);
  label.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
  label.setAlignment(look.align);
  label.setMargin(look.margin);
  label.setIndent(look.indent);
  label.setContentsMargins(look.contents);
  label.setWordWrap(look.wordWrap);
  if (look.selectable) label.setTextInteractionFlags(Qt::TextSelectableByMouse);
  label.setEnabled(look.enabled);
  label.resize(look.size);
  return label.grab().toImage();
}

}  // namespace

Q_DECLARE_METATYPE(LabelLook)

class KeptTextTest : public QObject {
  Q_OBJECT
 private slots:
  // One line of a text: its breaks and tabs as spaces, drawText's breaks only where a text is drawn
  // in its stead, or the first line alone.
  void oneLineByRule_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("firstLineOnly");
    QTest::addColumn<bool>("unicodeSeparators");
    QTest::addColumn<QString>("line");
    const QString text = QStringLiteral("a\tb\rc\r\nd\u2028e\u2029f");
    QTest::newRow("joined") << text << false << true << QStringLiteral("a b c  d e f");
    QTest::newRow("as drawText") << text << false << false << QStringLiteral("a b c  d\u2028e\u2029f");
    QTest::newRow("first line") << text << true << false << QStringLiteral("a b c ");
    QTest::newRow("first line, separators")
        << QStringLiteral("a\tb\u2028c\nd") << true << true << QStringLiteral("a b");
    QTest::newRow("one line already")
        << QStringLiteral("名前 🦙") << true << true << QStringLiteral("名前 🦙");
  }
  void oneLineByRule() {
    QFETCH(QString, text);
    QFETCH(bool, firstLineOnly);
    QFETCH(bool, unicodeSeparators);
    QFETCH(QString, line);
    QCOMPARE(kit::oneLine(text, {.firstLineOnly = firstLineOnly, .unicodeSeparators = unicodeSeparators}),
             line);
  }

  // What is drawn as emoji is Unicode's default presentation: a symbol that is emoji only when asked
  // to be (✓ © ▶ ⚠ ❤, which the text's own fonts draw) is text; U+FE0F asks for emoji.
  void emojiByPresentation_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("emoji");
    QTest::newRow("plain") << QStringLiteral("Qwen 2.5 Coder") << false;
    QTest::newRow("emoji") << QStringLiteral("Demo 🦙 7B") << true;
    QTest::newRow("flag") << QStringLiteral("node 🇯🇵") << true;
    QTest::newRow("joined") << QStringLiteral("👩\u200D💻") << true;
    QTest::newRow("watch") << QStringLiteral("⌚ timer") << true;
    QTest::newRow("check, copyright, play") << QStringLiteral("✓ © ▶ ™ ↔") << false;
    QTest::newRow("warning, star, dingbat digit") << QStringLiteral("⚠ ★ ❶ ✗") << false;
    QTest::newRow("heart alone") << QStringLiteral("❤ love") << false;
    QTest::newRow("heart asked as emoji") << QStringLiteral("❤\uFE0F love") << true;
    QTest::newRow("keycap") << QStringLiteral("1\uFE0F\u20E3") << true;
    QTest::newRow("selector after a letter") << QStringLiteral("a\uFE0F") << false;
    QTest::newRow("unpaired surrogate") << QString(QChar(0xD83E)) << false;
  }
  void emojiByPresentation() {
    QFETCH(QString, text);
    QFETCH(bool, emoji);
    QCOMPARE(kit::hasEmoji(text), emoji);
  }

  void sameAsDrawnDirectly_data() {
    QTest::addColumn<QRectF>("area");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("text");
    const int line = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    QTest::newRow("whole pixels") << QRectF(10, 10, 200, 24) << line << "Demo 🦙 7B on R9700_q4";
    QTest::newRow("within a pixel") << QRectF(10.25, 9.5, 200, 24) << line << "Demo 🦙 7B on R9700_q4";
    QTest::newRow("right aligned") << QRectF(4, 4, 220, 30) << int(Qt::AlignRight | Qt::AlignBottom)
                                   << "Demo 🦙 7B on R9700_q4";
    QTest::newRow("japanese") << QRectF(10, 10, 200, 24) << line << "日本語🚀のモデル名";
    QTest::newRow("one line, right") << QRectF(4.5, 4, 220, 30)
                                     << int(Qt::AlignRight | Qt::AlignBottom | Qt::TextSingleLine)
                                     << "Demo 🦙 7B on R9700_q4  ";
    QTest::newRow("one line, centred")
        << QRectF(4.5, 4, 221, 30) << int(Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine)
        << "Demo 🦙 7B on R9700_q4";
    QTest::newRow("one line, centred and clipped")
        << QRectF(30, 10, 60, 12) << int(Qt::AlignCenter | Qt::TextSingleLine)
        << "a name 🔥 wider than its area";
    // Clipped to the area, as drawText clips without Qt::TextDontClip.
    QTest::newRow("clipped") << QRectF(10, 10, 60, 12) << line << "a name 🔥 wider than its area";
    QTest::newRow("not clipped") << QRectF(10, 10, 60, 12) << int(line | Qt::TextDontClip)
                                 << "a name 🔥 wider than its area";
    QTest::newRow("two lines") << QRectF(10, 4, 120, 50)
                               << int(Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere)
                               << "a name ✨ that takes two lines here";
    // Symbols the text's fonts draw (✓ © ▶ ⚠ ★ ❶) beside emoji (⌚, a flag).
    QTest::newRow("symbols and emoji")
        << QRectF(10.25, 9.5, 220, 24) << line << "✓ done © 2024 ▶ play ⌚ 🇯🇵 ⚠ ★ ❶ ok";
    QTest::newRow("symbols, two lines")
        << QRectF(10, 4, 110, 50) << int(Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere)
        << "✓ done © 2024 ▶ play ⌚ 🇯🇵 ⚠ ★ ❶ ok";
    QTest::newRow("symbols without emoji")
        << QRectF(10.25, 9.5, 200, 24) << line << "✓ done © 2024 ▶ ⚠ ★ ❶ ❤";
    // Lines without emoji, drawn from a kept layout: the very same pixels.
    QTest::newRow("plain, within a pixel") << QRectF(10.25, 9.5, 200, 24) << line << "Demo 7B on R9700_q4";
    QTest::newRow("plain, right") << QRectF(4, 4, 220, 30)
                                  << int(Qt::AlignRight | Qt::AlignBottom | Qt::TextSingleLine)
                                  << "Demo 7B on R9700_q4  ";
    QTest::newRow("plain, centred") << QRectF(4.5, 4, 221, 30)
                                    << int(Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine)
                                    << "Demo 7B on R9700_q4";
    QTest::newRow("plain, clipped") << QRectF(10, 10, 60, 12) << line << "a name wider than its area";
    QTest::newRow("plain, not clipped")
        << QRectF(10, 10, 60, 12) << int(line | Qt::TextDontClip) << "a name wider than its area";
    QTest::newRow("plain, japanese and arabic")
        << QRectF(10, 10, 200, 24) << line << "日本語のモデル名 نموذج لغوي";
    QTest::newRow("plain, breaks and tabs") << QRectF(10, 10, 200, 24) << line << "first\nsecond\tthird\r";
    // Wrapped at the top left, unclipped, as a card's second line: from a kept layout per width.
    const int wrapped = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere | Qt::TextDontClip;
    QTest::newRow("plain, two lines")
        << QRectF(10, 4, 120, 50) << wrapped << "a name that takes two lines here";
    QTest::newRow("plain, japanese lines within a pixel")
        << QRectF(10.25, 3.5, 97.5, 56) << wrapped << "日本語の長いモデル名・量子化済み 日本語の長いモデル名";
    QTest::newRow("plain, fits one line") << QRectF(10, 4, 220, 50) << wrapped << "short name";
    QTest::newRow("plain, by words") << QRectF(10, 4, 90, 56)
                                     << int(Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap |
                                            Qt::TextDontClip)
                                     << "words that wrap at spaces";
    QTest::newRow("plain, wrapped and clipped")
        << QRectF(10, 4, 120, 20) << int(Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere)
        << "a name that takes two lines here";
    QTest::newRow("plain, wrapped with a break") << QRectF(10, 4, 120, 50) << wrapped << "first\nsecond line";
    // Wrapped as a label wraps its text: placed in the area by its alignment, clipped to it, and no
    // line laid out past the one that reaches its bottom.
    const int label =
        Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter | Qt::TextWordWrap | Qt::TextForceLeftToRight;
    const QString paragraph = QStringLiteral("the folder each new download of a model goes to");
    QTest::newRow("plain, label, centred between top and bottom")
        << QRectF(10.5, 3.25, 150, 54) << label << paragraph;
    QTest::newRow("plain, label, lower than its lines") << QRectF(10, 4, 110, 30) << label << paragraph;
    QTest::newRow("plain, label, one line's height") << QRectF(10, 4, 110, 14) << label << paragraph;
    QTest::newRow("plain, label, centred across at the bottom")
        << QRectF(6, 2, 170, 56) << int(Qt::AlignHCenter | Qt::AlignBottom | Qt::TextWordWrap) << paragraph;
    QTest::newRow("plain, label, centred across, clipped")
        << QRectF(6, 2, 80, 30) << int(Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap) << paragraph;
    QTest::newRow("plain, label, breaks and tabs")
        << QRectF(10, 2, 200, 56) << label << "first\tline\r\n\nthird, long enough to wrap at this width";
    QTest::newRow("plain, label, japanese")
        << QRectF(10, 2, 100, 56) << label << "モデルのファイルを置くフォルダーと新しいダウンロードの保存先";
  }
  void sameAsDrawnDirectly() {
    QFETCH(QRectF, area);
    QFETCH(int, flags);
    QFETCH(QString, text);
    const QImage direct = drawn(area, flags, text, Qt::black, false);
    // Twice: drawn, then drawn from what was kept.
    QCOMPARE(drawn(area, flags, text, Qt::black, true), direct);
    QCOMPARE(drawn(area, flags, text, Qt::black, true), direct);
  }

  // A label of one plain line is painted from kept text with QLabel's pixels, wherever QLabel puts
  // it; a label QLabel paints otherwise is left to QLabel.
  void labelPaintedAsQLabelPaints_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<LabelLook>("look");
    QTest::addColumn<bool>("kept");
    const QString emoji = QStringLiteral("🦙🚀模型🔥 Qwen 2.5 Coder ✨ c-2");
    QTest::newRow("emoji, left") << emoji << LabelLook{} << true;
    QTest::newRow("emoji, centred, margin")
        << emoji << LabelLook{Qt::AlignCenter, 3, -1, {}, false, false, true} << true;
    QTest::newRow("emoji, right, bottom, indent")
        << emoji << LabelLook{Qt::AlignRight | Qt::AlignBottom, 0, 7, {}, false, false, true} << true;
    QTest::newRow("emoji, top, contents margins")
        << emoji << LabelLook{Qt::AlignLeft | Qt::AlignTop, 1, 4, {5, 3, 2, 1}, false, false, true} << true;
    QTest::newRow("plain, cut at the edge")
        << QStringLiteral("a name much wider than the label that shows it, cut by the label's edge")
        << LabelLook{} << true;
    QTest::newRow("japanese") << QStringLiteral("日本語のとても長いモデル名・量子化済み") << LabelLook{}
                              << true;
    QTest::newRow("arabic, right to left")
        << QStringLiteral("نموذج لغوي عربي طويل الاسم")
        << LabelLook{Qt::AlignLeading | Qt::AlignVCenter, 0, -1, {}, false, false, true} << true;
    QTest::newRow("two lines") << QStringLiteral("first 🦙\nsecond") << LabelLook{} << false;
    QTest::newRow("selectable") << emoji << LabelLook{Qt::AlignLeft, 0, -1, {}, true, false, true} << false;
    QTest::newRow("wrapped, emoji") << emoji << LabelLook{Qt::AlignLeft, 0, -1, {}, false, true, true}
                                    << true;
    // Wrapped plain text, drawn from lines laid out once: placed, and clipped where it does not fit,
    // as QLabel places and clips it.
    const QString words = QStringLiteral(
        "Where the model's files are kept on this machine, and the folder each new download goes to");
    const LabelLook wrapped{Qt::AlignLeft | Qt::AlignVCenter, 0, -1, {}, false, true, true, {180, 90}};
    QTest::newRow("wrapped, centred between top and bottom") << words << wrapped << true;
    LabelLook look = wrapped;
    look.align = Qt::AlignHCenter | Qt::AlignBottom;
    look.margin = 2;
    QTest::newRow("wrapped, centred across, at the bottom") << words << look << true;
    look = wrapped;
    look.align = Qt::AlignLeft | Qt::AlignTop;
    look.indent = 9;
    look.contents = {4, 3, 6, 1};
    QTest::newRow("wrapped, top, indent, contents margins") << words << look << true;
    look = wrapped;
    look.size = {120, 30};
    QTest::newRow("wrapped, taller than the label") << words << look << true;
    look.align = Qt::AlignHCenter | Qt::AlignTop;
    QTest::newRow("wrapped, taller than the label, centred across") << words << look << true;
    look = wrapped;
    look.size = {40, 90};
    QTest::newRow("wrapped, a word wider than the label") << words << look << true;
    QTest::newRow("wrapped, line breaks")
        << QStringLiteral("first line\n\nthird line, long enough to wrap once\r again") << wrapped << true;
    QTest::newRow("wrapped, japanese")
        << QStringLiteral("モデルのファイルを置くフォルダーと、新しいダウンロードの保存先") << wrapped
        << true;
    QTest::newRow("wrapped, arabic, right to left")
        << QStringLiteral("نموذج لغوي عربي طويل الاسم يلتف على عدة أسطر") << wrapped << true;
    look = wrapped;
    look.align = Qt::AlignRight | Qt::AlignVCenter;
    QTest::newRow("wrapped, right") << words << look << true;
    look = wrapped;
    look.format = Qt::AutoText;
    QTest::newRow("wrapped, plain text read as such") << words << look << true;
    QTest::newRow("wrapped, rich text") << QStringLiteral("<b>Bold</b> ") + words << look << false;
    QTest::newRow("wrapped, tabs") << QStringLiteral("a\tb\tc ") + words << wrapped << false;
    QTest::newRow("disabled") << emoji << LabelLook{Qt::AlignLeft, 0, -1, {}, false, false, false} << false;
  }
  void labelPaintedAsQLabelPaints() {
    QFETCH(QString, text);
    QFETCH(LabelLook, look);
    QFETCH(bool, kept);
    QLabel qt;
    KeptLabel ours;
    const QImage expected = labelPicture(qt, text, look);
    // Twice: drawn, then drawn from what was kept.
    QCOMPARE(labelPicture(ours, text, look), expected);
    QCOMPARE(ours.kept, kept);
    QCOMPARE(labelPicture(ours, text, look), expected);
  }

  // A wrapped label drawn from the lines it laid out draws them again after its text, font, width or
  // alignment changed as a new QLabel draws it with the same settings.
  void wrappedLabelFollowsItsChanges() {
    const QString words = QStringLiteral(
        "Where the model's files are kept on this machine, and the folder each new download goes to");
    const struct {
      const char* change;
      std::function<void(QLabel&)> apply;
    } changes[] = {
        {"nothing", [](QLabel&) {}},
        {"text", [](QLabel& l) { l.setText(l.text() + QStringLiteral(" and a few words more")); }},
        {"a word changed",
         [](QLabel& l) {
           l.setText(QString(l.text()).replace(QStringLiteral("new"), QStringLiteral("old")));
         }},
        {"font",
         [](QLabel& l) {
           QFont f = l.font();
           f.setPointSizeF(f.pointSizeF() * 1.3);
           l.setFont(f);
         }},
        {"bold",
         [](QLabel& l) {
           QFont f = l.font();
           f.setBold(true);
           l.setFont(f);
         }},
        {"narrower", [](QLabel& l) { l.resize(l.width() / 2, l.height()); }},
        {"wider", [](QLabel& l) { l.resize(l.width() * 2, l.height()); }},
        {"lower", [](QLabel& l) { l.resize(l.width(), l.height() / 5); }},
        {"alignment", [](QLabel& l) { l.setAlignment(Qt::AlignHCenter | Qt::AlignBottom); }},
        {"margin", [](QLabel& l) { l.setMargin(7); }},
        {"wrap off", [](QLabel& l) { l.setWordWrap(false); }},
    };
    const QFont font(QStringLiteral("DejaVu Sans"), 11);
    auto set = [&](QLabel& label) {
      label.setFont(font);
      label.setWordWrap(true);
      // Tall enough to show every line.
      label.resize(190, 200);
    };
    for (const auto& [change, apply] : changes) {
      kit::WrappingLabel kept(words);
      set(kept);
      kept.grab();
      apply(kept);
      QLabel fresh(words);
      set(fresh);
      apply(fresh);
      QVERIFY2(kept.grab().toImage() == fresh.grab().toImage(), change);
    }
  }

  // Names in several scripts, with and without emoji, drawn by the kit as lists draw them (one line,
  // two lines wrapped anywhere): as much ink as drawText gives the same string, dark on light and
  // light on dark. A name with emoji must not look bolder or fainter than the plain names beside it.
  void inkAsQtDraws_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("latin, emoji") << QStringLiteral("Qwen 2.5 Coder 🦙 instruct q4");
    QTest::newRow("chinese, emoji") << QStringLiteral("通义千问🚀指令模型 量化版");
    QTest::newRow("japanese, emoji") << QStringLiteral("日本語🔥のモデル名・長い名前");
    QTest::newRow("greek and cyrillic, emoji") << QStringLiteral("Ελληνικά ✨ Русская модель");
    QTest::newRow("marks, emoji") << QStringLiteral("Café résumé naïve 🧠 19");
    QTest::newRow("flags and joined") << QStringLiteral("🇯🇵👩‍💻 node 🧑🏽‍🚀 team");
    QTest::newRow("chinese, no emoji") << QStringLiteral("通义千问指令模型 量化版");
    QTest::newRow("latin, no emoji") << QStringLiteral("Qwen 2.5 Coder instruct q4");
  }
  void inkAsQtDraws() {
    QFETCH(QString, text);
    struct Theme {
      const char* name;
      QColor ink;
      QColor ground;
    };
    const int single = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip;
    const int wrapped = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere | Qt::TextDontClip;
    for (const Theme& theme : {Theme{"light", QColor(0x1d, 0x1d, 0x1f), QColor(Qt::white)},
                               Theme{"dark", QColor(0xf5, 0xf5, 0xf7), QColor(0x1e, 0x1e, 0x1e)}}) {
      for (const QFont& font :
           {QFont(QStringLiteral("DejaVu Sans"), 11), QFont(QStringLiteral("Noto Sans CJK SC"), 10)}) {
        for (const auto& [area, flags] :
             {std::pair{QRectF(6.5, 8, 300, 24), single}, std::pair{QRectF(6, 4, 120, 60), wrapped}}) {
          auto draw = [&](bool kept) {
            QImage image(320, 72, QImage::Format_ARGB32_Premultiplied);
            image.fill(theme.ground);
            QPainter painter(&image);
            painter.setLayoutDirection(Qt::LeftToRight);
            painter.setFont(font);
            painter.setPen(theme.ink);
            if (kept)
              kit::drawKeptText(&painter, area, flags, text);
            else
              painter.drawText(area, flags, text);
            painter.end();
            // The ink: how far each pixel is from the ground, summed.
            long sum = 0;
            for (int y = 0; y < image.height(); ++y)
              for (int x = 0; x < image.width(); ++x)
                sum += std::abs(qGray(image.pixel(x, y)) - qGray(theme.ground.rgb()));
            return sum;
          };
          const long qt = draw(false);
          // Twice: drawn, then drawn from what was kept.
          for (int round = 0; round < 2; ++round) {
            const long kit = draw(true);
            QVERIFY2(std::abs(kit - qt) * 100 <= qt,
                     qPrintable(QStringLiteral("%1, %2 %3 px, %4 lines: %5 against drawText's %6")
                                    .arg(QLatin1String(theme.name), font.family())
                                    .arg(font.pointSize())
                                    .arg(flags == single ? 1 : 2)
                                    .arg(kit)
                                    .arg(qt)));
          }
        }
      }
    }
  }

  // A name with emoji wrapped anywhere, or by the kit's rule at words, breaks where Qt breaks it: a
  // grapheme whose ink reaches past its advance ("ï", "f", "r") fits the line only with that ink.
  // At every width from one grapheme to the whole name, the break is QTextLayout's, and the two
  // lines are drawText's pixels (QTextLayout's lines, at words).
  void breaksAsQtBreaks_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QFont>("font");
    const QFont dejaVu(QStringLiteral("DejaVu Sans"), 11);
    const QFont cjk(QStringLiteral("Noto Sans CJK SC"), 10);
    QTest::newRow("marks, latin") << QStringLiteral("naïve café 🦙 résumé") << dejaVu;
    QTest::newRow("marks, cjk font") << QStringLiteral("Café résumé naïve 19 🔥") << cjk;
    QTest::newRow("greek") << QStringLiteral("Ελληνικά 🦙 μοντέλο γλώσσας") << cjk;
    QTest::newRow("cyrillic") << QStringLiteral("Русская 🚀 модель гриф") << dejaVu;
    QTest::newRow("latin overhangs") << QStringLiteral("fjord raft 🔥 gryf wharf") << dejaVu;
    QTest::newRow("chinese and latin") << QStringLiteral("通义千问🚀 Qwen raft 模型") << cjk;
    QTest::newRow("symbols, latin") << QStringLiteral("✓ done © 2024 ▶ play ⌚ 🇯🇵 ⚠ ★ ❶ ok") << dejaVu;
    QTest::newRow("symbols, cjk font") << QStringLiteral("✓ done © 2024 ▶ play ⌚ 🇯🇵 ⚠ ★ ❶ ok") << cjk;
  }
  void breaksAsQtBreaks() {
    QFETCH(QString, text);
    QFETCH(QFont, font);
    const int wrapped = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere | Qt::TextDontClip;
    // Wrapped anywhere, drawText's pixels; wrapped by the kit's rule, those of QTextLayout's lines
    // placed as drawText places them.
    auto draw = [&](const QRectF& area, bool kit, bool atWords) {
      QImage image(int(area.right()) + 8, 80, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::white);
      QPainter painter(&image);
      painter.setLayoutDirection(Qt::LeftToRight);
      painter.setFont(font);
      painter.setPen(Qt::black);
      if (kit && atWords) {
        kit::drawWrappedText(&painter, area, text);
      } else if (kit) {
        kit::drawKeptText(&painter, area, wrapped, text);
      } else if (!atWords) {
        painter.drawText(area, wrapped, text);
      } else {
        QTextLayout layout(text, font);
        QTextOption option;
        option.setWrapMode(kit::lineWrap);
        layout.setTextOption(option);
        const qreal leading = QFontMetricsF(font).leading();
        qreal height = -leading;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
          line.setLineWidth(area.width());
          height = std::ceil(height + leading);
          line.setPosition(QPointF(0, height));
          height += line.ascent() + line.descent();
        }
        layout.endLayout();
        layout.draw(&painter, area.topLeft());
      }
      return image;
    };
    const double whole = QFontMetricsF(font).horizontalAdvance(text);
    for (const bool atWords : {false, true}) {
      int broken = 0;
      for (double width = 12; width <= whole + 2; width += 0.5) {
        QTextLayout layout(text, font);
        QTextOption option;
        option.setWrapMode(atWords ? kit::lineWrap : QTextOption::WrapAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        first.setLineWidth(width);
        int lines = 1;
        for (QTextLine next = layout.createLine(); next.isValid(); next = layout.createLine()) {
          next.setLineWidth(width);
          ++lines;
        }
        layout.endLayout();
        const std::optional<qsizetype> kept = kit::wrappedBreak(font, text, width, atWords);
        const QString at = QStringLiteral("%1 px%2").arg(width).arg(atWords ? " at words" : "");
        if (lines > 2) {
          QVERIFY2(!kept, qPrintable(at + QStringLiteral(": two lines where Qt needs %1").arg(lines)));
          continue;
        }
        QVERIFY2(kept, qPrintable(at));
        const qsizetype qt = lines == 1 ? text.size() : first.textLength();
        QVERIFY2(*kept == qt,
                 qPrintable(QStringLiteral("%1: %2|%3 where Qt breaks %4|%5")
                                .arg(at, text.left(*kept), text.mid(*kept), text.left(qt), text.mid(qt))));
        if (lines == 2) ++broken;
        const QRectF area(10.25, 6, width, 70);
        QVERIFY2(draw(area, true, atWords) == draw(area, false, atWords), qPrintable(at));
      }
      QVERIFY(broken > 10);
    }
  }

  // A text with emoji drawn from its pieces, each laid out once: on one line placed as drawText
  // places it, and wrapped anywhere in two lines where drawText wraps it, the very same pixels.
  void measuredTextDrawnAsQtDrawsIt_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("emoji and han") << QStringLiteral("🦙🚀模型🔥✨🧠").repeated(3) +
                                          QStringLiteral(" c-12");
    QTest::newRow("latin around emoji") << QStringLiteral("Apple M2 Ultra 🦙🚀 AV To g-2 ✨ node");
    QTest::newRow("spaces between") << QStringLiteral("🦙  🚀 model   ✨ end ");
    QTest::newRow("flags and joined") << QStringLiteral("🇯🇵👩‍💻 node 🧑🏽‍🚀 team");
    QTest::newRow("kana, han and latin") << QStringLiteral("日本語🚀のモデル名 g-3 ✨ ok カタカナ🔥 end");
    QTest::newRow("symbols and emoji") << QStringLiteral("✓ done © 2024 ▶ play ⌚ 🇯🇵 ⚠ ★ ❶ ok");
  }
  void measuredTextDrawnAsQtDrawsIt() {
    QFETCH(QString, text);
    const int single = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip;
    const int wrapped = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere | Qt::TextDontClip;
    QFont font;
    auto draw = [&](const QRectF& area, int flags, bool measured) {
      QImage image(480, 80, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::white);
      QPainter painter(&image);
      painter.setLayoutDirection(Qt::LeftToRight);
      painter.setFont(font);
      painter.setPen(Qt::black);
      if (!measured) {
        painter.drawText(area, flags, text);
        return std::pair{image, true};
      }
      return std::pair{image, kit::drawMeasuredText(&painter, area, flags, text)};
    };
    int drawn = 0;
    for (const auto& [at, face] :
         {std::pair{QPointF(10, 10), QFont(QStringLiteral("DejaVu Sans"), 11)},
          std::pair{QPointF(10.25, 9.5), QFont(QStringLiteral("Noto Sans CJK JP"), 9)}}) {
      font = face;
      const auto [measured, done] = draw(QRectF(at, QSizeF(440, 24)), single, true);
      QVERIFY(done);
      QCOMPARE(measured, draw(QRectF(at, QSizeF(440, 24)), single, false).first);
      // Every width from one that takes two lines to one that takes one.
      for (qreal width = 60; width <= 460; width += 7) {
        const QRectF area(at, QSizeF(width, 60));
        const auto [twoLines, drawnSo] = draw(area, wrapped, true);
        if (!drawnSo) continue;
        ++drawn;
        QVERIFY2(twoLines == draw(area, wrapped, false).first,
                 qPrintable(QStringLiteral("%1 px").arg(width)));
      }
    }
    QVERIFY(drawn > 20);
  }

  // Every kind of emoji sequence after every other kind, between plain text of a script: drawn by
  // the kit as drawText draws it, on one line and wrapped anywhere in two. A flag after another
  // emoji is one grapheme, which Qt's own finder splits into two letters.
  void emojiSequencesDrawnAsQtDraws_data() {
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("first");
    for (const auto& [script, context] : sequenceContexts())
      for (const EmojiSequence& sequence : emojiSequences())
        QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(script, sequence.name)))
            << context << sequence.text();
  }
  void emojiSequencesDrawnAsQtDraws() {
    QFETCH(QString, context);
    QFETCH(QString, first);
    const int line = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    const int wrapped = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere | Qt::TextDontClip;
    QStringList differ;
    for (const EmojiSequence& sequence : emojiSequences()) {
      const QString second = sequence.text();
      for (const QString& text : {context + first + second + context, first + second,
                                  context + QLatin1Char(' ') + first + second}) {
        for (const auto& [area, flags] :
             {std::pair{QRectF(10.25, 9.5, 220, 24), line}, std::pair{QRectF(10, 4, 220, 50), wrapped},
              std::pair{QRectF(10, 4, 50, 50), wrapped}}) {
          if (drawn(area, flags, text, Qt::black, true) != drawn(area, flags, text, Qt::black, false))
            differ.append(QStringLiteral("%1 (%2, %3 px)")
                              .arg(text, flags == line ? QStringLiteral("line") : QStringLiteral("wrapped"))
                              .arg(area.width()));
        }
      }
    }
    QVERIFY2(differ.isEmpty(), qPrintable(differ.join(QStringLiteral("; "))));
  }

  void inkAndTextAreKeys() {
    const QRectF area(10, 10, 200, 24);
    const int flags = Qt::AlignLeft | Qt::AlignVCenter;
    const QImage black = drawn(area, flags, QStringLiteral("Eject 🦙"), Qt::black, true);
    const QImage red = drawn(area, flags, QStringLiteral("Eject 🦙"), Qt::red, true);
    QVERIFY(largestDifference(red, drawn(area, flags, QStringLiteral("Eject 🦙"), Qt::red, false)) <= 64);
    QVERIFY(largestDifference(black, red) > 64);
    QVERIFY(largestDifference(black, drawn(area, flags, QStringLiteral("Load 🦙"), Qt::black, true)) > 64);
  }

  // A long name with emoji is cut, measured and laid out from its ends or its distinct characters
  // only (each shaping decodes every emoji's picture): the results are those of the whole text.
  void longEmojiNamesCutAsWhole_data() {
    QTest::addColumn<QString>("text");
    const QString emoji = QStringLiteral("🦙🚀模型🔥✨🧠");
    QTest::newRow("emoji and han") << emoji.repeated(40);
    QTest::newRow("latin around emoji")
        << QStringLiteral("Apple M2 Ultra ") + emoji.repeated(12) + QStringLiteral(" g-2");
    QTest::newRow("flags and joined")
        << QStringLiteral("🇯🇵👩‍💻 node ").repeated(30) + QStringLiteral("end");
    QTest::newRow("arabic and emoji") << QStringLiteral("نموذج لغوي 🌸 ").repeated(25);
    QTest::newRow("short") << QStringLiteral("Demo 🦙 7B");
  }
  void longEmojiNamesCutAsWhole() {
    QFETCH(QString, text);
    for (const QFont& font :
         {QFont(QStringLiteral("DejaVu Sans"), 11), QFont(QStringLiteral("DejaVu Sans"), 15),
          QFont(QStringLiteral("Noto Sans CJK JP"), 9)}) {
      for (const int width : {0, 40, 133, 260, 700}) {
        for (const Qt::TextElideMode mode : {Qt::ElideRight, Qt::ElideMiddle, Qt::ElideLeft}) {
          QCOMPARE(kit::elidedText(font, text, mode, width),
                   QFontMetrics(font).elidedText(text, mode, width));
          QCOMPARE(kit::elidedText(font, text, mode, width + 0.5),
                   QFontMetricsF(font).elidedText(text, mode, width + 0.5));
        }
      }
      QTextLayout layout(text, font);
      layout.beginLayout();
      QTextLine line = layout.createLine();
      line.setNumColumns(int(text.size()));
      layout.endLayout();
      const double whole = std::max(QFontMetricsF(font).height(), line.ascent() + line.descent());
      QCOMPARE(kit::lineHeight(font, text), int(std::ceil(whole)));
      const double leading = std::max({0.0, QFontMetricsF(font).leading(), line.leading()});
      QCOMPARE(kit::lineSpacing(font, text), int(std::ceil(whole + leading)));
    }
  }

  // A text with emoji is cut at many widths from its graphemes' advances, laid out once: at every
  // width, in 64ths of a pixel, the cut is Qt's own, and texts whose graphemes Qt may measure
  // otherwise (ligatures, joiners, marks, right to left) are cut as Qt cuts them too.
  void cutsFromAdvancesAsQtCuts_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("emoji, han and latin") << QStringLiteral("Apple M2 🦙🚀模型🔥✨🧠 g-2");
    QTest::newRow("ligatures beside emoji") << QStringLiteral("office ffi fl 🦙 AV To Wa 🔥 file");
    QTest::newRow("variation selectors") << QStringLiteral("❤️ love ☺️ ✌️ ok 🦙");
    QTest::newRow("joined and flags")
        << QStringLiteral("👩‍👩‍👧 🇯🇵🇫🇷 👩‍💻 team 🧑🏽‍🚀");
    QTest::newRow("marks") << QStringLiteral("cafe\u0301 🦙 nai\u0308ve 🔥");
    QTest::newRow("spaces at the ends") << QStringLiteral("  🦙 a  b 🚀  ");
    QTest::newRow("arabic beside emoji") << QStringLiteral("نموذج 🌸 لغوي");
    QTest::newRow("one emoji") << QStringLiteral("🦙");
    QTest::newRow("japanese") << QStringLiteral("日本語のモデル名🚀量子化済み・ggufの長い名前");
    QTest::newRow("symbols and emoji") << QStringLiteral("✓ done © 2024 ▶ play ⌚ 🇯🇵 ⚠ ★ ❶ ok");
    QTest::newRow("symbols, a keycap, a sign asked to be emoji")
        << QStringLiteral("★ 1\uFE0F\u20E3 ⚠\uFE0F ✓ © ▶ go");
  }
  void cutsFromAdvancesAsQtCuts() {
    QFETCH(QString, text);
    for (const QFont& font :
         {QFont(QStringLiteral("DejaVu Sans"), 11), QFont(QStringLiteral("Noto Sans CJK JP"), 13)}) {
      if (const std::optional<kit::LineMeasure> measured = kit::measuredLine(font, text)) {
        QTextLayout layout(text, font);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setNumColumns(int(text.size()));
        layout.endLayout();
        QCOMPARE(measured->width, qint64(std::llround(line.cursorToX(int(text.size())) * 64)));
        QCOMPARE(kit::keptWidth(font, text), QFontMetricsF(font).horizontalAdvance(text));
      }
      const int whole = int(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 4;
      // Steps of five eighths of a pixel: widths on both sides of most graphemes' edges.
      for (qint64 width = 0; width <= 64 * whole; width += 40) {
        for (const Qt::TextElideMode mode : {Qt::ElideRight, Qt::ElideMiddle, Qt::ElideLeft}) {
          const QString qt = QFontMetricsF(font).elidedText(text, mode, qreal(width) / 64);
          QVERIFY2(kit::elidedAt(font, text, mode, width) == qt,
                   qPrintable(QStringLiteral("%1 px, mode %2: %3 / %4")
                                  .arg(double(width) / 64)
                                  .arg(int(mode))
                                  .arg(kit::elidedAt(font, text, mode, width), qt)));
        }
      }
    }
  }

  // A name cut in its middle keeps what a reader reads: the cut falls at a word's edge (its words
  // here are each narrower than half the width), a run in the other direction is shown whole or
  // not at all, and siblings that differ at their end stay told apart.
  void middleCutsKeepWordsAndRuns_data() {
    QTest::addColumn<QStringList>("siblings");
    QTest::addColumn<QStringList>("runs");  // each shown whole or not at all
    const QString arabic = QStringLiteral("عربي");
    QTest::newRow("arabic and latin with numbers")
        << QStringList{QStringLiteral("Llama 3.1 %1 70B 7").arg(arabic),
                       QStringLiteral("Llama 3.1 %1 70B 19").arg(arabic),
                       QStringLiteral("Llama 3.1 %1 70B 31").arg(arabic)}
        << QStringList{arabic};
    QTest::newRow("hebrew with a latin size")
        << QStringList{QStringLiteral("מודל שפה גדול Mistral 7B גרסה 2"),
                       QStringLiteral("מודל שפה גדול Mistral 7B גרסה 3")}
        << QStringList{QStringLiteral("Mistral 7B")};
    QTest::newRow("emoji with skin tones and flags")
        << QStringList{QStringLiteral("Team 👩🏽‍💻 model 🇯🇵 tuned 👍🏿 v1.2 build 4"),
                       QStringLiteral("Team 👩🏽‍💻 model 🇯🇵 tuned 👍🏿 v1.2 build 5")}
        << QStringList{};
    QTest::newRow("combining marks")
        << QStringList{QStringLiteral(
                           "Mo\u0302 hi\u0300nh Tie\u0302\u0301ng Vie\u0323\u0302t Nghie\u0302\u0303m 12"),
                       QStringLiteral(
                           "Mo\u0302 hi\u0300nh Tie\u0302\u0301ng Vie\u0323\u0302t Nghie\u0302\u0303m 13")}
        << QStringList{};
  }
  void middleCutsKeepWordsAndRuns() {
    QFETCH(QStringList, siblings);
    QFETCH(QStringList, runs);
    const QFont font(QStringLiteral("DejaVu Sans"), 12);
    const auto atWordEdge = [](const QString& text, qsizetype at) {
      QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
      QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
      words.setPosition(at);
      graphemes.setPosition(at);
      return words.isAtBoundary() && graphemes.isAtBoundary();
    };
    const double whole = QFontMetricsF(font).horizontalAdvance(siblings.front());
    for (const double share : {0.5, 0.65, 0.8}) {
      const int width = int(whole * share);
      QStringList shownAll;
      for (const QString& name : siblings) {
        kit::ElidedLabel label(name);
        label.setFont(font);
        label.setElideMode(Qt::ElideMiddle);
        label.setContentsMargins(0, 0, 0, 0);
        label.resize(width, 30);
        label.show();
        const QString shown = label.text();
        shownAll << shown;
        const QString what = QStringLiteral("\"%1\" at %2 px: \"%3\"").arg(name).arg(width).arg(shown);
        const qsizetype mark = shown.indexOf(QChar(0x2026));
        QVERIFY2(mark >= 0, qPrintable(what));
        const QString head = shown.left(mark);
        const QString tail = shown.mid(mark + 1);
        QVERIFY2(name.startsWith(head) && name.endsWith(tail), qPrintable(what));
        QVERIFY2(atWordEdge(name, head.size()) && atWordEdge(name, name.size() - tail.size()),
                 qPrintable(what));
        QVERIFY2(QFontMetricsF(font).horizontalAdvance(shown) <= width, qPrintable(what));
        for (const QString& run : runs) {
          const bool all = shown.contains(run);
          const bool none = std::none_of(run.begin(), run.end(),
                                         [&](QChar c) { return !c.isSpace() && shown.contains(c); });
          QVERIFY2(all || none, qPrintable(what + QStringLiteral(" shows part of \"%1\"").arg(run)));
        }
      }
      QCOMPARE(QSet<QString>(shownAll.begin(), shownAll.end()).size(), shownAll.size());
    }
  }

  // Siblings cut among each other keep what tells them apart and cut what they share alike: each
  // shows its own end whole after one and the same cut of their common head, at every width that
  // cuts them, whether cut by a list's names or by a menu's items.
  void siblingsCutAlike_data() {
    QTest::addColumn<QString>("common");
    QTest::addColumn<QStringList>("ends");
    QTest::newRow("arabic and latin with numbers")
        << QStringLiteral("Llama 3.1 عربي 70B ") << QStringList{"7", "19", "31"};
    QTest::newRow("hebrew with a latin size")
        << QStringLiteral("מודל שפה גדול Mistral 7B גרסה ") << QStringList{"2", "13", "120"};
    QTest::newRow("emoji with skin tones and flags")
        << QStringLiteral("Team 👩🏽‍💻 model 🇯🇵 tuned 👍🏿 build ")
        << QStringList{"4", "12", "v2 final"};
    QTest::newRow("vietnamese with stacked marks")
        << QStringLiteral("Mô hình Tiếng Việt Nghiễm Quyết ") << QStringList{"7B", "13B", "70B Q4"};
    QTest::newRow("japanese without spaces")
        << QStringLiteral("日本語の大きな言語モデル第") << QStringList{"1版", "27版", "300版"};
  }
  void siblingsCutAlike() {
    QFETCH(QString, common);
    QFETCH(QStringList, ends);
    QStringList names;
    for (const QString& end : ends) names << common + end;
    // Another family beside it, which shares nothing with it.
    names << QStringLiteral("Qwen2.5 Coder 32B");
    const kit::SiblingNames siblings(names);
    // Each shown name is its end after one cut of the common head, and fits.
    const auto alike = [&](const QStringList& shown, const QFont& font, double width) {
      QString head;
      for (qsizetype i = 0; i < ends.size(); ++i) {
        const QString what = QStringLiteral("\"%1\" at %2 px: \"%3\"").arg(names[i]).arg(width).arg(shown[i]);
        QVERIFY2(shown[i].endsWith(ends[i]), qPrintable(what + QStringLiteral(" loses its end")));
        QVERIFY2(shown[i].contains(QChar(0x2026)), qPrintable(what + QStringLiteral(" is not cut")));
        QVERIFY2(QFontMetricsF(font).horizontalAdvance(shown[i]) <= width, qPrintable(what));
        const QString itsHead = shown[i].chopped(ends[i].size());
        if (i == 0) head = itsHead;
        QVERIFY2(itsHead == head, qPrintable(what + QStringLiteral(" is cut unlike \"%1\"").arg(shown[0])));
      }
    };
    const QFont font(QStringLiteral("DejaVu Sans"), 12);
    double widest = 0;
    for (const QString& name : names) widest = std::max(widest, QFontMetricsF(font).horizontalAdvance(name));
    for (const double share : {0.45, 0.6, 0.75, 0.9}) {
      const double width = std::floor(widest * share);
      QStringList shown;
      for (qsizetype i = 0; i < ends.size(); ++i) shown << siblings.cut(font, names[i], width);
      alike(shown, font, width);
      if (QTest::currentTestFailed()) return;
    }
    // A menu's items are cut among each other: its width cuts a head repeated long enough.
    QMenu menu;
    const QString longCommon = common.repeated(8);
    for (const QString& end : ends) menu.addAction(longCommon + end);
    menu.addAction(QStringLiteral("Qwen2.5 Coder 32B"));
    kit::elideMenuItems(&menu);
    QStringList shown;
    for (qsizetype i = 0; i < ends.size(); ++i) shown << menu.actions().at(i)->text();
    names.clear();
    for (const QString& end : ends) names << longCommon + end;
    alike(shown, menu.font(), kit::menuItemWidth(&menu));
  }
};

ZUNOR_QT_TEST(KeptTextTest);

#include "kept_text_test.moc"
