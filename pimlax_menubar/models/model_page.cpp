/*
 * Builds one model's page and keeps it in step with the store. The constructor makes the widgets
 * once and subscribes to the store; each change then runs refresh(), which looks up the row, the
 * plan and the draft by id_ and writes them into those same widgets. Presses and edits go the
 * other way: their handlers call the store and leave the widgets alone. The configuration list has
 * a shorter path of its own, where a revision and a stale flag decide whether it is made again,
 * updated by name or left as it is.
 */
#include "models/model_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "agents/agent_settings_section.h"
#include "client/daemon_client.h"
#include "forms/model_http_profile_section.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/ports.h"
#include "kit/row_list.h"
#include "kit/text.h"
#include "pages/agent_settings_content.h"
#include "pages/model_page.h"
#include "store/configs_state.h"
#include "store/models_state.h"
#include "store/models_store.h"
#include "store/status_state.h"
#include "unicode/shown_names.h"

namespace models {

namespace {

// Returns a copy, so the caller does not depend on the store's map staying as it is; empty when no
// plan is held for the model.
std::optional<PlacementPlan> modelPagePlan(const store::ModelsStore& store, const std::string& id) {
  if (const auto found = store.plans().find(id); found != store.plans().end()) return found->second;
  return std::nullopt;
}

std::optional<ModelSettings> modelPageDraft(const store::ModelsStore& store, const std::string& id) {
  if (const auto found = store.drafts().find(id); found != store.drafts().end()) return found->second;
  return std::nullopt;
}

}  // namespace

ModelPage::ModelPage(store::ModelsStore& store, kit::Ports& ports, std::string id, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports), id_(std::move(id)) {
  // id was moved from in the initialiser list, so the body must read id_.
  setObjectName(QStringLiteral("ModelPage:") + kit::qs(id_));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Everything sits in this inner widget, so that refresh() can hide the whole content without
  // hiding the page itself.
  content_ = new QWidget(this);
  outer->addWidget(content_);
  auto* sides = new QHBoxLayout(content_);
  sides->setContentsMargins(20, 16, 20, 16);
  // The columns' own margins make the gap: 10 at the left one's right edge and 10 at the right
  // one's left edge, 20 in all.
  sides->setSpacing(0);

  auto* left = new QWidget(content_);
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 10, 0);
  leftColumn->setSpacing(16);
  auto* heading = new kit::form::Section({}, left, kit::form::Section::Look::panel);
  heading->header()->hide();
  heading->rows()->setSpacing(3);
  title_ = new kit::ElidedLabel(heading);
  title_->setFont(kit::font(kit::FontRole::title2, QFont::Bold));
  title_->setObjectName(QStringLiteral("title"));
  subtitle_ = new kit::ElidedLabel(heading);
  kit::tint(subtitle_, kit::ColourRole::secondary);
  state_ = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption, heading);
  state_->setObjectName(QStringLiteral("state"));
  summary_ = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption, heading);
  summary_->setObjectName(QStringLiteral("summary"));
  summary_->setWordWrap(true);
  for (QLabel* label : std::initializer_list<QLabel*>{title_, subtitle_, state_, summary_})
    heading->rows()->addWidget(label);
  leftColumn->addWidget(heading);

  auto* configurations = new kit::form::Section({}, left, kit::form::Section::Look::panel);
  configurations->setObjectName(QStringLiteral("configurations"));
  configurations->setHeader(kit::L("構成"));
  // The rows come before the button, so that they are drawn and listed first. As many as the page
  // holds show; the rest scroll.
  configurations_ = new kit::RowListView(configurations);
  configurations_->setObjectName(QStringLiteral("configurationList"));
  configurations_->setFitToRows(QWIDGETSIZE_MAX, true);
  connect(configurations_, &kit::RowListView::picked, this,
          [this](const QString& name) { store_.setSelection(pages::Selection::config(kit::utf8(name))); });
  configurations->rows()->addWidget(configurations_);
  newConfig_ = new QPushButton(configurations);
  newConfig_->setObjectName(QStringLiteral("newConfig"));
  configurations->rows()->addWidget(newConfig_, 0, Qt::AlignLeft);
  connect(newConfig_, &QPushButton::clicked, this, [this] { store_.newConfig(id_, std::nullopt); });
  leftColumn->addWidget(configurations);
  // Takes the spare height, so the sections keep to the top when the other column is taller.
  leftColumn->addStretch(1);
  sides->addWidget(left, 1);

  auto* right = new QWidget(content_);
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(10, 0, 0, 0);
  rightColumn->setSpacing(16);
  profile_ = new forms::ModelHTTPProfileSection(false, right);
  connect(profile_, &forms::ModelHTTPProfileSection::edited, this,
          [this](const std::string& text) { editProfile(text); });
  rightColumn->addWidget(profile_);
  saveRow_ = new QWidget(right);
  auto* saveLine = new QHBoxLayout(saveRow_);
  saveLine->setContentsMargins(0, 0, 0, 0);
  saveLine->addStretch(1);
  save_ = new QPushButton(saveRow_);
  save_->setObjectName(QStringLiteral("saveProfile"));
  saveLine->addWidget(save_);
  connect(save_, &QPushButton::clicked, this, [this] { store_.save(id_, false); });
  rightColumn->addWidget(saveRow_);
  agent_ = new agents::AgentSettingsSection(
      std::nullopt, [this](const std::string& text) { ports_.copyToClipboard(kit::qs(text)); }, right);
  rightColumn->addWidget(agent_);
  rightColumn->addStretch(1);
  sides->addWidget(right, 1);

  store_.onChanged(this, [this](store::Changes changes) {
    // GPUs can change while no configuration does, and refreshConfigurations() would then return
    // early with the old GPU texts. The flag has to be set before refresh() for the lines to be
    // made again in this same pass.
    if (changes.contains(store::Property::gpus)) configurationsStale_ = true;
    refresh();
  });
  retranslate();
  // configurationsStale_ starts true, so this first pass builds the whole list whatever revision
  // the store is at.
  refresh();
}

void ModelPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The store reads only when it holds no plan for the model and none is on its way.
  store_.loadPlan(id_, false, false, DaemonClient::now() + 60);
}

void ModelPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    // No configuration changed, so without the flag the lines made under the former language would
    // stay.
    configurationsStale_ = true;
    retranslate();
    refresh();
  }
}

// Sets the two button texts, which refresh() never touches; the buttons are made without words, so
// the constructor has to call this too.
void ModelPage::retranslate() {
  kit::setButtonText(newConfig_, kit::L("このモデルで構成を作る"));
  kit::setButtonText(save_, kit::L("会話・API設定を保存"));
}

void ModelPage::refresh() {
  const std::optional<ModelRow> row = store_.row(id_);
  // The main window replaces the page on the same update; until then it stays empty.
  content_->setVisible(row.has_value());
  // Leaving here keeps configsSeen_ and the stale flag as they were, so what changes while the row
  // is missing is still picked up by the next full pass.
  if (!row) return;

  kit::setPlainText(title_, kit::qs(row->title));
  kit::setPlainText(subtitle_, kit::qs(row->subtitle));
  const pages::RoleText state = pages::modelStateLine(store_.isRunning(id_), row->added);
  kit::setPlainText(state_, kit::qs(state.text));
  kit::tint(state_, state.role);
  const std::optional<PlacementPlan> plan = modelPagePlan(store_, id_);
  kit::setPlainText(
      summary_, kit::qs(pages::modelSummaryLine(plan, store_.ownsModel(id_), row->metal, store_.status())));
  refreshConfigurations();

  // The branch below dereferences plan, so it relies on this answer being false when there is
  // none.
  const bool withProfile = pages::showsProfileSection(plan);
  profile_->setVisible(withProfile);
  saveRow_->setVisible(withProfile);
  if (withProfile) {
    const std::optional<ModelSettings> draft = modelPageDraft(store_, id_);
    profile_->setProfile(pages::profileText(draft, *plan), plan->settings.httpProfileVersionSummary,
                         plan->settings.httpProfileBindingMatches);
    save_->setEnabled(pages::profileSaveEnabled(store_.command().has_value(), draft, *plan));
  }
  agent_->setRecommendation(pages::recommendationFor(store_.agentSettings(), id_));
}

void ModelPage::refreshConfigurations() {
  // An edit of some configurations brings theirs alone up to date, and none at all for an edit of
  // another model's: thousands of configurations are not walked at every change.
  const auto changed = store_.configsChangedSince(configsSeen_);
  // Taken right after the question above and before any return: read earlier, it would hide the
  // changes from that question; left until after the return, the same foreign edits would be
  // checked again on each pass.
  configsSeen_ = store_.configsRevision();
  // An empty answer, unlike an empty list of names, means there is no list of changes to work
  // from, so all lines are made again.
  if (configurationsStale_ || !changed) {
    lines_ = pages::modelConfigurationLines(store_.configs(), id_, store_.gpus());
  } else {
    const auto& saved = store_.configs().configurations;
    // A name matters if its configuration belongs to this model now or is listed here already. The
    // second test catches one that was deleted or given to another model: if "a" is listed and
    // then deleted, saved no longer has it, but lines_ does, so the update still runs.
    const auto concerned = [&](const std::string& name) {
      const auto found = saved.find(name);
      return (found != saved.end() && found->second->model == id_) ||
             std::any_of(lines_.begin(), lines_.end(),
                         [&name](const auto& line) { return line.name == name; });
    };
    // With no changed names this returns too, so a store change that has nothing to do with
    // configurations costs no row building.
    if (!std::any_of(changed->begin(), changed->end(), concerned)) return;
    pages::updateModelConfigurationLines(lines_, *changed, store_.configs(), id_, store_.gpus());
  }
  configurationsStale_ = false;
  std::vector<kit::ListRow> rows;
  rows.reserve(lines_.size());
  for (const auto& line : lines_) {
    kit::ListRow row;
    // The key stays the name as saved, because selecting a configuration needs that exact name;
    // the title goes through shownAsHeld() and may read differently.
    row.key = kit::qs(line.name);
    row.symbol = kit::qs(line.symbol);
    row.symbolRole = line.role;
    row.symbolFont = kit::FontRole::body;
    row.title = kit::qs(unicode::shownAsHeld(line.name));
    row.mark = kit::qs(line.gpus);
    row.markFont = kit::FontRole::body;
    row.pickable = true;
    rows.push_back(std::move(row));
  }
  // Unchanged lines keep their rows (and a press on one).
  configurations_->setRows(std::move(rows));
  configurations_->setVisible(!lines_.empty());
}

// Turns the section's text into a draft in the store. Without a plan there is nothing to base the
// draft on, and the edit is dropped.
void ModelPage::editProfile(const std::string& text) {
  const std::optional<PlacementPlan> plan = modelPagePlan(store_, id_);
  if (!plan) return;
  // A copy of the whole map, since setDrafts() is given the whole map back: the other models'
  // drafts have to travel along.
  auto drafts = store_.drafts();
  const auto found = drafts.find(id_);
  const std::optional<ModelSettings> draft =
      found != drafts.end() ? std::optional<ModelSettings>(found->second) : std::nullopt;
  // The first edit finds no draft and inserts one; later edits pass the held draft in and replace
  // it with the result.
  drafts.insert_or_assign(id_, pages::profileEdited(draft, *plan, text));
  store_.setDrafts(std::move(drafts));
}

}  // namespace models
