/*
 * Shows a mode picker and a draft-device picker with captions, a memory bar and notes, filled from
 * a page model worked out from the capability and the current settings. A choice in a picker goes
 * to the settings through `writeSettings`; the widgets are redrawn by `sync`. The arguments of the
 * last `sync` are remembered, so a language change can repeat it without the caller.
 */
#include "forms/speculative_settings_section.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "forms/memory_bar.h"
#include "forms/settings_write.h"
#include "kit/form_styles.h"
#include "kit/text.h"
#include "placement/settings_binding.h"

namespace forms {

// Entries are created anew only when their number changes; otherwise their texts and flags are
// overwritten in place. `current` is an index into `options`, and -1 selects nothing.
void fillPicker(QComboBox* picker, const std::vector<pages::SpeculativeOption>& options, int current) {
  const QSignalBlocker quiet(picker);
  if (picker->count() != int(options.size())) {
    picker->clear();
    for (std::size_t i = 0; i < options.size(); ++i) picker->addItem(QString());
  }
  // Single entries can be disabled only through the item model. If the picker had another kind of
  // model, the texts would still be set but the flags left alone.
  auto* items = qobject_cast<QStandardItemModel*>(picker->model());
  for (std::size_t i = 0; i < options.size(); ++i) {
    picker->setItemText(int(i), kit::qs(options[i].text));
    if (items) items->item(int(i))->setEnabled(options[i].enabled);
  }
  picker->setCurrentIndex(current);
}

// The title is the longest in its column: in a narrow window it wraps onto a
// second line rather than being cut.
constexpr int draftHeaderLines = 2;

SpeculativeSettingsSection::SpeculativeSettingsSection(placement::SettingsBinding& settings, QWidget* parent)
    : kit::form::Section({}, parent, kit::form::Section::Look::panel, draftHeaderLines), settings_(settings) {
  mode_ = new QComboBox(this);
  mode_->setObjectName(QStringLiteral("speculativeMode"));
  device_ = new QComboBox(this);
  device_->setObjectName(QStringLiteral("draftDevice"));
  // The row labels start empty; the `sync` at the end of the constructor gives them their text.
  rows()->addWidget(new kit::LeadingLabeledContent(QString(), mode_, this));
  rows()->addWidget(new kit::LeadingLabeledContent(QString(), device_, this));
  automatic_ = kit::form::makeCaption(this);
  reason_ = kit::form::makeCaption(this);
  extra_ = new MemoryBar(this);
  rows()->addWidget(automatic_);
  rows()->addWidget(reason_);
  rows()->addWidget(extra_);
  for (auto*& note : notes_) {
    note = kit::form::makeCaption(this);
    rows()->addWidget(note);
  }
  // `activated` comes from the user's choice, not from `setCurrentIndex`, so a sync does not
  // write. It also comes when the current entry is chosen again, which `writeSettings` drops. The
  // index is cast straight to the enum, here and for the device: entry 1 becomes
  // `SpeculativeMode(1)`, so the order of the entries must follow the enumerators' values.
  connect(mode_, &QComboBox::activated, this, [this](int index) {
    writeSettings(settings_, pages::choosingMode(settings_.get(), SpeculativeMode(index)));
  });
  connect(device_, &QComboBox::activated, this, [this](int index) {
    writeSettings(settings_, pages::choosingDraftDevice(settings_.get(), DraftDevice(index)));
  });
  // Fills the labels and pickers from the settings alone, before a caller has a capability to
  // pass.
  sync(std::nullopt);
}

void SpeculativeSettingsSection::sync(const std::optional<SpeculativeCapability>& capability,
                                      bool planFailed) {
  // `changeEvent` passes `capability_` itself, so here it may be assigned to itself; do not reset
  // the member before reading the argument.
  capability_ = capability;
  planFailed_ = planFailed;
  auto m = pages::speculativeSection(capability ? &*capability : nullptr, settings_.get());
  if (!capability && planFailed) {
    m.automaticCaption.reset();
    m.reasonCaption.reset();
  }
  setHeader(kit::qs(m.header));
  // The cast is unchecked: each picker must stay a direct child of the `LeadingLabeledContent` it
  // was put in.
  static_cast<kit::LeadingLabeledContent*>(mode_->parentWidget())->label()->setText(kit::qs(m.modeLabel));
  static_cast<kit::LeadingLabeledContent*>(device_->parentWidget())->label()->setText(kit::qs(m.deviceLabel));
  fillPicker(mode_, m.modes, m.mode);
  mode_->setEnabled(m.modeEnabled);
  fillPicker(device_, m.devices, m.device);
  device_->setEnabled(m.deviceEnabled);
  automatic_->setVisible(m.automaticCaption.has_value());
  automatic_->setText(kit::qs(m.automaticCaption.value_or("")));
  reason_->setVisible(m.reasonCaption.has_value());
  reason_->setText(kit::qs(m.reasonCaption.value_or("")));
  extra_->setVisible(m.extraBar.has_value());
  if (m.extraBar) extra_->setModel(*m.extraBar);
  // There are two note labels. With one note the first shows it and the second is hidden and
  // emptied.
  for (std::size_t i = 0; i < 2; ++i) {
    notes_[i]->setVisible(i < m.notes.size());
    notes_[i]->setText(i < m.notes.size() ? kit::qs(m.notes[i]) : QString());
  }
}

void SpeculativeSettingsSection::changeEvent(QEvent* event) {
  kit::form::Section::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) sync(capability_, planFailed_);
}

}  // namespace forms
