#include "settings/comfy_nodes_section.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/image_form.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "store/daily_model.h"

namespace settings {
namespace {

kit::form::RoleLabel* nodesCaption(kit::ColourRole role) {
  auto* label = new kit::form::RoleLabel(role, kit::FontRole::caption);
  label->setWordWrap(true);
  return label;
}

}  // namespace

ComfyNodesSection::ComfyNodesSection(DailyModel& store, kit::Ports& ports, ComfyStatus comfy, QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      comfy_(std::move(comfy)),
      section_(new kit::form::GroupedSection(kit::L("zuNOR ノード（pimlax_sd）"))),
      rows_(new QWidget),
      rowLines_(new QVBoxLayout(rows_)),
      message_(nodesCaption(kit::ColourRole::orange)) {
  setObjectName(QStringLiteral("ComfyNodesSection"));
  rowLines_->setContentsMargins(0, 0, 0, 0);
  rowLines_->setSpacing(10);
  section_->addRow(rows_);
  section_->addRow(message_);
  auto* footer = nodesCaption(kit::ColourRole::secondary);
  footer->setPlain(kit::qs(pages::comfyNodes(comfy_, std::nullopt).footer));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(section_);
  column->addWidget(footer);
  connect(&store_, &DailyModel::changed, this, [this] { redraw(); });
  redraw();
}

void ComfyNodesSection::refresh(const ComfyStatus& comfy) {
  comfy_ = comfy;
  redraw();
}

void ComfyNodesSection::redraw() {
  pages::ComfyNodesView view = pages::comfyNodes(comfy_, store_.comfyMessage());
  if (shown_ == view) return;
  if (!shown_ || shown_->rows != view.rows) rebuildRows(view);
  kit::form::showIf(rows_, !view.rows.empty());
  kit::form::showIf(message_, view.message.has_value());
  if (view.message) message_->setPlain(kit::qs(*view.message));
  shown_ = std::move(view);
}

void ComfyNodesSection::rebuildRows(const pages::ComfyNodesView& view) {
  while (QLayoutItem* item = rowLines_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (std::size_t i = 0; i < view.rows.size() && i < comfy_.installs.size(); ++i) {
    const auto& row = view.rows[i];
    const ComfyStatus::Install& entry = comfy_.installs[i];
    auto* block = new QWidget;
    auto* line = new QHBoxLayout(block);
    line->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // An install's name and folder are cut with "…" (the folder in the middle), so the buttons stay.
    auto* name = new kit::form::ElidedRoleLabel(kit::ColourRole::primary);
    name->setFullText(kit::qs(row.name));
    texts->addWidget(name);
    auto* detail = new kit::form::ElidedRoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
    detail->setElideMode(Qt::ElideMiddle);
    detail->setFullText(kit::qs(row.detail));
    texts->addWidget(detail);
    auto* state = new kit::form::RoleLabel(kit::form::roleOf(row.stateTone), kit::FontRole::caption);
    state->setPlain(kit::qs(row.state));
    texts->addWidget(state);
    if (row.versionWarning) {
      auto* warning = nodesCaption(kit::ColourRole::orange);
      warning->setPlain(kit::qs(*row.versionWarning));
      texts->addWidget(warning);
    }
    line->addLayout(texts, 1);
    if (row.remove) {
      auto* removeButton = new QPushButton;
      removeButton->setObjectName(kit::qs("remove:" + row.customNodes));
      kit::setButtonText(removeButton, kit::L("外す"));
      connect(removeButton, &QPushButton::clicked, this, [this, entry] { remove(entry); });
      kit::keepWidth(removeButton);
      line->addWidget(removeButton, 0, Qt::AlignTop);
    }
    if (row.install) {
      auto* button = new QPushButton;
      button->setObjectName(kit::qs("install:" + row.customNodes));
      kit::setButtonText(button, kit::qs(*row.install));
      button->setEnabled(row.installEnabled);
      connect(button, &QPushButton::clicked, this,
              [this, entry, asks = row.installAsks] { install(entry, asks); });
      kit::keepWidth(button);
      line->addWidget(button, 0, Qt::AlignTop);
    }
    rowLines_->addWidget(block);
  }
}

void ComfyNodesSection::install(const ComfyStatus::Install& target, bool asks) {
  if (!asks) {
    store_.loadComfy(pages::installNodeArguments(target), 30);
    return;
  }
  installing_ = target;
  const pages::ComfyDialog dialog = pages::installNodeDialog(installing_->name);
  const std::vector<std::string> arguments = pages::installNodeArguments(target);
  // Only copies are used once the dialog returns: the embedder may have rebuilt the section.
  DailyModel& store = store_;
  const QPointer<ComfyNodesSection> alive(this);
  const int chosen = ports_.ask(window(), kit::qs(dialog.title), kit::qs(dialog.message),
                                {{kit::qs(dialog.action), kit::DialogButton::Role::Default},
                                 {kit::L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (alive) installing_.reset();
  if (chosen == 0) store.loadComfy(arguments, 30);
}

void ComfyNodesSection::remove(const ComfyStatus::Install& target) {
  removing_ = target;
  const pages::ComfyDialog dialog = pages::removeNodeFromInstallDialog(removing_->name);
  const std::vector<std::string> arguments = pages::removeNodeFromInstallArguments(target);
  DailyModel& store = store_;
  const QPointer<ComfyNodesSection> alive(this);
  const int chosen = ports_.ask(window(), kit::qs(dialog.title), kit::qs(dialog.message),
                                {{kit::qs(dialog.action), kit::DialogButton::Role::Destructive},
                                 {kit::L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (alive) removing_.reset();
  if (chosen == 0) store.loadComfy(arguments, 30);
}

}  // namespace settings
