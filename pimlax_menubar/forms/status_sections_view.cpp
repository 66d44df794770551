#include "forms/status_sections_view.h"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/font_roles.h"
#include "kit/text.h"

namespace {

constexpr int sectionLabelWidth = 118;

QLabel* sectionText(const std::string& text, kit::FontRole role, QWidget* parent) {
  auto* label = new QLabel(parent);
  kit::setPlainText(label, kit::qs(text));
  label->setFont(kit::font(role));
  return label;
}

}  // namespace

StatusSectionsView::StatusSectionsView(const std::vector<DailyStatus::Section>& sections, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("StatusSectionsView"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  for (const auto& section : sections) {
    auto* block = new QVBoxLayout;
    block->setSpacing(4);
    block->addWidget(sectionText(section.title, kit::FontRole::subheadline, this));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(3);
    grid->setColumnMinimumWidth(0, sectionLabelWidth);
    grid->setColumnStretch(1, 1);
    int line = 0;
    for (const auto& row : section.rows) {
      auto* key = sectionText(row.key, kit::FontRole::callout, this);
      key->setFixedWidth(sectionLabelWidth);
      key->setWordWrap(true);
      QPalette quiet = key->palette();
      quiet.setColor(QPalette::WindowText, kit::colour(kit::ColourRole::secondary, this));
      key->setPalette(quiet);
      auto* value = sectionText(row.value, kit::FontRole::callout, this);
      value->setWordWrap(true);
      value->setTextInteractionFlags(Qt::TextSelectableByMouse);
      value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      grid->addWidget(key, line, 0, Qt::AlignTop);
      grid->addWidget(value, line, 1, Qt::AlignTop);
      ++line;
    }
    block->addLayout(grid);
    column->addLayout(block);
  }
}
