/*
 * Draws a calibration result with its pickers, adoptable rows, details and measure button. Every
 * change of result, permission, language, input length or metric ends in rebuild, which passes the
 * stored state to pages::calibrationSection and makes the whole content again from the model it
 * returns. What the user chose is kept in members, not widgets, and so carries over. Adopting and
 * measuring leave through the callbacks in `actions_`, measuring only after a confirmation.
 */
#include "forms/calibration_section.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/disclosure_group.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/ports.h"
#include "kit/segmented_picker.h"
#include "kit/text.h"
#include "pages/calibration_views_model.h"

namespace forms {

namespace {

QLabel* secondaryLine(QWidget* parent, const std::string& text) {
  auto* label = new kit::WrappingLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  kit::tintLabel(label, pages::ColourRole::secondary, parent);
  kit::setPlainText(label, kit::qs(text));
  return label;
}

QLabel* captionLine(QWidget* parent, const std::string& text) {
  QLabel* label = kit::form::makeCaption(parent);
  kit::setPlainText(label, kit::qs(text));
  return label;
}

}  // namespace

CalibrationSection::CalibrationSection(std::optional<Calibration> calibration, bool canAdopt, bool canMeasure,
                                       Actions actions, kit::Ports& ports, QWidget* parent)
    : kit::form::Section({}, parent, kit::form::Section::Look::panel),
      calibration_(std::move(calibration)),
      canAdopt_(canAdopt),
      canMeasure_(canMeasure),
      actions_(std::move(actions)),
      ports_(ports) {
  setObjectName(QStringLiteral("calibrationSection"));
  rebuild();
}

void CalibrationSection::setCalibration(std::optional<Calibration> calibration) {
  // An equal result leaves the widgets alone, so a repeated reading does not disturb a control in
  // use. Going from a result to none, or back, counts as a change and switches the loading view.
  if (calibration == calibration_) return;
  calibration_ = std::move(calibration);
  rebuild();
}

void CalibrationSection::setPermissions(bool canAdopt, bool canMeasure) {
  if (canAdopt == canAdopt_ && canMeasure == canMeasure_) return;
  canAdopt_ = canAdopt;
  canMeasure_ = canMeasure;
  rebuild();
}

void CalibrationSection::changeEvent(QEvent* event) {
  kit::form::Section::changeEvent(event);
  // Texts are looked up while the widgets are made, so a new language shows only after a rebuild.
  if (event->type() == QEvent::LanguageChange) rebuild();
}

void CalibrationSection::rebuild() {
  pages::CalibrationSectionInput input;
  input.calibration = calibration_;
  input.canAdopt = canAdopt_;
  input.canMeasure = canMeasure_;
  // An empty std::function converts to false, so a page that supplies only `onAdopt` is reported
  // as not taking whole picks.
  input.adoptsPicks = static_cast<bool>(actions_.onAdoptPick);
  input.context = context_;
  input.metric = metric_;
  const pages::CalibrationSectionModel m = pages::calibrationSection(input);
  setHeader(kit::qs(m.header));

  // The content is drawn anew from the model; the view state lives here.
  if (content_) {
    // rebuild can run inside a signal of a picker that lives in this content. Deleting it directly
    // would destroy the sender during its own signal; deleteLater lets the handler return first,
    // and hiding removes the old content from view meanwhile.
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  rows()->addWidget(content_);

  if (m.loading) {
    auto* busy = new QProgressBar(content_);
    // A range of 0 to 0 makes the bar a busy indicator without a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    column->addWidget(busy);
    column->addWidget(secondaryLine(content_, m.loadingText));
    // While the result is being read, nothing below is made: no message, rows, measure button or
    // closing caption.
    return;
  }
  if (m.message) column->addWidget(secondaryLine(content_, *m.message));
  if (m.recommendations) {
    if (m.pickers) {
      auto* lengthRow = new QHBoxLayout;
      auto* lengthTitle = new QLabel(content_);
      kit::setPlainText(lengthTitle, kit::L("入力長"));
      auto* length = new QComboBox(content_);
      length->setObjectName(QStringLiteral("inputLength"));
      for (const std::string& label : m.pickers->contextLabels) length->addItem(kit::qs(label));
      // Entry 0 stands for no chosen length, so entries are one ahead of `contexts`. With contexts
      // {4096, 8192} and 8192 chosen, i is 1 and entry 2 is selected; picking entry 2 reads
      // contexts[1], again 8192. Without a match entry 0 is shown. This relies on `contextLabels`
      // having one entry more than `contexts`.
      int current = 0;
      for (std::size_t i = 0; i < m.pickers->contexts.size(); ++i)
        if (context_ && *context_ == m.pickers->contexts[i]) current = static_cast<int>(i) + 1;
      length->setCurrentIndex(current);
      // The handler runs after this function has returned and `m` is gone, so it captures its own
      // copy.
      const auto contexts = m.pickers->contexts;
      // `activated` is sent for a user's choice only, so setting the current index above starts no
      // rebuild.
      connect(length, &QComboBox::activated, this, [this, contexts](int index) {
        if (index <= 0) {
          context_.reset();
        } else {
          context_ = contexts[static_cast<std::size_t>(index - 1)];
        }
        rebuild();
      });
      lengthRow->addWidget(lengthTitle);
      lengthRow->addStretch(1);
      lengthRow->addWidget(length);
      column->addLayout(lengthRow);

      auto* metricRow = new QHBoxLayout;
      auto* metricTitle = new QLabel(content_);
      kit::setPlainText(metricTitle, kit::L("指標"));
      QStringList segments;
      for (const std::string& label : m.pickers->metricLabels) segments << kit::qs(label);
      auto* metric = new kit::SegmentedPicker(segments, content_);
      metric->setObjectName(QStringLiteral("metric"));
      // Labels and keys share their indexes: the segment at i shows label i and stands for key i.
      // The selection is set before the signal is connected, so it cannot start another rebuild.
      for (std::size_t i = 0; i < m.pickers->metricKeys.size(); ++i)
        if (m.pickers->metricKeys[i] == metric_) metric->setCurrent(static_cast<int>(i));
      const auto keys = m.pickers->metricKeys;
      connect(metric, &kit::SegmentedPicker::picked, this, [this, keys](int index) {
        metric_ = keys[static_cast<std::size_t>(index)];
        rebuild();
      });
      metricRow->addWidget(metricTitle);
      metricRow->addStretch(1);
      metricRow->addWidget(metric);
      column->addLayout(metricRow);
      column->addWidget(captionLine(content_, m.pickers->caption));
    }
    for (const pages::CalibrationProfileRow& row : m.rows) {
      // A profile without a recommendation gets its explanatory text and no adopt button. Past
      // this point `row.pick` holds a value.
      if (!row.pick) {
        column->addWidget(secondaryLine(content_, row.missing));
        continue;
      }
      auto* line = new QHBoxLayout;
      auto* texts = new QVBoxLayout;
      texts->setSpacing(2);
      auto* title = new QLabel(content_);
      title->setFont(kit::font(kit::FontRole::headline));
      kit::setPlainText(title, kit::qs(row.title));
      texts->addWidget(title);
      texts->addWidget(secondaryLine(content_, row.line));
      line->addLayout(texts, 1);
      auto* adopt = new QPushButton(content_);
      adopt->setObjectName(QStringLiteral("adopt:") + kit::qs(row.key));
      kit::setButtonText(adopt, kit::L("採用"));
      adopt->setEnabled(row.adoptEnabled);
      // Copied for the click handler, because `row` belongs to the local model.
      const Calibration::Pick pick = *row.pick;
      const std::string key = row.key;
      connect(adopt, &QPushButton::clicked, this, [this, pick, key] {
        // A page that takes whole picks gets the pick shown in this row; otherwise only the
        // profile's key is passed on. With neither callback a click does nothing.
        if (actions_.onAdoptPick) {
          actions_.onAdoptPick(pick);
        } else if (actions_.onAdopt) {
          actions_.onAdopt(key);
        }
      });
      line->addWidget(adopt, 0, Qt::AlignVCenter);
      column->addLayout(line);
    }
    auto* details = new kit::DisclosureButton(content_);
    details->setObjectName(QStringLiteral("calibrationDetails"));
    // The new button starts from the remembered state, so open details stay open when the content
    // is made again.
    details->setChecked(detailsOpen_);
    kit::setButtonText(details, kit::qs(m.detailsTitle));
    column->addWidget(details);
    auto* body = new QWidget(content_);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(18, 0, 0, 0);
    bodyColumn->setSpacing(4);
    for (const std::string& measured : m.measuredLines) {
      auto* label = new kit::WrappingLabel(body);
      label->setFont(kit::font(kit::FontRole::caption));
      label->setWordWrap(true);
      kit::setPlainText(label, kit::qs(measured));
      bodyColumn->addWidget(label);
    }
    bodyColumn->addWidget(captionLine(body, m.nextLine));
    details->setBody(body);
    column->addWidget(body);
    // Only the flag is stored. It is not part of the model's input, so toggling needs no rebuild.
    connect(details, &QToolButton::toggled, this, [this](bool open) { detailsOpen_ = open; });
  }
  // Independent of the recommendations: a measurement can be offered beside a message alone.
  if (m.measureShown) {
    auto* measure = new QPushButton(content_);
    measure->setObjectName(QStringLiteral("measure"));
    kit::setButtonText(measure, kit::qs(m.measureLabel));
    measure->setEnabled(m.measureEnabled);
    connect(measure, &QPushButton::clicked, this, [this] { confirmMeasure(); });
    column->addWidget(measure, 0, Qt::AlignLeft);
  }
  column->addWidget(captionLine(content_, m.caption));
}

void CalibrationSection::confirmMeasure() {
  const pages::MeasureConfirmation c = pages::measureConfirmation();
  const int answer = ports_.ask(this, kit::qs(c.title), kit::qs(c.message),
                                {{kit::qs(c.confirm), kit::DialogButton::Role::Default},
                                 {kit::qs(c.cancel), kit::DialogButton::Role::Cancel}});
  // The answer is taken as an index into the button list, where confirm comes first. Reordering
  // the buttons would change what 0 means; any other answer starts nothing.
  if (answer == 0 && actions_.onMeasure) actions_.onMeasure();
}

}  // namespace forms
