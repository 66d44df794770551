/*
 * Builds the split editor's widgets once and then updates them from a SplitEditorModel. The grid,
 * the fill button and the rows ask the current model for an edit; apply stores its row order,
 * writes its settings through the binding and calls rebuild, which makes a new model and hands it
 * to display. Changes of the settings from elsewhere arrive at the same rebuild through the
 * changed signal. Chips are reused while their number holds, and rows are matched by device id.
 */
#include "placement/multi_gpu_split_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "kit/flow_layout.h"
#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/text.h"
#include "placement/gpu_label.h"
#include "placement/layer_grid.h"
#include "placement/settings_binding.h"
#include "placement/split_row.h"
#include "placement/split_tint.h"

namespace placement {

namespace {

// The line of GPU chips. Its chips' shares cap their widths; the line still asks for each chip's
// whole text, so that a row that gave it no width gives it room again, and the shares follow.
class ChipLine : public QWidget {
 public:
  using QWidget::QWidget;
  // The layout's own hint respects the chips' maximum widths, which shareChips sets, so the chips'
  // own hints are summed instead. Three chips of 100 with a spacing of 8 and no margins give 300 +
  // 16 = 316.
  QSize sizeHint() const override {
    QSize hint = QWidget::sizeHint();
    const auto* line = qobject_cast<const QBoxLayout*>(layout());
    if (line == nullptr) return hint;
    int whole = 0;
    int chips = 0;
    for (int i = 0; i < line->count(); ++i)
      if (auto* chip = qobject_cast<const GPULabel*>(line->itemAt(i)->widget())) {
        whole += chip->sizeHint().width();
        ++chips;
      }
    if (chips > 0) {
      const QMargins m = line->contentsMargins();
      hint.setWidth(std::max(hint.width(), whole + line->spacing() * (chips - 1) + m.left() + m.right()));
    }
    return hint;
  }
};

constexpr int swatch = 10;
constexpr double swatchRadius = 2;

// The legend's swatches: three shades of the secondary colour, or a square
// outlined in red.
class LegendSwatch : public QWidget {
 public:
  LegendSwatch(bool shades, QWidget* parent) : QWidget(parent), shades_(shades) {
    // Three squares of 10 and two gaps of 2 make 34.
    setFixedSize(shades ? 3 * swatch + 2 * 2 : swatch, swatch);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto square = [](double x) {
      QPainterPath path;
      // The inset is half the pen's width of 1.5, so the outline is not clipped at the widget's
      // edge.
      path.addRoundedRect(QRectF(x, 0, swatch, swatch).adjusted(0.75, 0.75, -0.75, -0.75), swatchRadius,
                          swatchRadius);
      return path;
    };
    if (!shades_) {
      p.strokePath(square(0), QPen(kit::colour(kit::ColourRole::error, this), 1.5));
      return;
    }
    const double opacities[] = {0.3, 0.6, 1.0};
    for (int i = 0; i < 3; ++i) {
      QColor c = kit::colour(kit::ColourRole::secondary, this);
      c.setAlphaF(c.alphaF() * static_cast<float>(opacities[i]));
      QPainterPath path;
      path.addRoundedRect(QRectF(i * (swatch + 2), 0, swatch, swatch), swatchRadius, swatchRadius);
      p.fillPath(path, c);
    }
  }

