/*
 * Edits a profile text and shows what pages::httpProfileSection derives from it and from the
 * version data. Typing and both buttons go through one write function, which stores the text,
 * redraws and then emits edited; setProfile stores and redraws without emitting. redraw fills
 * every label from the three stored values. The text comparisons in write and redraw stop the
 * editor, this class and the caller from echoing each other's changes.
 */
#include "forms/model_http_profile_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/disclosure_group.h"
#include "kit/font_roles.h"
#include "kit/text.h"
#include "records/model_http_profile.h"

namespace forms {

ModelHTTPProfileSection::ModelHTTPProfileSection(bool expanded, QWidget* parent)
    : kit::form::Section({}, parent, kit::form::Section::Look::panel) {
  summary_ = kit::form::makeCaption(this);
  warning_ = kit::form::makeCaption(this);
  disclosure_ = new kit::DisclosureButton(this);
  disclosure_->setChecked(expanded);
  body_ = new QWidget(this);
  disclosure_->setBody(body_);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(18, 0, 0, 0);
  column->setSpacing(6);
  help_ = kit::form::makeCaption(body_);
  editor_ = new QPlainTextEdit(body_);
  editor_->setObjectName(QStringLiteral("profileEditor"));
  // The editor takes the monospaced font but the caption's size, read from that role so the two
  // stay equal.
  QFont fixed = kit::font(kit::FontRole::monospaced);
  fixed.setPointSizeF(kit::font(kit::FontRole::caption).pointSizeF());
  editor_->setFont(fixed);
  editor_->setMinimumHeight(170);
  editor_->setMaximumHeight(240);
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  error_ = kit::form::makeCaption(body_);
  example_ = new QPushButton(body_);
  clear_ = new QPushButton(body_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(example_);
  buttons->addWidget(clear_);
  buttons->addStretch(1);
  column->addWidget(help_);
  column->addWidget(editor_);
  column->addWidget(error_);
  column->addLayout(buttons);
  footer_ = kit::form::makeCaption(this);
  for (QWidget* w : {static_cast<QWidget*>(summary_), static_cast<QWidget*>(warning_),
                     static_cast<QWidget*>(disclosure_), body_, static_cast<QWidget*>(footer_)})
    rows()->addWidget(w);
  // An equal text ends here, so pressing the clear button while the text is already "{}" signals
  // nothing. Otherwise text_ is set before redraw, which reads it, and before edited, so a caller
  // that answers with setProfile and the same text leaves the editor alone.
  auto write = [this](const std::string& text) {
    if (text == text_) return;
    text_ = text;
    redraw();
    emit edited(text);
  };
  // The lambdas copy `write`, because the local one is gone once the constructor returns.
  connect(editor_, &QPlainTextEdit::textChanged, this,
          [this, write] { write(kit::utf8(editor_->toPlainText())); });
  connect(example_, &QPushButton::clicked, this, [write] { write(std::string(ModelHTTPProfile::example)); });
  connect(clear_, &QPushButton::clicked, this, [write] { write("{}"); });
  connect(disclosure_, &QToolButton::toggled, this, [this] { redraw(); });
  redraw();
}

bool ModelHTTPProfileSection::expanded() const { return disclosure_->isChecked(); }
// The button holds the only copy of this state, so a change made here also fires toggled and
// redraws, just as a click does.
void ModelHTTPProfileSection::setExpanded(bool open) { disclosure_->setChecked(open); }

void ModelHTTPProfileSection::setProfile(const std::string& text, const std::string& versionSummary,
                                         std::optional<bool> versionMatches) {
  text_ = text;
  versionSummary_ = versionSummary;
  versionMatches_ = versionMatches;
  redraw();
}

void ModelHTTPProfileSection::redraw() {
  const auto m = pages::httpProfileSection(text_, versionSummary_, versionMatches_);
  setHeader(kit::qs(m.header));
  summary_->setText(kit::qs(m.versionSummary));
  summary_->setVisible(!m.versionSummary.empty());
  warning_->setVisible(m.versionWarning.has_value());
  warning_->setText(kit::qs(m.versionWarning.value_or("")));
  kit::tintLabel(warning_, pages::ColourRole::warning, this);
  disclosure_->setText(kit::forMnemonic(kit::qs(m.disclosure)));
  help_->setText(kit::qs(m.help));
  editor_->setAccessibleName(kit::qs(m.editorName));
  // After typing, text_ came from the editor, so the two are equal and the cursor and undo history
  // survive; setPlainText would reset both. After a button press or a new text from the caller
  // they differ, and the blocker keeps the replacement from running write again through
  // textChanged.
  if (kit::utf8(editor_->toPlainText()) != text_) {
    const QSignalBlocker quiet(editor_);
    editor_->setPlainText(kit::qs(text_));
  }
  error_->setVisible(m.error.has_value());
  error_->setText(kit::qs(m.error.value_or("")));
  kit::tintLabel(error_, pages::ColourRole::error, this);
  kit::setButtonText(example_, kit::qs(m.insertExample));
  kit::setButtonText(clear_, kit::qs(m.clear));
  footer_->setText(kit::qs(m.footer));
}

}  // namespace forms
