/*
 * Turns an optional recommendation into a panel of labelled rows, a copy button and a caveat, or
 * into a single hint. Construction, a changed recommendation and a language switch all end in the
 * same full rebuild, which replaces one container widget. The rebuild reads the stored
 * recommendation, so that has to be set before it runs.
 */
#include "agents/agent_settings_section.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_styles.h"
#include "kit/text.h"
#include "pages/agent_settings_content.h"

namespace agents {

AgentSettingsSection::AgentSettingsSection(std::optional<AgentSettingsRecommendation> recommendation,
                                           Copy copy, QWidget* parent)
    : kit::form::Section({}, parent, kit::form::Section::Look::panel),
      recommendation_(std::move(recommendation)),
      copy_(std::move(copy)) {
  setObjectName(QStringLiteral("agentSettings"));
  rebuild();
}

void AgentSettingsSection::setRecommendation(std::optional<AgentSettingsRecommendation> recommendation) {
  if (recommendation == recommendation_) return;
  recommendation_ = std::move(recommendation);
  rebuild();
}

void AgentSettingsSection::changeEvent(QEvent* event) {
  kit::form::Section::changeEvent(event);
  // Translated strings are copied into the labels as they are built, so a new language shows only
  // once they are built again.
  if (event->type() == QEvent::LanguageChange) rebuild();
}

void AgentSettingsSection::rebuild() {
  setHeader(kit::L("エージェント向け推奨設定"));
  // Null on the first build, where delete does nothing. Later the container takes its rows and
  // button with it, so old and new rows never stand together.
  delete content_;
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  rows()->addWidget(content_);

  const pages::AgentSettingsContent content = pages::agentSettingsContent(recommendation_);
  // A hint ends the build here; the unchecked read of copyText below relies on content without a
  // hint carrying one.
  if (content.hint) {
    auto* hint = new kit::WrappingLabel(content_);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    hint->setText(kit::qs(*content.hint));
    kit::tintLabel(hint, pages::ColourRole::secondary, content_);
    column->addWidget(hint);
    return;
  }
  for (const auto& line : content.lines) {
    auto* row = new kit::LeadingLabeledContent(kit::qs(line.label), kit::qs(line.value), content_);
    if (line.digits) row->text()->setFont(kit::font(kit::FontRole::monospacedDigits));
    column->addWidget(row);
  }

  auto* copyRow = new QWidget(content_);
  auto* copyLine = new QHBoxLayout(copyRow);
  copyLine->setContentsMargins(0, 0, 0, 0);
  auto* note = kit::form::makeCaption(copyRow);
  note->setText(kit::L("DeepSeek Harness などのモデル設定に入力する値です。"));
  copyLine->addWidget(note, 1, Qt::AlignVCenter);
  auto* button = new QPushButton(copyRow);
  button->setObjectName(QStringLiteral("copyRecommendation"));
  kit::setButtonText(button, kit::L("推奨値をコピー"));
  // Captured by value, since content is gone by the time of a click. A new recommendation brings a
  // new button with its own text.
  const std::string text = *content.copyText;
  connect(button, &QPushButton::clicked, this, [this, text] {
    // With an empty callback the click does nothing.
    if (copy_) copy_(text);
  });
  copyLine->addWidget(button, 0, Qt::AlignVCenter);
  column->addWidget(copyRow);

  auto* caveat = kit::form::makeCaption(content_);
  caveat->setText(kit::L("Context はロード中の実上限、Max output "
                         "は会話用の目安です。履歴・ツール定義と生成が同じ枠を使います。") +
                  kit::L("長い会話はトークン推定の差で超過するため、圧縮または新規チャットを使ってください。"
                         "モデル切替後は再確認してください。"));
  column->addWidget(caveat);
}

}  // namespace agents
