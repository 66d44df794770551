#include "settings/node_section.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/ports.h"
#include "kit/symbol_button.h"
#include "kit/text.h"
#include "store/settings_state.h"
#include "store/settings_store.h"
#include "store/status_state.h"

namespace settings {
namespace {

kit::form::RoleLabel* nodeCaption(kit::ColourRole role, bool selectable) {
  auto* label = new kit::form::RoleLabel(role, kit::FontRole::caption);
  label->setWordWrap(true);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace

NodeSection::NodeSection(store::SettingsStore& store, kit::Ports& ports, NodeState node, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports), node_(std::move(node)) {
  setObjectName(QStringLiteral("NodeSection"));
  build();
  apply(pages::nodeSection(node_, store_.status(), store_.nodeError(), store_.command()));
}

void NodeSection::update(NodeState node) {
  node_ = std::move(node);
  apply(pages::nodeSection(node_, store_.status(), store_.nodeError(), store_.command()));
}

// Every row the section can show, made once; apply() fills them and shows those the view has.
void NodeSection::build() {
  section_ = new kit::form::Section(QString());
  address_ = new kit::LeadingLabeledContent(kit::L("アドレス"), QString());
  section_->addRow(address_);
  state_ = new kit::LeadingLabeledContent(kit::L("状態"), QString());
  section_->addRow(state_);

  pendingText_ = nodeCaption(kit::ColourRole::warning, true);
  pendingText_->setFont(kit::font(kit::FontRole::body));
  pending_ = new kit::LeadingLabeledContent(kit::L("ノードへの返却"), pendingText_);
  pending_->setObjectName(QStringLiteral("pendingReturn"));
  // The whole row in orange: its label too.
  kit::tint(pending_->label(), kit::ColourRole::warning);
  section_->addRow(pending_);
  recheckRow_ = new QWidget;
  recheckLine_ = new QHBoxLayout(recheckRow_);
  recheckLine_->setContentsMargins(0, 0, 0, 0);
  nodeError_ = nodeCaption(kit::ColourRole::error, true);
  recheckLine_->addWidget(nodeError_, 1);
  // Takes the room the node's error leaves when there is none.
  recheckLine_->addStretch(0);
  recheck_ = new QPushButton;
  kit::setButtonText(recheck_, kit::L("返却を再確認"));
  connect(recheck_, &QPushButton::clicked, this, [this] { store_.node(pages::recheckReleaseArguments()); });
  recheckLine_->addWidget(recheck_);
  section_->addRow(recheckRow_);

  summary_ = nodeCaption(kit::ColourRole::secondary, false);
  section_->addRow(summary_);

  auto* bottom = new QWidget;
  auto* line = new QHBoxLayout(bottom);
  line->setContentsMargins(0, 0, 0, 0);
  auto* refresh = new QPushButton;
  kit::setButtonText(refresh, kit::L("状態を更新"));
  connect(refresh, &QPushButton::clicked, this, [this] { store_.loadGPUs(false, 30); });
  remove_ = new QPushButton;
  remove_->setObjectName(QStringLiteral("removeNode"));
  kit::setButtonText(remove_, kit::L("ノードを削除"));
  connect(remove_, &QPushButton::clicked, this, [this] { askRemove(); });
  line->addWidget(refresh);
  line->addStretch(1);
  line->addWidget(remove_);
  section_->addRow(bottom);

  footer_ = nodeCaption(kit::ColourRole::secondary, false);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(section_);
  column->addWidget(footer_);
}

NodeSection::CacheEntry NodeSection::makeCacheEntry(const std::optional<std::string>& model) {
  CacheEntry entry{model, new QWidget, nullptr, nullptr, nullptr};
  entry.row->setObjectName(kit::qs("cache:" + model.value_or(std::string())));
  auto* line = new QHBoxLayout(entry.row);
  line->setContentsMargins(0, 0, 0, 0);
  // A cached model's name can be long: cut in the middle with "…", whole in the tooltip.
  entry.title = new kit::form::ElidedRoleLabel(kit::ColourRole::primary);
  entry.title->setElideMode(Qt::ElideMiddle);
  entry.size = new kit::form::RoleLabel(kit::ColourRole::secondary);
  entry.size->setFont(kit::font(kit::FontRole::monospacedDigits));
  entry.trash = new kit::SymbolButton(QStringLiteral("trash"), kit::ColourRole::destructive, 14);
  entry.trash->setObjectName(kit::qs("trash:" + model.value_or(std::string())));
  kit::setPlainTooltip(entry.trash, kit::L("キャッシュを削除"));
  entry.trash->setAccessibleName(kit::L("キャッシュを削除"));
  connect(entry.trash, &QAbstractButton::clicked, this, [this, model] { askClear(model); });
  line->addWidget(entry.title, 1);
  line->addWidget(entry.size);
  line->addWidget(entry.trash);
  return entry;
}

void NodeSection::apply(const pages::NodeSectionView& view) {
  if (shown_ == view) return;
  kit::setPlainText(section_->header(), kit::qs(view.header));
  section_->header()->setVisible(!view.header.empty());
  address_->setText(kit::qs(view.address));
  state_->setText(kit::qs(view.state));

  pending_->setVisible(view.pending.has_value());
  recheckRow_->setVisible(view.pending.has_value());
  if (view.pending) {
    pendingText_->setPlain(kit::qs(view.pending->text));
    nodeError_->setPlain(kit::qs(view.pending->nodeError.value_or(std::string())));
    nodeError_->setVisible(view.pending->nodeError.has_value());
    recheckLine_->setStretch(1, view.pending->nodeError ? 0 : 1);
    recheck_->setEnabled(view.actionsEnabled);
  }

  summary_->setVisible(view.cacheSummary.has_value());
  if (view.cacheSummary) summary_->setPlain(kit::qs(*view.cacheSummary));
  // Cache entries by model, below the summary: only those that came, moved or went change rows.
  const std::vector<pages::NodeSectionView::CacheRow> none;
  const auto& rows = view.cacheSummary ? view.cacheRows : none;
  const int first = section_->rowCount() - 1 - int(cache_.size());
  for (auto it = cache_.begin(); it != cache_.end();) {
    const bool kept =
        std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.model == it->model; });
    if (kept) {
      ++it;
      continue;
    }
    section_->takeRow(it->row);
    // Later: a press on its trash may still be on its way out.
    it->row->hide();
    it->row->deleteLater();
    it = cache_.erase(it);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto found = std::find_if(cache_.begin() + std::ptrdiff_t(i), cache_.end(),
                                    [&](const CacheEntry& entry) { return entry.model == row.model; });
    if (found == cache_.end()) {
      cache_.insert(cache_.begin() + std::ptrdiff_t(i), makeCacheEntry(row.model));
      section_->insertRow(first + int(i), cache_[i].row);
      // Shown with this change when the section is on screen already, not a turn later.
      if (section_->isVisible()) cache_[i].row->show();
    } else if (found != cache_.begin() + std::ptrdiff_t(i)) {
      section_->takeRow(found->row);
      section_->insertRow(first + int(i), found->row);
      std::rotate(cache_.begin() + std::ptrdiff_t(i), found, found + 1);
    }
    CacheEntry& entry = cache_[i];
    entry.title->setFullText(kit::qs(row.title));
    kit::setPlainTooltip(entry.title, kit::qs(row.title));
    entry.size->setPlain(kit::qs(row.size));
    entry.trash->setEnabled(view.actionsEnabled);
  }

