/*
 * Builds two small notices that turn plain data into wrapped, coloured text whose wording comes
 * from the `pages` functions. The disk access notice is laid out once from a folder and afterwards
 * redraws only its icon, when the palette changes. Its button is given a label here but no click
 * handler, so whoever takes it from `settingsButton()` has to connect it. The competing process
 * notice keeps one warning label, whose text can be replaced at any time through `setHint`.
 */
#include "models/model_notices.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/icons.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "pages/plan_facts.h"

namespace models {

namespace {
// Shared by the constructor and `redrawIcon`, so the name recorded on the icon and the symbol
// drawn stay the same.
const QString diskAccessSymbol = QStringLiteral("lock.trianglebadge.exclamationmark");
}

DiskAccessNotice::DiskAccessNotice(const ModelFolder& folder, QWidget* parent)
    : QWidget(parent), icon_(new QLabel(this)), settings_(new QPushButton(this)) {
  const auto texts = pages::diskAccessTexts(folder);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(4);
  auto* title = new kit::form::RoleLabel(kit::ColourRole::warning, kit::FontRole::body, this);
  title->setWordWrap(true);
  title->setPlain(kit::qs(texts.title));
  title_ = title;
  kit::setDumpProperties(icon_, diskAccessSymbol, kit::roleName(kit::ColourRole::warning));
  titleRow->addWidget(icon_, 0, Qt::AlignTop);
  titleRow->addWidget(title, 1);
  column->addLayout(titleRow);

  auto* advice = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption, this);
  advice->setWordWrap(true);
  advice->setPlain(kit::qs(texts.advice));
  column->addWidget(advice);

  auto* pathRow = new QHBoxLayout;
  // Cut in the middle, where the two ends tell folders apart; selectable, so that it can be copied.
  auto* path = new kit::ElidedLabel(kit::qs(texts.path), this);
  path->setElideMode(Qt::ElideMiddle);
  path->setHeight(kit::ElidedLabel::Height::shownText);
  path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Ignored drops the label's own width hint, so a long path cannot force the notice wider; the
  // stretch of 1 below gives it the room there is.
  path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  path->setFont(kit::font(kit::FontRole::monospaced));
  {
    QFont caption = kit::font(kit::FontRole::monospaced);
    caption.setPointSizeF(kit::font(kit::FontRole::caption).pointSizeF());
    path->setFont(caption);
  }
  kit::setTextColour(path, kit::ColourRole::secondary, kit::colour(kit::ColourRole::secondary, this));
  pathRow->addWidget(path, 1);
  pathRow->addStretch(0);
  kit::setButtonText(settings_, kit::qs(texts.button));
  // No system pane grants the access here (the folder's permissions do): a button that cannot act
  // is not shown.
  settings_->setHidden(!pages::diskAccessSettingsAvailable);
  pathRow->addWidget(settings_, 0, Qt::AlignVCenter);
  column->addLayout(pathRow);
  // Comes after `title_` is set, because the icon's size is measured from the title's font.
  redrawIcon();
}

// The icon's colour is baked into its pixmap, so a new palette reaches it only by drawing it
// again.
void DiskAccessNotice::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) redrawIcon();
}

void DiskAccessNotice::redrawIcon() {
  // Slightly smaller than a line of the title: a font height of 18 gives a symbol of 16.
  const int size = QFontMetrics(title_->font()).height() - 2;
  icon_->setPixmap(kit::symbolPixmap(diskAccessSymbol, kit::colour(kit::ColourRole::warning, this), size,
                                     devicePixelRatioF()));
}

CompetingProcessNotice::CompetingProcessNotice(const QString& hint, QWidget* parent)
    : QWidget(parent), warning_(new kit::form::WarningLabel(kit::FontRole::body, this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(warning_);
  setHint(hint);
}

QString CompetingProcessNotice::text() const { return warning_->text(); }

// The constructor goes through here too, so first and later hints are worded alike.
void CompetingProcessNotice::setHint(const QString& hint) {
  warning_->setText(kit::qs(pages::competingProcessText(kit::utf8(hint))));
}

}  // namespace models
