#include "settings/folders_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/elided_label.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/symbol_button.h"
#include "kit/text.h"
#include "pages/settings_panes.h"
#include "settings/pane_parts.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/settings_store.h"

namespace settings {

FoldersPane::FoldersPane(store::SettingsStore& model, kit::Ports&, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("FoldersPane"));
  auto* column = paneColumn(this);
  auto* section = new kit::form::Section({}, this, kit::form::Section::Look::panel);
  section->setHeader(kit::L("GGUF を探すフォルダ"));
  auto* holder = new QWidget(section);
  rows_ = new QVBoxLayout(holder);
  rows_->setContentsMargins(0, 0, 0, 0);
  section->rows()->addWidget(holder);
  column->addWidget(section);
  column->addWidget(
      tintedCaption(kit::L("LM Studio・Hugging Face・Ollama などの保存先と、追加したフォルダ。設定は "
                           "model-folders.json に保存されます。"),
                    pages::ColourRole::secondary, this));
  auto* add = new QPushButton(kit::L("フォルダを追加…"), this);
  add->setObjectName(QStringLiteral("addFolder"));
  connect(add, &QPushButton::clicked, this, [this] { model_.addFolder(); });
  column->addWidget(add, 0, Qt::AlignLeft);
  // A refused change of the folders is told here, under the button it was asked with.
  error_ = tintedCaption({}, pages::ColourRole::error, this, true);
  error_->setObjectName(QStringLiteral("folderError"));
  column->addWidget(error_);
  refresh();
  showError();
  model_.onChanged(this, [this](store::Changes changes) {
    if (changes.any({store::Property::folders, store::Property::folderListError})) refresh();
    if (changes.contains(store::Property::folderAddError)) showError();
  });
}

void FoldersPane::showError() {
  const auto& error = model_.folderAddError();
  kit::setPlainText(error_, error ? kit::qs(*error) : QString());
  error_->setVisible(error.has_value());
}

void FoldersPane::refresh() {
  kit::form::clearLayout(rows_);
  // A list file that cannot be read is said as such: the entries shown (if any) are the last read.
  if (const auto& error = model_.folderListError()) {
    auto* unreadable = tintedCaption(kit::qs(*error), pages::ColourRole::error, this, true);
    unreadable->setObjectName(QStringLiteral("foldersError"));
    rows_->addWidget(unreadable);
  } else if (model_.folders().empty()) {
    // An empty section says what is missing and where to add it, not nothing.
    auto* none = tintedCaption(
        kit::L("フォルダはまだありません。「フォルダを追加…」で GGUF のあるフォルダを加えます。"),
        pages::ColourRole::secondary, this);
    none->setObjectName(QStringLiteral("noFolders"));
    rows_->addWidget(none);
  }
  // Rows go by position: two folders of one name both show, each sending that name.
  for (const auto& row : pages::folderRows(model_.folders())) {
    auto* line = new QWidget;
    line->setObjectName(QStringLiteral("folderRow"));
    auto* across = new QHBoxLayout(line);
    across->setContentsMargins(0, 2, 0, 2);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    // A long name or path (a cache's snapshot folder) is cut, so the switch and the remove button
    // stay in reach.
    texts->addWidget(new kit::ElidedLabel(kit::qs(row.name)));
    texts->addWidget(elidedCaption(kit::qs(row.path), pages::ColourRole::secondary, this, Qt::ElideMiddle));
    across->addLayout(texts, 1);
    across->addSpacing(12);
    auto* toggle = new kit::Switch;
    toggle->setObjectName(QStringLiteral("folderSwitch"));
    toggle->setAccessibleName(kit::qs(row.name));
    toggle->setChecked(row.enabled);
    const std::string folder = row.name;
    const bool enabled = row.enabled;
    connect(toggle, &kit::Switch::clicked, this, [this, toggle, folder, enabled](bool on) {
      // The switch holds no value: it shows the store's state until the reloaded list changes it.
      toggle->setChecked(enabled);
      model_.folder(pages::folderSwitchCommand(folder, on));
    });
    kit::keepWidth(toggle);
    across->addWidget(toggle, 0, Qt::AlignVCenter);
    if (row.removable) {
      auto* remove = new kit::SymbolButton(QStringLiteral("minus.circle"), kit::ColourRole::destructive, 16);
      remove->setObjectName(QStringLiteral("removeFolder"));
      remove->setAccessibleName(kit::qs("remove " + row.name));
      remove->setAutoRaise(true);
      connect(remove, &QToolButton::clicked, this,
              [this, folder] { model_.folder(pages::folderRemoveCommand(folder)); });
      kit::keepWidth(remove);
      across->addWidget(remove, 0, Qt::AlignVCenter);
    }
    rows_->addWidget(line);
  }
}

}  // namespace settings
