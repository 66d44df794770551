#include "settings/folders_pane.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <string_view>
#include <vector>

#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/own_face.h"
#include "kit/row_list.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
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
  // A list file that cannot be read is said as such: the entries shown (if any) are the last read.
  unreadable_ = tintedCaption({}, pages::ColourRole::error, this, true);
  unreadable_->setObjectName(QStringLiteral("foldersError"));
  section->rows()->addWidget(unreadable_);
  // An empty section says what is missing and where to add it, not nothing.
  none_ =
      tintedCaption(kit::L("フォルダはまだありません。「フォルダを追加…」で GGUF のあるフォルダを加えます。"),
                    pages::ColourRole::secondary, this);
  none_->setObjectName(QStringLiteral("noFolders"));
  section->rows()->addWidget(none_);
  list_ = new kit::RowListView(section);
  list_->setObjectName(QStringLiteral("folders"));
  // A few folders show whole; thousands scroll within the list, which draws only those in sight.
  list_->setFitToRows(420);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  section->rows()->addWidget(list_);
  connect(list_, &kit::RowListView::buttonClicked, this, &FoldersPane::pressed);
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
  const auto& error = model_.folderListError();
  kit::setPlainText(unreadable_, error ? kit::qs(*error) : QString());
  unreadable_->setVisible(error.has_value());
  none_->setVisible(!error && model_.folders().empty());
  // Rows go by position: two folders of one name both show, each sending that name.
  auto key = [](const ModelFolder& folder) { return QStringLiteral("folder:") + kit::qs(folder.name); };
  // Rows whose name and path the fonts draw themselves are as high as each other, by their lines
  // and buttons. A gone folder's path carries the mark that says so.
  const kit::OwnFace caption(kit::font(kit::FontRole::caption));
  auto sizeClass = [title = kit::OwnFace(kit::font(kit::FontRole::body)), caption,
                    goneOwn = caption.line(pages::folderRow(ModelFolder{}).path)](const ModelFolder& folder) {
    if (!title.line(folder.name) || !caption.line(folder.path) || !(folder.exists || goneOwn)) return -1;
    return (folder.preset ? 0 : 1) | (folder.exists && folder.path.empty() ? 2 : 0);
  };
  // The store's list itself, shared: a folder's row is made from it when drawn, and its key when
  // asked for where no two folders have one name.
  auto folders = model_.sharedFolders();
  std::vector<std::string_view> names;
  names.reserve(folders->size());
  for (const auto& folder : *folders) names.push_back(folder.name);
  const bool unique = kit::allDifferent(std::move(names));
  kit::showRows(
      *list_, shown_, std::move(folders),
      [key](const ModelFolder& folder) {
        const pages::FolderRow row = pages::folderRow(folder);
        kit::ListRow line;
        line.key = key(folder);
        line.title = kit::qs(row.name);
        line.titleElide = Qt::ElideRight;
        // A long name or path (a cache's snapshot folder) is cut, so the switch and the remove button
        // stay in reach.
        line.subtitle = kit::qs(row.path);
        line.subtitleElide = Qt::ElideMiddle;
        line.buttons.push_back(kit::toggleButton(QStringLiteral("folderSwitch"), row.enabled, line.title));
        if (row.removable)
          line.buttons.push_back(
              kit::symbolButton(QStringLiteral("removeFolder"), QStringLiteral("minus.circle"),
                                kit::ColourRole::destructive, 16, kit::qs("remove " + row.name)));
        return line;
      },
      key, sizeClass, 0, unique);
  list_->setVisible(!shown_->empty());
}

void FoldersPane::pressed(const QString& key, const QString& button) {
  const int at = list_->rowModel()->rowOf(key);
  if (at < 0 || size_t(at) >= shown_->size()) return;
  const ModelFolder& folder = (*shown_)[size_t(at)];
  if (button == QLatin1String("folderSwitch"))
    model_.folder(pages::folderSwitchCommand(folder.name, !folder.enabled));
  else if (button == QLatin1String("removeFolder"))
    model_.folder(pages::folderRemoveCommand(folder.name));
}

}  // namespace settings
