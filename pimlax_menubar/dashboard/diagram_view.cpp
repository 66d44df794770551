#include "dashboard/diagram_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "dashboard/diagram_paint.h"
#include "dashboard/gpu_card.h"
#include "dashboard/work_bar.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/icons.h"
#include "kit/symbol_button.h"
#include "kit/text.h"

namespace dashboard {

namespace {

constexpr int column = 196;

QLabel* symbolLabel(const QString& symbol, kit::ColourRole role, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(kit::symbolPixmap(symbol, kit::colour(role, parent), size, parent->devicePixelRatioF()));
  label->setFixedSize(size, size);
  kit::setDumpProperties(label, symbol, kit::roleName(role));
  return label;
}

QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(parent);
  kit::setPlainText(label, text);
  label->setFont(font);
  return label;
}

// Outside text of the running line (a model's name, an address): cut with "…" so that the line never
// widens the dashboard and Eject stays in reach.
QLabel* elidedLabel(const QString& text, const QFont& font, Qt::TextElideMode mode, QWidget* parent) {
  auto* label = new kit::ElidedLabel(text, parent);
  label->setFont(font);
  label->setElideMode(mode);
  return label;
}

void setRoleColour(QLabel* label, kit::ColourRole role) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, kit::colour(role, label));
  label->setPalette(palette);
  label->setProperty("role", kit::roleName(role));
}

// "Nothing is running", centred where the bands would be.
QWidget* emptyLabel(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addStretch();
  const QFont body = kit::font(kit::FontRole::body);
  layout->addWidget(symbolLabel(QStringLiteral("moon.zzz"), kit::ColourRole::secondary,
                                int(QFontMetricsF(body).height()), box));
  auto* text = textLabel(kit::L("動いているものはありません"), body, box);
  setRoleColour(text, kit::ColourRole::secondary);
  layout->addWidget(text);
  layout->addStretch();
  return box;
}

QWidget* runningLine(const pages::DashboardWorkload& work, const pages::DiagramFacts& facts,
                     const DiagramActions& actions, QWidget* parent) {
  const pages::RunningLine line = pages::runningRow(work, facts.notes);
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  const QFont callout = kit::font(kit::FontRole::callout, QFont::Bold);
  auto* symbol = new QLabel(row);
  const int side = int(QFontMetricsF(callout).height());
  symbol->setPixmap(kit::symbolPixmap(kit::qs(line.symbol), colourOf(line.symbolColour, row), side,
                                      row->devicePixelRatioF()));
  kit::setDumpProperties(symbol, kit::qs(line.symbol), kit::qs(pages::colourName(line.symbolColour)));
  layout->addWidget(symbol);
  layout->addWidget(elidedLabel(kit::qs(line.title), callout, Qt::ElideRight, row), 3);
  if (line.status) {
    auto* status = textLabel(kit::qs(*line.status), kit::font(kit::FontRole::caption), row);
    setRoleColour(status, line.statusWarns ? kit::ColourRole::orange : kit::ColourRole::secondary);
    layout->addWidget(status);
  }
  if (line.endpoint) {
    auto* endpoint =
        elidedLabel(kit::qs(*line.endpoint), kit::font(kit::FontRole::monospaced), Qt::ElideMiddle, row);
    endpoint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setRoleColour(endpoint, kit::ColourRole::secondary);
    layout->addWidget(endpoint, 1);
  }
  if (line.note) {
    auto* note = elidedLabel(kit::qs(*line.note), kit::font(kit::FontRole::caption), Qt::ElideRight, row);
    setRoleColour(note, kit::ColourRole::secondary);
    layout->addWidget(note, 1);
  }
  layout->addStretch();
  auto* eject = new QPushButton(QStringLiteral("Eject"), row);
  eject->setFont(kit::font(kit::FontRole::caption));
  eject->setEnabled(!facts.ejectDisabled);
  auto ejectAction = actions.eject;
  QObject::connect(eject, &QPushButton::clicked, row, [ejectAction, work] {
    if (ejectAction) ejectAction(work);
  });
  kit::keepWidth(eject);
  layout->addWidget(eject);
  return row;
}

}  // namespace

// ---- area ----

