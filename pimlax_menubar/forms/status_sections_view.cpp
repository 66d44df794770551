/*
 * Lays out status sections as titled two-column grids and updates them in place where it can.
 * `setSections` does nothing for equal data, rewrites the value labels when the titles and keys
 * are unchanged, and otherwise deletes the labels and calls `build` again. `sections_` holds the
 * data last shown and `shown_` its labels; the two run in parallel, index by index, and `build`
 * fills both.
 */
#include "forms/status_sections_view.h"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/text.h"

namespace forms {

namespace {

// Each section has a grid of its own, so a common key width is what lines up the values from one
// section to the next.
constexpr int sectionLabelWidth = 118;

QLabel* sectionText(const std::string& text, kit::FontRole role, QWidget* parent) {
  auto* label = new kit::WrappingLabel(parent);
  kit::setPlainText(label, kit::qs(text));
  label->setFont(kit::font(role));
  return label;
}

// Sets a label's text only when it differs: an equal text keeps the user's selection in it.
void setStatusValue(QLabel* label, const std::string& text) {
  const QString wanted = kit::qs(text);
  if (label->text() != wanted) kit::setPlainText(label, wanted);
}

}  // namespace

StatusSectionsView::StatusSectionsView(const std::vector<DailyStatus::Section>& sections, QWidget* parent)
    : QWidget(parent), column_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("StatusSectionsView"));
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(12);
  build(sections);
}

bool StatusSectionsView::sameShape(const std::vector<DailyStatus::Section>& sections) const {
  if (sections.size() != sections_.size()) return false;
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& now = sections_[i];
    const auto& next = sections[i];
    // The row counts are compared first, so that the index in the loop below is valid on both
    // sides.
    if (now.title != next.title || now.rows.size() != next.rows.size()) return false;
    for (size_t j = 0; j < next.rows.size(); ++j)
      if (now.rows[j].key != next.rows[j].key) return false;
  }
  return true;
}

void StatusSectionsView::setSections(const std::vector<DailyStatus::Section>& sections) {
  if (sections == sections_) return;
  if (!sameShape(sections)) {
    // The labels are children of this view, not of the layouts, so deleting the layouts alone
    // would leave them on screen.
    for (auto& shown : shown_) {
      delete shown.title;
      for (auto& [key, value] : shown.rows) {
        delete key;
        delete value;
      }
    }
    // `build` appends, so the pointers to the deleted labels must go first. The loop then takes
    // each section's layout out of the column and deletes it together with the grid nested in it.
    shown_.clear();
    while (QLayoutItem* item = column_->takeAt(0)) delete item;
    build(sections);
    return;
  }
  // The shapes match here, so an index into `sections` is valid in `shown_` too. Labels whose text
  // is unchanged are not touched.
  for (size_t i = 0; i < sections.size(); ++i)
    for (size_t j = 0; j < sections[i].rows.size(); ++j)
      setStatusValue(shown_[i].rows[j].second, sections[i].rows[j].value);
  sections_ = sections;
}

void StatusSectionsView::build(const std::vector<DailyStatus::Section>& sections) {
  // Kept for the comparisons in the next `setSections`.
  sections_ = sections;
  for (const auto& section : sections) {
    Shown shown{sectionText(section.title, kit::FontRole::subheadline, this), {}};
    auto* block = new QVBoxLayout;
    block->setSpacing(4);
    block->addWidget(shown.title);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(3);
    grid->setColumnMinimumWidth(0, sectionLabelWidth);
    // The value column takes the width the keys leave over.
    grid->setColumnStretch(1, 1);
    int line = 0;
    for (const auto& row : section.rows) {
      auto* key = sectionText(row.key, kit::FontRole::callout, this);
      key->setFixedWidth(sectionLabelWidth);
      key->setWordWrap(true);
      kit::tint(key, kit::ColourRole::secondary);
      auto* value = sectionText(row.value, kit::FontRole::callout, this);
      value->setWordWrap(true);
      value->setTextInteractionFlags(Qt::TextSelectableByMouse);
      // With the horizontal hint ignored, a long value wraps in the width it is given instead of
      // widening the view.
      value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      // A value given more lines than it needs starts level with its key, not a line below it.
      value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      grid->addWidget(key, line, 0, Qt::AlignTop);
      grid->addWidget(value, line, 1, Qt::AlignTop);
      // Appended in the order of `section.rows`, because `setSections` finds a value's label by
      // its row index.
      shown.rows.emplace_back(key, value);
      ++line;
    }
    block->addLayout(grid);
    column_->addLayout(block);
    // Labels made after the view is on screen show only when told to.
    shown.title->show();
    for (auto& [key, value] : shown.rows) {
      key->show();
      value->show();
    }
    shown_.push_back(std::move(shown));
  }
}

}  // namespace forms
