#pragma once

#include <QObject>

#include <functional>
#include <string>

#include "placement/model_settings.h"
#include "store/configs_state.h"

namespace store {
class ModelsStore;
}  // namespace store

namespace placement {

// A read/write handle on the load settings an editor works on, owned by the
// caller. `changed` is emitted whenever the value may have changed.
class SettingsBinding : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual ModelSettings get() const = 0;
  virtual void set(const ModelSettings& settings) = 0;

 signals:
  void changed();
};

// Settings held by the binding itself; every write is also signalled by
// `written` (the page harness prints it), before `changed`.
class SettingsValue : public SettingsBinding {
  Q_OBJECT
 public:
  explicit SettingsValue(ModelSettings initial, QObject* parent = nullptr);
  ModelSettings get() const override { return value_; }
  void set(const ModelSettings& settings) override;

 signals:
  void written(const ModelSettings& settings);

 private:
  ModelSettings value_;
};

// The store's draft under a key (a model id, or DailyModel::configKey of a
// configuration); without one, `fallback` gives the settings to start from.
// Writes replace the draft. Signals when the drafts, the plans or the configurations change.
class DraftSettingsBinding : public SettingsBinding {
  Q_OBJECT
 public:
  DraftSettingsBinding(store::ModelsStore& store, std::string key, std::function<ModelSettings()> fallback,
                       QObject* parent = nullptr);
  ModelSettings get() const override;
  void set(const ModelSettings& settings) override;

 private:
  store::ModelsStore& store_;
  std::string key_;
  std::function<ModelSettings()> fallback_;
};

}  // namespace placement
