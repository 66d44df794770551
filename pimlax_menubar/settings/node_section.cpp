#include "settings/node_section.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/form_styles.h"
#include "kit/image_form.h"
#include "kit/ports.h"
#include "kit/symbol_button.h"
#include "kit/text.h"
#include "store/daily_model.h"

namespace settings {
namespace {

kit::form::RoleLabel* nodeCaption(kit::ColourRole role, bool selectable) {
  auto* label = new kit::form::RoleLabel(role, kit::FontRole::caption);
  label->setWordWrap(true);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace

NodeSection::NodeSection(DailyModel& store, kit::Ports& ports, NodeState node, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports), node_(std::move(node)) {
  setObjectName(QStringLiteral("NodeSection"));
  build();
}

void NodeSection::build() {
  const pages::NodeSectionView view =
      pages::nodeSection(node_, store_.status(), store_.nodeError(), store_.command());
  auto* section = new kit::form::GroupedSection(kit::qs(view.header));
  section->addRow(new kit::LeadingLabeledContent(kit::L("アドレス"), kit::qs(view.address)));
  section->addRow(new kit::LeadingLabeledContent(kit::L("状態"), kit::qs(view.state)));

  if (view.pending) {
    auto* text = nodeCaption(kit::ColourRole::orange, true);
    text->setFont(kit::font(kit::FontRole::body));
    text->setPlain(kit::qs(view.pending->text));
    auto* pending = new kit::LeadingLabeledContent(kit::L("ノードへの返却"), text);
    pending->setObjectName(QStringLiteral("pendingReturn"));
    // The whole row in orange: its label too.
    QPalette palette = pending->label()->palette();
    palette.setColor(QPalette::WindowText, kit::colour(kit::ColourRole::orange, this));
    pending->label()->setPalette(palette);
    section->addRow(pending);
    auto* recheckRow = new QWidget;
    auto* line = new QHBoxLayout(recheckRow);
    line->setContentsMargins(0, 0, 0, 0);
    if (view.pending->nodeError) {
      auto* error = nodeCaption(kit::ColourRole::red, true);
      error->setPlain(kit::qs(*view.pending->nodeError));
      line->addWidget(error, 1);
    } else {
      line->addStretch(1);
    }
    auto* recheck = new QPushButton;
    kit::setButtonText(recheck, kit::L("返却を再確認"));
    recheck->setEnabled(view.actionsEnabled);
    connect(recheck, &QPushButton::clicked, this, [this] { store_.node(pages::recheckReleaseArguments()); });
    line->addWidget(recheck);
    section->addRow(recheckRow);
  }

  if (view.cacheSummary) {
    auto* summary = nodeCaption(kit::ColourRole::secondary, false);
    summary->setPlain(kit::qs(*view.cacheSummary));
    section->addRow(summary);
    for (const auto& row : view.cacheRows) {
      auto* entry = new QWidget;
      entry->setObjectName(kit::qs("cache:" + row.model.value_or(std::string())));
      auto* line = new QHBoxLayout(entry);
      line->setContentsMargins(0, 0, 0, 0);
      auto* title = new kit::form::RoleLabel(kit::ColourRole::primary);
      title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      title->setPlain(kit::qs(row.title));
      kit::setPlainTooltip(title, kit::qs(row.title));
      auto* size = new kit::form::RoleLabel(kit::ColourRole::secondary);
      size->setFont(kit::font(kit::FontRole::monospacedDigits));
      size->setPlain(kit::qs(row.size));
      auto* trash = new kit::SymbolButton(QStringLiteral("trash"), kit::ColourRole::red, 14);
      trash->setObjectName(kit::qs("trash:" + row.model.value_or(std::string())));
      kit::setPlainTooltip(trash, kit::L("キャッシュを削除"));
      trash->setAccessibleName(kit::L("キャッシュを削除"));
      trash->setEnabled(view.actionsEnabled);
      connect(trash, &QAbstractButton::clicked, this, [this, model = row.model] { askClear(model); });
      line->addWidget(title, 1);
      line->addWidget(size);
      line->addWidget(trash);
      section->addRow(entry);
    }
  }

  auto* bottom = new QWidget;
  auto* line = new QHBoxLayout(bottom);
  line->setContentsMargins(0, 0, 0, 0);
  auto* refresh = new QPushButton;
  kit::setButtonText(refresh, kit::L("状態を更新"));
  connect(refresh, &QPushButton::clicked, this, [this] { store_.loadGPUs(false, 30); });
  auto* remove = new QPushButton;
  remove->setObjectName(QStringLiteral("removeNode"));
  kit::setButtonText(remove, kit::L("ノードを削除"));
  remove->setEnabled(view.actionsEnabled);
  connect(remove, &QPushButton::clicked, this, [this] { askRemove(); });
  line->addWidget(refresh);
  line->addStretch(1);
  line->addWidget(remove);
  section->addRow(bottom);

  auto* footer = nodeCaption(kit::ColourRole::secondary, false);
  footer->setPlain(kit::qs(view.footer));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(section);
  column->addWidget(footer);
}

// The GPU page rebuilds its sections whenever the store changes, so this section may be gone when
// the dialog returns: the dialog hangs on the window, and only copies are used afterwards.
void NodeSection::askRemove() {
  removing_ = true;
  const pages::NodeDialog dialog = pages::removeNodeDialog(node_.name);
  DailyModel& store = store_;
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
  DailyModel& store = store_;
  const std::vector<std::string> arguments = pages::clearCacheArguments(node_.name, model);
  const QPointer<NodeSection> alive(this);
  const int chosen = ports_.ask(window(), kit::qs(dialog.title), kit::qs(dialog.message),
                                {{kit::qs(dialog.action), kit::DialogButton::Role::Destructive},
                                 {kit::L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (alive) clearing_.reset();
  if (chosen == 0) store.node(arguments);
}

}  // namespace settings
