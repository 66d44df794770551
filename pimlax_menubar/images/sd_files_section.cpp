#include "images/sd_files_section.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/disclosure_group.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/image_store.h"
#include "store/models_state.h"
#include "store/status_state.h"

namespace images {
namespace {

// A leading column, 2 points between its lines: the text over a caption in the secondary colour.
QWidget* twoLines(const std::string& top, const std::string& caption) {
  auto* column = new QWidget;
  auto* lines = new QVBoxLayout(column);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(2);
  // A file's name is cut with "…" on its line, so the row's button stays in reach.
  auto* name = new kit::form::ElidedRoleLabel(kit::ColourRole::primary);
  name->setFullText(kit::qs(top));
  auto* below = new kit::form::ElidedRoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  below->setFullText(kit::qs(caption));
  lines->addWidget(name);
  lines->addWidget(below);
  return column;
}

QWidget* unregisteredRow(store::ImageStore& store, const pages::UnregisteredRow& file, bool enabled) {
  auto* row = new QWidget;
  kit::setPlainTooltip(row, kit::qs(file.path));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(twoLines(file.name, file.detail), 1, Qt::AlignVCenter);
  auto* button = new QPushButton;
  kit::setButtonText(button, kit::L("検査して登録"));
  button->setObjectName(QStringLiteral("register:") + kit::qs(file.path));
  button->setEnabled(enabled);
  QObject::connect(button, &QPushButton::clicked, row,
                   [&store, kind = file.kind, path = file.path] { store.registerSD(kind, path); });
  kit::keepWidth(button);
  line->addWidget(button, 0, Qt::AlignVCenter);
  return row;
}

QWidget* unusableRow(const pages::SDFileRow& file) {
  QWidget* row = twoLines(file.label, file.value);
  // The reasons, one a line; an empty help without any.
  kit::setPlainTooltip(row, kit::qs(file.help));
  return row;
}

}  // namespace

StatusSource storeImageStatus(const store::ImageStore& store) {
  return [&store]() -> const ImageStatus* { return store.image() ? &*store.image() : nullptr; };
}

SDFilesSection::SDFilesSection(store::ImageStore& store, StatusSource status, QWidget* parent)
    : QWidget(parent),
      store_(store),
      status_(std::move(status)),
      section_(new kit::form::Section(QString(), this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(section_);
  store_.onChanged(this, [this] { refresh(); });
  refresh();
}

namespace {

// The rows a view makes: what is left when the buttons' state and the result line are set aside.
std::optional<pages::SDFilesSectionView> sdRowsOf(std::optional<pages::SDFilesSectionView> view) {
  if (view) {
    view->registerEnabled = false;
    view->result.reset();
    view->resultTone = pages::ColourRole::secondary;
  }
  return view;
}

}  // namespace

void SDFilesSection::refresh() {
  const ImageStatus* status = status_ ? status_() : nullptr;
  std::optional<pages::SDFilesSectionView> view;
  if (status) {
    const auto& listing = store_.unregistered();
    view = pages::sdFilesSection(*status, {listing.files, listing.message}, store_.imageMessage(),
                                 pages::sdFilesIdle(store_.imageAction(), store_.command()));
  }
  if (built_ && view == shown_) return;
  // An action starting or ending, or its result line, changes the rows' widgets in place: an open
  // group keeps its place and a button under the pointer stays.
  if (built_ && view && sdRowsOf(view) == sdRowsOf(shown_)) {
    shown_ = view;
    place(*view);
    return;
  }
  built_ = true;
  // The unregistered group starts collapsed each time it appears.
  if (!view || !view->unregisteredTitle) showUnregistered_ = false;
  shown_ = view;
  kit::form::showIf(this, view.has_value());
  section_->clearRows();
  registers_.clear();
  result_ = nullptr;
  if (view) build(*view);
}

void SDFilesSection::place(const pages::SDFilesSectionView& view) {
  for (QPushButton* button : registers_) button->setEnabled(view.registerEnabled);
  kit::form::showIf(result_, view.result.has_value());
  if (view.result) {
    result_->setRole(view.resultTone);
    result_->setPlain(kit::qs(*view.result));
  }
}

void SDFilesSection::build(const pages::SDFilesSectionView& view) {
  kit::setPlainText(section_->header(), kit::qs(view.header));
  section_->header()->setVisible(true);
  if (view.error) {
    auto* error = new kit::form::RoleLabel(kit::ColourRole::error);
    error->setWordWrap(true);
    error->setPlain(kit::qs(*view.error));
    section_->addRow(error);
  }
  for (const auto& file : view.usable) {
    // A file's name is cut on one line, never broken at its hyphens.
    section_->addRow(new kit::LeadingLabeledContent(kit::qs(file.label), kit::qs(file.value), nullptr, 1));
  }
  if (view.unregisteredTitle) {
    auto* group = new kit::DisclosureGroup(kit::qs(*view.unregisteredTitle));
    group->setObjectName(QStringLiteral("unregistered"));
    for (const auto& file : view.unregistered) {
      QWidget* row = unregisteredRow(store_, file, view.registerEnabled);
      registers_.push_back(row->findChild<QPushButton*>());
      group->rows()->addWidget(row);
    }
    group->setExpanded(showUnregistered_);
    connect(group, &kit::DisclosureGroup::expandedChanged, this, [this](bool on) { showUnregistered_ = on; });
    section_->addRow(group);
  } else if (view.unregisteredMessage) {
    auto* message = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
    message->setWordWrap(true);
    message->setPlain(kit::qs(*view.unregisteredMessage));
    section_->addRow(message);
  }
  if (view.unusableTitle) {
    auto* group = new kit::DisclosureGroup(kit::qs(*view.unusableTitle));
    group->setObjectName(QStringLiteral("unusable"));
    for (const auto& file : view.unusable) group->rows()->addWidget(unusableRow(file));
    group->setExpanded(showUnusable_);
    connect(group, &kit::DisclosureGroup::expandedChanged, this, [this](bool on) { showUnusable_ = on; });
    section_->addRow(group);
  }
  result_ = new kit::form::RoleLabel(view.resultTone, kit::FontRole::caption);
  result_->setWordWrap(true);
  section_->addRow(result_);
  place(view);
}

}  // namespace images
