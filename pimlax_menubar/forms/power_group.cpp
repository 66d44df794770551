/*
 * Builds a power slider and an HTTP-profile section and keeps them in step with the settings. A
 * slider move or an edited profile text is turned by a page rule into a whole new settings value,
 * which goes out through `writeSettings`. State comes back through `sync`, which derives the view
 * from the form input and sets the widgets from it.
 */
#include "forms/power_group.h"

#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "forms/model_http_profile_section.h"
#include "forms/settings_write.h"
#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/text.h"
#include "placement/settings_binding.h"

namespace forms {

PowerGroup::PowerGroup(placement::SettingsBinding& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  power_ = new kit::form::Section({}, this, kit::form::Section::Look::panel, 2);
  // `makeValueRow` sets `rowLabel_` and `rowValue_`, which have no value before this line; `sync`
  // relies on both.
  power_->rows()->addWidget(kit::form::makeValueRow(power_, rowLabel_, rowValue_));
  slider_ = new QSlider(Qt::Horizontal, power_);
  slider_->setObjectName(QStringLiteral("power"));
  // Positions 0..29 stand for 10..300 W; the page harness reads them in watts.
  slider_->setRange(0, int((pages::powerMaxW - pages::powerMinW) / pages::powerStepW));
  slider_->setSingleStep(1);
  slider_->setPageStep(1);
  // Base and step turn a position into watts: position 4 is 10 + 4 * 10 = 50 W.
  slider_->setProperty("shownBase", qlonglong(pages::powerMinW));
  slider_->setProperty("shownStep", qlonglong(pages::powerStepW));
  power_->rows()->addWidget(slider_);
  caption_ = kit::form::makeCaption(power_);
  power_->rows()->addWidget(caption_);
  profile_ = new ModelHTTPProfileSection(false, this);
  column->addWidget(power_);
  column->addWidget(profile_);
  // The settings are read when the slider moves, not when the handler is connected, so the new
  // value keeps whatever else has changed since.
  connect(slider_, &QSlider::valueChanged, this,
          [this](int k) { writeSettings(settings_, pages::choosingPowerPosition(settings_.get(), k)); });
  connect(profile_, &ModelHTTPProfileSection::edited, this, [this](const std::string& text) {
    writeSettings(settings_, pages::choosingProfileText(settings_.get(), text));
  });
}

void PowerGroup::sync(const pages::LoadSettingsInput& input) {
  const auto m = pages::powerGroup(input);
  power_->setVisible(m.powerShown);
  power_->setHeader(kit::qs(m.header));
  power_->setEnabled(m.powerEnabled);
  rowLabel_->setText(kit::qs(m.rowLabel));
  rowValue_->setText(kit::qs(m.rowValue));
  kit::tintLabel(rowValue_, m.rowValueTint, this);
  const bool adjustable = m.content == pages::PowerContent::adjustable;
  slider_->setVisible(adjustable);
  {
    // `setValue` emits `valueChanged` when the position differs; unblocked, the handler above
    // would write to the settings in the middle of a sync.
    const QSignalBlocker quiet(slider_);
    slider_->setValue(m.sliderPosition);
  }
  caption_->setVisible(m.caption.has_value());
  caption_->setText(kit::qs(m.caption.value_or("")));
  profile_->setVisible(m.profileShown);
  profile_->setEnabled(m.profileEnabled);
  // Without a profile in the model the section keeps what it was last given.
  if (m.profile)
    profile_->setProfile(input.settings.httpProfileJSON, input.settings.httpProfileVersionSummary,
                         input.settings.httpProfileBindingMatches);
}

}  // namespace forms
