#include "settings/pane_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_tint.h"
#include "kit/text.h"

namespace settings {

namespace {

const char* const snippetTextProperty = "snippetText";

}  // namespace

QVBoxLayout* paneColumn(QWidget* pane) {
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(14);
  column->setAlignment(Qt::AlignTop);
  return column;
}

QLabel* tintedCaption(const QString& text, pages::ColourRole tint, QWidget* reference, bool selectable) {
  auto* label = new QLabel;
  label->setFont(kit::font(kit::FontRole::caption));
  label->setWordWrap(true);
  kit::setPlainText(label, text);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  tintLabel(label, tint, reference);
  return label;
}

QLabel* elidedCaption(const QString& text, pages::ColourRole tint, QWidget* reference,
                      Qt::TextElideMode mode) {
  auto* label = new kit::ElidedLabel(text);
  label->setFont(kit::font(kit::FontRole::caption));
  label->setElideMode(mode);
  tintLabel(label, tint, reference);
  return label;
}

void setSnippetText(QPlainTextEdit* area, const QString& text) {
  const QString was = area->property(snippetTextProperty).toString();
  QTextDocument* document = area->document();
  if (document->characterCount() - 1 != was.size()) {
    area->setPlainText(text);
  } else {
    // A block of thousands of lines changed in a few: only the lines that differ are written again
    // (the document holds the text it was given a character per place), and the block keeps its
    // scroll.
    const qsizetype most = std::min(was.size(), text.size());
    qsizetype head = 0;
    while (head < most && was[head] == text[head]) ++head;
    qsizetype tail = 0;
    while (tail < most - head && was[was.size() - 1 - tail] == text[text.size() - 1 - tail]) ++tail;
    // Whole lines: a cut never falls inside a character's pair of halves.
    head = head == 0 ? 0 : was.lastIndexOf(QLatin1Char('\n'), head - 1) + 1;
    const qsizetype end = was.indexOf(QLatin1Char('\n'), was.size() - tail);
    tail = end < 0 ? 0 : was.size() - end;
    QTextCursor cursor(document);
    cursor.setPosition(int(head));
    cursor.setPosition(int(was.size() - tail), QTextCursor::KeepAnchor);
    cursor.insertText(text.mid(head, text.size() - head - tail));
  }
  area->setProperty(snippetTextProperty, text);
}

QWidget* snippetBlock(const QString& text, std::function<void(const QString&)> copy) {
  auto* block = new QWidget;
  block->setObjectName(QStringLiteral("snippet"));
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  auto* area = new QPlainTextEdit;
  area->setReadOnly(true);
  // Read only: a text written again in place keeps no steps to undo.
  area->setUndoRedoEnabled(false);
  QFont mono = kit::font(kit::FontRole::caption);
  mono.setFamily(kit::font(kit::FontRole::monospaced).family());
  mono.setStyleHint(QFont::Monospace);
  area->setFont(mono);
  area->setFixedHeight(120);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  area->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The text last: a change of the font or of the wrapping lays every line of a text already there
  // out again, thousands for the variables.
  area->setPlainText(text);
  column->addWidget(area);
  auto* button = new QPushButton(kit::L("コピー"));
  // The text as given (the area's own would read a no-break space as a space), kept on the area so
  // that a block written again in place copies its new text.
  area->setProperty(snippetTextProperty, text);
  QObject::connect(button, &QPushButton::clicked, block,
                   [copy, area] { copy(area->property(snippetTextProperty).toString()); });
  column->addWidget(button, 0, Qt::AlignRight);
  return block;
}

}  // namespace settings
