/*
 * Lets the user choose context length and output limit by slider, below the speculative settings.
 * Data runs in a circle: a slider move or link click writes changed settings through
 * writeSettings, and the owner calls sync with new input, which sets the widgets from a fresh
 * model. The handlers use the plan and model stored by the latest sync.
 */
#include "forms/launch_group.h"

#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "forms/settings_write.h"
#include "forms/speculative_settings_section.h"
#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/link_button.h"
#include "kit/text.h"
#include "placement/settings_binding.h"

namespace forms {

namespace {

QSlider* positionSlider(QWidget* parent, const QString& name) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setObjectName(name);
  // The sliders count positions in a list of choices, not tokens, so a key press or a page step
  // moves to the neighbouring choice.
  slider->setSingleStep(1);
  slider->setPageStep(1);
  return slider;
}

}  // namespace

LaunchGroup::LaunchGroup(placement::SettingsBinding& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  speculative_ = new SpeculativeSettingsSection(settings, this);
  section_ = new kit::form::Section({}, this, kit::form::Section::Look::panel, 2);
  column->addWidget(speculative_);
  column->addWidget(section_);
  auto* rows = section_->rows();
  // makeValueRow fills in the title and value pointers, which sync later writes to.
  rows->addWidget(kit::form::makeValueRow(section_, contextTitle_, contextValue_));
  contextRefusal_ = kit::form::makeCaption(section_);
  contextRefusal_->setObjectName(QStringLiteral("contextRefusal"));
  rows->addWidget(contextRefusal_);
  context_ = positionSlider(section_, QStringLiteral("context"));
  rows->addWidget(context_);
  metalNote_ = kit::form::makeCaption(section_);
  summary_ = kit::form::makeCaption(section_);
  largest_ = kit::form::makeCaption(section_);
  smaller_ = new kit::LinkButton(section_);
  smaller_->setFont(kit::font(kit::FontRole::caption));
  help_ = kit::form::makeCaption(section_);
  // The link keeps its own width at the left; the captions fill the row so that they can wrap.
  for (QWidget* w : std::initializer_list<QWidget*>{metalNote_, summary_, largest_, smaller_, help_})
    rows->addWidget(w, 0, w == smaller_ ? Qt::AlignLeft : Qt::Alignment());
  outputRow_ = kit::form::makeValueRow(section_, outputTitle_, outputValue_);
  rows->addWidget(outputRow_);
  output_ = positionSlider(section_, QStringLiteral("outputLimit"));
  rows->addWidget(output_);
  applyNote_ = kit::form::makeCaption(section_);
  rows->addWidget(applyNote_);

  // Without a plan, positions have no meaning and nothing is written. The settings are read at the
  // moment of the move, so the choice is applied to their current values.
  connect(context_, &QSlider::valueChanged, this, [this](int k) {
    if (plan_) writeSettings(settings_, pages::choosingContextPosition(*plan_, settings_.get(), k));
  });
  connect(output_, &QSlider::valueChanged, this, [this](int k) {
    writeSettings(settings_, pages::choosingOutputPosition(model_, settings_.get(), k));
  });
  connect(smaller_, &QPushButton::clicked, this, [this] {
    if (model_.smaller)
      writeSettings(settings_, pages::choosingContextTokens(settings_.get(), *model_.smaller));
  });
}

void LaunchGroup::sync(const pages::LoadSettingsInput& input) {
  // Copied, because the slider handlers need the plan after `input` is gone.
  plan_ = input.plan ? std::optional(*input.plan) : std::nullopt;
  model_ = pages::launchGroup(input);
  const auto& m = model_;
  speculative_->sync(input.plan ? std::optional(input.plan->speculative) : std::nullopt,
                     input.planError.has_value());
  speculative_->setEnabled(m.speculativeEnabled);
  section_->setHeader(kit::qs(m.header));
  section_->setEnabled(m.sectionEnabled);
  contextTitle_->setText(kit::qs(m.contextTitle));
  contextValue_->setText(kit::qs(m.contextValue));
  kit::tintLabel(contextValue_, m.contextTint, this);
  kit::tintLabel(contextRefusal_, kit::ColourRole::error, this);  // red as the value it speaks of
  {
    // Both calls can emit valueChanged, which would write settings as if the user had moved the
    // slider. With the slider at 7 and a new top of 4, setRange alone moves it to 4 and would
    // store that position before setValue puts the right one.
    const QSignalBlocker quiet(context_);
    context_->setRange(0, m.contextTop);
    context_->setValue(m.contextPosition);
  }
  context_->setEnabled(m.contextEnabled);
  // An absent text hides its label, so the layout leaves no gap for it.
  auto caption = [](QLabel* label, const std::optional<std::string>& text) {
    label->setVisible(text.has_value());
    label->setText(kit::qs(text.value_or("")));
  };
  caption(contextRefusal_, m.contextRefusal);
  caption(metalNote_, m.metalLayersNote);
  caption(summary_, m.memorySummary);
  caption(largest_, m.largestCandidate);
  smaller_->setVisible(m.smaller.has_value());
  smaller_->setLinkText(kit::qs(m.smallerText));
  help_->setText(kit::qs(m.contextHelp));
  outputTitle_->setText(kit::qs(m.outputTitle));
  outputValue_->setText(kit::qs(m.outputValue));
  outputRow_->setEnabled(m.outputEnabled);
  {
    const QSignalBlocker quiet(output_);
    // Five outputs give positions 0 to 4. The cast comes before the subtraction, so an empty list
    // gives -1 instead of wrapping round, and Qt then keeps 0 as the only position.
    output_->setRange(0, int(m.outputs.size()) - 1);
    output_->setValue(m.outputPosition);
  }
  output_->setEnabled(m.outputEnabled);
  applyNote_->setText(kit::qs(m.applyNote));
}

}  // namespace forms
