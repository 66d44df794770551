/*
 * Builds a model's detail page once in the constructor and afterwards only updates it. A store
 * change reaches refresh(), which reads the row, plan, draft and run state for the page's id and
 * hands them to one show method per area. What is visible or allowed is decided by the pages
 * functions; the code here applies the answers to widgets. Members such as engineShown_,
 * sectionsShown_ and deniedShown_ remember what was last displayed, so those parts are rebuilt
 * only when their data differ. Edits and clicks go to the store, and the page follows when the
 * store publishes a change.
 */
#include "models/model_detail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextCursor>
#include <QVBoxLayout>

#include "agents/agent_settings_section.h"
#include "client/daemon_client.h"
#include "forms/calibration_section.h"
#include "forms/load_progress_view.h"
#include "forms/load_settings_sections.h"
#include "forms/status_sections_view.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/ports.h"
#include "kit/segmented_picker.h"
#include "kit/text.h"
#include "models/model_actions.h"
#include "models/model_notices.h"
#include "models/plan_facts.h"
#include "placement/settings_binding.h"
#include "store/agents_state.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/models_store.h"
#include "store/settings_state.h"
#include "store/status_state.h"

namespace models {

namespace {

// How long a plan read started from this page may take, on the client's uptime clock.
constexpr double modelDetailPlanDeadline = 60;

// Takes the face from the monospaced role and only the point size from the caption role, so the
// log matches the captions in size.
QFont modelDetailMonospacedCaption() {
  QFont font = kit::font(kit::FontRole::monospaced);
  font.setPointSizeF(kit::font(kit::FontRole::caption).pointSizeF());
  return font;
}

// Wraps by default, so a long sentence grows downwards instead of forcing its column wider.
kit::form::RoleLabel* modelDetailLabel(kit::ColourRole role, kit::FontRole font = kit::FontRole::body) {
  auto* label = new kit::form::RoleLabel(role, font);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Widgets that last as long as the page are made here; those that come and go get an empty slot
// layout instead. refresh() uses the slots, the binding and the forms, so its first call has to
// stay after all of them are built.
ModelDetail::ModelDetail(store::ModelsStore& store, kit::Ports& ports, std::string id, QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      id_(std::move(id)),
      // The title (a file name, perhaps 70 characters without a space) takes two lines at most.
      title_(new kit::LinesLabel(2)),
      subtitle_(new kit::form::ElidedRoleLabel(kit::ColourRole::secondary)),
      state_(modelDetailLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      actions_(new ModelActionRow(store, id_)),
      calibrationWarning_(new kit::form::WarningLabel(kit::FontRole::body)),
      progressBox_(new QWidget),
      progressLayout_(new QVBoxLayout(progressBox_)),
      plainProgress_(new QWidget),
      bar_(new QProgressBar),
      progressCaption_(modelDetailLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      facts_(new kit::form::Section(QString())),
      blocker_(new kit::form::WarningLabel(kit::FontRole::body)),
      planFacts_(new PlanFacts(PlacementPlan{})),
      engine_(new kit::form::Section(kit::L("エンジン"))),
      vllmNote_(modelDetailLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      metalAgent_(new kit::form::Section(kit::L("エージェント接続"))),
      metalAdvice_(modelDetailLabel(kit::ColourRole::primary)),
      metalHarness_(modelDetailLabel(kit::ColourRole::primary, kit::FontRole::caption)),
      agentSection_(new agents::AgentSettingsSection(
          std::nullopt, [this](const std::string& text) { ports_.copyToClipboard(kit::qs(text)); })),
      sectionsPlaceholder_(modelDetailLabel(kit::ColourRole::secondary)),
      metalState_(new QLabel),
      executionSummary_(modelDetailLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      api_(new QLabel),
      copyAPI_(new QPushButton),
      competing_(new CompetingProcessNotice(QString())),
      output_(new QPlainTextEdit) {
  setObjectName(QStringLiteral("ModelDetail:") + kit::qs(id_));

  // ---- Left column.
  auto* head = new kit::form::Section(QString());
  auto* top = new QWidget;
  auto* topLine = new QHBoxLayout(top);
  topLine->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  title_->setFont(kit::font(kit::FontRole::title2, QFont::Bold));
  title_->setObjectName(QStringLiteral("title"));
  state_->setObjectName(QStringLiteral("state"));
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  texts->addWidget(state_);
  topLine->addLayout(texts, 1);
  topLine->addSpacing(12);
  kit::keepWidth(actions_);
  topLine->addWidget(actions_, 0, Qt::AlignTop);
  head->addRow(top);
  head->addRow(calibrationWarning_);
  progressLayout_->setContentsMargins(0, 0, 0, 0);
  auto* plain = new QVBoxLayout(plainProgress_);
  plain->setContentsMargins(0, 0, 0, 0);
  plain->setSpacing(2);
  // The bar knows only two states: with the range 0 to 1, showHeader() sets 1 (full) for a running
  // model and 0 otherwise.
  bar_->setRange(0, 1);
  bar_->setTextVisible(false);
  plain->addWidget(bar_);
  plain->addWidget(progressCaption_);
  progressLayout_->addWidget(plainProgress_);
  head->addRow(progressBox_);

  facts_->addRow(blocker_);
  facts_->addRow(planFacts_);

  // The base settings are passed as a function, so each call works from the plan the store holds
  // at that moment. A plan captured here would go stale after the next plan read.
  binding_ = new placement::DraftSettingsBinding(
      store_, id_, [this] { return pages::formSettings(std::nullopt, plan()); }, this);
  // The deadline is a point on the client's clock, not a duration: a refresh at uptime 1000 may
  // run until 1060. It is worked out inside the lambda so that each refresh gets the full time,
  // not what is left since the page was built.
  const auto refreshGPUs = [this] {
    store_.loadPlan(id_, true, true, DaemonClient::now() + modelDetailPlanDeadline);
  };
  // The order is relied on below: forms_[0] (placement) goes to the left column, forms_[1]
  // (launch) and forms_[2] (power) to the right. refresh() also asks the first form which plan all
  // three were given.
  for (auto part :
       {pages::LoadSettingsPart::placement, pages::LoadSettingsPart::launch, pages::LoadSettingsPart::power})
    forms_.push_back(
        new forms::LoadSettingsSections(std::nullopt, *binding_, std::nullopt, refreshGPUs, true, part));

  // This host keeps the calibration section's place at the bottom of the left column, since
  // showCalibration() creates and deletes the section as the rule demands. The engine picker,
  // status sections and disk notice have hosts for the same reason.
  auto* calibrationHost = new QWidget;
  calibrationSlot_ = new QVBoxLayout(calibrationHost);
  calibrationSlot_->setContentsMargins(0, 0, 0, 0);

  // ---- Right column.
  auto* engineHost = new QWidget;
  engineSlot_ = new QVBoxLayout(engineHost);
  engineSlot_->setContentsMargins(0, 0, 0, 0);
  engine_->addRow(engineHost);
  auto* autoNote = modelDetailLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  autoNote->setPlain(kit::L("auto は現在 llama.cpp を使います"));
  engine_->addRow(autoNote);
  vllmNote_->setPlain(
      kit::L("vLLM は検証済みの R9700 単体でのみ起動します（共通 API / PSU 再接続には未対応）"));
  engine_->addRow(vllmNote_);

  metalAgent_->addRow(metalAdvice_);
  metalAgent_->addRow(metalHarness_);

  // In the look of the sections above them: their cards and titles line up with those.
  auto* running = new kit::form::Section(kit::L("稼働状況"), nullptr, kit::form::Section::Look::panel);
  auto* sectionsHost = new QWidget;
  sectionsSlot_ = new QVBoxLayout(sectionsHost);
  sectionsSlot_->setContentsMargins(0, 0, 0, 0);
  sectionsPlaceholder_->setPlain(kit::L("ロードすると API・コンテキスト・速度が表示されます"));
  sectionsSlot_->addWidget(sectionsPlaceholder_);
  running->addRow(sectionsHost);
  metalState_->setTextFormat(Qt::PlainText);
  metalState_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  running->addRow(metalState_);
  executionSummary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  running->addRow(executionSummary_);
  auto* apiRow = new QWidget;
  auto* apiLine = new QHBoxLayout(apiRow);
  apiLine->setContentsMargins(0, 0, 0, 0);
  api_->setTextFormat(Qt::PlainText);
  api_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  api_->setObjectName(QStringLiteral("api"));
  apiLine->addWidget(api_, 0, Qt::AlignVCenter);
  apiLine->addStretch(1);
  kit::setButtonText(copyAPI_, kit::L("APIをコピー"));
  apiLine->addWidget(copyAPI_, 0, Qt::AlignVCenter);
  running->addRow(apiRow);

  auto* log = new kit::form::Section(kit::L("ログ"), nullptr, kit::form::Section::Look::panel);
  auto* noticeHost = new QWidget;
  noticeSlot_ = new QVBoxLayout(noticeHost);
  noticeSlot_->setContentsMargins(0, 0, 0, 0);
  log->addRow(noticeHost);
  log->addRow(competing_);
  output_->setObjectName(QStringLiteral("output"));
  output_->setReadOnly(true);
  output_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  output_->setFont(modelDetailMonospacedCaption());
  output_->setFixedHeight(140);
  output_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  output_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  log->addRow(output_);

  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  // Both columns have a stretch of 1 and so share the width equally, each wrapped in its own
  // topScroll().
  columns->addWidget(kit::form::topScroll(kit::form::formColumn({head, facts_, forms_[0], calibrationHost})),
                     1);
  columns->addWidget(kit::form::topScroll(kit::form::formColumn(
                         {engine_, forms_[1], forms_[2], metalAgent_, agentSection_, running, log})),
                     1);

  connect(copyAPI_, &QPushButton::clicked, this, [this] { ports_.copyToClipboard(kit::qs(apiCopied_)); });
  // Only a change that includes the output property lets refresh() rewrite the log, so other store
  // changes leave the reader's selection and scroll position alone.
  store_.onChanged(this,
                   [this](store::Changes changes) { refresh(changes.contains(store::Property::output)); });
  refresh(false);
  // refresh(false) skips the log text, so output that existed before the page opened is filled in
  // here; otherwise the pane would stay empty until the next output change.
  output_->setPlainText(kit::qs(pages::outputPaneText(store_.output())));
}

// Returns a copy, or nothing while the store has no plan for this model.
std::optional<PlacementPlan> ModelDetail::plan() const {
  if (auto it = store_.plans().find(id_); it != store_.plans().end()) return it->second;
  return std::nullopt;
}

void ModelDetail::refresh(bool outputChanged) {
  const std::optional<ModelRow> row = store_.row(id_);
  const std::optional<PlacementPlan> current = plan();
  std::optional<ModelSettings> draft;
  if (auto it = store_.drafts().find(id_); it != store_.drafts().end()) draft = it->second;
  const bool running = store_.isRunning(id_);
  const bool loading = store_.isLoading(id_);

  showHeader(row, current, draft, running, loading);

  std::optional<std::string> planError;
  if (auto it = store_.planErrors().find(id_); it != store_.planErrors().end()) planError = it->second;
  // The forms accept edits only for a model that is still listed and supported, and only while the
  // store has no command.
  const bool editable = row && row->supported && !store_.command();
  // The forms get a plan on the first pass and then only when the plan or its error differs.
  // Without formsFed_, a model with neither could compare equal at the start, and setPlan() would
  // not be called until one of them arrived.
  const bool newPlan = !formsFed_ || forms_.front()->plan() != current || planErrorShown_ != planError;
  formsFed_ = true;
  planErrorShown_ = planError;
  for (forms::LoadSettingsSections* form : forms_) {
    if (newPlan) form->setPlan(current, planError);
    form->setEnabled(editable);
  }
  showCalibration(row, current, draft);
  showEngines();
  showAgent(current);
  showRunning(current, running);
  showLog(outputChanged);
}

void ModelDetail::showHeader(const std::optional<ModelRow>& row, const std::optional<PlacementPlan>& current,
                             const std::optional<ModelSettings>& draft, bool running, bool loading) {
  // Title and subtitle are emptied when the model has left the list, since the page can still be
  // open then.
  kit::setPlainText(title_, row ? kit::qs(row->title) : QString());
  kit::setPlainText(subtitle_, row ? kit::qs(row->subtitle) : QString());
  const pages::StateLine line = pages::modelStateLine(row, running, loading);
  state_->setPlain(kit::qs(line.text));
  state_->setRole(line.green ? kit::ColourRole::ready : kit::ColourRole::secondary);

  std::optional<std::string> refusal;
  // The check needs both a plan and a draft; with either missing, no warning is shown.
  if (current && draft) refusal = store_.calibrationRefusal(*current, *draft);
  kit::form::showIf(calibrationWarning_, refusal.has_value());
  if (refusal) calibrationWarning_->setText(kit::qs(*refusal));

  // showsLoadProgress() must be true only while the status carries a load, because both branches
  // below dereference it without a further check.
  const bool showLoad = pages::showsLoadProgress(store_.status(), loading);
  if (showLoad) {
    if (!loadProgress_) {
      loadProgress_ = new forms::LoadProgressView(*store_.status()->load);
      progressLayout_->addWidget(loadProgress_);
    } else {
      loadProgress_->setLoad(*store_.status()->load);
    }
  } else if (loadProgress_) {
    // The pointer doubles as the sign that a progress view exists, so it has to be cleared along
    // with the delete; the next load then creates a new view.
    delete loadProgress_;
    loadProgress_ = nullptr;
  }
  kit::form::showIf(plainProgress_, !showLoad);
  bar_->setValue(running ? 1 : 0);
  // An empty bar reads as a field to type in: it shows only when full, the caption says the rest.
  kit::form::showIf(bar_, running);
  progressCaption_->setPlain(kit::qs(pages::progressCaption(running, store_.command())));

  kit::form::showIf(blocker_, current && current->loadBlocker);
  if (current && current->loadBlocker) blocker_->setText(kit::qs(*current->loadBlocker));
  // Set before isEmpty() is asked in the next lines, which must judge the new plan. Without a plan
  // the old facts stay in the widget, but it and its section are hidden.
  if (current) planFacts_->setPlan(*current);
  kit::form::showIf(planFacts_, current && !planFacts_->isEmpty());
  // The section needs a blocker or at least one fact to show; a plan with neither would leave an
  // empty card.
  kit::form::showIf(facts_, current && (current->loadBlocker || !planFacts_->isEmpty()));
  actions_->refresh();
}

void ModelDetail::showCalibration(const std::optional<ModelRow>& row,
                                  const std::optional<PlacementPlan>& current,
                                  const std::optional<ModelSettings>& draft) {
  const pages::CalibrationRule rule = pages::calibrationRule(
      row, current, draft, store_.command().has_value(), store_.canStart(), store_.calibrationStartRefusal());
  std::optional<Calibration> calibration;
  if (auto it = store_.calibrations().find(id_); it != store_.calibrations().end()) calibration = it->second;
  if (!rule.shown) {
    delete calibration_;
    calibration_ = nullptr;
    return;
  }
  // A new section gets the calibration and permissions through its constructor, hence the return.
  // Later refreshes update the same section in place until the rule hides it and it is deleted.
  if (!calibration_) {
    forms::CalibrationSection::Actions actions;
    actions.onAdopt = [this](const std::string& profile) { store_.adopt(id_, profile); };
    actions.onMeasure = [this] { store_.measure(id_); };
    calibration_ =
        new forms::CalibrationSection(calibration, rule.canAdopt, rule.canMeasure, actions, ports_);
    calibrationSlot_->addWidget(calibration_);
    return;
  }
  calibration_->setCalibration(calibration);
  calibration_->setPermissions(rule.canAdopt, rule.canMeasure);
}

void ModelDetail::showEngines() {
  std::optional<ModelEngines> entry;
  if (auto it = store_.engines().find(id_); it != store_.engines().end()) entry = it->second;
  const std::optional<pages::EngineSection> section = pages::engineSection(entry);
  kit::form::showIf(engine_, section.has_value());
  if (!section) {
    // Forgetting the shown section makes the picker handler ignore picks and forces a new picker
    // when engines are offered again.
    engineShown_.reset();
    return;
  }
  // Only different options need a new picker. A change of the saved engine alone keeps the widget
  // and moves its selection further down.
  if (!engineShown_ || engineShown_->options != section->options) {
    delete picker_;
    QStringList titles;
    for (const auto& option : section->options) titles << kit::qs(option.title);
    picker_ = new kit::SegmentedPicker(titles);
    picker_->setObjectName(QStringLiteral("engine"));
    picker_->setAccessibleName(kit::L("エンジン"));
    engineSlot_->addWidget(picker_);
    connect(picker_, &kit::SegmentedPicker::picked, this, [this](int index) {
      // The index is checked against the options shown at the time of the pick, because
      // engineShown_ can be reset or replaced after the handler was connected.
      if (!engineShown_ || index < 0 || index >= int(engineShown_->options.size())) return;
      const std::string& value = engineShown_->options[std::size_t(index)].value;
      // The option shown already is the saved one: nothing to send.
      if (value == engineShown_->saved) return;
      const std::string saved = engineShown_->saved;
      store_.setEngine(id_, value);
      // The picker keeps showing the saved engine until the store publishes the new one.
      for (std::size_t i = 0; engineShown_ && i < engineShown_->options.size(); ++i)
        if (engineShown_->options[i].value == saved) picker_->setCurrent(int(i));
    });
  }
  engineShown_ = section;
  // Stays -1 when the saved engine is not among the options. With three options and the second one
  // saved, it becomes 1.
  int chosen = -1;
  for (std::size_t i = 0; i < section->options.size(); ++i)
    if (section->options[i].value == section->saved) chosen = int(i);
  picker_->setCurrent(chosen);
  picker_->setEnabled(!store_.command());
  kit::form::showIf(vllmNote_, section->vllmNote);
}

void ModelDetail::showAgent(const std::optional<PlacementPlan>& current) {
  // The two agent areas exclude each other: if there are lines for the plan, the Metal section
  // shows and the general one hides, otherwise the reverse.
  const auto lines = pages::metalAgentLines(current);
  kit::form::showIf(metalAgent_, lines.has_value());
  kit::form::showIf(agentSection_, !lines);
  // Set even while the section is hidden, so it is up to date when the plan changes and it appears
  // again.
  agentSection_->setRecommendation(pages::agentRecommendationFor(id_, store_.agentSettings()));
  if (lines) {
    metalAdvice_->setPlain(kit::qs(lines->advice));
    metalHarness_->setPlain(kit::qs(lines->harness));
  }
}

void ModelDetail::showRunning(const std::optional<PlacementPlan>& current, bool running) {
  const auto sections = pages::runningSections(store_.status(), running, current);
  // The view is built for one list of sections and replaced as a whole when the list differs; an
  // empty list leaves no view, and the placeholder shows instead.
  if (sections != sectionsShown_ || (!sectionsView_ && !sections.empty())) {
    delete sectionsView_;
    sectionsView_ = nullptr;
    if (!sections.empty()) {
      sectionsView_ = new forms::StatusSectionsView(sections);
      sectionsSlot_->addWidget(sectionsView_);
    }
    sectionsShown_ = sections;
  }
  kit::form::showIf(sectionsPlaceholder_, sections.empty());
  const bool metal = current && current->metal;
  kit::form::showIf(metalState_, metal);
  if (metal) kit::setPlainText(metalState_, QStringLiteral("Metal: ") + kit::qs(store_.metalState()));
  kit::form::showIf(executionSummary_, current && current->executionSummary);
  if (current && current->executionSummary) executionSummary_->setPlain(kit::qs(*current->executionSummary));
  // Stays unset until the store has client data; apiRow() then decides without a base address.
  std::optional<std::string> baseURL;
  if (store_.clients()) baseURL = store_.clients()->baseURL;
  const pages::APIRow row = pages::apiRow(current, store_.status(), baseURL, running);
  kit::setPlainText(api_, kit::qs(row.shown));
  // Kept apart from the label because the copied text is a separate value from the shown one; the
  // copy button reads this member when clicked.
  apiCopied_ = row.copied;
  copyAPI_->setEnabled(row.canCopy);
}

void ModelDetail::showLog(bool outputChanged) {
  // The denied folder is worked out from the output and the folder list together, so it is checked
  // on every refresh and not only on new output. The notice is replaced only when the folder
  // differs.
  const std::optional<ModelFolder> denied = ModelFolder::denied(store_.output(), store_.folders());
  if (denied != deniedShown_) {
    delete diskNotice_;
    diskNotice_ = nullptr;
    if (denied) {
      diskNotice_ = new DiskAccessNotice(*denied);
      noticeSlot_->addWidget(diskNotice_);
    }
    deniedShown_ = denied;
  }
  const std::optional<std::string> hint = competingProcessHint(store_.output());
  kit::form::showIf(competing_, hint.has_value());
  if (hint) competing_->setHint(kit::qs(*hint));
  // The notices above follow every refresh, but the text pane waits for new output: setting its
  // text again would drop the selection and jump away from where the user is reading.
  if (!outputChanged) return;
  output_->setPlainText(kit::qs(pages::outputPaneText(store_.output())));
  // A new output is read from its end.
  output_->moveCursor(QTextCursor::End);
  output_->ensureCursorVisible();
  // The bar is moved to its maximum as well, so the pane ends at the very bottom and not merely
  // where the cursor is in view.
  QScrollBar* bar = output_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void ModelDetail::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimised window is
  // restored. Only a show made by the application starts the reads below.
  if (event->spontaneous()) return;
  const pages::ShownReads reads = pages::shownReads(store_.row(id_));
  // Unlike the refresh given to the forms, this read passes false for both flags; the time limit
  // is the same.
  if (reads.plan) store_.loadPlan(id_, false, false, DaemonClient::now() + modelDetailPlanDeadline);
  if (reads.engines) store_.loadEngines();
}

}  // namespace models
