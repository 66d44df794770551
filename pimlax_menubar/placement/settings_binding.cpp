#include "placement/settings_binding.h"

#include "store/configs_state.h"
#include "store/daily_model.h"

namespace placement {

SettingsValue::SettingsValue(ModelSettings initial, QObject* parent)
    : SettingsBinding(parent), value_(std::move(initial)) {}

void SettingsValue::set(const ModelSettings& settings) {
  value_ = settings;
  if (written) written(value_);
  emit changed();
}

DraftSettingsBinding::DraftSettingsBinding(store::DailyModel& store, std::string key,
                                           std::function<ModelSettings()> fallback, QObject* parent)
    : SettingsBinding(parent), store_(store), key_(std::move(key)), fallback_(std::move(fallback)) {
  connect(&store_, &store::DailyModel::changed, this, [this](store::DailyModel::Changes changes) {
    if (changes.contains(store::DailyModel::Property::drafts) ||
        changes.contains(store::DailyModel::Property::plans))
      emit changed();
  });
}

ModelSettings DraftSettingsBinding::get() const {
  const auto& drafts = store_.drafts();
  if (const auto it = drafts.find(key_); it != drafts.end()) return it->second;
  return fallback_();
}

void DraftSettingsBinding::set(const ModelSettings& settings) {
  store::DailyModel::DraftMap drafts = store_.drafts();
  drafts.insert_or_assign(key_, settings);
  store_.setDrafts(std::move(drafts));
}

}  // namespace placement
