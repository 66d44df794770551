/*
 * Shows where a model will run and writes the user's choices back through the settings binding.
 * The constructor builds every row once, apart from the multi-GPU view; sync then asks
 * pages::placementGroup for a model and shows, hides and fills the rows by its kind. The handlers
 * for the Metal level, the two-way choice and the layer row each derive new settings from the
 * binding's current ones and pass them to writeSettings. The class keeps its own copies of the
 * plan and the level values, because those handlers run after the input given to sync is gone.
 */
#include "forms/placement_group.h"

#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include "forms/layer_split_view.h"
#include "forms/memory_bar.h"
#include "forms/settings_write.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_styles.h"
#include "kit/segmented_picker.h"
#include "kit/text.h"
#include "placement/gpu_label.h"
#include "placement/mac_symbol.h"
#include "placement/multi_gpu_split_view.h"
#include "placement/settings_binding.h"

namespace forms {

namespace {

// The placeholder's bar: a rounded rectangle in the secondary colour at 0.25.
class PlaceholderBar : public QWidget {
 public:
  // The height of 14, like the corner radius of 3 below, equals that of the layer strip in
  // LayerSplitView.
  explicit PlaceholderBar(QWidget* parent) : QWidget(parent) { setFixedHeight(14); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = kit::colour(kit::ColourRole::secondary, this);
    fill.setAlphaF(0.25f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 3, 3);
  }
};

}  // namespace

PlacementGroup::PlacementGroup(placement::SettingsBinding& settings, std::function<void()> refreshGPUs,
                               QWidget* parent)
    : kit::form::Section({}, parent, kit::form::Section::Look::panel),
      settings_(settings),
      refresh_(std::move(refreshGPUs)) {
  status_ = new kit::WrappingLabel(this);
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  metalLabel_ = new placement::GPULabel(this);
  mmproj_ = kit::form::makeCaption(this);
  mmproj_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  metalCaption_ = kit::form::makeCaption(this);
  // Both levels' segments always exist; the second shows only when offered.
  metalLevel_ = new kit::SegmentedPicker({QString(), QString()}, this);
  metalLevel_->setObjectName(QStringLiteral("metalLevel"));
  metalLevelRow_ = new kit::LeadingLabeledContent(QString(), metalLevel_, this);
  metalLevelCaption_ = kit::form::makeCaption(this);
  placement_ = new kit::SegmentedPicker({QString(), QString()}, this);
  placement_->setObjectName(QStringLiteral("placement"));
  placementRow_ = new kit::LeadingLabeledContent(QString(), placement_, this);
  layerRow_ = new LayerSplitView(this);
  placeholder_ = new QWidget(this);
  auto* stack = new QVBoxLayout(placeholder_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);
  stack->addWidget(new PlaceholderBar(placeholder_));
  // This slider is only for show: nothing is connected to it, and the disabled placeholder_ keeps
  // input away from it.
  auto* fixed = new QSlider(Qt::Horizontal, placeholder_);
  fixed->setRange(0, 1);
  fixed->setValue(0);
  stack->addWidget(fixed);
  placeholder_->setEnabled(false);
  placeholderCaption_ = kit::form::makeCaption(this);
  noWholeFit_ = kit::form::makeCaption(this);
  amdBar_ = new MemoryBar(this);
  metalBar_ = new MemoryBar(this);
  verdict_ = new kit::WrappingLabel(this);
  verdict_->setTextFormat(Qt::PlainText);
  verdict_->setWordWrap(true);
  // The order of this list is the order on screen. sync changes only visibility, and later inserts
  // the multi-GPU view by the position of verdict_.
  for (QWidget* w : std::initializer_list<QWidget*>{
           status_, metalLabel_, mmproj_, metalCaption_, metalLevelRow_, metalLevelCaption_, placementRow_,
           layerRow_, placeholder_, placeholderCaption_, noWholeFit_, amdBar_, metalBar_, verdict_})
    rows()->addWidget(w);
  connect(metalLevel_, &kit::SegmentedPicker::picked, this, [this](int index) {
    // The picker has two segments even when fewer levels are offered, so an index can lie past the
    // values: with one value, index 1 is dropped.
    if (index < 0 || index >= int(metalLevelValues_.size())) return;
    writeSettings(settings_,
                  pages::choosingMetalLevel(settings_.get(), metalLevelValues_[std::size_t(index)]));
  });
  connect(placement_, &kit::SegmentedPicker::picked, this, [this](int option) {
    // An option stands for a layer count only in relation to a plan, so without one there is
    // nothing to write.
    if (!plan_) return;
    writeSettings(settings_, pages::choosingLayers(settings_.get(), pages::placementLayers(*plan_, option)));
  });
  connect(layerRow_, &LayerSplitView::layersChosen, this, [this](std::int64_t layers) {
    writeSettings(settings_, pages::choosingLayers(settings_.get(), layers));
  });
}

// Texts and values are matched by index: segment i shows metalLevelOptions[i], and picking it
// writes metalLevelValues[i], so the model must keep both lists in the same order. The values are
// stored even while the row is hidden, so the handler never works from an older list than the last
// sync.
void PlacementGroup::syncMetalLevel(const pages::PlacementGroupModel& m) {
  metalLevelValues_ = m.metalLevelValues;
  metalLevelRow_->setVisible(m.metalLevelShown);
  if (m.metalLevelShown) {
    metalLevelRow_->label()->setText(kit::qs(m.metalLevelLabel));
    for (int i = 0; i < metalLevel_->count(); ++i) {
      const bool offered = i < int(m.metalLevelOptions.size());
      metalLevel_->segment(i)->setVisible(offered);
      if (offered) kit::setButtonText(metalLevel_->segment(i), kit::qs(m.metalLevelOptions[std::size_t(i)]));
    }
    metalLevel_->setCurrent(m.metalLevel);
  }
  metalLevelCaption_->setVisible(m.metalLevelCaption.has_value());
  metalLevelCaption_->setText(kit::qs(m.metalLevelCaption.value_or("")));
}

void PlacementGroup::sync(const pages::LoadSettingsInput& input) {
  // False only when both plans exist and are equal. Two absent plans also count as a change, which
  // does no more than clear plan_ again. The flag spares the multi-GPU view a setPlan when only
  // the settings have changed.
  const bool planChanged = !(plan_ && input.plan && *plan_ == *input.plan);
  if (planChanged) plan_ = input.plan ? std::optional(*input.plan) : std::nullopt;
  const auto m = pages::placementGroup(input);
  using pages::PlacementCase;
  setHeader(kit::qs(m.header));

  status_->setVisible(m.kind == PlacementCase::noPlan);
  status_->setText(kit::qs(m.status));
  kit::tintLabel(status_, m.statusTint, this);

  const bool metal = m.kind == PlacementCase::metal;
  metalLabel_->setVisible(metal);
  mmproj_->setVisible(metal);
  metalCaption_->setVisible(metal);
  if (metal) {
    metalLabel_->setLabel(kit::qs(m.metalLabel), kit::qs(MacSymbol::current()), kit::ColourRole::primary);
    mmproj_->setText(kit::qs(m.mmproj));
    metalCaption_->setText(kit::qs(m.metalCaption));
  }

  syncMetalLevel(m);

  const bool twoWay = m.kind == PlacementCase::twoWay;
  placementRow_->setVisible(twoWay);
  if (twoWay) {
    placementRow_->label()->setText(kit::qs(m.placementLabel));
    // The picker was built with exactly two segments, so the model must supply two option texts in
    // this case.
    for (int i = 0; i < 2; ++i)
      kit::setButtonText(placement_->segment(i), kit::qs(m.placementOptions[std::size_t(i)]));
    placement_->setCurrent(m.placement);
    placement_->setEnabled(m.placementEnabled);
  }
  layerRow_->setVisible(twoWay && m.layerRow.has_value());
  if (twoWay && m.layerRow && input.plan) {
    // A disabled row shows the count that belongs to option 1 instead of the stored one. With
    // amdLayers at 12 it still shows option 1's count, and the stored 12 is not touched, because
    // setPlan emits nothing.
    const std::int64_t layers =
        m.layerRowEnabled ? input.settings.amdLayers : pages::placementLayers(*input.plan, 1);
    layerRow_->setPlan(*input.plan, layers);
    layerRow_->setInactive(!m.layerRowEnabled);
  }
  // The bar with its dead slider and the caption below it appear and vanish together, and only in
  // the two-way case.
  placeholder_->setVisible(twoWay && m.placeholderCaption.has_value());
  placeholderCaption_->setVisible(twoWay && m.placeholderCaption.has_value());
  placeholderCaption_->setText(kit::qs(m.placeholderCaption.value_or("")));
  kit::setPlainTooltip(placeholderCaption_, kit::qs(m.placeholderTooltip));
  noWholeFit_->setVisible(m.noWholeFit.has_value());
  noWholeFit_->setText(kit::qs(m.noWholeFit.value_or("")));

  amdBar_->setVisible(m.amdBar.has_value());
  if (m.amdBar) amdBar_->setModel(*m.amdBar);
  metalBar_->setVisible(m.metalBar.has_value());
  if (m.metalBar) metalBar_->setModel(*m.metalBar);

  if (m.kind == PlacementCase::multiGPU) {
    // Built the first time this case occurs and from then on hidden instead of deleted, so the
    // same view comes back later. The model must report this case only when a plan is present, as
    // input.plan is dereferenced without a test.
    if (!multi_) {
      multi_ = new placement::MultiGPUSplitView(*input.plan, settings_, refresh_, this);
      // Inserting at the index of verdict_ puts the view directly above it, below all the rows
      // added by the constructor.
      rows()->insertWidget(rows()->indexOf(verdict_), multi_);
    } else if (planChanged) {
      multi_->setPlan(*input.plan);
    }
  }
  if (multi_) multi_->setVisible(m.kind == PlacementCase::multiGPU);

  verdict_->setVisible(m.verdict.has_value());
  verdict_->setText(kit::qs(m.verdict.value_or("")));
  // One label serves for both a small note and a full-size verdict, so font and tint are set on
  // every sync; otherwise those of the previous state would remain.
  verdict_->setFont(kit::font(m.verdictIsCaption ? kit::FontRole::caption : kit::FontRole::body));
  kit::tintLabel(verdict_, m.verdictTint, this);
}

}  // namespace forms