 private:
  bool shades_;
};

QLabel* textLabel(QWidget* parent, kit::FontRole font, bool wrap = false) {
  auto* label = new QLabel(parent);
  // Plain text keeps Qt from reading a name or message that contains tags as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setFont(kit::font(font));
  label->setWordWrap(wrap);
  return label;
}

void showText(QLabel* label, const std::optional<std::string>& text) {
  // A hidden label takes no room in the layout, so a missing message leaves no gap.
  label->setVisible(text.has_value());
  label->setText(kit::qs(text.value_or("")));
}

}  // namespace

MultiGPUSplitView::MultiGPUSplitView(PlacementPlan plan, SettingsBinding& settings,
                                     std::function<void()> refresh, QWidget* parent)
    : QWidget(parent),
      plan_(std::make_shared<const PlacementPlan>(std::move(plan))),
      settings_(settings),
      refresh_(std::move(refresh)) {
  auto* body = new QVBoxLayout(this);
  body->setSpacing(10);

  auto* header = new QVBoxLayout;
  header->setSpacing(6);
  chips_ = new ChipLine(this);
  chipLine_ = new QHBoxLayout(chips_);
  chipLine_->setContentsMargins(0, 0, 0, 0);
  chipLine_->setSpacing(8);
  // The chips' shares depend on this widget's width, which the layout sets, so its resize events
  // are watched.
  chips_->installEventFilter(this);
  header->addWidget(chips_);
  noChips_ = textLabel(this, kit::FontRole::callout);
  noChips_->setText(kit::L("GPU 未選択"));
  header->addWidget(noChips_);
  grid_ = new LayerGrid(this);
  grid_->setObjectName(QStringLiteral("layer-grid"));
  // model_ is read when the signal arrives, so the edit is worked out on the latest model and not
  // on the one present at connection. The other callbacks do the same.
  connect(grid_, &LayerGrid::boundaryMoved, this,
          [this](std::int64_t position, std::int64_t layer) { apply(model_->setBoundary(position, layer)); });
  header->addWidget(grid_);
  auto* totalsLine = new QHBoxLayout;
  // The totals wrap beside the fill button: in English both on one line made the column wider than
  // its view at the window's least width.
  totals_ = textLabel(this, kit::FontRole::caption, true);
  fill_ = new QPushButton(this);
  kit::setButtonText(fill_, kit::L("メモリに収まるよう前から割当"));
  fill_->setFlat(true);
  fill_->setFont(kit::font(kit::FontRole::caption));
  fill_->setCursor(Qt::PointingHandCursor);
  connect(fill_, &QPushButton::clicked, this, [this] { apply(model_->fill()); });
  refreshButton_ = new QToolButton(this);
  refreshButton_->setAutoRaise(true);
  kit::setPlainTooltip(refreshButton_, kit::L("GPU 一覧を更新"));
  refreshButton_->setAccessibleName(kit::L("GPU 一覧を更新"));
  refreshButton_->setVisible(static_cast<bool>(refresh_));
  connect(refreshButton_, &QToolButton::clicked, this, [this] {
    if (refresh_) refresh_();
  });
  totalsLine->addWidget(totals_, 1);
  totalsLine->addWidget(fill_);
  totalsLine->addWidget(refreshButton_);
  header->addLayout(totalsLine);
  body->addLayout(header);

  listMessage_ = textLabel(this, kit::FontRole::caption, true);
  body->addWidget(listMessage_);

  rowArea_ = new QWidget(this);
  rowList_ = new QVBoxLayout(rowArea_);
  rowList_->setContentsMargins(0, 0, 0, 0);
  rowList_->setSpacing(12);
  body->addWidget(rowArea_);

  // The legend's entries wrap onto more lines where the column is narrow (the window's least
  // width), each swatch kept beside its words.
  auto* legendArea = new QWidget(this);
  auto* legend = new kit::FlowLayout(legendArea, 12);
  legend->setContentsMargins(0, 0, 0, 0);
  // words is a reference to the pointer, so the new label ends up in the member passed in, where
  // display finds it for tinting.
  const auto entry = [&](bool shades, QLabel*& words, const QString& text) {
    auto* pair = new QWidget(legendArea);
    auto* line = new QHBoxLayout(pair);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new LegendSwatch(shades, pair));
    words = textLabel(pair, kit::FontRole::caption);
    words->setText(text);
    line->addWidget(words);
    legend->addWidget(pair);
  };
  entry(true, legendShade_, kit::L("濃いほど重い層"));
  entry(false, legendOver_, kit::L("予算を超える層"));
  validated_ = new GPULabel(legendArea);
  validated_->setFont(kit::font(kit::FontRole::caption));
  legend->addWidget(validated_);
  body->addWidget(legendArea);

  status_ = textLabel(this, kit::FontRole::body, true);
  body->addWidget(status_);
  note_ = textLabel(this, kit::FontRole::caption, true);
  body->addWidget(note_);
  closing_ = textLabel(this, kit::FontRole::caption, true);
  body->addWidget(closing_);
  body->addStretch(1);

  connect(&settings_, &SettingsBinding::changed, this, [this] { rebuild(); });
  // Forced, so that model_ exists before the constructor returns; model() and the callbacks
  // dereference it without a check.
  rebuild(true);
}

MultiGPUSplitView::~MultiGPUSplitView() = default;

void MultiGPUSplitView::setPlan(PlacementPlan plan) {
  plan_ = std::make_shared<const PlacementPlan>(std::move(plan));
  // Must be forced: the test in rebuild compares settings and row order, and would miss a change
  // of the plan.
  rebuild(true);
}

void MultiGPUSplitView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The icon and the fill button's style sheet hold colours already resolved, so a repaint alone
  // would keep the old ones. The event may also come during construction, before there is a model.
  if (event->type() == QEvent::PaletteChange && model_) display(*model_);
}

