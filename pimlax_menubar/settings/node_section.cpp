#include "settings/node_section.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <string_view>
#include <vector>

#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/own_face.h"
#include "kit/ports.h"
#include "kit/row_list.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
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

void NodeSection::setNode(NodeState node) {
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
  cache_ = new kit::RowListView;
  cache_->setObjectName(QStringLiteral("nodeCache"));
  // A few entries show whole; thousands scroll within the list, which draws only those in sight.
  cache_->setFitToRows(420);
  cache_->setSelectionMode(QAbstractItemView::NoSelection);
  connect(cache_, &kit::RowListView::buttonClicked, this, [this](const QString& key, const QString&) {
    const int at = cache_->rowModel()->rowOf(key);
    if (at >= 0 && size_t(at) < cached_->size()) askClear((*cached_)[size_t(at)].model);
  });
  section_->addRow(cache_);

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

void NodeSection::apply(pages::NodeSectionView view) {
  // A node may cache thousands of models: their entries are moved to the list and kept there alone,
  // not copied for it and again for the view shown. At 10,000 entries each copy made and freed
  // costs a change more than the rows it draws.
  std::vector<pages::NodeSectionView::CacheRow> rows;
  if (view.cacheSummary) rows = std::move(view.cacheRows);
  view.cacheRows.clear();
  if (shown_ == view && rows == *cached_) return;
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
  // Cache entries by model, below the summary: only those that came, moved, changed or went are
  // drawn again, and the rows made when whether the entries act changes.
  const bool acts = view.actionsEnabled;
  auto key = [](const pages::NodeSectionView::CacheRow& row) {
    return QStringLiteral("cache:") + kit::qs(row.model.value_or(std::string()));
  };
  // Entries whose name the font draws itself are as high as each other.
  auto sizeClass =
      [title = kit::OwnFace(kit::font(kit::FontRole::body))](const pages::NodeSectionView::CacheRow& row) {
        return title.line(row.title) ? 0 : -1;
      };
  // A key is made only when asked for where no two entries are of one model.
  std::vector<std::string_view> models;
  models.reserve(rows.size());
  for (const auto& row : rows)
    models.push_back(row.model ? std::string_view(*row.model) : std::string_view());
  const bool unique = kit::allDifferent(std::move(models));
  kit::showRows(
      *cache_, cached_, std::move(rows),
      [acts](const pages::NodeSectionView::CacheRow& row) {
        const QString model = kit::qs(row.model.value_or(std::string()));
        kit::ListRow entry;
        entry.key = QStringLiteral("cache:") + model;
        // A cached model's name can be long: cut in the middle with "…", whole in the tooltip.
        entry.title = kit::qs(row.title);
        entry.mark = kit::qs(row.size);
        // Drawn on the section's panel, lighter than the window the list's secondary ink is chosen for:
        // the size reads in the primary ink, at the title's size.
        entry.markFont = kit::FontRole::body;
        entry.markRole = kit::ColourRole::primary;
        entry.divided = true;
        entry.buttons.push_back(kit::symbolButton(
            QStringLiteral("trash:") + model, QStringLiteral("trash"), kit::ColourRole::destructive, 14,
            kit::L("キャッシュを削除"), acts, kit::L("キャッシュを削除")));
        return entry;
      },
      key, sizeClass, acts ? 1 : 0, unique);
  cache_->setVisible(!cached_->empty());

  remove_->setEnabled(view.actionsEnabled);
  footer_->setPlain(kit::qs(view.footer));
  shown_ = std::move(view);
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
