#include "images/image_engine_page.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "image/image_tool.h"
#include "images/engine_facts.h"
#include "images/image_form.h"
#include "images/sd_file_pickers.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/launcher.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "store/daily_model.h"

namespace images {
namespace {

// A whole-row plain button: the engine's title, "使用中" in green while it runs, a chevron.
QPushButton* otherEngineRow(const pages::ImageEnginePage::OtherEngine& engine) {
  auto* button = new QPushButton;
  button->setObjectName(QStringLiteral("other:") + kit::qs(engine.id));
  button->setAccessibleName(kit::qs(engine.title));
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  // No style sheet: it would reach the labels inside and take their colours.
  auto* line = new QHBoxLayout(button);
  line->setContentsMargins(0, 2, 0, 2);
  auto* title = new RoleLabel(kit::ColourRole::primary);
  title->setPlain(kit::qs(engine.title));
  line->addWidget(title);
  line->addStretch(1);
  if (engine.running) {
    auto* inUse = new RoleLabel(kit::ColourRole::green);
    inUse->setPlain(kit::L("使用中"));
    line->addWidget(inUse);
  }
  auto* chevron = new QLabel;
  const int size = QFontMetrics(title->font()).height() - 4;
  chevron->setPixmap(kit::symbolPixmap(QStringLiteral("chevron.right"),
                                       kit::colour(kit::ColourRole::secondary, button), size));
  kit::setDumpProperties(chevron, QStringLiteral("chevron.right"), kit::roleName(kit::ColourRole::secondary));
  line->addWidget(chevron);
  button->setMinimumHeight(line->sizeHint().height());
  return button;
}

}  // namespace

ImageEnginePage::ImageEnginePage(DailyModel& store, kit::Ports& ports, QString id, QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      id_(std::move(id)),
      title_(new RoleLabel(kit::ColourRole::primary)),
      purpose_(new RoleLabel(kit::ColourRole::secondary)),
      state_(new RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      eject_(new QPushButton),
      load_(new QPushButton),
      detail_(new RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      refusal_(new WarningLabel(kit::FontRole::body)),
      waiting_(new RoleLabel(kit::ColourRole::secondary)),
      comfy_(new GroupedSection(QStringLiteral("ComfyUI"))),
      launcher_(new QPushButton),
      comfyLink_(new LinkButton),
      torchLink_(new LinkButton),
      sdSection_(new GroupedSection(kit::L("SD1.5 のファイル"))),
      macSection_(new GroupedSection(kit::L("モデル"))),
      macFile_(new kit::LeadingLabeledContent(kit::L("ファイル"), QString())),
      macAutostart_(new kit::LeadingLabeledContent(kit::L("自動起動"), QString())),
      macNote_(new RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      othersSection_(new GroupedSection(kit::L("ほかのエンジン"))) {
  title_->setFont(kit::font(kit::FontRole::title2, QFont::Bold));
  // Named as the main window names its pages: the page and its argument.
  setObjectName(QStringLiteral("ImageEnginePage:") + id_);
  // Every text of the head may wrap, so that the buttons always keep their place in a narrow column.
  title_->setWordWrap(true);
  state_->setWordWrap(true);
  purpose_->setWordWrap(true);
  detail_->setWordWrap(true);
  waiting_->setWordWrap(true);
  macNote_->setWordWrap(true);
  eject_->setObjectName(QStringLiteral("eject"));
  load_->setObjectName(QStringLiteral("load"));
  makeProminent(load_);

  // The left column: the engine, then ComfyUI.
  auto* head = new GroupedSection(QString());
  auto* top = new QWidget;
  auto* topLine = new QHBoxLayout(top);
  topLine->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  texts->addWidget(title_);
  texts->addWidget(purpose_);
  texts->addWidget(state_);
  topLine->addLayout(texts, 1);
  topLine->addSpacing(12);
  topLine->addWidget(eject_, 0, Qt::AlignTop);
  topLine->addWidget(load_, 0, Qt::AlignTop);
  head->addRow(top);
  head->addRow(detail_);
  head->addRow(refusal_);
  head->addRow(waiting_);

  launcher_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  kit::setButtonText(launcher_, kit::L("ComfyUI を起動"));
  comfy_->addRow(launcher_);
  comfy_->addRow(comfyLink_);
  comfy_->addRow(torchLink_);
  auto* note = new RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  note->setWordWrap(true);
  comfy_->addRow(note);
  note->setPlain(
      kit::L("ワークフローが別のエンジンを必要とするときは、ComfyUI 側に切り替えボタンが出ます。"));

  // The right column: the SD1.5 files, the Mac model or the other engines.
  macSection_->addRow(macFile_);
  macSection_->addRow(macAutostart_);
  macSection_->addRow(macNote_);

  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  columns->addWidget(topScroll(formColumn({head, comfy_})), 2);
  columns->addWidget(topScroll(formColumn({sdSection_, macSection_, othersSection_})), 3);

  connect(eject_, &QPushButton::clicked, this, [this] { store_.ejectEngine(kit::utf8(id_)); });
  connect(load_, &QPushButton::clicked, this, [this] { store_.loadEngine(kit::utf8(id_)); });
  connect(launcher_, &QPushButton::clicked, this,
          [this] { kit::startLauncher(ports_, this, launcherPath_); });
  connect(comfyLink_, &QPushButton::clicked, this,
          [this] { ports_.openUrl(QUrl(comfyUrl_, QUrl::StrictMode)); });
  connect(torchLink_, &QPushButton::clicked, this,
          [this] { ports_.openUrl(QUrl(torchUrl_, QUrl::StrictMode)); });
  connect(&store_, &DailyModel::changed, this, [this] { refresh(); });
  refresh();
}

void ImageEnginePage::refresh() {
  const pages::ImageEnginePage page = pages::imageEnginePage(kit::utf8(id_), engineFacts(store_, &ports_));
  // The pickers start fresh when the status becomes present, and live while it stays.
  placePickers(pickers_, sdSection_, page.sdFiles, store_, storeImageStatus(store_));
  if (shown_ == page) return;
  shown_ = page;

  title_->setPlain(kit::qs(page.title));
  purpose_->setPlain(kit::qs(page.purpose));
  state_->setPlain(kit::qs(page.stateText));
  state_->setRole(page.running ? kit::ColourRole::green : kit::ColourRole::secondary);
  kit::setButtonText(eject_, kit::qs(page.ejectLabel));
  eject_->setEnabled(page.ejectEnabled);
  kit::setButtonText(load_, kit::qs(page.loadLabel));
  load_->setEnabled(page.loadEnabled);
  detail_->setVisible(page.detail.has_value());
  if (page.detail) {
    detail_->setPlain(kit::qs(page.detail->text));
    detail_->setRole(roleOf(page.detail->tone));
  }
  refusal_->setVisible(page.refusal.has_value());
  if (page.refusal) refusal_->setText(kit::qs(*page.refusal));
  waiting_->setVisible(page.waiting.has_value());
  if (page.waiting) waiting_->setPlain(kit::qs(*page.waiting));

  comfy_->setVisible(page.comfySection);
  launcher_->setVisible(page.launcher.has_value());
  launcherPath_ = page.launcher ? kit::qs(page.launcher->path) : QString();
  launcher_->setEnabled(page.launcher && page.launcher->enabled);
  comfyLink_->setVisible(page.comfyLink.has_value());
  comfyUrl_ = page.comfyLink ? kit::qs(page.comfyLink->url) : QString();
  if (page.comfyLink) {
    kit::setButtonText(comfyLink_, kit::qs(page.comfyLink->label));
    comfyLink_->setEnabled(page.comfyLink->enabled);
  }
  torchLink_->setVisible(page.torchLink.has_value());
  torchUrl_ = page.torchLink ? kit::qs(page.torchLink->url) : QString();
  if (page.torchLink) kit::setButtonText(torchLink_, kit::qs(page.torchLink->label));

  macSection_->setVisible(page.macModel.has_value());
  if (page.macModel) {
    macFile_->setText(kit::qs(page.macModel->file));
    macAutostart_->setText(kit::qs(page.macModel->autostart));
    macNote_->setPlain(kit::qs(page.macModel->note));
  }
  othersSection_->setVisible(!page.macModel);
  showOthers(page.others);
}

void ImageEnginePage::showOthers(const std::vector<pages::ImageEnginePage::OtherEngine>& others) {
  if (others == others_) return;
  others_ = others;
  othersSection_->clearRows();
  for (const auto& engine : others) {
    QPushButton* row = otherEngineRow(engine);
    connect(row, &QPushButton::clicked, this,
            [this, id = engine.id] { store_.setSelection("\u25C6image:" + id); });
    othersSection_->addRow(row);
  }
}

void ImageEnginePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  if (!store_.comfy()) store_.loadComfy({}, 30);
  store_.loadImage(image_tool::statusTimeout);
}

}  // namespace images
