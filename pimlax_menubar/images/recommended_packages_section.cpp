/*
 * Draws the package installation as a fixed set of widgets, made once and afterwards only filled,
 * shown or hidden. The store holds the state: the button starts an installation there, and
 * refresh() turns the store's progress, result and error into a pages::PackagesSection. That view
 * is compared with the last one drawn, so an unchanged state touches no widget. The constructor
 * does not call refresh(), so the host must do so before the section is seen, as NodesTab does
 * right after making it.
 */
#include "images/recommended_packages_section.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>

#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/image_store.h"

namespace images {
namespace {

// The result can hold at most one row of each kind: installed, present, substituted, refused.
constexpr int resultRowKinds = 4;

// Word wrap is always on; selectable lets the user copy the text by mouse or keyboard.
kit::form::RoleLabel* captionLine(kit::ColourRole role, bool selectable) {
  auto* label = new kit::form::RoleLabel(role, kit::FontRole::caption);
  label->setWordWrap(true);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace

RecommendedPackagesSection::RecommendedPackagesSection(store::ImageStore& store, QWidget* parent)
    : QWidget(parent),
      store_(store),
      section_(new kit::form::Section(kit::L("推奨パッケージ"))),
      missing_(captionLine(kit::ColourRole::secondary, false)),
      progress_(new QProgressBar),
      installing_(new kit::form::RoleLabel(kit::ColourRole::primary, kit::FontRole::caption)),
      button_(new QPushButton),
      statusRow_(new QWidget),
      statusIcon_(new QLabel),
      status_(new kit::form::RoleLabel(kit::ColourRole::ready)),
      restart_(captionLine(kit::ColourRole::secondary, false)),
      message_(captionLine(kit::ColourRole::secondary, true)),
      error_(new kit::form::RoleLabel(kit::ColourRole::error, kit::FontRole::monospaced)) {
  // Asked for with nothing installed or running, just for the explanation and the button's label.
  // Both are set once here; refresh() never writes them again.
  const pages::PackagesSection texts = pages::packagesSection(false, false, std::nullopt, std::nullopt);
  auto* explanation = captionLine(kit::ColourRole::secondary, false);
  explanation->setPlain(kit::qs(texts.explanation));
  section_->addRow(explanation);

  // An equal minimum and maximum of 0 makes Qt show a busy bar, as no share of the work done is
  // known here.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(48, 8);
  kit::setButtonText(button_, kit::qs(texts.button));
  auto* action = new QWidget;
  auto* line = new QHBoxLayout(action);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  line->addWidget(missing_, 1, Qt::AlignVCenter);
  line->addWidget(progress_, 0, Qt::AlignVCenter);
  line->addWidget(installing_, 0, Qt::AlignVCenter);
  // Keeps the button at the right edge while missing_, the other stretching item, is hidden.
  line->addStretch(1);
  line->addWidget(button_, 0, Qt::AlignVCenter);
  section_->addRow(action);

  auto* statusLine = new QHBoxLayout(statusRow_);
  statusLine->setContentsMargins(0, 0, 0, 0);
  statusLine->setSpacing(6);
  statusLine->addWidget(statusIcon_, 0, Qt::AlignVCenter);
  statusLine->addWidget(status_, 1, Qt::AlignVCenter);
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  section_->addRow(statusRow_);
  // All four rows exist from the start, so refresh() never has to add or remove one and their
  // place between status and restart line is fixed.
  for (int i = 0; i < resultRowKinds; ++i) {
    auto* row = new kit::LeadingLabeledContent(QString(), QString());
    rows_.push_back(row);
    section_->addRow(row);
  }
  section_->addRow(restart_);
  section_->addRow(message_);
  // The label's own font role gives the monospaced family; this copy brings it down to the
  // caption's size.
  QFont mono = kit::font(kit::FontRole::monospaced);
  mono.setPointSizeF(kit::font(kit::FontRole::caption).pointSizeF());
  error_->setFont(mono);
  error_->setWordWrap(true);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  section_->addRow(error_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(section_);
  // The click only passes the request on. What comes of it is drawn when refresh() next reads the
  // store.
  connect(button_, &QPushButton::clicked, this, [this] { store_.installRecommendedPackages(); });
}

void RecommendedPackagesSection::refresh(bool pipScript) {
  pages::PackagesSection view = pages::packagesSection(pipScript, store_.installingPackages(),
                                                       store_.packageResult(), store_.packageError());
  // shown_ is empty before the first call and an empty optional equals no view, so the first
  // refresh always draws.
  if (shown_ == view) return;
  kit::form::showIf(missing_, view.missing.has_value());
  if (view.missing) missing_->setPlain(kit::qs(*view.missing));
  kit::form::showIf(progress_, view.installing.has_value());
  kit::form::showIf(installing_, view.installing.has_value());
  if (view.installing) installing_->setPlain(kit::qs(*view.installing));
  button_->setEnabled(view.buttonEnabled);

  const auto& result = view.result;
  kit::form::showIf(statusRow_, result.has_value());
  if (result) {
    const kit::ColourRole role = result->ok ? kit::ColourRole::ready : kit::ColourRole::warning;
    const QString symbol =
        result->ok ? QStringLiteral("checkmark.circle") : QStringLiteral("exclamationmark.triangle");
    status_->setRole(role);
    status_->setPlain(kit::qs(result->status));
    // The icon is as tall as a line of the status text, and drawn for the screen's pixel ratio so
    // that it stays sharp.
    const int size = QFontMetrics(status_->font()).height();
    statusIcon_->setPixmap(kit::symbolPixmap(symbol, kit::colour(role, this), size, devicePixelRatioF()));
    kit::setDumpProperties(statusIcon_, symbol, kit::roleName(role));
  }
  // A result with two rows fills rows 0 and 1 and hides 2 and 3; without a result all four are
  // hidden. The test of i comes before the access, so a short result is never read past its end.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool shown = result && i < result->rows.size();
    kit::form::showIf(rows_[i], shown);
    if (!shown) continue;
    kit::setPlainText(rows_[i]->label(), kit::qs(result->rows[i].first));
    rows_[i]->setText(kit::qs(result->rows[i].second));
  }
  kit::form::showIf(restart_, result && result->restart);
  if (result && result->restart) restart_->setPlain(kit::qs(*result->restart));
  kit::form::showIf(message_, result && result->message);
  if (result && result->message) message_->setPlain(kit::qs(*result->message));
  kit::form::showIf(error_, view.error.has_value());
  if (view.error) error_->setPlain(kit::qs(*view.error));
  // Has to stay last: result refers into view, which is moved from here.
  shown_ = std::move(view);
}

}  // namespace images
