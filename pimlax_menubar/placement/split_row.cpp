/*
 * Builds one device's row and redraws it from a model, leaving changes to the split to the caller.
 * setModel writes into widgets the constructor made once; only note labels and menu entries come
 * and go with the model. Input travels the other way, through the functions in actions_.
 * Reordering by drag joins two rows: the handle of one sends its device id as text, and the body
 * it is dropped on hands that text to its own onDrop.
 */
#include "placement/split_row.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/opacity.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "placement/gpu_label.h"
#include "placement/layer_gauge.h"
#include "placement/split_tint.h"

namespace placement {

namespace {

// The row body's two moves as named accessibility actions.
class RowBodyAccessible : public QAccessibleWidget {
 public:
  explicit RowBodyAccessible(SplitRowBody* body) : QAccessibleWidget(body, QAccessible::ListItem) {}
  // These names are the actions' visible texts, so doAction compares with the same texts; a name
  // matching neither does nothing.
  QStringList actionNames() const override { return {body()->moveUp->text(), body()->moveDown->text()}; }
  void doAction(const QString& name) override {
    for (QAction* action : {body()->moveUp, body()->moveDown})
      if (action->text() == name) action->trigger();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  SplitRowBody* body() const { return static_cast<SplitRowBody*>(widget()); }
};

QAccessibleInterface* rowBodyFactory(const QString& className, QObject* object) {
  // Qt asks a factory about classes it does not handle too, and null passes the question on. The
  // name is checked first because the cast is valid only for a SplitRowBody.
  if (className == QLatin1String("placement::SplitRowBody") && object && object->isWidgetType())
    return new RowBodyAccessible(static_cast<SplitRowBody*>(object));
  return nullptr;
}

QLabel* captionLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(kit::font(kit::FontRole::caption));
  return label;
}

}  // namespace

SplitRowBody::SplitRowBody(QWidget* parent) : QWidget(parent) {
  static const bool installed = [] {
    QAccessible::installFactory(rowBodyFactory);
    return true;
  }();
  (void)installed;
  setAcceptDrops(true);
  moveUp = new QAction(kit::L("前に移動"), this);
  moveDown = new QAction(kit::L("後ろに移動"), this);
  addAction(moveUp);
  addAction(moveDown);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

// Qt sends a widget the move and drop events only after it has accepted the enter event. Any text
// passes here; the choice to take it falls at the drop.
void SplitRowBody::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasText()) event->acceptProposedAction();
}

void SplitRowBody::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasText()) event->acceptProposedAction();
}

// A payload without text reaches onDrop as an empty list. The drop is accepted only if onDrop is
// set and returns true; otherwise the drag's source sees it refused.
void SplitRowBody::dropEvent(QDropEvent* event) {
  std::vector<std::string> texts;
  if (event->mimeData()->hasText()) texts.push_back(kit::utf8(event->mimeData()->text()));
  if (onDrop && onDrop(texts)) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

DragHandle::DragHandle(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::OpenHandCursor);
  setToolTip(kit::forTooltip(kit::L("ドラッグで順番を変更")));
}

void DragHandle::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = event->position().toPoint();
  QLabel::mousePressEvent(event);
}

// A drag starts once the left button is held and the pointer is far enough from the press, counted
// as horizontal plus vertical distance. With a start distance of 10, a move of 6 right and 3 down
// gives 9 and stays a plain mouse move; one pixel more begins the drag.
void DragHandle::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) ||
      (event->position().toPoint() - pressed_).manhattanLength() < QApplication::startDragDistance())
    return QLabel::mouseMoveEvent(event);
  // The preview: the GPU's name beside the handle's symbol.
  const QFontMetrics metrics(font());
  const int icon = metrics.height();
  // The sum is in logical pixels, which the device pixel ratio turns into real ones. With a 16
  // high font, an 80 wide name and a ratio of 2, the preview is 110 by 22 logical and 220 by 44
  // real pixels, and the name starts at 25.
  QPixmap preview(QSize(icon + 6 + metrics.horizontalAdvance(name) + 8, icon + 6) * devicePixelRatioF());
  preview.setDevicePixelRatio(devicePixelRatioF());
  preview.fill(Qt::transparent);
  {
    // The painter has a block of its own so that it is finished with the pixmap before the drag
    // takes it.
    QPainter p(&preview);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor text = palette().color(QPalette::WindowText);
    p.drawPixmap(QPoint(3, 3),
                 kit::symbolPixmap(QStringLiteral("line.3.horizontal"), text, icon, devicePixelRatioF()));
    p.setPen(text);
    p.setFont(font());
    kit::drawKeptText(&p, QRect(icon + 9, 3, metrics.horizontalAdvance(name) + 4, icon), Qt::AlignVCenter,
                      name);
  }
  auto* payload = new QMimeData;
  payload->setText(deviceId);
  auto* drag = new QDrag(this);
  drag->setMimeData(payload);
  drag->setPixmap(preview);
  // exec returns when the drag has ended. Its result is not needed, as the row dropped on reports
  // the move through its own onDrop.
  drag->exec(Qt::MoveAction);
}

