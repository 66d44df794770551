/*
 * Shows a configuration's name as a title and edits it in a popup under it. A double click only
 * emits a signal: the owner answers by calling openPopover(), and the title passes the popover's
 * signals on. A popover reports one ending at most, committed, cancelled or dismissed, with
 * finished_ as the guard between finish() and hideEvent(). Nothing here renames the configuration;
 * that is left to whoever receives committed.
 */
#include "configurations/config_name_title.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "kit/text_field.h"
#include "pages/config_detail.h"
#include "unicode/shown_names.h"

namespace configurations {

ConfigNamePopover::ConfigNamePopover(const QString& text, Refusal refusal, QWidget* parent)
    : QFrame(parent, Qt::Popup), refuses_(std::move(refusal)) {
  setObjectName(QStringLiteral("renamePopover"));
  // The popover deletes itself once closed, which also clears the title's QPointer to it.
  setAttribute(Qt::WA_DeleteOnClose);
  setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(10);
  auto* title = new QLabel;
  kit::setPlainText(title, kit::L("構成の名前"));
  title->setFont(kit::font(kit::FontRole::headline));
  column->addWidget(title);
  // The kit's field: a name with emoji would cost QLineEdit several frames a key.
  field_ = new kit::TextField(text);
  field_->setObjectName(QStringLiteral("name"));
  field_->setFixedWidth(280);
  column->addWidget(field_);
  refusal_ = new kit::form::RoleLabel(kit::ColourRole::error, kit::FontRole::caption);
  refusal_->setObjectName(QStringLiteral("refusal"));
  refusal_->setWordWrap(true);
  refusal_->setFixedWidth(280);
  refusal_->hide();
  column->addWidget(refusal_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton;
  kit::setButtonText(cancel, kit::L("キャンセル"));
  cancel->setAutoDefault(false);
  change_ = new QPushButton;
  kit::setButtonText(change_, kit::L("変更"));
  change_->setAutoDefault(false);
  row->addWidget(cancel);
  row->addWidget(change_);
  column->addLayout(row);

  // Without a refusal function no name is refused. A blank name may have no reason to show, yet it
  // still disables the button. The popup is resized because the reason's label comes and goes.
  auto enable = [this](const QString& now) {
    const QString why = refuses_ ? refuses_(now) : QString();
    kit::setPlainText(refusal_, why);
    refusal_->setVisible(!why.isEmpty());
    change_->setEnabled(why.isEmpty() && !pages::trimmedConfigName(kit::utf8(now)).empty());
    adjustSize();
  };
  // Checks the starting text before the signal is connected, so opening the popover emits no edit.
  enable(text);
  connect(field_, &kit::TextField::textChanged, this, [this, enable](const QString& now) {
    enable(now);
    emit edited(now);
  });
  // Return commits even while "変更" is disabled: a blank name resets to the stored one.
  connect(field_, &kit::TextField::returnPressed, this, [this] { finish(true); });
  connect(change_, &QPushButton::clicked, this, [this] { finish(true); });
  connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
}

void ConfigNamePopover::finish(bool commit) {
  // Return can come through the field's signal and through keyPressEvent(); once one has finished
  // the popover, the other does nothing.
  if (finished_) return;
  // A refused name stays in the field with its reason beside it.
  if (commit && refuses_ && !refuses_(field_->text()).isEmpty()) return;
  finished_ = true;
  // Closed first, then the action: the editing state is off before the name is applied.
  close();
  // Closing only schedules the deletion, so the popover can still emit here.
  if (commit)
    emit committed();
  else
    emit cancelled();
}

void ConfigNamePopover::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    finish(false);
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    finish(true);
    return;
  }
  QFrame::keyPressEvent(event);
}

// Reached by every way of closing. When finish() did not start it, as with a click outside or
// closePopover(), it counts as a dismissal.
void ConfigNamePopover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  if (!finished_) {
    finished_ = true;
    emit dismissed();
  }
}

ConfigNameTitle::ConfigNameTitle(const QString& name, QWidget* parent)
    : kit::ElidedLabel(parent), name_(name) {
  setObjectName(name);
  setFont(kit::font(kit::FontRole::title2, QFont::Bold));
  setElideMode(Qt::ElideMiddle);
  kit::setPlainTooltip(this, kit::L("ダブルクリックで名前を変更"));
  setEditedText(QString());
}

// Empty text brings back the name given at construction: with "a" stored, "" shows "a".
void ConfigNameTitle::setEditedText(const QString& text) {
  // A name from a hand-edited file may hold an override that would reorder the title.
  const QString shown = text.isEmpty() ? name_ : text;
  setFullText(kit::qs(unicode::shownAsHeld(kit::utf8(shown))));
}

void ConfigNameTitle::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  emit doubleClicked();
}

void ConfigNameTitle::openPopover(const QString& text) {
  // A closed popover lingers until its deferred deletion; a new one opens meanwhile.
  if (popover_ && popover_->isVisible()) return;
  // The popover takes its own copy of the refusal, so a later setRefusal() affects only the next
  // one opened.
  auto* popover = new ConfigNamePopover(text, refusal_, this);
  popover_ = popover;
  connect(popover, &ConfigNamePopover::edited, this, &ConfigNameTitle::edited);
  connect(popover, &ConfigNamePopover::committed, this, &ConfigNameTitle::committed);
  connect(popover, &ConfigNamePopover::cancelled, this, &ConfigNameTitle::cancelled);
  connect(popover, &ConfigNamePopover::dismissed, this, &ConfigNameTitle::dismissed);
  popover->adjustSize();
  // A popup is a window of its own, placed in screen coordinates even though the title is its
  // parent.
  popover->move(mapToGlobal(QPoint(0, height())));
  popover->show();
  popover->field()->setFocus();
}

void ConfigNameTitle::closePopover() {
  if (popover_) popover_->close();
}

}  // namespace configurations
