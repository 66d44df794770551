/*
 * Keeps unsaved configurations and drafts in step when a name is dropped or changed, and answers
 * what is selected and of which kind. Edits are made on a copy that goes back through the setter.
 */
#include "store/daily_model.h"
#include "store/store_state.h"

#include "pages/selection.h"

namespace store {

// A draft is kept under the token of what it edits: a model's is its id.
std::string ConfigsStore::configKey(const std::string& name) {
  return pages::Selection::config(name).token();
}

void DailyModel::dropUnsaved(const std::string& name) {
  auto unsaved = configsState_->newConfigs_;
  unsaved.erase(name);
  setNewConfigs(std::move(unsaved));
  auto drafts = configsState_->drafts_;
  drafts.erase(configKey(name));
  setDrafts(std::move(drafts));
}

void DailyModel::moveDraft(const std::string& oldName, const std::string& newName) {
  auto drafts = configsState_->drafts_;
  // Taken out before the erase below, so renaming a name to itself keeps its draft. The erase runs
  // even without a draft to move, so the new name inherits no old one.
  auto draft = drafts.extract(configKey(oldName));
  drafts.erase(configKey(newName));
  if (draft) drafts.insert_or_assign(configKey(newName), std::move(draft.mapped()));
  setDrafts(std::move(drafts));
}

std::optional<std::string> DailyModel::selectedConfig() const {
  const auto& selection = configsState_->selection_;
  if (!selection || selection->kind() != pages::Selection::Kind::config) return std::nullopt;
  return selection->id();
}

bool DailyModel::isComfy(const std::string& name) const {
  const auto found = configsState_->configs_.configurations.find(name);
  return found != configsState_->configs_.configurations.end() &&
         found->second->kind == Configuration::Kind::comfyui;
}

}  // namespace store