  remove_->setEnabled(view.actionsEnabled);
  footer_->setPlain(kit::qs(view.footer));
  shown_ = view;
}

// The GPU page drops this section when its GPU's node goes, which may happen while the dialog is
// open: the dialog hangs on the window, and only copies are used afterwards.
void NodeSection::askRemove() {
  removing_ = true;
  const pages::NodeDialog dialog = pages::removeNodeDialog(node_.name);
  store::SettingsStore& store = store_;
  const std::vector<std::string> arguments = pages::removeNodeArguments(node_.name);
  const QPointer<NodeSection> alive(this);
  const int chosen = ports_.ask(window(), kit::qs(dialog.title), kit::qs(dialog.message),
                                {{kit::qs(dialog.action), kit::DialogButton::Role::Destructive},
                                 {kit::L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (alive) removing_ = false;
  if (chosen == 0) store.node(arguments);
}

void NodeSection::askClear(const std::optional<std::string>& model) {
  clearing_ = model;
  const pages::NodeDialog dialog = pages::clearCacheDialog(node_.name, model);
  store::SettingsStore& store = store_;
  const std::vector<std::string> arguments = pages::clearCacheArguments(node_.name, model);
  const QPointer<NodeSection> alive(this);
  const int chosen = ports_.ask(window(), kit::qs(dialog.title), kit::qs(dialog.message),
                                {{kit::qs(dialog.action), kit::DialogButton::Role::Destructive},
                                 {kit::L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (alive) clearing_.reset();
  if (chosen == 0) store.node(arguments);
}

}  // namespace settings