void MultiGPUSplitView::rebuild(bool force) {
  ModelSettings now = settings_.get();
  // Also absorbs the second call when a write through the binding emits changed and apply then
  // calls rebuild itself.
  if (!force && model_ && model_->settings() == now && model_->order() == order_) return;
  // The previous model is destroyed here, so a reference obtained from model() must not be held
  // across a rebuild.
  model_ = std::make_unique<SplitEditorModel>(plan_, std::move(now), order_);
  display(*model_);
}

void MultiGPUSplitView::apply(const std::optional<SplitEdit>& edit) {
  if (!edit) return;
  // Stored before the settings are written: if the write announces itself at once, the rebuild it
  // causes already uses the new order.
  order_ = edit->order;
  // An edit may carry an order alone. Nothing is written then, and rebuild still acts because the
  // order differs from the model's.
  if (edit->settings) settings_.set(*edit->settings);
  rebuild();
}

SplitRow* MultiGPUSplitView::makeRow(const std::string& id) {
  SplitRowActions actions;
  // The id is captured by value, so the callbacks stay tied to their device however the rows are
  // reordered.
  actions.setLayers = [this, id](std::int64_t count) { apply(model_->assign(id, count)); };
  actions.drop = [this, id](const std::vector<std::string>& texts) {
    // Decided now; carried out once the drop has returned to its source.
    auto edit = model_->drop(texts, id);
    if (!edit) return false;
    // The lambda holds its own copy of the edit. With this as the context object, Qt discards the
    // queued call if the view is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, edit] { apply(edit); }, Qt::QueuedConnection);
    return true;
  };
  actions.move = [this, id](std::int64_t step) { apply(model_->moveBy(id, step)); };
  actions.reattach = [this, id](const GPUDevice& to) { apply(model_->reattach(id, to)); };
  return new SplitRow(std::move(actions), rowArea_);
}

bool MultiGPUSplitView::eventFilter(QObject* watched, QEvent* event) {
  // The widget already has its new size when the event is delivered, so shareChips reads the right
  // width. The event is passed on, not consumed.
  if (watched == chips_ && event->type() == QEvent::Resize) shareChips();
  return QWidget::eventFilter(watched, event);
}

void MultiGPUSplitView::shareChips() {
  std::vector<GPULabel*> chips;
  for (int i = 0; i < chipLine_->count(); ++i)
    if (auto* chip = qobject_cast<GPULabel*>(chipLine_->itemAt(i)->widget())) chips.push_back(chip);
  // Past this point there is at least one chip, so the gap count below is not negative.
  if (chips.empty()) return;
  // The stretches between the chips take no spacing of their own: one gap between two chips.
  const int gaps = chipLine_->spacing() * (int(chips.size()) - 1);
  int room = std::max(chips_->contentsRect().width() - gaps, 0);
  // The shortest first: what a short chip does not need is left to the longer ones.
  std::vector<GPULabel*> byWidth = chips;
  // Just the copy is sorted; the chips keep their places in the line.
  std::stable_sort(byWidth.begin(), byWidth.end(), [](const GPULabel* a, const GPULabel* b) {
    return a->sizeHint().width() < b->sizeHint().width();
  });
  int left = int(byWidth.size());
  for (GPULabel* chip : byWidth) {
    // Each chip gets its hint or an equal part of the room left, whichever is less. With room 300
    // and hints of 50, 120 and 200, the parts are 100, 125 and 130, so the shares are 50, 120 and
    // 130, provided no minimum is larger.
    const int share =
        std::max(std::min(chip->sizeHint().width(), room / left), chip->minimumSizeHint().width());
    if (chip->maximumWidth() != share) chip->setMaximumWidth(share);
    // A chip's minimum width wins over its part, so the shares can add up to more than the room;
    // the rest then stays at 0 instead of going negative.
    room = std::max(room - share, 0);
    --left;
  }
}

