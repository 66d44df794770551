/*
 * Builds the sections for one image engine once, in the constructor, and afterwards only fills,
 * shows or hides them. `refresh` runs at construction, on the store's changes and when a host
 * calls it: it asks the status source, derives a detail through the page rules and redraws when
 * the detail differs from `shown_`. The load button and the link act on `shown_` and `torchUrl_`,
 * that is on what was last drawn, and the load or unload itself goes to the store.
 */
#include "images/engine_detail.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "images/engine_facts.h"
#include "images/sd_file_pickers.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/image_store.h"
#include "store/status_state.h"

namespace images {
namespace {

kit::form::RoleLabel* wrapped(kit::ColourRole role, kit::FontRole font, const QString& text = QString()) {
  auto* label = new kit::form::RoleLabel(role, font);
  label->setWordWrap(true);
  label->setPlain(text);
  return label;
}

}  // namespace

EngineDetail::EngineDetail(store::ImageStore& store, kit::Ports& ports, QString id, StatusSource status,
                           QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      id_(std::move(id)),
      status_(std::move(status)),
      engine_(new kit::form::Section(QString())),
      title_(new kit::form::RoleLabel(kit::ColourRole::primary, kit::FontRole::headline)),
      kind_(new kit::form::KindBadge),
      purpose_(wrapped(kit::ColourRole::secondary, kit::FontRole::body)),
      gpus_(new kit::LeadingLabeledContent(kit::L("動かす GPU"), QString())),
      loaded_(new kit::form::ElidedRoleLabel(kit::ColourRole::ready)),
      button_(new QPushButton),
      refusal_(new kit::form::WarningLabel(kit::FontRole::caption)),
      action_(wrapped(kit::ColourRole::secondary, kit::FontRole::caption)),
      pickersSection_(new kit::form::Section(kit::L("SD1.5 で使うファイル"))),
      advice_(new kit::form::Section(kit::L("どの GPU で動かすか"))),
      formats_(new kit::form::Section(kit::L("eGPU で確認済みの量子化形式"))),
      comfy_(new kit::form::Section(QStringLiteral("ComfyUI"))),
      torchLink_(new kit::form::LinkButton) {
  // Settled before anything uses the source: `files_` is handed it below, and `refresh` calls it
  // without a test.
  if (!status_) {
    status_ = storeImageStatus(store_);
  }
  // The engine: its title and kind over its section.
  auto* engineBlock = new QWidget;
  auto* block = new QVBoxLayout(engineBlock);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(6);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(10, 0, 0, 0);
  header->setSpacing(6);
  header->addWidget(title_, 0, Qt::AlignVCenter);
  header->addWidget(kind_, 0, Qt::AlignVCenter);
  header->addStretch(1);
  block->addLayout(header);
  block->addWidget(engine_);
  engine_->addRow(purpose_);
  engine_->addRow(gpus_);
  auto* buttonRow = new QWidget;
  auto* line = new QHBoxLayout(buttonRow);
  line->setContentsMargins(0, 0, 0, 0);
  // The file name takes the spare width and the button none, so a long name is cut and does not
  // push the button away.
  line->addWidget(loaded_, 1, Qt::AlignVCenter);
  kit::keepWidth(button_);
  line->addWidget(button_, 0, Qt::AlignVCenter);
  engine_->addRow(buttonRow);
  engine_->addRow(refusal_);
  engine_->addRow(action_);
  button_->setObjectName(QStringLiteral("engine"));

  // The advice does not depend on the status, so its texts are set once here; `refresh` only shows
  // or hides these sections.
  const pages::TorchAdvice advice = pages::torchAdvice();
  advice_->addRow(wrapped(kit::ColourRole::primary, kit::FontRole::body, kit::qs(advice.gpuAdvice)));
  advice_->addRow(wrapped(kit::ColourRole::secondary, kit::FontRole::caption, kit::qs(advice.measured)));
  auto* list = wrapped(kit::ColourRole::primary, kit::FontRole::body, kit::qs(advice.formats));
  list->setObjectName(QStringLiteral("formats"));
  list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  formats_->addRow(list);
  formats_->addRow(wrapped(kit::ColourRole::secondary, kit::FontRole::caption, kit::qs(advice.svdquant)));
  comfy_->addRow(torchLink_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  column->addWidget(engineBlock);
  column->addWidget(pickersSection_);
  // For other ids `files_` stays null, which `refresh` tests for.
  if (id_ == QLatin1String("sd")) {
    files_ = new SDFilesSection(store_, status_);
    column->addWidget(files_);
  }
  column->addWidget(advice_);
  column->addWidget(formats_);
  column->addWidget(comfy_);

  // Goes by the detail on screen, so a click does what the button's label offered even if the
  // store has changed since the last redraw. With nothing shown it would load.
  connect(button_, &QPushButton::clicked, this, [this] {
    if (shown_ && shown_->running) {
      store_.ejectEngine(kit::utf8(id_));
    } else {
      store_.loadEngine(kit::utf8(id_));
    }
  });
  // The address is read at the click, so `refresh` can change it without connecting again. In
  // strict mode a malformed address gives an invalid `QUrl` instead of being corrected.
  connect(torchLink_, &QPushButton::clicked, this,
          [this] { ports_.openUrl(QUrl(torchUrl_, QUrl::StrictMode)); });
  store_.onChanged(this, [this] { refresh(); });
  // Comes last because it uses the widgets made above, `files_` among them.
  refresh();
}

void EngineDetail::refresh() {
  const ImageStatus* status = status_();
  std::optional<pages::EngineDetail> detail;
  // Without a status the detail stays empty and the view is hidden. No ports are passed, so the
  // facts carry no `canStart` here.
  if (status)
    detail = pages::engineDetail(kit::utf8(id_), *status, engineFacts(store_, nullptr), store_.gpus());
  // The pickers start fresh whenever the detail (or its status) appears.
  placePickers(pickers_, pickersSection_, detail && detail->sdSections, store_, status_);
  // The pickers and the files are updated before the comparison below: they read the store and the
  // status themselves, and an unchanged detail would otherwise keep their changes from showing.
  if (files_) files_->refresh();
  kit::form::showIf(this, detail.has_value());
  // Two empty details count as equal. When a detail goes away, `shown_` is emptied before the
  // second return, so the same detail coming back later is drawn afresh and the button no longer
  // sees the old one.
  if (shown_ == detail) return;
  shown_ = detail;
  if (!detail) return;

  title_->setPlain(kit::qs(detail->title));
  kind_->setFullText(kit::qs(detail->kind));
  purpose_->setPlain(kit::qs(detail->purpose));
  gpus_->setText(kit::qs(detail->gpus));
  // Optional texts follow one pattern here and below: without a value the label is hidden and its
  // old text left in it.
  loaded_->setVisible(detail->loaded.has_value());
  if (detail->loaded) loaded_->setFullText(kit::qs(*detail->loaded));
  kit::setButtonText(button_, kit::qs(detail->button));
  button_->setEnabled(detail->buttonEnabled);
  // An empty text takes away the tooltip left from an earlier state.
  kit::setPlainTooltip(button_, detail->buttonHelp ? kit::qs(*detail->buttonHelp) : QString());
  // Loading is the prominent action and unloading a plain one. The default palette undoes what
  // `makeProminent` did while the engine was not running.
  detail->running ? button_->setPalette(QPalette()) : kit::form::makeProminent(button_);
  refusal_->setVisible(detail->refusal.has_value());
  if (detail->refusal) refusal_->setText(kit::qs(*detail->refusal));
  action_->setVisible(detail->action.has_value());
  if (detail->action) action_->setPlain(kit::qs(*detail->action));
  advice_->setVisible(detail->torchSections);
  formats_->setVisible(detail->torchSections);
  comfy_->setVisible(detail->torchLink.has_value());
  // Emptied when there is no link, so that the address of an earlier detail does not stay behind.
  torchUrl_ = detail->torchLink ? kit::qs(detail->torchLink->url) : QString();
  if (detail->torchLink) kit::setButtonText(torchLink_, kit::qs(detail->torchLink->label));
}

}  // namespace images
