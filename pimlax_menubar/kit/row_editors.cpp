// The live widgets over a row list: the buttons of the rows in sight, and the read-only field a
// selectable title opens in.
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <memory>

#include "kit/form_styles.h"
#include "kit/link_button.h"
#include "kit/row_list.h"
#include "kit/row_parts.h"
#include "kit/symbol_button.h"
#include "kit/text.h"

namespace kit {

namespace {

const char* const buttonNamesProperty = "rowButtonNames";
const char* const checkedProperty = "rowChecked";

}  // namespace

QAbstractButton* row_parts::rowButton(const RowButton& button) {
  QAbstractButton* made = nullptr;
  switch (button.look) {
    case RowButton::Look::link: {
      auto* link = new LinkButton;
      link->setLinkText(button.text);
      link->setAutoDefault(false);
      made = link;
      break;
    }
    case RowButton::Look::push: {
      auto* push = new QPushButton;
      setButtonText(push, button.text);
      push->setAutoDefault(false);
      made = push;
      break;
    }
    case RowButton::Look::toggle:
      made = new Switch;
      break;
    case RowButton::Look::symbol:
      made = new SymbolButton(button.text, button.role, button.size);
      break;
  }
  made->setObjectName(button.name);
  return made;
}

int row_parts::buttonHeight(const RowButton& button) {
  thread_local QHash<int, int> heights;
  const int key = int(button.look) << 16 | (button.size & 0xffff);
  auto found = heights.find(key);
  if (found == heights.end()) {
    RowButton probe = button;
    // A link stands in a push button's height, as a row of either has always been.
    if (probe.look == RowButton::Look::link) probe.look = RowButton::Look::push;
    if (probe.look == RowButton::Look::push) probe.text = QStringLiteral("Load");
    std::unique_ptr<QAbstractButton> made(rowButton(probe));
    found = heights.insert(key, made->sizeHint().height());
  }
  return *found;
}

int RowDelegate::buttonsWidth(const ListRow& row) const {
  int width = 0;
  for (const auto& button : row.buttons) {
    const QString key = QString::number(int(button.look)) + QLatin1Char(':') +
                        (button.look == RowButton::Look::symbol ? QString::number(button.size) : QString()) +
                        QLatin1Char(':') + button.text;
    auto found = buttonWidths_.find(key);
    if (found == buttonWidths_.end()) {
      std::unique_ptr<QAbstractButton> probe(row_parts::rowButton(button));
      found = buttonWidths_.insert(key, probe->sizeHint().width());
    }
    width += *found;
  }
  return width + (row.buttons.empty() ? 0 : row_parts::itemSpacing * (int(row.buttons.size()) - 1));
}

QWidget* RowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                   const QModelIndex& index) const {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  auto* strip = new QWidget(parent);
  strip->setObjectName(model->row(index.row()).key);
  auto* line = new QHBoxLayout(strip);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(row_parts::itemSpacing);
  setEditorData(strip, index);
  return strip;
}

void RowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  if (!model) return;
  const ListRow& row = model->row(index.row());
  // A row may take another key in its place: its buttons send the one it has now.
  editor->setObjectName(row.key);
  QStringList names;
  for (const auto& button : row.buttons)
    names << button.name + QLatin1Char(':') + QString::number(int(button.look)) + QLatin1Char(':') +
                 (button.look == RowButton::Look::symbol ? button.text : QString());
  auto* line = static_cast<QHBoxLayout*>(editor->layout());
  if (editor->property(buttonNamesProperty).toStringList() != names) {
    // Later: the press that changed the row may still be on its way out of one of them.
    while (QLayoutItem* item = line->takeAt(0)) {
      item->widget()->hide();
      item->widget()->deleteLater();
      delete item;
    }
    for (const auto& button : row.buttons) {
      QAbstractButton* made = row_parts::rowButton(button);
      const QString name = button.name;
      connect(made, &QAbstractButton::clicked, this, [this, editor, made, name] {
        // A switch shows the row's state, not its own: the state changes when the row does.
        if (made->isCheckable()) made->setChecked(made->property(checkedProperty).toBool());
        emit const_cast<RowDelegate*>(this)->buttonClicked(editor->objectName(), name);
      });
      line->addWidget(made, 0, Qt::AlignVCenter);
    }
    editor->setProperty(buttonNamesProperty, names);
  }
  for (size_t i = 0; i < row.buttons.size(); ++i) {
    const auto& button = row.buttons[i];
    auto* shown = static_cast<QAbstractButton*>(line->itemAt(int(i))->widget());
    if (auto* link = qobject_cast<LinkButton*>(shown))
      link->setLinkText(button.text);
    else if (auto* push = qobject_cast<QPushButton*>(shown))
      setButtonText(push, button.text);
    if (shown->isCheckable()) {
      shown->setProperty(checkedProperty, button.checked);
      shown->setChecked(button.checked);
    }
    if (!button.accessibleName.isEmpty()) shown->setAccessibleName(button.accessibleName);
    shown->setEnabled(button.enabled);
    setPlainTooltip(shown, button.tooltip);
  }
  editor->adjustSize();
}

void RowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
  const auto* model = qobject_cast<const RowListModel*>(index.model());
  if (!model) return;
  const ListRow& row = model->row(index.row());
  const QSize size = editor->sizeHint();
  if (row.kind == ListRow::Kind::card) {
    const QRect inner = QRect(option.rect.topLeft(), shownCardSize(row))
                            .adjusted(row_parts::cardInset, row_parts::cardInset, -row_parts::cardInset,
                                      -row_parts::cardInset);
    editor->setGeometry(
        QRect(QPoint(inner.right() + 1 - size.width(), inner.bottom() + 1 - size.height()), size));
    return;
  }
  const int inset = row.kind == ListRow::Kind::line ? row_parts::lineInsetX : row_parts::rowInsetX;
  // A line whose failure wraps below keeps its buttons on its first line.
  const QRect band =
      row_parts::followsWidth(row)
          ? QRect(option.rect.topLeft(), QSize(option.rect.width(), row_parts::rowSize(row).height()))
          : option.rect;
  if (row.buttonsLeading) {
    // A row of buttons alone (a link under a list) starts at the left.
    editor->setGeometry(QRect(QPoint(band.x() + inset, band.center().y() + 1 - size.height() / 2), size));
    return;
  }
  editor->setGeometry(QRect(
      QPoint(band.right() + 1 - inset - size.width(), band.center().y() + 1 - size.height() / 2), size));
}

QRect RowListView::selectableTitleAt(const QPoint& at) const {
  const QModelIndex index = indexAt(at);
  if (!index.isValid()) return {};
  const ListRow& row = model_->row(index.row());
  if (!row.titleSelectable || row.kind != ListRow::Kind::item) return {};
  const QRect title = delegate_->titleRect(visualRect(index), row);
  return title.contains(at) ? title : QRect();
}

void RowListView::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::LeftButton) {
    if (const QRect title = selectableTitleAt(at); !title.isEmpty()) {
      openTitleField(indexAt(at), title);
      return;
    }
  }
  QListView::mousePressEvent(event);
}

void RowListView::mouseMoveEvent(QMouseEvent* event) {
  // Text to select shows the text cursor.
  if (selectableTitleAt(event->position().toPoint()).isEmpty())
    viewport()->unsetCursor();
  else
    viewport()->setCursor(Qt::IBeamCursor);
  QListView::mouseMoveEvent(event);
}

void RowListView::openTitleField(const QModelIndex& index, const QRect& title) {
  if (titleField_ == nullptr) {
    titleField_ = new QLineEdit(viewport());
    titleField_->setObjectName(QStringLiteral("selectableTitle"));
    titleField_->setReadOnly(true);
    titleField_->setFrame(false);
    titleField_->setFont(kit::font(FontRole::body));
    titleField_->setContextMenuPolicy(Qt::DefaultContextMenu);
    // Drawn over the row as its title is: no field of its own behind the text.
    titleField_->setAutoFillBackground(false);
    titleField_->setStyleSheet(
        QStringLiteral("QLineEdit { background: transparent; padding: 0; margin: 0; }"));
    titleField_->installEventFilter(this);
  }
  const ListRow& row = model_->row(index.row());
  titleField_->setText(row.title);
  // The field's own line, centred on the drawn title's.
  const int height = std::max(title.height(), titleField_->sizeHint().height());
  titleField_->setGeometry(title.x(), title.center().y() + 1 - height / 2, title.width(), height);
  titleField_->show();
  titleField_->setFocus(Qt::MouseFocusReason);
  // The whole text chosen: a copy takes the title as it is, whatever its room cuts of it.
  titleField_->selectAll();
  delegate_->setOpenTitle(row.key);
  viewport()->update();
}

void RowListView::closeTitleField() {
  if (titleField_ == nullptr || !titleField_->isVisible()) return;
  titleField_->hide();
  delegate_->setOpenTitle({});
  viewport()->update();
}

bool RowListView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == titleField_ && event->type() == QEvent::FocusOut) {
    // A context menu of the field's own keeps it open.
    if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
      QTimer::singleShot(0, this, [this] { closeTitleField(); });
  }
  if (watched == titleField_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    closeTitleField();
    setFocus(Qt::OtherFocusReason);
    return true;
  }
  return QListView::eventFilter(watched, event);
}

}  // namespace kit
