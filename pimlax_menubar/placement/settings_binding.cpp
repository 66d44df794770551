/*
 * Implements the two handles through which an editor reads and writes load settings. One holds the
 * value itself. The other holds none and goes to the store for each read and write, so its
 * `changed` comes from the store's signal and not from set().
 */
#include "placement/settings_binding.h"

#include "store/configs_state.h"
#include "store/models_store.h"

namespace placement {

SettingsValue::SettingsValue(ModelSettings initial, QObject* parent)
    : SettingsBinding(parent), value_(std::move(initial)) {}

void SettingsValue::set(const ModelSettings& settings) {
  value_ = settings;
  emit written(value_);
  emit changed();
}

DraftSettingsBinding::DraftSettingsBinding(store::ModelsStore& store, std::string key,
                                           std::function<ModelSettings()> fallback, QObject* parent)
    : SettingsBinding(parent), store_(store), key_(std::move(key)), fallback_(std::move(fallback)) {
  // A configuration's fallback is what its file holds: a read of the file changes it as well.
  store_.onChanged(this, [this](store::Changes changes) {
    if (changes.contains(store::Property::drafts) || changes.contains(store::Property::plans) ||
        changes.contains(store::Property::configs))
      emit changed();
  });
}

ModelSettings DraftSettingsBinding::get() const {
  const auto& drafts = store_.drafts();
  // The fallback is called afresh on each read without a draft, so no earlier result is kept.
  if (const auto it = drafts.find(key_); it != drafts.end()) return it->second;
  return fallback_();
}

void DraftSettingsBinding::set(const ModelSettings& settings) {
  // setDrafts takes the whole map, so the copy carries the other keys' drafts over unchanged.
  store::DraftMap drafts = store_.drafts();
  drafts.insert_or_assign(key_, settings);
  store_.setDrafts(std::move(drafts));
}

}  // namespace placement