// The functions in actions_ are called without a test for empty, and an empty std::function
// throws, so the caller has to set all four. Their arguments do not name the calling row; the
// caller's closures must know it.
SplitRow::SplitRow(SplitRowActions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);

  body_ = new SplitRowBody(this);
  body_->onDrop = [this](const std::vector<std::string>& texts) { return actions_.drop(texts); };
  connect(body_->moveUp, &QAction::triggered, this, [this] { actions_.move(-1); });
  connect(body_->moveDown, &QAction::triggered, this, [this] { actions_.move(1); });
  auto* stack = new QVBoxLayout(body_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(4);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  handle_ = new DragHandle(body_);
  label_ = new GPULabel(body_);
  connection_ = captionLabel(body_);
  layers_ = new QLabel(body_);
  layers_->setTextFormat(Qt::PlainText);
  layers_->setFont(kit::font(kit::FontRole::monospacedDigits));
  header->addWidget(handle_);
  header->addWidget(label_);
  header->addWidget(connection_);
  header->addStretch(1);
  header->addWidget(layers_);
  stack->addLayout(header);

  gauge_ = new LayerGauge(body_);
  connect(gauge_, &LayerGauge::chosen, this, [this](std::int64_t count) { actions_.setLayers(count); });
  stack->addWidget(gauge_);

  auto* memory = new QHBoxLayout;
  memoryKind_ = captionLabel(body_);
  figure_ = captionLabel(body_);
  figure_->setFont(kit::font(kit::FontRole::caption));
  memory->addWidget(memoryKind_);
  memory->addStretch(1);
  memory->addWidget(figure_);
  stack->addLayout(memory);

  notes_ = new QVBoxLayout;
  notes_->setSpacing(4);
  stack->addLayout(notes_);

  line->addWidget(body_, 1);

  reattach_ = new QToolButton(this);
  kit::setButtonText(reattach_, kit::L("付け替え先"));
  reattach_->setPopupMode(QToolButton::InstantPopup);
  reattach_->setMenu(new QMenu(reattach_));
  reattach_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  line->addWidget(reattach_, 0, Qt::AlignTop);
}

// Can be called again on the same row with another model: the optional parts are shown or hidden
// anew, and a hidden gauge keeps the last model it was given.
void SplitRow::setModel(const SplitRowModel& row, const QWidget* reference) {
  const QString id = kit::qs(row.device.device_id);
  body_->setObjectName(QStringLiteral("split-row:") + id);
  gauge_->setObjectName(QStringLiteral("gauge:") + id);
  reattach_->setObjectName(QStringLiteral("reattach:") + id);

  handle_->deviceId = id;
  handle_->name = kit::qs(row.device.name);
  const int icon = handle_->fontMetrics().height();
  handle_->setPixmap(kit::symbolPixmap(QStringLiteral("line.3.horizontal"),
                                       kit::colour(kit::ColourRole::secondary, reference), icon,
                                       devicePixelRatioF()));
  kit::setDumpProperties(handle_, QStringLiteral("line.3.horizontal"),
                         kit::roleName(kit::ColourRole::secondary));

  label_->setLabel(kit::qs(row.device.name), kit::qs(row.symbol), row.colour);
  connection_->setVisible(row.connection.has_value());
  connection_->setText(kit::qs(row.connection.value_or("")));
  tint(connection_, kit::ColourRole::secondary, reference);
  layers_->setText(kit::qs(row.layersText));
  tint(layers_, row.layersQuiet ? kit::ColourRole::secondary : kit::ColourRole::primary, reference);

  gauge_->setVisible(row.gauge.has_value());
  if (row.gauge) gauge_->setModel(*row.gauge, row.colour);
  gauge_->setAccessibleName(kit::qs(row.gaugeName));

  memoryKind_->setText(kit::qs(row.memoryKind));
  tint(memoryKind_, kit::ColourRole::secondary, reference);
  figure_->setText(kit::qs(row.figureText));
  tint(figure_, row.figureOver ? kit::ColourRole::error : kit::ColourRole::secondary, reference);

  while (notes_->count() > static_cast<int>(row.notes.size()))
    delete notes_->takeAt(notes_->count() - 1)->widget();
  while (notes_->count() < static_cast<int>(row.notes.size())) {
    auto* note = captionLabel(body_);
    note->setWordWrap(true);
    notes_->addWidget(note);
  }
  // Labels and notes are equal in number by now, so one index serves both. The cast holds because
  // only labels from captionLabel are added to this layout.
  for (std::size_t i = 0; i < row.notes.size(); ++i) {
    auto* note = static_cast<QLabel*>(notes_->itemAt(static_cast<int>(i))->widget());
    note->setText(kit::qs(row.notes[i]));
    tint(note, kit::ColourRole::secondary, reference);
  }

  kit::setPlainTooltip(body_, kit::qs(row.help));
  body_->setEnabled(row.usable);
  // A row that cannot be used fades its handle and gauge; its texts keep their colours (the GPU's
  // name its inactive one), which keep 3:1 where a faded text would not.
  for (QWidget* part : {static_cast<QWidget*>(handle_), static_cast<QWidget*>(gauge_)})
    kit::setOpacity(part, row.usable ? 1.0 : 0.5);

  reattach_->setVisible(row.reattach);
  fillMenu(row);
}

void SplitRow::fillMenu(const SplitRowModel& row) {
  // This comes before the early return: a first call without targets equals the still empty
  // targets_, and the button would otherwise stay enabled over an empty menu.
  reattach_->setEnabled(!row.reattachTargets.empty());
  if (row.reattachTargets == targets_) return;
  targets_ = row.reattachTargets;
  QMenu* menu = reattach_->menu();
  menu->clear();
  for (const auto& device : row.reattachTargets) {
    QAction* action = menu->addAction(kit::forMnemonic(kit::qs(device.name)));
    // The device is captured by value because the row model may be gone when the entry is chosen.
    connect(action, &QAction::triggered, this, [this, device] { actions_.reattach(device); });
  }
}

}  // namespace placement