void MultiGPUSplitView::display(const SplitEditorModel& m) {
  // Chips: one per GPU of the split, a stretch between each two. The chips shown are kept while
  // their number holds, so that a change of a count or a name is shown by them in place.
  const auto chips = m.chips();
  std::vector<GPULabel*> shown;
  for (int i = 0; i < chipLine_->count(); ++i)
    if (auto* chip = qobject_cast<GPULabel*>(chipLine_->itemAt(i)->widget())) shown.push_back(chip);
  if (shown.size() != chips.size()) {
    // takeAt hands over the item but does not delete its widget, so both are deleted. For a
    // stretch the widget is null, and deleting null does nothing.
    while (QLayoutItem* item = chipLine_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    shown.clear();
    for (std::size_t i = 0; i < chips.size(); ++i) {
      if (i > 0) chipLine_->addStretch(1);
      auto* chip = new GPULabel(chips_);
      chip->setFont(kit::font(kit::FontRole::callout));
      chipLine_->addWidget(chip);
      shown.push_back(chip);
    }
  }
  // By now shown and chips have the same length, whether the old chips were kept or new ones made,
  // so one index serves both.
  for (std::size_t i = 0; i < chips.size(); ++i) {
    // Three GPU names may not fit one line: each name is cut, never its layer count.
    shown[i]->setKeptEnd(int(kit::qs(chips[i].count).size()));
    shown[i]->setLabel(kit::qs(chips[i].text), kit::qs(chips[i].symbol), chips[i].colour);
  }
  // New texts change the chips' hints without necessarily resizing the line, so the event filter
  // alone would leave old shares in place.
  shareChips();
  chips_->setVisible(!chips.empty());
  noChips_->setVisible(chips.empty());
  tint(noChips_, kit::ColourRole::secondary, this);

  grid_->setVisible(m.grid().has_value());
  // Without a grid the widget is hidden and keeps its last model.
  if (m.grid()) grid_->setModel(*m.grid());
  totals_->setText(kit::qs(m.totalsText()));
  tint(totals_, kit::ColourRole::secondary, this);
  fill_->setEnabled(m.canFill());
  // The sheet contains literal colours and is rewritten on each display. HexArgb keeps their
  // alpha, which the default name format drops.
  fill_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }"
                                      "QPushButton:disabled { color: %2; }")
                           .arg(palette().color(QPalette::Link).name(QColor::HexArgb),
                                kit::colour(kit::ColourRole::tertiary, this).name(QColor::HexArgb)));
  refreshButton_->setIcon(
      kit::symbolIcon(QStringLiteral("arrow.clockwise"), kit::colour(kit::ColourRole::secondary, this), 14));
  kit::setDumpProperties(refreshButton_, QStringLiteral("arrow.clockwise"), QString());

  const auto list = m.listMessage();
  showText(listMessage_, list ? std::optional(list->text) : std::nullopt);
  if (list) tint(listMessage_, list->red ? kit::ColourRole::error : kit::ColourRole::secondary, this);

  // Rows, kept by device id so that a drag on one goes on across changes.
  std::map<std::string, SplitRow*> kept;
  // kept is a map sorted by id, so the display order has to be remembered separately for the
  // layout.
  std::vector<SplitRow*> ordered;
  for (const auto& row : m.rowModels()) {
    const std::string& id = row.device.device_id;
    SplitRow* widget = nullptr;
    if (const auto it = rows_.find(id); it != rows_.end()) {
      widget = it->second;
      // Reused rows are taken out of rows_, so what remains after the loop is the rows whose
      // device is gone.
      rows_.erase(it);
    } else {
      widget = makeRow(id);
    }
    widget->setModel(row, this);
    // Relies on ids being unique among the row models, since the map holds one widget per id.
    kept.emplace(id, widget);
    ordered.push_back(widget);
  }
  // A row may be gone while its own action runs (a re-attached GPU).
  for (auto& [id, widget] : rows_) {
    rowList_->removeWidget(widget);
    // deleteLater leaves the widget alive until control returns to the event loop, so it is hidden
    // now.
    widget->hide();
    widget->deleteLater();
  }
  rows_ = std::move(kept);
  // Removing a widget from the layout neither hides it nor changes its parent, so rows can be put
  // in a new order without being recreated.
  for (SplitRow* widget : ordered) rowList_->removeWidget(widget);
  for (SplitRow* widget : ordered) {
    rowList_->addWidget(widget);
    widget->raise();  // children in display order, as the dump lists them
    // A child created after its parent is already visible stays hidden until it is shown
    // explicitly.
    widget->show();
  }

  tint(legendShade_, kit::ColourRole::secondary, this);
  tint(legendOver_, kit::ColourRole::secondary, this);
  validated_->setLabel(kit::L("検証済みの構成"), QStringLiteral("checkmark.seal.fill"),
                       kit::ColourRole::ready);
  tint(validated_, kit::ColourRole::ready, this);
  // The text and colour are set whether or not the entry shows; the model's validated() decides
  // just its visibility.
  validated_->setVisible(m.validated());

  showText(status_, m.statusMessage());
  tint(status_, kit::ColourRole::error, this);
  note_->setText(kit::qs(m.note()));
  tint(note_, kit::ColourRole::secondary, this);
  showText(closing_, m.closingNote());
  tint(closing_, kit::ColourRole::warning, this);
}

}  // namespace placement
