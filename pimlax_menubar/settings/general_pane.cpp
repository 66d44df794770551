/*
 * Builds the pane from three panels: the language picker, the folder of the settings files, and a
 * note about what outlives the application. A language picked here goes to the setter given to the
 * constructor; the pane writes no setting itself, and a failed save comes back through
 * setLanguageNotSaved. The folder's path is worked out from the store's state at the start and
 * again on each store change, and kept in a member that the label and the reveal button share.
 */
#include "settings/general_pane.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "l10n/ui_language.h"
#include "pages/settings_panes.h"
#include "settings/pane_parts.h"
#include "store/models_state.h"
#include "store/settings_store.h"
#include "store/status_state.h"

namespace settings {

namespace {

// A missing key gives nullopt, while a stored empty string gives an empty text, so callers can
// tell "nothing stored" from a stored value. The settings are read anew at each call.
std::optional<std::string> storedLanguage(const store::SettingsStore& model) {
  const QVariant stored = model.settings().value(kit::qs(l10n::UILanguage::key));
  if (!stored.isValid()) return std::nullopt;
  return kit::utf8(stored.toString());
}

}  // namespace

GeneralPane::GeneralPane(store::SettingsStore& model, kit::Ports& ports,
                         std::function<void(const QString&)> setLanguage, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("GeneralPane"));
  auto* column = paneColumn(this);

  auto* language = new kit::form::Section({}, this, kit::form::Section::Look::panel);
  language->setHeader(kit::L("表示言語"));
  // The platform's own form layout here, not the window's labelled-content rows.
  auto* form = new QFormLayout;
  picker_ = new QComboBox;
  picker_->setObjectName(QStringLiteral("language"));
  // Items are added in the order of languageEntries because the picker is driven by bare index:
  // shownLanguageIndex sets it and languageChoice receives it.
  for (const auto& entry : pages::languageEntries())
    picker_->addItem(kit::qs(entry.title), kit::qs(entry.raw));
  picker_->setCurrentIndex(static_cast<int>(pages::shownLanguageIndex(storedLanguage(model_))));
  form->addRow(kit::L("表示言語"), picker_);
  language->rows()->addLayout(form);
  language->rows()->addWidget(
      // Qt's own texts (context menus, standard buttons) load their language once, at start.
      tintedCaption(
          kit::L("入力欄の右クリックメニューや標準ダイアログのボタンなどの標準の項目は、アプリの再起動後に"
                 "切り替わります。"),
          pages::ColourRole::secondary, this));
  notSaved_ = tintedCaption(QString(), pages::ColourRole::error, this, true);
  notSaved_->setObjectName(QStringLiteral("languageNotSaved"));
  notSaved_->hide();
  language->rows()->addWidget(notSaved_);
  // QComboBox sends activated only for the user's own picks, not for setCurrentIndex, and also
  // when the same item is picked again. The stored language is therefore read at that moment, and
  // the setter runs only if languageChoice returns a value.
  connect(picker_, &QComboBox::activated, this, [this, setLanguage](int index) {
    if (index < 0) return;
    if (const auto choice = pages::languageChoice(storedLanguage(model_), static_cast<std::size_t>(index)))
      setLanguage(kit::qs(*choice));
  });
  column->addWidget(language);

  auto* files = new kit::form::Section({}, this, kit::form::Section::Look::panel);
  files->setHeader(kit::L("設定ファイル"));
  // The home in use, which an override or a switch of home moves away from the default one.
  auto homeInUse = [this] {
    return kit::qs(
        pages::settingsFilesHome(model_.cli(), model_.environment(), store::SettingsStore::home()));
  };
  shownHome_ = homeInUse();
  auto* location = new kit::LeadingLabeledContent(kit::L("場所"), shownHome_);
  location->setObjectName(QStringLiteral("location"));
  files->rows()->addWidget(location);
  auto* reveal = new QPushButton(kit::L("ファイルマネージャーで表示"));
  // The path is read at the click, so the button opens the folder the label shows even after the
  // home has moved.
  connect(reveal, &QPushButton::clicked, this, [this, &ports] { ports.reveal(shownHome_); });
  // The runner is no published property: every change is a chance that it moved.
  model_.onChanged(location, [this, location, homeInUse] {
    const QString home = homeInUse();
    if (home == shownHome_) return;
    shownHome_ = home;
    location->setText(home);
  });
  files->rows()->addWidget(reveal, 0, Qt::AlignLeft);
  files->rows()->addWidget(
      tintedCaption(kit::qs(pages::settingsFilesNote()), pages::ColourRole::secondary, this));
  column->addWidget(files);

  auto* app = new kit::form::Section({}, this, kit::form::Section::Look::panel);
  app->setHeader(kit::L("アプリ"));
  auto* keeps = new QLabel;
  keeps->setWordWrap(true);
  kit::setPlainText(keeps, kit::L("zuNOR を終了してもロード中のモデルは維持されます（Eject で解放）。"));
  kit::tintLabel(keeps, pages::ColourRole::secondary, this);
  app->rows()->addWidget(keeps);
  column->addWidget(app);
}

// The picker keeps its index here, and a new pick does not clear the line by itself.
void GeneralPane::setLanguageNotSaved(const QString& text) {
  kit::setPlainText(notSaved_, text);
  notSaved_->setVisible(!text.isEmpty());
}

}  // namespace settings