DiagramArea::DiagramArea(const pages::DashboardDiagram& diagram, const DiagramActions& actions,
                         kit::Ports& ports, QWidget* parent)
    : QWidget(parent), diagram_(diagram) {
  left_ = diagram_.workColumn();
  right_ = diagram_.gpuColumn();
  bands_ = diagram_.bands(left_, right_);
  const double area = diagram_.areaHeight();
  setFixedHeight(int(std::ceil(area)));
  setMinimumWidth(2 * column + 40);

  for (const auto& work : diagram_.facts().work)
    bars_.push_back(new WorkBar(diagram_, work, actions, ports, this));
  auto select = actions.select;
  auto toggle = actions.toggleGPU;
  for (const pages::GPUCard& card : diagram_.cards()) {
    cards_.push_back(new GPUCardButton(card, select, this));
    SizeTab* tab = nullptr;
    if (card.toggleSize) {
      const std::string id = card.device.device_id;
      tab = new SizeTab(
          card,
          [toggle, id] {
            if (toggle) toggle(id);
          },
          this);
    }
    tabs_.push_back(tab);
  }
  if (diagram_.facts().work.empty()) empty_ = emptyLabel(this);

  QStringList order;
  for (const auto& device : diagram_.devices()) order << kit::qs(device.device_id);
  QStringList parts;
  parts << QStringLiteral("order=[") + order.join(QLatin1Char(',')) + QLatin1Char(']');
  parts << QStringLiteral("scale=") + figure2(diagram_.scale() * 1073741824.0) + QStringLiteral("/GiB");
  parts << QStringLiteral("area=") + figure2(area);
  for (const auto& band : bands_) {
    parts << QStringLiteral("band(%1 %2-%3 %4-%5 %6 %7%8 %9)")
                 .arg(kit::qs(band.key), figure2(band.a.first), figure2(band.a.second), figure2(band.b.first),
                      figure2(band.b.second), band.label ? kit::qs(*band.label) : QStringLiteral("-"),
                      figure2(band.opacity), band.preview ? QStringLiteral(" preview") : QString(),
                      kit::qs(pages::colourName(band.colour)));
  }
  setProperty("paint", parts.join(QLatin1Char(' ')));
}

QSize DiagramArea::sizeHint() const { return {2 * column + 360, height()}; }
QSize DiagramArea::minimumSizeHint() const { return {2 * column + 40, height()}; }

void DiagramArea::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  for (std::size_t i = 0; i < bars_.size() && i < left_.size(); ++i)
    bars_[i]->setGeometry(QRectF(0, left_[i].first, column, left_[i].second - left_[i].first).toRect());
  for (std::size_t i = 0; i < cards_.size() && i < right_.size(); ++i) {
    const QRect box =
        QRectF(w - column, right_[i].first, column, right_[i].second - right_[i].first).toRect();
    cards_[i]->setGeometry(box);
    if (tabs_[i]) {
      tabs_[i]->setGeometry(box.left() - 16, box.top(), 16, 26);
      tabs_[i]->raise();
    }
  }
  if (empty_) empty_->setGeometry(0, 0, std::max(0, w - 2 * column), height());
}

void DiagramArea::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double x0 = column;
  const double x1 = width() - column;
  const double mid = (x0 + x1) / 2;
  const QColor primary = kit::colour(kit::ColourRole::primary, this);
  const QFont label = kit::font(kit::FontRole::caption, QFont::Bold);
  for (const auto& band : bands_) {
    QPainterPath path;
    path.moveTo(x0, band.a.first);
    path.cubicTo(mid, band.a.first, mid, band.b.first, x1, band.b.first);
    path.lineTo(x1, band.b.second);
    path.cubicTo(mid, band.b.second, mid, band.a.second, x0, band.a.second);
    path.closeSubpath();
    p.fillPath(path, withOpacity(colourOf(band.colour, this), band.opacity));
    if (band.preview) {
      QPen dashed(withOpacity(primary, 0.6), 1);
      dashed.setDashPattern({5, 4});
      p.strokePath(path, dashed);
    }
    if (band.label) {
      const double y = (band.a.first + band.a.second + band.b.first + band.b.second) / 4;
      p.setPen(primary);
      p.setFont(label);
      p.drawText(QRectF(mid - 100, y - 20, 200, 40), Qt::AlignCenter, kit::qs(*band.label));
    }
  }
}

// ---- the whole diagram ----

DiagramView::DiagramView(pages::DiagramFacts facts, DiagramActions actions, kit::Ports& ports,
                         QWidget* parent)
    : QWidget(parent) {
  facts.addNode = bool(actions.addNode);
  facts.toggleCollapse = bool(actions.toggleCollapse);
  facts.toggleGPU = bool(actions.toggleGPU);
  const pages::DashboardDiagram diagram(std::move(facts));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  layout->addWidget(new DiagramArea(diagram, actions, ports, this));

  if (diagram.controlsRow()) {
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addStretch();
    const int side = int(QFontMetricsF(kit::font(kit::FontRole::title3)).height());
    if (auto control = diagram.collapseControl()) {
      auto* button = new kit::SymbolButton(kit::qs(control->symbol), kit::ColourRole::secondary, side, this);
      button->setAutoRaise(true);
      button->setFixedSize(44, 28);
      kit::setPlainTooltip(button, kit::qs(control->help));
      button->setAccessibleName(button->toolTip());
      connect(button, &QToolButton::clicked, this, [toggle = actions.toggleCollapse] {
        if (toggle) toggle();
      });
      row->addWidget(button);
    }
    if (auto width = diagram.addNodeWidth()) {
      auto* button = new kit::SymbolButton(QStringLiteral("plus"), kit::ColourRole::secondary, side, this);
      button->setAutoRaise(true);
      button->setFixedSize(int(*width), 28);
      kit::setPlainTooltip(button, kit::L("GPU ノードを追加"));
      button->setAccessibleName(button->toolTip());
      connect(button, &QToolButton::clicked, this, [add = actions.addNode] {
        if (add) add();
      });
      row->addWidget(button);
    }
    layout->addLayout(row);
  }
  for (const auto* work : diagram.runningLines())
    layout->addWidget(runningLine(*work, diagram.facts(), actions, this));
  layout->addStretch();
}

}  // namespace dashboard
