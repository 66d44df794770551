/*
 * Lets the user choose SD1.5 files in combo boxes whose contents are derived anew from the image
 * status and the local choice. Each pick changes choice_ or goes to the store, then calls
 * refresh(), which computes view_ and copies it into the widgets. The checkpoint and VAE wait in
 * choice_ for send(), while a speed is passed on at once. view_ also decides visibility: when it
 * is empty the widget hides, and placePickers() hides the section around it.
 */
#include "images/sd_file_pickers.h"

#include "kit/form_kit.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "kit/eliding_combo.h"
#include "kit/form_styles.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/image_store.h"
#include "store/status_state.h"

namespace images {
namespace {

QComboBox* picker(const char* name) {
  auto* combo = new kit::ElidingComboBox;
  combo->setObjectName(QLatin1String(name));
  // A file's name may be 200 characters: the picker takes the width it is given, not its longest
  // entry's, and both the picker and its list cut a long name in the middle, keeping the extension.
  combo->setElideMode(Qt::ElideMiddle);
  combo->setMinimumContentsLength(12);
  // Bases the size hint on the 12 characters set above instead of on the entries.
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo->view()->setTextElideMode(Qt::ElideMiddle);
  combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return combo;
}

// Reads the entries back in the form showOptions() wrote them, a null QVariant standing for an
// option without a value, so the two lists can be compared directly.
std::vector<pages::PickerOption> optionsOf(const QComboBox* combo) {
  std::vector<pages::PickerOption> options;
  for (int i = 0; i < combo->count(); ++i) {
    const QVariant value = combo->itemData(i);
    options.push_back(
        {kit::utf8(combo->itemText(i)),
         value.isNull() ? std::nullopt : std::optional<std::string>(kit::utf8(value.toString()))});
  }
  return options;
}

// Rebuilds the items only when the options changed, then shows the index; the user's pop-up and
// the signals stay untouched.
void showOptions(QComboBox* combo, const std::vector<pages::PickerOption>& options, int index) {
  const QSignalBlocker quiet(combo);
  if (optionsOf(combo) != options) {
    combo->clear();
    for (const auto& option : options) {
      combo->addItem(kit::qs(option.label), option.value ? QVariant(kit::qs(*option.value)) : QVariant());
    }
  }
  // Comes after the rebuild, because Qt selects the first entry when an empty box is filled: for
  // index 2 the box stands at 0 until this line. An index of -1 selects nothing.
  if (combo->currentIndex() != index) combo->setCurrentIndex(index);
}

// Gives nullopt both for an entry without a value and for an index outside the list; a caller that
// must tell them apart checks the index itself.
std::optional<std::string> valueAt(const QComboBox* combo, int index) {
  const QVariant value = combo->itemData(index);
  if (value.isNull()) return std::nullopt;
  return kit::utf8(value.toString());
}

}  // namespace

SDFilePickers::SDFilePickers(store::ImageStore& store, StatusSource status, QWidget* parent)
    : QWidget(parent),
      store_(store),
      status_(std::move(status)),
      loaded_(new kit::LeadingLabeledContent(kit::L("読み込み中"), QString(), nullptr, 1)),
      checkpoint_(picker("checkpoint")),
      vae_(picker("vae")),
      sendRow_(new QWidget),
      send_(new QPushButton),
      speedRow_(nullptr),
      speed_(picker("speed")) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(loaded_);
  column->addWidget(new kit::LeadingLabeledContent(QStringLiteral("Checkpoint"), checkpoint_));
  column->addWidget(new kit::LeadingLabeledContent(QStringLiteral("VAE"), vae_));
  auto* sendLine = new QHBoxLayout(sendRow_);
  sendLine->setContentsMargins(0, 0, 0, 0);
  sendLine->addStretch(1);
  sendLine->addWidget(send_);
  column->addWidget(sendRow_);
  // Made here and not in the initialiser list: speedRow_ is declared before speed_, so speed_
  // would not be set yet.
  speedRow_ = new kit::LeadingLabeledContent(kit::L("速度"), speed_);
  column->addWidget(speedRow_);

  // Qt emits activated only for the user's own choice, so the index set by showOptions() never
  // comes back as a pick. An entry without a value leaves the choice as it was, and refresh() puts
  // the box back.
  connect(checkpoint_, &QComboBox::activated, this, [this](int index) {
    if (auto value = valueAt(checkpoint_, index)) choice_.checkpoint = value;
    refresh();
  });
  connect(vae_, &QComboBox::activated, this, [this](int index) {
    // Here an entry without a value is a pick like the others, so a negative index, which
    // valueAt() would report the same way, is turned away first.
    if (index < 0) return;
    choice_.vae = valueAt(vae_, index);
    refresh();
  });
  connect(speed_, &QComboBox::activated, this, &SDFilePickers::pickSpeed);
  connect(send_, &QPushButton::clicked, this, &SDFilePickers::send);
  store_.onChanged(this, [this] { refresh(); });
  refresh();
}

void SDFilePickers::refresh() {
  // The status is fetched at each use and the pointer is not kept; an empty StatusSource counts as
  // no status, since calling it would throw.
  const ImageStatus* status = status_ ? status_() : nullptr;
  const bool busy = !pages::sdFilesIdle(store_.imageAction(), store_.command());
  view_ = status ? pages::sdPickers(*status, choice_, busy) : std::nullopt;
  kit::form::showIf(this, view_.has_value());
  // The child widgets keep their old contents while hidden; the next view overwrites them.
  if (!view_) return;
  loaded_->setVisible(view_->loaded.has_value());
  if (view_->loaded) loaded_->setText(kit::qs(*view_->loaded));
  showOptions(checkpoint_, view_->checkpoints, view_->checkpoint);
  showOptions(vae_, view_->vaes, view_->vae);
  sendRow_->setVisible(view_->send);
  kit::setButtonText(send_, kit::qs(view_->sendLabel));
  send_->setEnabled(view_->sendEnabled);
  speedRow_->setVisible(view_->speed);
  showOptions(speed_, view_->speeds, view_->speedIndex);
  speed_->setEnabled(view_->speedEnabled);
}

void SDFilePickers::send() {
  const ImageStatus* status = status_ ? status_() : nullptr;
  if (!status) return;
  // Settings and restart are both worked out before the choice is cleared and the store is called,
  // so nothing reads status after that.
  auto settings = pages::sdSendSettings(*status, choice_);
  const bool restart = status->phase == "sd";
  // The local choice goes whatever the store makes of the request.
  choice_ = {};
  if (settings) store_.chooseSD(std::move(*settings), restart);
  refresh();
}

// Leaves choice_ alone, so a checkpoint or VAE picked but not yet sent survives a change of speed.
// The false means no restart is asked for.
void SDFilePickers::pickSpeed(int index) {
  if (auto value = valueAt(speed_, index)) store_.chooseSD(pages::sdSpeedSettings(*value), false);
  // The picker keeps showing the saved mode until the status brings the new one.
  refresh();
}

void placePickers(SDFilePickers*& pickers, kit::form::Section* section, bool wanted, store::ImageStore& store,
                  const StatusSource& status) {
  if (wanted && !pickers) {
    pickers = new SDFilePickers(store, status);
    section->addRow(pickers);
  } else if (!wanted && pickers) {
    // The pointer is reset together with the rows, as the next call tests it to decide whether to
    // make new pickers.
    section->clearRows();
    pickers = nullptr;
  }
  if (pickers) pickers->refresh();
  // Read after the refresh above, which sets what showsFiles() reports.
  section->setVisible(pickers && pickers->showsFiles());
}

}  // namespace images
