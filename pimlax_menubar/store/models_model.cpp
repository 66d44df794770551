#include "store/models_model.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "agents/agent_settings_recommendation.h"
#include "placement/model_settings.h"
#include "records/shown_text.h"
#include "store/message_bound.h"

namespace store {

namespace {

// Fewer are freed at once in less than a tenth of a millisecond.
constexpr std::size_t retiredOffThread = 256;
// Views read what changed within a few changes; one that missed more reads every row again.
constexpr std::size_t changesKept = 16;

}  // namespace

ModelsModel::ModelsModel(Wiring wiring)
    : wiring_(std::move(wiring)), plumbing_("ModelsModel", wiring_.changed, wiring_.onChanged) {}

std::optional<AgentSettingsRecommendation> ModelsModel::agentSettings() const {
  return wiring_.agentSettings();
}

void ModelsModel::setDrafts(DraftMap value) { wiring_.setDrafts(std::move(value)); }

void ModelsModel::setRows(std::vector<ModelRow> value) {
  plumbing_.checkThread();
  // A re-read of thousands of rows changes a few: the index by id stands while every id stays in
  // its place, and the list replaced is freed off the interface thread. The new list is kept
  // rather than the changed rows copied into the old one: freeing the newest allocations returns
  // the heap's top to the system, which the next page's allocations then fault in again.
  auto& field = state_.rows_;
  bool changed = field.size() != value.size();
  bool sameIds = !changed;
  std::vector<std::size_t> places;
  for (std::size_t at = 0; sameIds && at < field.size(); ++at) {
    if (field[at] == value[at]) continue;
    changed = true;
    sameIds = field[at].id == value[at].id;
    places.push_back(at);
  }
  if (!sameIds) rowIndex_.reset();
  if (changed) noteRowsChange(sameIds ? std::optional(std::move(places)) : std::nullopt);
  field.swap(value);
  if (value.size() >= retiredOffThread)
    wiring_.offThread(
        [retired = std::make_shared<std::vector<ModelRow>>(std::move(value))](std::stop_token) {});
  if (changed) wiring_.changed(Property::rows);
}

void ModelsModel::setEngines(EngineMap value) {
  plumbing_.publish(Property::engines, state_.engines_, std::move(value));
}

void ModelsModel::setPlans(PlanMap value) {
  plumbing_.publish(Property::plans, state_.plans_, std::move(value));
}

void ModelsModel::setPlanErrors(TextMap value) {
  // The runner's words reach the pages only bounded.
  for (auto& [model, text] : value) text = records::shownText(text, "planErrors", messageBound);
  plumbing_.publish(Property::planErrors, state_.planErrors_, std::move(value));
}

void ModelsModel::setCalibrations(CalibrationMap value) {
  plumbing_.publish(Property::calibrations, state_.calibrations_, std::move(value));
}

void ModelsModel::setPlanning(std::set<std::string> value) {
  plumbing_.checkThread();
  state_.planning_ = std::move(value);
}

void ModelsModel::noteRowsChange(std::optional<std::vector<std::size_t>> places) {
  state_.rowsChanges_.push_back({++state_.rowsRevision_, std::move(places)});
  if (state_.rowsChanges_.size() > changesKept) state_.rowsChanges_.pop_front();
}

std::optional<std::vector<std::size_t>> ModelsModel::rowsChangedSince(std::int64_t revision) const {
  const auto& changes = state_.rowsChanges_;
  if (revision == state_.rowsRevision_) return std::vector<std::size_t>{};
  if (revision > state_.rowsRevision_ || changes.empty() || changes.front().revision > revision + 1)
    return std::nullopt;
  std::vector<std::size_t> places;
  for (const auto& change : changes) {
    if (change.revision <= revision) continue;
    if (!change.places) return std::nullopt;
    places.insert(places.end(), change.places->begin(), change.places->end());
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  return places;
}

const ModelRow* ModelsModel::findRow(const std::string& id) const {
  if (!rowIndex_) {
    rowIndex_.emplace();
    rowIndex_->reserve(state_.rows_.size());
    // The first of equal ids, as a search from the front finds it.
    for (std::size_t at = 0; at < state_.rows_.size(); ++at) rowIndex_->emplace(state_.rows_[at].id, at);
  }
  const auto found = rowIndex_->find(id);
  return found == rowIndex_->end() ? nullptr : &state_.rows_[found->second];
}

std::optional<ModelRow> ModelsModel::row(const std::optional<std::string>& model) const {
  if (!model) return std::nullopt;
  const ModelRow* found = findRow(*model);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace store
