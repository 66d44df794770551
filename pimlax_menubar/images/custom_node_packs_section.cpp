/*
 * Draws the verdicts on custom node packs as one block per pack, with a footer below. `refresh`
 * turns the status and its formatted time into a page view, compares that with the view last drawn
 * and rebuilds the rows when they differ. The view holds the finished texts, so what is compared
 * is what the user would see.
 */
#include "images/custom_node_packs_section.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "kit/form_kit.h"
#include "kit/icons.h"
#include "kit/text.h"

namespace images {
namespace {

// Returns a block without a parent; the caller has to place it. The first line holds icon, name
// and verdict, and the reasons follow beneath.
QWidget* packBlock(const pages::PackBlock& pack) {
  auto* block = new QWidget;
  auto* lines = new QVBoxLayout(block);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(2);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(6);
  auto* name = new kit::form::RoleLabel(kit::ColourRole::primary);
  name->setPlain(kit::qs(pack.name));
  auto* icon = new QLabel;
  const kit::ColourRole role = pack.iconTone;
  // The icon is as high as a line of the name's font, so it follows the font's size.
  const int size = QFontMetrics(name->font()).height();
  icon->setPixmap(kit::symbolPixmap(kit::qs(pack.icon), kit::colour(role, block), size));
  kit::setDumpProperties(icon, kit::qs(pack.icon), kit::roleName(role));
  auto* verdict = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  verdict->setPlain(kit::qs(pack.verdict));
  titleLine->addWidget(icon, 0, Qt::AlignVCenter);
  titleLine->addWidget(name, 0, Qt::AlignVCenter);
  // The stretch pushes the verdict to the right edge.
  titleLine->addStretch(1);
  titleLine->addWidget(verdict, 0, Qt::AlignVCenter);
  lines->addLayout(titleLine);
  for (const auto& text : pack.lines) {
    auto* line = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
    line->setWordWrap(true);
    line->setPlain(kit::qs(text));
    // Indents the reasons past the icon, so that they read as belonging to the name above.
    line->setContentsMargins(24, 0, 0, 0);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lines->addWidget(line);
  }
  return block;
}

}  // namespace

// Gives none at the first step that fails: no time, a time `verdictSeconds` does not accept, an
// invalid date or an empty text. The seconds count from the Unix epoch and are shown in local
// time.
std::optional<std::string> verdictDate(const std::optional<double>& time) {
  if (!time) return std::nullopt;
  const auto seconds = pages::verdictSeconds(*time);
  if (!seconds) return std::nullopt;
  const QDateTime local = QDateTime::fromSecsSinceEpoch(*seconds);
  if (!local.isValid()) return std::nullopt;
  // Numeric date, hours and minutes: the C locale's short format would name the month.
  const QString text = kit::numericDateTime(local);
  if (text.isEmpty()) return std::nullopt;
  return kit::utf8(text);
}

CustomNodePacksSection::CustomNodePacksSection(QWidget* parent)
    : QWidget(parent),
      section_(new kit::form::Section(kit::L("zuNOR の ComfyUI のカスタムノード"))),
      footer_(new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)) {
  footer_->setWordWrap(true);
  footer_->setContentsMargins(10, 0, 10, 0);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(section_);
  column->addWidget(footer_);
}

void CustomNodePacksSection::refresh(const CustomNodesStatus& status) {
  pages::PacksSection view = pages::packsSection(status, verdictDate(status.time));
  // `shown_` is empty before the first call and an empty optional equals no view, so the first
  // refresh draws even a view without packs.
  if (shown_ == view) return;
  // Rows are appended below, so the old ones must go first or the packs would appear twice.
  section_->clearRows();
  for (const auto& pack : view.packs) section_->addRow(packBlock(pack));
  if (view.empty) {
    auto* empty = new kit::form::RoleLabel(kit::ColourRole::secondary);
    empty->setPlain(kit::qs(*view.empty));
    section_->addRow(empty);
  }
  footer_->setPlain(kit::qs(view.footer));
  // Moved from only here, after the rows and the footer have been read from it.
  shown_ = std::move(view);
}

}  // namespace images
